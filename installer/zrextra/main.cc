// zrextra's entry: the whole argument text decides the command (see
// installer.h); the real system stands behind InstallerEnv here. The exit
// code is the command's result (on Linux, where an exit status has 8 bits,
// a result above 254 exits with 255 and the full result is the last line
// printed: "zrextra: result N").
#include <cstdio>
#include <memory>

#include "engine/adapter/adapter_link.h"
#include "engine/config/deployment.h"
#include "installer/zrextra/installer.h"
#include "zr/os/adapter_device.h"
#include "zr/os/clock.h"
#include "zr/os/device_setup.h"
#include "zr/os/https.h"
#include "zr/os/process.h"

namespace zr::installer {
namespace {

class SystemEnv : public InstallerEnv {
 public:
  os::DeviceSetup& Devices() override { return *devices_; }
  bool DriverSigningSupported() override { return os::DriverSigningSupported(); }
  bool AdapterMacFound() override {
    MacAddress mac{};
    return FindAdapterMacAddress(&mac, nullptr);
  }
  bool ControlDeviceOpens() override {
    uint32_t error = 0;
    std::shared_ptr<os::AdapterDevice> device = os::OpenAdapterDevice(&error);
    if (!device) return false;
    device->Close();
    return true;
  }
  bool AskProgramToClose() override { return os::AskRunningProgramToClose(); }
  void ReportInstallError(uint32_t code) override {
    std::string why;
    std::optional<Deployment> d = GetDeployment(&why);
    if (!d) {
      Say("no report sent: " + why);
      return;
    }
    os::HttpsOptions options;
    options.connect_timeout_ms = 15000;
    options.stall_timeout_ms = 15000;
    const os::HttpsResult r = os::HttpsGet(InstallReportUrl(d->cloud_host, code), options);
    if (r.stage == os::HttpsStage::kOk) {
      Say("the report was sent");
    } else {
      Say("the report was not delivered (error " + std::to_string(r.error) + ", status " + std::to_string(r.status) +
          ")");
    }
  }
  void SleepMs(uint32_t ms) override { os::SleepMs(ms); }
  void Say(const std::string& line) override {
    std::printf("zrextra: %s\n", line.c_str());
    std::fflush(stdout);
  }

 private:
  std::unique_ptr<os::DeviceSetup> devices_ = os::OpenDeviceSetup();
};

}  // namespace
}  // namespace zr::installer

int main(int argc, char** argv) {
  using namespace zr;
  const std::string text = os::CommandLineText(argc, argv);
  installer::SystemEnv env;
  const uint32_t code =
      installer::RunCommand(env, installer::ParseCommand(text), text, os::DriverPackageInf(os::ExecutableDir()));
  const int status = os::ExitStatusFor(code);
  if (static_cast<uint32_t>(status) != code) std::printf("zrextra: result %u\n", code);
  return status;
}
