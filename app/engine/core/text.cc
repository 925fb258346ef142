// Text helpers. FormatString formats once into a stack buffer of 8096 bytes
// and, only for a longer text, a second time straight into the result.
#include "engine/core/text.h"

#include <climits>

namespace zr {

namespace {

constexpr size_t kStackFormatBytes = 8096;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string FormatStringV(const char* format, va_list args) {
  if (!format) return std::string();
  char buf[kStackFormatBytes];
  // Each pass formats from its own copy; `args` itself is left as it came.
  va_list first;
  va_copy(first, args);
  const int n = std::vsnprintf(buf, sizeof(buf), format, first);
  va_end(first);
  std::string out;
  if (n < 0) {
    // An encoding error: nothing sensible to return.
  } else if (static_cast<size_t>(n) < sizeof(buf)) {
    out.assign(buf, static_cast<size_t>(n));
  } else {
    out.resize(static_cast<size_t>(n));
    va_list again;
    va_copy(again, args);
    // Writes n characters and the terminator, which lands on out[n] (already '\0').
    std::vsnprintf(out.data(), static_cast<size_t>(n) + 1, format, again);
    va_end(again);
  }
  return out;
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatStringV(format, args);
  va_end(args);
  return out;
}

std::string TruncateUtf8(std::string_view text) {
  constexpr size_t kMaxBytes = 63;
  size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    size_t len;
    if (b < 0x80) {
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
    } else {
      return "invalid utf8";
    }
    if (pos + len > kMaxBytes) break;
    pos += len;
  }
  // A last character cut short by the end of the text is kept as far as it goes.
  return std::string(text.substr(0, pos < text.size() ? pos : text.size()));
}

void Trim(std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  const size_t last = text.find_last_not_of(' ');
  text = text.substr(first, last - first + 1);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::vector<std::string> Split(std::string_view text, char delimiter) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t pos = 0;
  for (;;) {
    const size_t d = text.find(delimiter, pos);
    if (d == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      break;
    }
    out.emplace_back(text.substr(pos, d - pos));
    pos = d + 1;  // a delimiter at the very end leaves one empty piece
  }
  return out;
}

int32_t StringToInt(std::string_view text) {
  size_t i = 0;
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Magnitude, held at one past the largest negative value once it is out of range.
  constexpr int64_t kCap = static_cast<int64_t>(INT32_MAX) + 2;
  int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kCap) magnitude = kCap;
  }
  if (negative) {
    return magnitude > static_cast<int64_t>(INT32_MAX) + 1 ? INT32_MIN : static_cast<int32_t>(-magnitude);
  }
  return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(LowerAscii(a[i]));
    const auto cb = static_cast<unsigned char>(LowerAscii(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

QueryMap ParseQueryString(std::string_view text) {
  QueryMap map;
  for (const std::string& item : Split(text, '&')) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string value = item.substr(eq + 1);
    auto it = map.find(std::string_view(item).substr(0, eq));
    if (it != map.end()) {
      it->second = std::move(value);  // the first spelling of the key stays
    } else {
      map.emplace(item.substr(0, eq), std::move(value));
    }
  }
  return map;
}

std::string GetMapValue(const QueryMap& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace zr
