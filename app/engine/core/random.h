// The program's random source: every IV, nonce, challenge, session key and
// filler byte comes from here. It reads the operating system's CSPRNG
// (getrandom / BCryptGenRandom through zr::os::RandomFill); no state, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zr {

// Fills the buffer with `count` random bytes. A failure of the OS generator
// ends the process: a zeroed key or IV must never go out.
void RandomBytes(size_t count, void* buffer);

// 16 fresh random bytes.
std::array<uint8_t, 16> RandomBlock16();

}  // namespace zr
