// The request client's default context: what a running program gives it
// unless start-up installs another (see ICloudContext in cloud_client.h).
// The application mode and the debug code are read from the preference store
// at every request (the store keeps no state in memory, so any thread may).
#include "engine/store/prefs.h"
#include "shell/cloud/cloud_client.h"

namespace zr {
namespace {

class DefaultCloudContext : public ICloudContext {
 public:
  int AppMode() override { return GetPrefInt("pref_mode_client_or_server"); }
  std::string DebugCode() override { return GetPrefString("pref_debug_code"); }
  std::string OsName() override { return "Windows"; }
  int32_t OsCode() override { return 0; }
};

}  // namespace

std::shared_ptr<ICloudContext> MakeDefaultCloudContext() { return std::make_shared<DefaultCloudContext>(); }

}  // namespace zr
