// Redaction of a 1 MiB log text: one with SSH command lines in it, and one without.
#include <benchmark/benchmark.h>

#include <string>

#include "base/log.hpp"

namespace {

std::string make_text(bool with_secrets) {
  std::string text;
  int i = 0;
  while (text.size() < 1024 * 1024) {
    if (with_secrets && i % 20 == 0) {
      text += "[Provision] node-" + std::to_string(i) + ": running sshpass -p 'Pa55-" +
              std::to_string(i) +
              "' ssh -o StrictHostKeyChecking=accept-new root@10.0.0.1 systemctl restart wg\n";
      text += "Command ['sshpass', '-p', 'x" + std::to_string(i) +
              "', 'scp', '/root/a', 'root@h:/root/a'] returned non-zero exit status 1\n";
    } else {
      text += "[WG-Reconcile] peer user" + std::to_string(i) +
              " added on wg1 with address 10.66.66." + std::to_string(i % 250) + "/32\n";
    }
    ++i;
  }
  return text;
}

void BM_RedactWithSecrets(benchmark::State& state) {
  std::string text = make_text(true);
  for (auto _ : state) benchmark::DoNotOptimize(tarvo::log::redact_ssh_secrets(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactWithSecrets)->Unit(benchmark::kMillisecond);

void BM_RedactWithoutSecrets(benchmark::State& state) {
  std::string text = make_text(false);
  for (auto _ : state) benchmark::DoNotOptimize(tarvo::log::redact_ssh_secrets(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactWithoutSecrets)->Unit(benchmark::kMillisecond);

}  // namespace
