// Data protection on Windows: CryptProtectData / CryptUnprotectData in user
// scope, and the SID text of a token's user. Every buffer the system hands
// back (blobs, descriptions, SID texts) is released on every path; the clear
// bytes are wiped before they are released.
#include <windows.h>
// After windows.h:
#include <dpapi.h>
#include <sddl.h>
#include <wincrypt.h>

#include <cstring>

#include "zr/os/protect.h"

namespace zr::os {

namespace {

// Seals bytes so that the same Windows user can open them again, and names users by SID text.
// Protect and unprotect are a pair: the description given to the first comes back from the second.
// Both clear their outputs before anything can fail, so a false result leaves no stale data
// behind. Text crosses to the wide system calls through the two converters, and the current user's
// SID goes through the general token function.
std::wstring Widen(std::string_view text) {
  if (text.empty()) return L"";
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(const wchar_t* text) {
  if (!text || !*text) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // Length -1 makes the count include the terminator: "abc" gives 4, and the resize below cuts it
  // to 3. A count of 1 would be the terminator alone, and 0 is a failure.
  if (n <= 1) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

}  // namespace

bool ProtectForUser(const void* data, size_t length, std::string_view description, std::vector<uint8_t>* blob) {
  blob->clear();
  // DATA_BLOB holds a 32-bit length, so a larger size would be cut short by the cast.
  if (length > 0x7FFFFFF0u) return false;
  std::wstring desc = Widen(description);
  DATA_BLOB in{static_cast<DWORD>(length), const_cast<BYTE*>(static_cast<const BYTE*>(data))};
  DATA_BLOB out{0, nullptr};
  if (!CryptProtectData(&in, desc.c_str(), nullptr, nullptr, nullptr, 0, &out)) {
    if (out.pbData) LocalFree(out.pbData);
    return false;
  }
  // The system allocated this buffer, so the bytes are copied out and it goes back through
  // LocalFree, not delete or free.
  blob->assign(out.pbData, out.pbData + out.cbData);
  LocalFree(out.pbData);
  return true;
}

bool UnprotectForUser(const void* blob, size_t length, std::vector<uint8_t>* data, std::string* description) {
  data->clear();
  if (description) description->clear();
  // An empty blob is refused here, although protecting zero bytes is allowed: even that yields a
  // blob with content.
  if (length == 0 || length > 0x7FFFFFF0u) return false;
  DATA_BLOB in{static_cast<DWORD>(length), const_cast<BYTE*>(static_cast<const BYTE*>(blob))};
  DATA_BLOB out{0, nullptr};
  LPWSTR desc = nullptr;
  BOOL ok = CryptUnprotectData(&in, &desc, nullptr, nullptr, nullptr, 0, &out);
  if (ok) {
    // This copy outlives the wipe below, so clearing it is up to the caller.
    data->assign(out.pbData, out.pbData + out.cbData);
    if (description) *description = Narrow(desc);
  }
  if (out.pbData) {
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
  }
  if (desc) LocalFree(desc);
  return ok != FALSE;
}

std::string TokenUserSidText(UserToken token) {
  // TOKEN_USER followed by the SID: 76 bytes hold the largest SID.
  alignas(8) BYTE buf[76];
  DWORD needed = 0;
  if (!GetTokenInformation(reinterpret_cast<HANDLE>(token), TokenUser, buf, sizeof buf, &needed)) return "";
  LPSTR text = nullptr;
  // The SID pointer leads into buf, so buf must stay alive until the conversion is done.
  if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) return "";
  std::string out = text ? text : "";
  if (text) LocalFree(text);
  return out;
}

std::string CurrentUserSidText() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  // The token is only borrowed by this call; whoever opened it closes it, here on the next line.
  std::string out = TokenUserSidText(reinterpret_cast<UserToken>(token));
  CloseHandle(token);
  return out;
}

}  // namespace zr::os
