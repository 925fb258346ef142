// Text helpers: printf-style formatting, the UTF-8 cut of the device name,
// trimming, splitting, decimal conversion and the query-string reader of page
// messages and cloud answers.
//
// Texts are narrow byte strings; "character" means byte unless said. No
// state is kept: every function may be called from any thread at once.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Marks a printf-style function so -Wformat checks its callers (mingw's
// C++ runtime formats with its own ANSI printf, hence its archetype there).
#if defined(__MINGW32__) && defined(__MINGW_PRINTF_FORMAT)
#define ZR_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt_index, first_arg)))
#elif defined(__GNUC__) || defined(__clang__)
#define ZR_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#else
#define ZR_PRINTF_FORMAT(fmt_index, first_arg)
#endif

namespace zr {

// The text printf would print, whole however long. Texts below 8096 bytes
// are formatted in a stack buffer, with no heap use beyond the result.
std::string FormatString(const char* format, ...) ZR_PRINTF_FORMAT(1, 2);
std::string FormatStringV(const char* format, va_list args) ZR_PRINTF_FORMAT(1, 0);

// The longest prefix of whole UTF-8 characters shorter than 64 bytes (a
// character's length is read from its first byte only), or "invalid utf8"
// when a character starts with a continuation byte or 0xF8..0xFF.
std::string TruncateUtf8(std::string_view text);

// Removes the spaces (0x20 only) at the start and at the end, in place.
void Trim(std::string& text);

// True when the text ends with the suffix, byte for byte (an empty suffix: true).
bool EndsWith(std::string_view text, std::string_view suffix);

// Pieces between the delimiters; every delimiter counts ("a;" -> "a", "");
// an empty text gives an empty list.
std::vector<std::string> Split(std::string_view text, char delimiter);

// The C runtime's decimal conversion as on Windows (strtol with a 32-bit
// long): leading white space, an optional sign, digits up to the first
// non-digit; 0 when there are none; out of range gives INT32_MAX/INT32_MIN.
int32_t StringToInt(std::string_view text);

// Byte-wise order after folding ASCII letters to lower case.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

using QueryMap = std::map<std::string, std::string, CaseInsensitiveLess>;

// "k=v&k2=v2" -> map. Items without "=" are skipped; the key is what precedes
// the first "=", the value all that follows; nothing is decoded or trimmed.
// A key met again in another case replaces the value and keeps the first
// spelling.
QueryMap ParseQueryString(std::string_view text);

// The value under the key (any case), or "".
std::string GetMapValue(const QueryMap& map, std::string_view key);

}  // namespace zr
