// SetPrefIfEmpty, NextPrefSequence, ExchangePrefInt (under one lock) and HasDebugToken.
#include "engine/session/session_prefs.h"

#include <mutex>

#include "engine/core/text.h"
#include "engine/store/prefs.h"

namespace zr {

namespace {
// Read-then-write helpers for preferences hold this one mutex across both steps, which makes them
// atomic only against each other, since a direct SetPrefInt call bypasses it. It is not recursive,
// so no helper may call another while holding it.
std::mutex& PrefLock() {
  static std::mutex m;
  return m;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, so the result does not depend on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

void SetPrefIfEmpty(std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> g(PrefLock());
  if (GetPrefString(key).empty()) SetPrefString(key, value);
}

int32_t NextPrefSequence(std::string_view key) {
  std::lock_guard<std::mutex> g(PrefLock());
  // Adds as unsigned because signed overflow is undefined: 2147483647 wraps to -2147483648.
  const int32_t next = static_cast<int32_t>(static_cast<uint32_t>(GetPrefInt(key)) + 1u);
  SetPrefInt(key, next);
  return next;
}

int32_t ExchangePrefInt(std::string_view key, int32_t value) {
  std::lock_guard<std::mutex> g(PrefLock());
  const int32_t old = GetPrefInt(key);
  SetPrefInt(key, value);
  return old;
}

bool HasDebugToken(const std::string* text, std::string_view token, std::string* value) {
  const std::string code = text ? *text : GetPrefString(keys::pref_debug_code);
  if (token.empty()) return false;
  for (const std::string& element : Split(code, '_')) {
    // For "a_Log7", token "LOG7" matches without `value`; with it, "Log" yields "7", and "Log7"
    // succeeds with an empty rest.
    if (!value) {
      if (EqualsIgnoreCase(element, token)) return true;
    } else if (element.compare(0, token.size(), token) == 0) {
      *value = element.substr(token.size(), 255);
      return true;
    }
  }
  // `*value` is left untouched here.
  return false;
}

}  // namespace zr
