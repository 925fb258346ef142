// The preference store on the Linux stand-ins: what lands on disk, and a
// protection failure reported to the caller.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "engine/crypto/base64.h"
#include "engine/store/pair_list.h"
#include "engine/store/pref_keys.h"
#include "engine/store/prefs.h"
#include "store_env.h"

namespace zr {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;

// Values are stored through the normal calls and then looked for in the files under root_, where
// the store and its protection key live. AllFileBytes joins the contents of every regular file
// below a directory, so a search covers the whole store without knowing its layout. The later
// tests work on the key file itself: it must not appear before it is needed, and while it is
// unusable, writes must fail without harming stored data.
std::string AllFileBytes(const fs::path& root) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The newline keeps the end of one file and the start of the next from forming a match that is
    // in neither.
    all += '\n';
  }
  return all;
}

TEST_F(StoreTest, ProtectedValuesNeverReachTheDiskInClear) {
  const std::string password = "UGOti9tglbZlUcP7";
  const std::string session_key = "c2Vzc2lvbmtleWJhc2UxMg__";
  ASSERT_TRUE(SetPrefString(keys::pref_svr_password, password));
  ASSERT_TRUE(SetPrefString(keys::session_cli_session_key_base, session_key));
  PairList list;
  ASSERT_TRUE(list.Load(keys::pref_svr_paired_clients));
  // Add also saves the list under the key given to Load, so the pair key, name and hardware id
  // reach the disk here without a separate save call.
  ASSERT_NE(list.Add(41, "QUJDREVGR0hJSktMTU5PUA__", "Laptop of Ann", "hWq1d.X"), nullptr);
  ASSERT_TRUE(SetPrefString(keys::pref_cli_server_ip, "192.168.7.7"));

  const std::string disk = AllFileBytes(root_);
  EXPECT_NE(disk.find("192.168.7.7"), std::string::npos);  // the check can see clear values
  for (const std::string& secret : {password, session_key, std::string("QUJDREVGR0hJSktMTU5PUA__"),
                                    EncodeModifiedBase64Text("Laptop of Ann"), std::string("hWq1d.X")}) {
    EXPECT_EQ(disk.find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(fs::exists(root_ / "HKCU" / "Software" / "Zorvane" / ("@" + PrefValueName(keys::pref_svr_password))));
}

TEST_F(StoreTest, MissingProtectedValueReadsEmptyWithoutTouchingProtection) {
  EXPECT_EQ(GetPrefString(keys::pref_svr_password), "");
  // Creating the key file is a side effect of protecting a value; a read that finds nothing must
  // return before that point.
  EXPECT_FALSE(fs::exists(root_ / ("protect-" + std::to_string(geteuid()) + ".key")));
}

TEST_F(StoreTest, FailedProtectionIsReportedAndKeepsTheStoredValue) {
  ASSERT_TRUE(SetPrefString(keys::pref_svr_password, "b2xkcGFzcw__"));
  const std::string before = RawText(keys::pref_svr_password);
  const fs::path key = root_ / ("protect-" + std::to_string(geteuid()) + ".key");
  // The key is moved aside, not deleted, because the value stored above can only be opened with it
  // at the end of the test.
  fs::rename(key, root_ / "saved.key");
  fs::create_directory(key);  // no key can be read or made now
  std::string error;
  EXPECT_FALSE(SetPrefString(keys::pref_svr_password, "bmV3cGFzcw__", &error));
  EXPECT_NE(error.find("could not be protected"), std::string::npos) << error;
  EXPECT_EQ(RawText(keys::pref_svr_password), before);

  PairList list;
  // Load succeeds without a usable key because this list was never stored, so there is nothing to
  // open; the failure comes only when Add has to save.
  ASSERT_TRUE(list.Load(keys::pref_cli_paired_servers));
  EXPECT_EQ(list.Add(5, "QUJDREVGR0hJSktMTU5PUA__", "Srv", ""), nullptr);
  EXPECT_EQ(list.size(), 0u);  // the failed save left the list as it was

  // The directory must go first, since a file cannot be renamed onto a directory.
  fs::remove(key);
  fs::rename(root_ / "saved.key", key);
  EXPECT_EQ(GetPrefString(keys::pref_svr_password), "b2xkcGFzcw__");
}

}  // namespace
}  // namespace zr
