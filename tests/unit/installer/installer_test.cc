// The installer's rules against a scripted system: the command line, the
// install steps and their exit codes, reuse of a present adapter, the
// clean-up of a failed install, the report (once, with the code), the
// uninstall's close request and removal, and the probe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "installer/zrextra/installer.h"

namespace zr::installer {
namespace {

// Drives the installer's command handling through in-memory doubles, so no real device, window or
// network is touched. A test sets the fields of FakeEnv and its FakeDevices first, then calls Run,
// which parses the text and hands the command to RunCommand. Device calls are logged as strings in
// one list, so comparing that list checks their arguments as well as their order. Sleeps, reports
// and close requests are recorded apart from it, and their order relative to device calls is not
// captured. Each case builds a fresh FakeEnv, because the records and the poll counter are never
// reset.
class FakeDevices : public os::DeviceSetup {
 public:
  std::vector<os::PresentDevice> present;
  uint32_t create_error = 0;
  uint32_t update_error = 0;
  bool reboot = false;
  std::vector<std::string> calls;

  uint32_t ListPresent(const std::string& class_guid, std::vector<os::PresentDevice>* out) override {
    calls.push_back("list " + class_guid);
    *out = present;
    return 0;
  }
  uint32_t RemoveListed(size_t index) override {
    calls.push_back("remove " + std::to_string(index));
    // The index is a position in `present` as it stands now; erasing moves later entries down by
    // one, and an index past the end would be undefined behaviour.
    present.erase(present.begin() + static_cast<long>(index));
    return 0;
  }
  uint32_t CreateDevice(const std::string& class_guid, const std::string& device_id,
                        const std::string& hardware_id) override {
    calls.push_back("create " + class_guid + " " + device_id + " " + hardware_id);
    // Only a successful create adds a device, and it goes at the end, where RemoveCreated expects
    // it.
    if (create_error == 0) present.push_back(Adapter(0));
    return create_error;
  }
  void RemoveCreated() override {
    calls.push_back("remove-created");
    // Drops the last entry, which is the created device only if CreateDevice succeeded before and
    // nothing was appended since. An empty list must not get here.
    present.pop_back();
  }
  // The reboot flag is written even when an error is returned, so the two can be scripted
  // independently.
  uint32_t UpdateDriver(const std::string& hardware_id, const std::string& inf_path, bool* r) override {
    calls.push_back("update " + hardware_id + " " + inf_path);
    *r = reboot;
    return update_error;
  }

  static os::PresentDevice Adapter(uint32_t problem, std::vector<std::string> ids = {"zreth"}) {
    os::PresentDevice d;
    d.hardware_ids = std::move(ids);
    d.problem = problem;
    return d;
  }
};

class FakeEnv : public InstallerEnv {
 public:
  FakeDevices devices;
  bool signing = true;
  int mac_after_polls = 0;  // found on this poll (1 = the first); 0 never
  bool control_opens = false;
  bool program_running = false;
  int polls = 0;
  int close_requests = 0;
  std::vector<uint32_t> reports;
  std::vector<uint32_t> sleeps;

  os::DeviceSetup& Devices() override { return devices; }
  bool DriverSigningSupported() override { return signing; }
  // The short circuit leaves `polls` untouched when the address is never to be found. With
  // mac_after_polls = 3 the first two calls give false, the third and later ones true.
  bool AdapterMacFound() override { return mac_after_polls != 0 && ++polls >= mac_after_polls; }
  bool ControlDeviceOpens() override { return control_opens; }
  // Counts the request even when nothing is running; the result tells the installer whether a
  // program was there to ask.
  bool AskProgramToClose() override {
    ++close_requests;
    return program_running;
  }
  void ReportInstallError(uint32_t code) override { reports.push_back(code); }
  // Records the duration without waiting, so a run through the whole wait for the address finishes
  // at once.
  void SleepMs(uint32_t ms) override { sleeps.push_back(ms); }
  void Say(const std::string&) override {}

