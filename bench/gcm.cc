// Benchmark: the tunnel payload cipher (GcmContext::Crypt) on packets of one
// size (default 1400 bytes) for about two seconds on one thread, after a
// short warm-up. Prints "gcm_payload <bytes> <bytes per second>".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/crypto/aes.h"

// Arguments are checked first, then one context is keyed once and crypts the same buffer over and
// over, so setup and allocation stay outside the timed loop. Exit codes are 2 for bad arguments
// and 1 when Init fails.
int main(int argc, char** argv) {
  static const char kUsage[] = "usage: zr_bench_gcm [PACKET_BYTES [SECONDS]]  (1400 bytes, 2 s)\n";
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("%s", kUsage);
    return 0;
  }
  if (argc > 3) {
    std::fprintf(stderr, "zr_bench_gcm: unknown argument %s\n%s", argv[3], kUsage);
    return 2;
  }
  const size_t size = argc > 1 ? static_cast<size_t>(std::strtoul(argv[1], nullptr, 10)) : 1400;
  const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 2.0;
  // Text that is not a number parses to 0 and is refused here; a nonzero size also keeps i % size
  // below defined.
  if (size == 0 || size > zr::GcmContext::kOutputSize) {
    std::fprintf(stderr, "packet size must be 1..%zu\n", zr::GcmContext::kOutputSize);
    return 2;
  }
  uint8_t key[32];
  uint8_t nonce[8];
  // The cast wraps modulo 256: i = 24 gives 265, stored as 9.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 11 + 1);
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(i * 5 + 2);
  zr::GcmContext ctx;
  if (!ctx.Init(key, nonce)) {
    std::fprintf(stderr, "GcmContext::Init failed\n");
    return 1;
  }
  std::vector<uint8_t> packet(size, 0x5a);
  using Clock = std::chrono::steady_clock;
  for (int i = 0; i < 20000; ++i) ctx.Crypt(packet.data(), size);
  uint64_t packets = 0;
  unsigned sink = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    // The clock is read once per 4096 packets, which spreads its cost; a run may overshoot by up
    // to one batch.
    for (int i = 0; i < 4096; ++i) {
      ctx.Crypt(packet.data(), size);
      sink += ctx.output()[i % size];
    }
    packets += 4096;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  // Dividing by measured time absorbs the overshoot: 819200 packets of 1400 bytes in 2.0 s print
  // 573440000.
  std::printf("gcm_payload %zu %.0f\n", size, static_cast<double>(packets) * static_cast<double>(size) / elapsed);
  return sink == 0xFFFFFFFFu ? 1 : 0;  // keeps the loop's results alive
}
