#pragma once
// The client configuration of a user on an extra instance: the layout of the wg1 client
// configuration, with the values of the instance row and the keys and address of the user's
// entry in the instance peers store.
#include <cstdint>
#include <optional>
#include <string>

#include "core/model/users.hpp"
#include "db/database.hpp"
#include "protocols/wireguard/wg1/client_conf.hpp"

namespace tarvo::wireguard {

// Nothing when the instance or the user's complete credentials do not exist. DNS and
// AllowedIPs fall back to "1.1.1.1" and "0.0.0.0/0, ::/0" when empty, the keepalive to 25 when
// null or 0; the MTU line only for a non-zero MTU. Stored texts are written as they are; one
// that would break its line is refused (line_text::FieldRefused), naming its row and field (the
// endpoint's host and key as fields of `endpoint`).
std::optional<std::string> generate_wg_instance_client_conf(
    db::UnitOfWork& uow, const core::User& user, const std::string& instance_name,
    const std::string& endpoint_host, int64_t endpoint_port, const std::string& server_public_key,
    const WgEndpointRow& endpoint = {});

}  // namespace tarvo::wireguard
