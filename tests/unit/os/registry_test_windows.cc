// The Windows registry backend checked against an independent reader and
// writer: wine's own reg.exe, run through the command interpreter.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "registry_test_env.h"
#include "zr/os/registry.h"

namespace zr::os {
namespace {

using testing::RegistryTest;

// Error output is merged into the result so that a failing command explains itself in the
// assertion message. The exit status is dropped; callers judge by the text or by the registry
// afterwards.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = _popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  _pclose(p);
  return out;
}

TEST_F(RegistryTest, RegQuerySeesWhatWeWrite) {
  ASSERT_EQ(RegistryWriteString(RegRoot::kCurrentUser, base_, "DHE2d.h", "hello world"), kRegOk);
  ASSERT_EQ(RegistryWriteDword(RegRoot::kCurrentUser, base_, "Counter", 0x2A), kRegOk);
  const std::string text = RunCommand("reg query HKCU\\" + base_ + " /v DHE2d.h");
  EXPECT_NE(text.find("REG_SZ"), std::string::npos) << text;
  EXPECT_NE(text.find("hello world"), std::string::npos) << text;
  // reg.exe prints a DWORD in lower-case hex, so 0x2A is looked for as "0x2a".
  const std::string number = RunCommand("reg query HKCU\\" + base_ + " /v Counter");
  EXPECT_NE(number.find("REG_DWORD"), std::string::npos) << number;
  EXPECT_NE(number.find("0x2a"), std::string::npos) << number;

  ASSERT_EQ(RegistryDeleteValue(RegRoot::kCurrentUser, base_, "Counter"), kRegOk);
  const std::string after = RunCommand("reg query HKCU\\" + base_);
  EXPECT_EQ(after.find("Counter"), std::string::npos) << after;
  // Shows that the query itself worked; an error message would also lack "Counter".
  EXPECT_NE(after.find("DHE2d.h"), std::string::npos) << after;
}

TEST_F(RegistryTest, WeReadWhatRegAddWrites) {
  // /f stops reg.exe from asking before it overwrites a value, a question nobody would answer
  // here.
  RunCommand("reg add HKCU\\" + base_ + "\\Sub /v Mode /t REG_DWORD /d 2 /f");
  RunCommand("reg add HKCU\\" + base_ + "\\Sub /v Name /t REG_SZ /d Office /f");
  // The value was added as "Mode" and the key as "Sub". Looking them up as "mode" and "\\SUB"
  // checks that case does not matter, while the enumeration below must return the spelling that
  // was stored.
  EXPECT_EQ(RegistryReadDword(RegRoot::kCurrentUser, base_ + "\\Sub", "mode"), 2u);
  EXPECT_EQ(RegistryReadString(RegRoot::kCurrentUser, base_ + "\\SUB", "Name"), "Office");
  std::vector<std::string> names;
  ASSERT_EQ(RegistrySubkeys(RegRoot::kCurrentUser, base_, &names), kRegOk);
  EXPECT_EQ(names, std::vector<std::string>{"Sub"});
}

}  // namespace
}  // namespace zr::os
