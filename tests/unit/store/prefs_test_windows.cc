// The preference store on the real registry, read back by wine's reg.exe.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/store/pref_keys.h"
#include "engine/store/prefs.h"
#include "store_env.h"

namespace zr {
namespace {

using testing::StoreTest;

// Values are stored through the preference calls and then read by reg.exe, so their type and data
// are judged by a program that shares no code with the store. RegQuery returns whatever the
// command prints, error text included, or an empty string if it cannot be started. The tests
// search that output for the type name and the data instead of comparing it whole.
std::string RegQuery(const std::string& key, const std::string& value) {
  std::string out;
  FILE* p = _popen(("reg query HKCU\\" + key + " /v " + value + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  _pclose(p);
  return out;
}

TEST_F(StoreTest, RegQuerySeesTheStoredValues) {
  ASSERT_TRUE(SetPrefInt(keys::pref_mode_client_or_server, 2));
  ASSERT_TRUE(SetPrefString(keys::pref_debug_code, "ABC_DEF"));
  ASSERT_TRUE(SetPrefString(keys::pref_svr_password, "c2VjcmV0cGFzcw__"));

  const std::string mode = RegQuery(key_path_, "DHE2d.h");
  EXPECT_NE(mode.find("REG_DWORD"), std::string::npos) << mode;
  // reg.exe prints a DWORD in hexadecimal, so 2 appears as 0x2.
  EXPECT_NE(mode.find("0x2"), std::string::npos) << mode;
  const std::string code = RegQuery(key_path_, PrefValueName(keys::pref_debug_code));
  EXPECT_NE(code.find("REG_SZ"), std::string::npos) << code;
  EXPECT_NE(code.find("ABC_DEF"), std::string::npos) << code;
  const std::string password = RegQuery(key_path_, PrefValueName(keys::pref_svr_password));
  EXPECT_NE(password.find("REG_SZ"), std::string::npos) << password;
  EXPECT_EQ(password.find("c2VjcmV0cGFzcw__"), std::string::npos) << password;

  ASSERT_TRUE(SetPrefInt(keys::pref_mode_client_or_server, 0));
  // Setting 0 deletes the value, so the query has no type to print.
  EXPECT_EQ(RegQuery(key_path_, "DHE2d.h").find("REG_DWORD"), std::string::npos);
}

TEST(PrefKeyPath, IsTheProductKeyUnderTheCurrentUser) { EXPECT_EQ(kPrefKeyPath, "Software\\Zorvane"); }

}  // namespace
}  // namespace zr
