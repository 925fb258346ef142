// Wiping what a logon prompt gave back (see web_view.h).
#include "zr/os/memory.h"
#include "zr/os/web_view.h"

namespace zr::os {

namespace {

void WipeText(std::string& text) {
  if (!text.empty()) SecureWipe(text.data(), text.size());
  text.clear();
  text.shrink_to_fit();
}

}  // namespace

void Credentials::Wipe() {
  WipeText(user);
  WipeText(domain);
  WipeText(password);
}

Credentials::~Credentials() { Wipe(); }

}  // namespace zr::os
