// Base64 (RFC 4648 alphabet, "=" padding, no line breaks) and the program's
// modified base64, in which "+" "/" "=" are written "-" "." "_". The
// modified form is the text of every binary value in page messages, cloud
// queries and stored settings.
//
// Decoding is lenient: characters outside the alphabet are skipped wherever
// they stand, a '\0' ends the text, and decoding stops at the first group of
// four that holds padding. A text whose alphabet characters do not come in
// groups of four, or with more than two padding characters in the group where
// decoding stops, decodes to nothing. No state, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zr {

std::string EncodeBase64(const void* data, size_t length);
std::vector<uint8_t> DecodeBase64(std::string_view text);

std::string EncodeModifiedBase64(const void* data, size_t length);
// Also accepts standard base64.
std::vector<uint8_t> DecodeModifiedBase64(std::string_view text);

// The modified base64 of the text's bytes ("" for "").
std::string EncodeModifiedBase64Text(std::string_view text);
// The decoded bytes as a text.
std::string DecodeModifiedBase64Text(std::string_view text);

}  // namespace zr
