// The logon check on Windows (see logon.h): LogonUserW with an interactive
// logon through the default provider; the answer is the token user's SID
// as text. The wide copy of the password is wiped after the call.
#include "zr/os/logon.h"

#include <windows.h>
// sddl.h needs the types of windows.h first.
#include <sddl.h>

#include <vector>

#include "wide_text.h"

namespace zr::os {

LogonResult CheckLogon(std::string_view user, std::string_view domain, std::string_view password) {
  LogonResult result;
  std::wstring u = win::Widen(user);
  std::wstring d = win::Widen(domain);
  std::wstring p = win::Widen(password);
  HANDLE token = nullptr;
  const BOOL ok = LogonUserW(u.c_str(), d.empty() ? nullptr : d.c_str(), p.c_str(), LOGON32_LOGON_INTERACTIVE,
                             LOGON32_PROVIDER_DEFAULT, &token);
  SecureZeroMemory(p.data(), p.size() * sizeof(wchar_t));
  if (!ok) return result;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size > 0 ? size : 1);
  wchar_t* sid = nullptr;
  if (size > 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &sid)) {
    result.ok = true;
    result.sid_text = win::Narrow(sid);
    LocalFree(sid);
  }
  CloseHandle(token);
  return result;
}

}  // namespace zr::os
