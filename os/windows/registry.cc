// The registry on Windows: the advapi32 ANSI calls, one open and close per
// operation (no handle is kept between calls). Names and string data pass in
// the ANSI code page, which is how the program's values have always been
// written, so values keep reading back byte for byte.
#include <windows.h>

#include <algorithm>
#include <string>

#include "zr/os/registry.h"

namespace zr::os {

namespace {

HKEY RootKey(RegRoot root) { return root == RegRoot::kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

long Open(RegRoot root, std::string_view path, REGSAM access, Key* key) {
  std::string p(path);
  return RegOpenKeyExA(RootKey(root), p.c_str(), 0, access, key->out());
}

long Create(RegRoot root, std::string_view path, REGSAM access, Key* key) {
  std::string p(path);
  return RegCreateKeyExA(RootKey(root), p.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, key->out(),
                         nullptr);
}

// ASCII case folding, as the Linux backend sorts (lstrcmpi would use word sort).
bool CaseLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto fold = [](char c) { return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
    return fold(x) < fold(y);
  });
}

}  // namespace

long RegistryReadValue(RegRoot root, std::string_view key_path, std::string_view value_name, RegValue* out,
                       size_t max_bytes) {
  out->type = kRegNone;
  out->data.clear();
  Key key;
  long r = Open(root, key_path, KEY_READ, &key);
  if (r != ERROR_SUCCESS) return r;
  std::string name(value_name);
  DWORD type = 0;
  DWORD size = 0;
  r = RegQueryValueExA(key.get(), name.c_str(), nullptr, &type, nullptr, &size);
  if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA) return r;
  // The size asked without a buffer may be larger than the ANSI data (it can
  // count UTF-16 bytes), so the limit is applied to what a read returns.
  // One byte more than the limit leaves room for the terminating zero that
  // the ANSI call adds to a string, which is not part of the value.
  const DWORD cap = max_bytes >= 0x7FFFFFF0u ? 0x7FFFFFF0u : static_cast<DWORD>(max_bytes) + 1;
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD alloc = std::min<DWORD>(std::max<DWORD>(size, 1), cap);
    std::vector<uint8_t> buf(alloc);
    DWORD got = alloc;
    r = RegQueryValueExA(key.get(), name.c_str(), nullptr, &type, buf.data(), &got);
    if (r == ERROR_SUCCESS) {
      buf.resize(got);
      if ((type == REG_SZ || type == REG_EXPAND_SZ) && !buf.empty() && buf.back() == 0) buf.pop_back();
      if (buf.size() > max_bytes) return kRegMoreData;
      out->type = type;
      out->data = std::move(buf);
      return kRegOk;
    }
    if (r != ERROR_MORE_DATA) return r;
    if (alloc >= cap) return kRegMoreData;
    size = std::max<DWORD>(got, alloc * 2);
  }
  return kRegMoreData;
}

long RegistryWriteValue(RegRoot root, std::string_view key_path, std::string_view value_name, uint32_t type,
                        const void* data, size_t length) {
  if (length > 0x7FFFFFF0u) return kRegInvalidParameter;
  Key key;
  long r = Create(root, key_path, KEY_WRITE, &key);
  if (r != ERROR_SUCCESS) return r;
  std::string name(value_name);
  static const BYTE kEmpty = 0;
  return RegSetValueExA(key.get(), name.c_str(), 0, type, length ? static_cast<const BYTE*>(data) : &kEmpty,
                        static_cast<DWORD>(length));
}

long RegistryDeleteValue(RegRoot root, std::string_view key_path, std::string_view value_name) {
  Key key;
  long r = Open(root, key_path, KEY_SET_VALUE, &key);
  if (r != ERROR_SUCCESS) return r;
  std::string name(value_name);
  return RegDeleteValueA(key.get(), name.c_str());
}

long RegistryCreateKey(RegRoot root, std::string_view key_path) {
  Key key;
  return Create(root, key_path, KEY_WRITE, &key);
}

long RegistryKeyExists(RegRoot root, std::string_view key_path) {
  Key key;
  return Open(root, key_path, KEY_READ, &key);
}

long RegistryDeleteKey(RegRoot root, std::string_view key_path) {
  std::string p(key_path);
  while (!p.empty() && p.back() == '\\') p.pop_back();
  if (p.empty()) return kRegInvalidParameter;
  // With a subkey name, RegDeleteTree removes that key itself as well.
  return RegDeleteTreeA(RootKey(root), p.c_str());
}

long RegistrySubkeys(RegRoot root, std::string_view key_path, std::vector<std::string>* names) {
  names->clear();
  Key key;
  long r = Open(root, key_path, KEY_READ, &key);
  if (r != ERROR_SUCCESS) return r;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD len = sizeof name;
    r = RegEnumKeyExA(key.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) return r;
    names->emplace_back(name, len);
  }
  std::sort(names->begin(), names->end(), CaseLess);
  return kRegOk;
}

long RegistryValueNames(RegRoot root, std::string_view key_path, std::vector<std::string>* names) {
  names->clear();
  Key key;
  long r = Open(root, key_path, KEY_READ, &key);
  if (r != ERROR_SUCCESS) return r;
  std::vector<char> name(16384);
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(name.size());
    r = RegEnumValueA(key.get(), i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) return r;
    names->emplace_back(name.data(), len);
  }
  std::sort(names->begin(), names->end(), CaseLess);
  return kRegOk;
}

}  // namespace zr::os
