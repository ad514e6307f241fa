// Seal plus open with a software key, per payload size: time per seal+open pair and bytes/s of
// payload protected.
#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/protection.hpp"

namespace {

using vrelmox::crypto_open;
using vrelmox::crypto_seal;

void BM_SealOpen(benchmark::State& state) {
  const std::vector<std::uint8_t> material(32, 0x42);
  vrelmox::crypto_clear_provider();
  if (!vrelmox::crypto_register_software_key(1, material)) {
    state.SkipWithError("key registration failed");
    return;
  }
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> nonce(12, 0x07);
  const std::vector<std::uint8_t> aad(24, 0x11);  // a typical packed header
  std::vector<std::uint8_t> plaintext(size, 0x5A);
  // The ciphertext is as long as the plaintext because the tag goes to its own buffer. All buffers
  // are allocated before the loop, so their allocation is not timed.
  std::vector<std::uint8_t> ciphertext(size);
  std::vector<std::uint8_t> tag(32);
  std::vector<std::uint8_t> opened(size);
  for (auto _ : state) {
    auto sealed = crypto_seal(1, nonce, aad, plaintext, ciphertext, tag);
    // The tag buffer has room for 32 bytes, but open gets only the first tag_len bytes, the length
    // seal reported.
    auto len =
        crypto_open(1, nonce, aad, ciphertext, std::span(tag).first(sealed->tag_len), opened);
    benchmark::DoNotOptimize(len);
    benchmark::DoNotOptimize(opened.data());
  }
  // Each pair counts its payload once, though it is both sealed and opened: 1,000 iterations at
  // 1024 bytes report 1,024,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  vrelmox::crypto_clear_software_keys();
}
BENCHMARK(BM_SealOpen)->Arg(64)->Arg(1024);

}  // namespace
