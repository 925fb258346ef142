// FindAdapterMacAddress over the file-backed registry of a private root:
// the first zreth instance with a 6-byte MacAddress wins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/adapter/adapter_link.h"
#include "zr/os/registry.h"

namespace zr::test {
namespace {

// Runs the adapter lookup against real registry writes. SetUp makes a fresh temporary directory
// and points ZORVANE_ROOT at it, Instance adds one adapter key below kNetClassKeyPath, and
// TearDown deletes the directory and unsets the variable. The variable has to be set before the
// first registry call, or the keys would not go to the private root.
class MacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/zr-adapter-mac.XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("ZORVANE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove_all(root_);
    unsetenv("ZORVANE_ROOT");
  }
  void Instance(const std::string& name, const std::string& component, const std::vector<uint8_t>& mac) {
    const std::string key = std::string(kNetClassKeyPath) + "\\" + name;
    os::RegistryWriteString(os::RegRoot::kLocalMachine, key, "ComponentId", component);
    // An empty list leaves the MacAddress value out altogether, so the key holds just its
    // ComponentId.
    if (!mac.empty())
      os::RegistryWriteValue(os::RegRoot::kLocalMachine, key, "MacAddress", os::kRegBinary, mac.data(), mac.size());
  }
  std::string root_;
};

TEST_F(MacTest, FirstZrethInstanceWithSixBytes) {
  MacAddress mac{};
  std::string error;
  // Before any key is written the error is a missing class, not a missing adapter.
  EXPECT_FALSE(FindAdapterMacAddress(&mac, &error));
  EXPECT_EQ(error, kTextNetworkClassNotFound);

  Instance("0000", "ZRETH", {1, 2, 3, 4, 5, 6});     // case differs
  Instance("0001", "zreth", {1, 2, 3, 4, 5});        // too short
  Instance("0002", "zreth", {1, 2, 3, 4, 5, 6, 7});  // too long
  Instance("0003", "zreth", {});                     // none
  Instance("0004", "otheradapter", {9, 9, 9, 9, 9, 9});
  EXPECT_FALSE(FindAdapterMacAddress(&mac, &error));
  EXPECT_EQ(error, kTextAdapterNotFound);

  // Both keys qualify; the expected ending AA BB CC shows that 0005 wins over 0006.
  Instance("0005", "zreth", {0x02, 0x50, 0xF2, 0xAA, 0xBB, 0xCC});
  Instance("0006", "zreth", {0x02, 0x50, 0xF2, 0x00, 0x00, 0x01});
  ASSERT_TRUE(FindAdapterMacAddress(&mac, &error));
  EXPECT_EQ(mac, (MacAddress{0x02, 0x50, 0xF2, 0xAA, 0xBB, 0xCC}));
}

}  // namespace
}  // namespace zr::test
