// The logon check on Linux: PAM (see logon.h).
//
// The conversation answers every password prompt with the password and any
// echoed prompt with the user name; it copies the password into memory PAM
// frees itself, so our copy is the caller's, which the caller wipes.
#include "zr/os/logon.h"

#include <pwd.h>
#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zr/os/protect.h"

namespace zr::os {

namespace {

struct ConvData {
  const std::string* user;
  const std::string* password;
};

int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* d = static_cast<ConvData*>(data);
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!out) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    const std::string* answer = style == PAM_PROMPT_ECHO_OFF  ? d->password
                                : style == PAM_PROMPT_ECHO_ON ? d->user
                                                              : nullptr;
    if (answer) out[i].resp = strndup(answer->c_str(), answer->size());
  }
  *responses = out;
  return PAM_SUCCESS;
}

}  // namespace

LogonResult CheckLogon(std::string_view user, std::string_view domain, std::string_view password) {
  (void)domain;
  LogonResult result;
  if (user.empty() || user.find('\0') != std::string_view::npos) return result;
  const std::string name(user);
  std::string secret(password);
  const char* service_env = std::getenv("ZORVANE_PAM_SERVICE");
  const std::string service = service_env && *service_env ? service_env : "zorvane";
  ConvData data{&name, &secret};
  pam_conv conv{Converse, &data};
  pam_handle_t* pam = nullptr;
  int rc = pam_start(service.c_str(), name.c_str(), &conv, &pam);
  if (rc == PAM_SUCCESS) rc = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pam, PAM_SILENT);
  if (pam) pam_end(pam, rc);
  explicit_bzero(secret.data(), secret.size());
  if (rc != PAM_SUCCESS) return result;
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found) return result;
  result.ok = true;
  result.sid_text = TokenUserSidText(static_cast<UserToken>(found->pw_uid));
  return result;
}

}  // namespace zr::os
