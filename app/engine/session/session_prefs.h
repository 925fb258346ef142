// Preference helpers of the sessions: the first-error-wins write, request
// sequence counters and the debug-token test on `pref_debug_code`.
//
// SetPrefIfEmpty, NextPrefSequence and ExchangePrefInt take one process-wide lock around their
// read and write, so two threads never both see "empty" or get the same
// number. HasDebugToken only reads. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zr {

// Writes the text preference only while its current value is empty.
void SetPrefIfEmpty(std::string_view key, std::string_view value);

// Reads the integer preference, writes it back plus 1 and returns the new value.
int32_t NextPrefSequence(std::string_view key);

// Writes the integer preference and returns the value it held, in one step
// (the read-and-zero of a value that must be taken once).
int32_t ExchangePrefInt(std::string_view key, int32_t value);

// The debug code (`pref_debug_code` when `text` is null) split at "_": true
// when an element equals the token, ignoring case. With `value`: the first
// element that begins with the token (case-sensitive) gives the rest of that
// element (at most 255 bytes); false when there is none.
bool HasDebugToken(const std::string* text, std::string_view token, std::string* value = nullptr);

}  // namespace zr
