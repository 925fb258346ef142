// The preference store over the OS registry layer (see prefs.h).
//
// Reads take at most kPrefStringReadLimit - 1 bytes; a longer value gives
// kRegMoreData and reads as "". Protected keys pass through DpapiProtectText
// on the way in and out. The only state is the test override of the key path,
// behind its own mutex.
#include "engine/store/prefs.h"

#include <mutex>
#include <vector>

#include "engine/crypto/base64.h"
#include "engine/crypto/md5.h"
#include "zr/os/memory.h"
#include "zr/os/registry.h"

namespace zr {

namespace {

std::mutex g_path_mutex;
std::string g_test_path;  // guarded by g_path_mutex; "" = kPrefKeyPath

// Returns a copy, so the mutex is not held during the registry call and a change of the override
// cannot alter a path in use.
std::string KeyPath() {
  std::lock_guard<std::mutex> g(g_path_mutex);
  return g_test_path.empty() ? std::string(kPrefKeyPath) : g_test_path;
}

std::string RegistryError(long code) {
  return "the settings could not be written (error " + std::to_string(code) + ")";
}

// Unprotects a stored text; false when it cannot be opened.
bool Unprotect(std::string_view stored, std::string* text) {
  text->clear();
  std::vector<uint8_t> blob = DecodeModifiedBase64(stored);
  // Text that does not decode ends here, as does an empty one.
  if (blob.empty()) return false;
  std::vector<uint8_t> plain;
  std::string description;
  if (!os::UnprotectForUser(blob.data(), blob.size(), &plain, &description)) return false;
  // A blob the same user protected under another description can be opened too, but it is not
  // accepted as a value of this store.
  bool ok = description == kProtectDescription;
  if (ok) text->assign(plain.begin(), plain.end());
  // Wipes the intermediate plain bytes whether or not the description matched; the caller's text
  // is then the copy that remains.
  os::SecureWipe(plain.data(), plain.size());
  return ok;
}

}  // namespace

std::string PrefValueName(std::string_view key) { return ShortHashId(key); }

// A key without a table row counts as unprotected and is written as plain text, so a new secret
// needs a kProtected row in pref_keys.h.
bool IsProtectedPref(std::string_view key) {
  const PrefKeyInfo* row = FindPrefKey(key);
  return row && row->kind == PrefKind::kProtected;
}

std::string DpapiProtectText(bool protect, std::string_view text) {
  if (protect) {
    std::vector<uint8_t> blob;
    if (!os::ProtectForUser(text.data(), text.size(), kProtectDescription, &blob)) return "";
    return EncodeModifiedBase64(blob.data(), blob.size());
  }
  std::string out;
  // The result can be ignored because Unprotect fills the text only on success, so a failure
  // returns "".
  Unprotect(text, &out);
  return out;
}

bool SetPrefString(std::string_view key, std::string_view text, std::string* error) {
  const std::string name = PrefValueName(key);
  const std::string path = KeyPath();
  if (text.empty()) {
    long r = os::RegistryDeleteValue(os::RegRoot::kCurrentUser, path, name);
    // Deleting a value that does not exist is a success: the wanted state is already there.
    if (r != os::kRegOk && r != os::kRegNotFound) {
      if (error) *error = RegistryError(r);
      return false;
    }
    return true;
  }
  std::string stored;
  std::string_view out = text;
  if (IsProtectedPref(key)) {
    stored = DpapiProtectText(true, text);
    // The text is not empty here, so an empty result can only mean that protection failed.
    // Returning before the write keeps the old value.
    if (stored.empty()) {
      if (error) *error = "the value of " + std::string(key) + " could not be protected; the stored value is kept";
      return false;
    }
    out = stored;
  }
  // Measures the stored form, not the caller's text. Base64 turns 3 bytes into 4, so a blob of
  // 7680 bytes becomes 10240 characters and is refused; 10239 is the most that fits.
  if (out.size() >= kPrefStringReadLimit) {
    if (error) {
      *error = "the value of " + std::string(key) + " is too long to store (" + std::to_string(out.size()) +
               " bytes stored, the limit is " + std::to_string(kPrefStringReadLimit - 1) +
               "); the stored value is kept";
    }
    return false;
  }
  long r = os::RegistryWriteValue(os::RegRoot::kCurrentUser, path, name, os::kRegSz, out.data(), out.size());
  if (r != os::kRegOk) {
    if (error) *error = RegistryError(r);
    return false;
  }
  return true;
}

bool SetPrefInt(std::string_view key, int32_t value, std::string* error) {
  const std::string name = PrefValueName(key);
  const std::string path = KeyPath();
  long r;
  // GetPrefInt reads a missing value as 0, so deleting it and storing 0 look the same to readers.
  if (value == 0) {
    r = os::RegistryDeleteValue(os::RegRoot::kCurrentUser, path, name);
    if (r == os::kRegNotFound) r = os::kRegOk;
  } else {
    // The cast keeps the bits of a negative number: -1 is written as 0xFFFFFFFF, and GetPrefInt
    // casts it back to -1.
    r = os::RegistryWriteDword(os::RegRoot::kCurrentUser, path, name, static_cast<uint32_t>(value));
  }
  if (r != os::kRegOk) {
    if (error) *error = RegistryError(r);
    return false;
  }
  return true;
}

PrefRead ReadPrefString(std::string_view key, std::string* text, std::string* error) {
  text->clear();
  os::RegValue value;
  long r =
      os::RegistryReadValue(os::RegRoot::kCurrentUser, KeyPath(), PrefValueName(key), &value, kPrefStringReadLimit - 1);
  if (r == os::kRegNotFound) return PrefRead::kMissing;
  if (r != os::kRegOk) {
    if (error) {
      *error = r == os::kRegMoreData
                   ? "the stored value of " + std::string(key) + " is too long to read"
                   : "the stored value of " + std::string(key) + " could not be read (error " + std::to_string(r) + ")";
    }
    return PrefRead::kUnreadable;
  }
  std::string stored(value.data.begin(), value.data.end());
  size_t zero = stored.find('\0');
  // Values are written without a terminating zero, but one that has it reads the same, since
  // everything from the first zero on is cut.
  if (zero != std::string::npos) stored.resize(zero);
  // An empty value counts as nothing stored, so PairList::Load starts an empty list instead of
  // marking the load as failed.
  if (stored.empty()) return PrefRead::kMissing;
  if (!IsProtectedPref(key)) {
    *text = std::move(stored);
    return PrefRead::kFound;
  }
  // Failure leaves the text empty. The separate result lets PairList::Load keep a list it cannot
  // open, where GetPrefString would show just "".
  if (!Unprotect(stored, text)) {
    if (error) *error = "the stored value of " + std::string(key) + " cannot be opened by this user";
    return PrefRead::kUnreadable;
  }
  return PrefRead::kFound;
}

std::string GetPrefString(std::string_view key) {
  std::string text;
  ReadPrefString(key, &text);
  return text;
}

int32_t GetPrefInt(std::string_view key) {
  os::RegValue value;
  if (os::RegistryReadValue(os::RegRoot::kCurrentUser, KeyPath(), PrefValueName(key), &value, 4) != os::kRegOk) {
    return 0;
  }
  uint32_t v = 0;
  // The read limit of 4 bytes keeps the shift at 24 or less. The bytes 2C 01 00 00 give 0x2C + (1
  // << 8) = 300, and a shorter value leaves the upper bits 0.
  for (size_t i = 0; i < value.data.size(); ++i) v |= static_cast<uint32_t>(value.data[i]) << (8 * i);
  return static_cast<int32_t>(v);
}

std::string GetTokenUserSidText(os::UserToken token) { return os::TokenUserSidText(token); }

// Affects calls that ask for the path afterwards; one that already has its copy finishes under the
// old key.
void SetPrefKeyPathForTest(std::string_view path) {
  std::lock_guard<std::mutex> g(g_path_mutex);
  g_test_path = std::string(path);
}

}  // namespace zr
