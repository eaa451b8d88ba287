// Parsing a large subscription's worth of share links: 10 000 links of every scheme (each one
// named, with a generated tag, or refused), through the dispatch, alone and with the stored text
// of each outbound. Expected: at most 100 ms for the 10 000.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>
#include <vector>

#include "base/crypto.hpp"
#include "router/share_links.hpp"

namespace {

using tarvo::router::ShareLinkOutbound;

std::vector<std::string> mixed_links(int count) {
  const std::string vmess_body = tarvo::crypto::b64encode(
      R"({"v":"2","ps":"VMess ws","add":"vm.example","port":"8443","id":)"
      R"("b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0","net":"ws","host":"cdn.vm.example",)"
      R"("path":"/vm","tls":"tls","sni":"vm.example","fp":"chrome","alpn":"h2,http/1.1"})");
  const std::string ss_user = tarvo::crypto::urlsafe_b64encode("chacha20-ietf-poly1305:s3cr3t");
  std::vector<std::string> links;
  links.reserve(count);
  for (int i = 0; links.size() < static_cast<size_t>(count); ++i) {
    const std::string n = std::to_string(i);
    const std::string port = std::to_string(1000 + i % 60000);
    links.push_back("vless://d342d11e-d424-4583-b36e-524ab1f0afa4@node" + n +
                    ".example.com:" + port +
                    "?type=tcp&security=reality&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw"
                    "&sid=6ba85179e30d4fc2&flow=xtls-rprx-vision&sni=www.microsoft.com#R%20" +
                    n);
    links.push_back("vless://uuid-" + n + "@203.0.113." + std::to_string(i % 250) + ":" + port +
                    "?type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example.org&security=tls"
                    "&sni=sni.example.org&alpn=h2,http%2F1.1&fp=firefox");
    links.push_back("trojan://p%40ss" + n +
                    "@trojan.example:443?sni=t.example&type=grpc"
                    "&serviceName=gun#Trojan%20" +
                    n);
    links.push_back("vmess://" + vmess_body);
    links.push_back("ss://" + ss_user + "@[2001:db8::" + std::to_string(i % 9999) + "]:" + port +
                    "#SS%20" + n);
    links.push_back("hy2://pw" + n + "@hy.example:" + port +
                    "?obfs=salamander&obfs-password=x&up=100&down=200&sni=sni.hy&alpn=h3#hy" + n);
    links.push_back("tuic://uuid-" + n +
                    ":pw@tuic.example:8443?congestion_control=bbr"
                    "&udp_relay_mode=native&allow_insecure=1&alpn=h3");
    links.push_back("vless://u@h.example:443?type=kcp#refused");
  }
  links.resize(count);
  return links;
}

void BM_Parse10000MixedLinks(benchmark::State& state) {
  const std::vector<std::string> links = mixed_links(10000);
  size_t outbounds = 0;
  for (auto _ : state) {
    outbounds = 0;
    for (const std::string& link : links) {
      auto result = tarvo::router::routing_parse_node_link(link);
      outbounds += std::holds_alternative<ShareLinkOutbound>(result);
      benchmark::DoNotOptimize(result);
    }
  }
  state.counters["outbounds"] = static_cast<double>(outbounds);
}
BENCHMARK(BM_Parse10000MixedLinks)->Unit(benchmark::kMillisecond);

void BM_Parse10000MixedLinksWithStoredText(benchmark::State& state) {
  const std::vector<std::string> links = mixed_links(10000);
  for (auto _ : state) {
    for (const std::string& link : links) {
      auto result = tarvo::router::routing_parse_node_link(link);
      if (auto* out = std::get_if<ShareLinkOutbound>(&result)) {
        std::string text = tarvo::pyjson::dumps(out->outbound);
        benchmark::DoNotOptimize(text);
      }
    }
  }
}
BENCHMARK(BM_Parse10000MixedLinksWithStoredText)->Unit(benchmark::kMillisecond);

}  // namespace
