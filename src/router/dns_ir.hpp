#pragma once
// The router's domestic resolver ("dns-ir"): which of the domestic candidates answers, picked
// with one DNS query to each of them at once and reused for ROUTING_DNS_IR_HEALTH_TTL seconds,
// and the resolver that the latest apply wrote into the configuration.
//
// The apply calls routing_pick_dns_ir_server() while it builds the DNS section and records the
// pick at once with routing_dns_ir_record_applied(), before it checks, saves and reloads; the
// domestic-DNS watch (routing_dns_ir_watch.hpp) applies again when a fresh pick differs from it.
#include <optional>
#include <string>

namespace tarvo::router {

inline constexpr double ROUTING_DNS_PROBE_TIMEOUT = 2.0;  // seconds, for the send and the receive

// Sends one A query for the connectivity-check URL's host, in one UDP datagram, to `server_ip`
// (IPv4 text) on the probe port, and waits for one reply datagram. True when a reply of at least
// one byte arrives within `timeout`; its content and sender are not looked at, so a refusal or a
// server failure counts as an answer. Every error (a bad address, send, time-out) gives false.
bool routing_dns_probe(const std::string& server_ip, double timeout = ROUTING_DNS_PROBE_TIMEOUT);

// The domestic resolver to use: the cached pick while it is younger than the TTL; otherwise every
// candidate is probed at once and the first in list order that answered is taken, else the first
// candidate. The pick is cached with the time taken before the probes. Never empty.
std::string routing_pick_dns_ir_server();

// Forgets the cached pick, so that the next pick probes afresh.
void routing_dns_ir_forget_pick();

// _ROUTING_DNS_IR_LAST_APPLIED: the resolver that the latest apply wrote into the configuration;
// nothing until an apply records one.
void routing_dns_ir_record_applied(const std::string& server);
std::optional<std::string> routing_dns_ir_last_applied();

// Tests: no cached pick and nothing applied, as at start.
void reset_routing_dns_ir_state();

}  // namespace tarvo::router
