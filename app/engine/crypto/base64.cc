// Base64 and the modified base64 ("-" "." "_" for "+" "/" "="). Encoding is
// plain RFC 4648; decoding skips foreign characters, ends at a '\0', needs
// whole groups of four and stops at the first group that holds padding
// (see base64.h). No state, any thread.
#include "engine/crypto/base64.h"

namespace zr {

namespace {

// Both variants share one encoder and one decoder; the public functions only choose the symbols
// for 62, 63 and padding, or ask for them to be translated back. Decoding first collects the 6-bit
// values and then regroups them by four, so the length rule counts kept characters, not raw text.
// An empty result can mean empty input or rejected input.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, 64 for "=", -1 for anything else.
int Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // 64 lies just outside the 6-bit range, so padding is kept and counted yet can't be mistaken for
  // data.
  if (c == '=') return 64;
  return -1;
}

std::string Encode(const void* data, size_t length, char c62, char c63, char pad) {
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((length + 2) / 3 * 4);
  auto symbol = [&](uint32_t v) {
    // The mask drops the bits of earlier symbols, so callers only shift.
    v &= 63;
    return v == 62 ? c62 : v == 63 ? c63 : kAlphabet[v];
  };
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += symbol(v >> 18);
    out += symbol(v >> 12);
    out += symbol(v >> 6);
    out += symbol(v);
  }
  // One byte fills two symbols, the second ending in four zero bits: 0x41 gives 16 and 16, "QQ"
  // plus two pads.
  if (length - i == 1) {
    const uint32_t v = uint32_t{p[i]} << 16;
    out += symbol(v >> 18);
    out += symbol(v >> 12);
    out += pad;
    out += pad;
  } else if (length - i == 2) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += symbol(v >> 18);
    out += symbol(v >> 12);
    out += symbol(v >> 6);
    out += pad;
  }
  return out;
}

// Decodes text, reading "-" "." "_" as "+" "/" "=" when `modified`.
std::vector<uint8_t> Decode(std::string_view text, bool modified) {
  std::vector<uint8_t> values;
  values.reserve(text.size());
  for (char ch : text) {
    if (ch == '\0') break;
    // The standard symbols are still accepted in this mode, since only the three replacements are
    // translated.
    if (modified) {
      if (ch == '-')
        ch = '+';
      else if (ch == '_')
        ch = '=';
      else if (ch == '.')
        ch = '/';
    }
    const int v = Value(static_cast<unsigned char>(ch));
    // Skipped characters, such as line breaks, don't count towards the groups of four.
    if (v >= 0) values.push_back(static_cast<uint8_t>(v));
  }
  std::vector<uint8_t> out;
  if (values.empty() || values.size() % 4 != 0) return out;
  out.reserve(values.size() / 4 * 3);
  for (size_t i = 0; i < values.size(); i += 4) {
    int padding = 0;
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      uint8_t v = values[i + j];
      if (v == 64) {
        ++padding;
        // Padding adds zero bits wherever it stands in the group; only its count decides how many
        // bytes come out.
        v = 0;
      }
      group = (group << 6) | v;
    }
    // Three or four pads reject the whole text, including groups already decoded.
    if (padding > 2) return {};
    out.push_back(static_cast<uint8_t>(group >> 16));
    if (padding == 2) break;
    out.push_back(static_cast<uint8_t>(group >> 8));
    if (padding == 1) break;
    out.push_back(static_cast<uint8_t>(group));
  }
  return out;
}

}  // namespace

std::string EncodeBase64(const void* data, size_t length) { return Encode(data, length, '+', '/', '='); }

std::vector<uint8_t> DecodeBase64(std::string_view text) { return Decode(text, false); }

std::string EncodeModifiedBase64(const void* data, size_t length) { return Encode(data, length, '-', '.', '_'); }

std::vector<uint8_t> DecodeModifiedBase64(std::string_view text) { return Decode(text, true); }

std::string EncodeModifiedBase64Text(std::string_view text) {
  // An empty view may hold a null pointer, which is kept away from the encoder.
  if (text.empty()) return "";
  return EncodeModifiedBase64(text.data(), text.size());
}

std::string DecodeModifiedBase64Text(std::string_view text) {
  const std::vector<uint8_t> bytes = DecodeModifiedBase64(text);
  // Bytes are copied by range, so zero bytes inside the decoded text survive.
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace zr
