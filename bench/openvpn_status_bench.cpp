// Reading the "status 2" text of a console with 20 000 connected clients into session records.
#include <benchmark/benchmark.h>

#include <string>

#include "protocols/openvpn/sessions.hpp"

namespace {

std::string status_text(int clients) {
  std::string text =
      "TITLE,OpenVPN 2.6.3 x86_64-pc-linux-gnu [SSL (OpenSSL)] [LZO] [LZ4] [EPOLL]\r\n"
      "TIME,2024-12-21 10:00:00,1734775200\r\n"
      "HEADER,CLIENT_LIST,Common Name,Real Address,Virtual Address,Virtual IPv6 Address,Bytes "
      "Received,Bytes Sent,Connected Since,Connected Since (time_t),Username,Client ID,Peer "
      "ID,Data Channel Cipher\r\n";
  for (int i = 0; i < clients; ++i) {
    std::string n = std::to_string(i);
    text += "CLIENT_LIST,user" + n + ",203.0.113." + std::to_string(i % 250) + ":" +
            std::to_string(40000 + i % 20000) + ",10.8." + std::to_string(i / 250) + "." +
            std::to_string(i % 250 + 2) + ",," + std::to_string(1712345678 + i) + "," +
            std::to_string(1887654321 - i) + ",2024-12-21 09:00:00," +
            std::to_string(1734771600 + i % 3600) + ",UNDEF," + n + "," + n + ",AES-256-GCM\r\n";
  }
  text += "GLOBAL_STATS,Max bcast/mcast queue length,0\r\nEND\r\n";
  return text;
}

void BM_ParseStatus(benchmark::State& state) {
  std::string text = status_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<tarvo::pyjson::Json> records;
    for (const auto& client : tarvo::openvpn::parse_openvpn_clients(text, 7505, 1734775200.5))
      records.push_back(tarvo::openvpn::openvpn_client_record(client));
    benchmark::DoNotOptimize(records.data());
  }
}
BENCHMARK(BM_ParseStatus)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