  uint32_t Run(std::string_view text) { return RunCommand(*this, ParseCommand(text), text, "C:\\p\\zreth\\zreth.inf"); }
};

const std::string kNet = os::kNetClassGuid;

TEST(InstallerCommandTest, WholeTextWithoutRegardToCase) {
  const struct {
    const char* text;
    Command command;
  } cases[] = {
      {"/d", Command::kInstall}, {"/D", Command::kInstall}, {"/u", Command::kUninstall}, {"/U", Command::kUninstall},
      {"/t", Command::kTest},    {"/T", Command::kTest},    {"", Command::kNone},        {"/d x", Command::kNone},
      {"/d ", Command::kNone},   {" /d", Command::kNone},   {"/dd", Command::kNone},     {"d", Command::kNone},
      {"/x", Command::kNone},    {"-d", Command::kNone},    {"--help", Command::kHelp},  {"/?", Command::kHelp},
      {"-h", Command::kHelp},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCommand(c.text), c.command) << '"' << c.text << '"';
}

TEST(InstallerCommandTest, OtherCommandLinesDoNothingAndEndWithZero) {
  for (const char* text : {"", "/d x", "/x", "--help"}) {
    FakeEnv env;
    EXPECT_EQ(env.Run(text), kExitOk) << text;
    EXPECT_TRUE(env.devices.calls.empty()) << text;
    EXPECT_TRUE(env.reports.empty()) << text;
    EXPECT_EQ(env.close_requests, 0) << text;
  }
}

TEST(InstallerInstallTest, FreshInstallCreatesUpdatesAndWaitsForTheMac) {
  FakeEnv env;
  env.mac_after_polls = 3;  // the driver writes it a little after the install
  EXPECT_EQ(env.Run("/D"), kExitOk);
  EXPECT_EQ(env.devices.calls, (std::vector<std::string>{"list " + kNet, "create " + kNet + " zreth zreth",
                                                         "update zreth C:\\p\\zreth\\zreth.inf"}));
  // Three polls with a sleep after each of the two misses: the successful one adds no further
  // delay.
  EXPECT_EQ(env.sleeps, (std::vector<uint32_t>{kMacPollMs, kMacPollMs}));
  EXPECT_TRUE(env.reports.empty());
  EXPECT_EQ(env.devices.present.size(), 1u);
}

TEST(InstallerInstallTest, PresentAdapterIsReusedNotDuplicated) {
  FakeEnv env;
  // The foreign device comes first, so the search has to go past it, and the upper-case id must
  // still match.
  env.devices.present = {FakeDevices::Adapter(0, {"PCI\\VEN_1"}), FakeDevices::Adapter(0, {"ZRETH"})};
  env.mac_after_polls = 1;
  EXPECT_EQ(env.Run("/d"), kExitOk);
  EXPECT_EQ(env.devices.calls, (std::vector<std::string>{"list " + kNet, "update zreth C:\\p\\zreth\\zreth.inf"}));
  EXPECT_EQ(env.devices.present.size(), 2u);
}

// An id has to match as a whole apart from case; one matching id anywhere in the list is enough,
// and an empty list matches nothing.
TEST(InstallerInstallTest, SimilarHardwareIdsAreNotTheAdapter) {
  for (const char* id : {"zreth2", "root\\zreth", "zret", "Zorvane Network Adapter"}) {
    EXPECT_FALSE(IsAdapter(FakeDevices::Adapter(0, {id}))) << id;
  }
  EXPECT_TRUE(IsAdapter(FakeDevices::Adapter(0, {"other", "ZrEtH"})));
  EXPECT_FALSE(IsAdapter(FakeDevices::Adapter(0, {})));
}

TEST(InstallerInstallTest, FailedStepsGiveTheirErrorAndAreReportedOnce) {
  {
    FakeEnv env;
    env.devices.create_error = 5;
    EXPECT_EQ(env.Run("/d"), 5u);
    EXPECT_EQ(env.reports, std::vector<uint32_t>{5});
    // Nothing was created, so there is no remove-created call either.
    EXPECT_EQ(env.devices.calls.back(), "create " + kNet + " zreth zreth");  // no driver update
  }
  {
    // A failed driver update removes the device this run created.
    FakeEnv env;
    env.devices.update_error = 0xE000020B;
    EXPECT_EQ(env.Run("/d"), 0xE000020Bu);
    EXPECT_EQ(env.devices.calls.back(), "remove-created");
    EXPECT_TRUE(env.devices.present.empty());
    EXPECT_EQ(env.reports, std::vector<uint32_t>{0xE000020B});
  }
  {
    // ... but never an adapter that was there before.
    FakeEnv env;
    env.devices.present = {FakeDevices::Adapter(0)};
    env.devices.update_error = 2;
    EXPECT_EQ(env.Run("/d"), 2u);
    EXPECT_EQ(env.devices.calls.back(), "update zreth C:\\p\\zreth\\zreth.inf");
    EXPECT_EQ(env.devices.present.size(), 1u);
  }
  {
    FakeEnv env;
    env.devices.reboot = true;
    // The address is found at once, so the non-zero exit code comes from the reboot flag alone,
    // and it is reported just as an error is.
    env.mac_after_polls = 1;
    EXPECT_EQ(env.Run("/d"), kExitRebootNeeded);
    EXPECT_EQ(env.reports, std::vector<uint32_t>{kExitRebootNeeded});
  }
}

// The code is P plus 1000 when the control device opens, or plus 11000 when it does not: problem
// 10 with no control device gives 11010. P is 1 for problem 0.
TEST(InstallerInstallTest, NoMacGivesTheProblemAndTheControlDeviceState) {
  const struct {
    uint32_t problem;
    bool control;
    uint32_t code;
  } cases[] = {
      {0, true, 1001},   // the adapter has no problem: P = 1
      {28, true, 1028},  // P is the devnode's problem number
      {0, false, 11001},
      {10, false, 11010},
  };
  for (const auto& c : cases) {
    FakeEnv env;
    env.devices.present = {FakeDevices::Adapter(c.problem)};
    env.control_opens = c.control;
    EXPECT_EQ(env.Run("/d"), c.code);
    EXPECT_EQ(env.reports, std::vector<uint32_t>{c.code});
    // Polled for the whole wait before giving up.
    EXPECT_EQ(env.sleeps.size(), kMacWaitMs / kMacPollMs);
  }
}

TEST(InstallerInstallTest, NoDriverSigningEndsWithThirtyAndNoReport) {
  FakeEnv env;
  env.signing = false;
  EXPECT_EQ(env.Run("/d"), kExitNoSigning);
  // Even the listing is absent, so the signing check has to come before the first device call.
  EXPECT_TRUE(env.devices.calls.empty());
  EXPECT_TRUE(env.reports.empty());
}

TEST(InstallerUninstallTest, ClosesTheProgramThenRemovesOnlyTheFirstAdapter) {
  FakeEnv env;
  env.program_running = true;
  // The adapters sit at positions 1 and 2 behind a foreign device, so "remove 1" proves both the
  // skipping and the stop after the first match.
  env.devices.present = {FakeDevices::Adapter(0, {"ACPI\\PNP0A03"}), FakeDevices::Adapter(0), FakeDevices::Adapter(0)};
  EXPECT_EQ(env.Run("/u"), kExitOk);
  EXPECT_EQ(env.close_requests, 1);
  EXPECT_EQ(env.sleeps, std::vector<uint32_t>{kCloseWaitMs});
  EXPECT_EQ(env.devices.calls, (std::vector<std::string>{"list " + kNet, "remove 1"}));
  EXPECT_EQ(env.devices.present.size(), 2u);
  EXPECT_TRUE(env.reports.empty());
}

TEST(InstallerUninstallTest, WithoutProgramOrAdapterStillEndsWithZeroAndNoWait) {
  FakeEnv env;
  EXPECT_EQ(env.Run("/U"), kExitOk);
  // The request is made regardless; only its false result spares the wait.
  EXPECT_EQ(env.close_requests, 1);
  EXPECT_TRUE(env.sleeps.empty());
  EXPECT_EQ(env.devices.calls, std::vector<std::string>{"list " + kNet});
}

TEST(InstallerProbeTest, LooksAndChangesNothing) {
  FakeEnv env;
  env.devices.present = {FakeDevices::Adapter(10)};
  EXPECT_EQ(env.Run("/t"), kExitOk);
  // With false as the last argument the call only looks: a found adapter gives its problem number,
  // while the empty list below gives 0.
  EXPECT_EQ(FindOrRemoveAdapter(env, kNet, false), 10u);
  EXPECT_EQ(env.devices.present.size(), 1u);
  EXPECT_TRUE(env.reports.empty());
  FakeEnv none;
  EXPECT_EQ(FindOrRemoveAdapter(none, kNet, false), 0u);
}

TEST(InstallerReportTest, CodeIsASignedDecimalAfterErrT) {
  EXPECT_EQ(InstallReportUrl("cloud.test:8443", 11010), "https://cloud.test:8443/dev/install.php?err=t11010");
  EXPECT_EQ(InstallReportUrl("h", 2), "https://h/dev/install.php?err=t2");
  // The top bit is set, so the 32-bit value prints as negative: 3758096907 - 4294967296 =
  // -536870389.
  EXPECT_EQ(InstallReportUrl("h", 0xE000020B), "https://h/dev/install.php?err=t-536870389");
}

}  // namespace
}  // namespace zr::installer
