// Storage of the identity values; see identity.h.
#include "shell/frame/identity.h"

#include <utility>

namespace zr {

namespace {

AppIdentity& Identity() {
  static auto* identity = new AppIdentity;  // never destroyed: read by threads during exit
  return *identity;
}

}  // namespace

const AppIdentity& GetAppIdentity() { return Identity(); }

void SetAppIdentity(AppIdentity identity) { Identity() = std::move(identity); }

}  // namespace zr
