// MD5 (RFC 1321) for key derivation and the program's short identifiers.
// Plain functions over byte buffers; no state, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zr {

// The MD5 digest of `length` bytes into out.
void Md5(const void* data, size_t length, uint8_t out[16]);

// The MD5 digest of the text's bytes.
std::array<uint8_t, 16> Md5OfString(std::string_view text);

// The first 7 characters of the modified base64 of MD5(text) (letters,
// digits, "-" and "."); "" for "". ShortHashId("abc") == "kAFQmDz".
std::string ShortHashId(std::string_view text);

}  // namespace zr
