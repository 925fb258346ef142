// The logon check behind the client's logon gate: does this user name and
// password log on to this machine, and as whom.
//
// Windows: LogonUserW (interactive logon, default provider); the token's
// user SID is the answer. Linux: PAM (service $ZORVANE_PAM_SERVICE, else
// "zorvane"; without a service file PAM uses its "other" service):
// pam_authenticate then pam_acct_mgmt, with the password handed to the
// conversation and wiped there; the answer is the SID text of the user id
// the name resolves to ("S-1-22-1-<uid>", as TokenUserSidText makes it).
// The caller wipes its own copies. UI thread (may block for the check).
#pragma once

#include <string>
#include <string_view>

namespace zr::os {

struct LogonResult {
  bool ok = false;
  std::string sid_text;  // of the user who logged on; "" when !ok
};

LogonResult CheckLogon(std::string_view user, std::string_view domain, std::string_view password);

}  // namespace zr::os
