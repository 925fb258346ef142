// The file-backed registry's layout on disk: where the roots live, the value
// file format, the modes, atomic replacement and links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "registry_test_env.h"
#include "zr/os/registry.h"

namespace zr::os {
namespace {

namespace fs = std::filesystem;
using testing::RegistryTest;

// A path that cannot be opened gives an empty vector, so a missing value file shows up as a failed
// comparison with the expected bytes, not as an exception.
std::vector<uint8_t> FileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t ModeOf(const fs::path& p) {
  // The mask drops the file type bits from st_mode: a private regular file has 0100600 there and
  // compares as 0600.
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(RegistryTest, ValueFileIsTypeThenBytesWithPrivateModes) {
  ASSERT_EQ(RegistryWriteString(RegRoot::kCurrentUser, base_ + "\\Inner", "Name.1", "abc"), kRegOk);
  // "Software\\" is nine characters and its sizeof also counts the ending NUL, so the substr
  // starts at 9 and leaves "ZorvaneTest-<suffix>". Each backslash-separated part of the key is one
  // directory.
  const fs::path key_dir = root_ / "HKCU" / "Software" / base_.substr(sizeof "Software\\" - 1) / "Inner";
  const fs::path file = key_dir / "@Name.1";
  // The type comes first as four bytes, low byte first, and the text follows without a terminating
  // NUL.
  EXPECT_EQ(FileBytes(file), (std::vector<uint8_t>{1, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(key_dir), 0700u);
  EXPECT_EQ(ModeOf(root_ / "HKCU"), 0700u);

  ASSERT_EQ(RegistryWriteDword(RegRoot::kLocalMachine, base_, "MacAddress", 5), kRegOk);
  EXPECT_EQ(ModeOf(root_ / "HKLM"), 0755u);
  // Nothing but the value and key entries is left behind by the writes.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    EXPECT_NE(e.path().filename().string()[0], '~') << e.path();
  }
}

TEST_F(RegistryTest, NamesAreEscapedIntoSafeFileNames) {
  // The key splits at its backslashes into "..", ".." and "escape". Escaping the first dot alone
  // is enough to stop ".." from naming the parent directory, and the slash in the value name
  // becomes %2F so that it stays one file: "../x" is stored as "@%2E.%2Fx".
  ASSERT_EQ(RegistryWriteString(RegRoot::kCurrentUser, "..\\..\\escape", "../x", "v"), kRegOk);
  // The ".." components stayed inside the root.
  EXPECT_TRUE(fs::exists(root_ / "HKCU" / "%2E." / "%2E." / "escape" / "@%2E.%2Fx"));
  EXPECT_EQ(RegistryReadString(RegRoot::kCurrentUser, "..\\..\\escape", "../x"), "v");
}

TEST_F(RegistryTest, ReplacingAValueKeepsOtherOpenReadersWhole) {
  ASSERT_EQ(RegistryWriteString(RegRoot::kCurrentUser, base_, "v", "old"), kRegOk);
  fs::path file;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.path().filename() == "@v") file = e.path();
  }
  ASSERT_FALSE(file.empty());
  // The stream has to be open before the second write. It can still give "old" afterwards only if
  // the write puts a new file under the name; truncating and rewriting the same file would show
  // through this reader.
  std::ifstream held(file, std::ios::binary);  // a reader that opened the old file
  ASSERT_EQ(RegistryWriteString(RegRoot::kCurrentUser, base_, "v", "newer"), kRegOk);
  std::vector<uint8_t> old_bytes((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
  EXPECT_EQ(old_bytes, (std::vector<uint8_t>{1, 0, 0, 0, 'o', 'l', 'd'}));
  EXPECT_EQ(RegistryReadString(RegRoot::kCurrentUser, base_, "v"), "newer");
}

TEST_F(RegistryTest, SymbolicLinksInsideTheTreeAreNotFollowed) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  ASSERT_EQ(RegistryCreateKey(RegRoot::kCurrentUser, base_), kRegOk);
  fs::path key_dir;
  for (const auto& e : fs::recursive_directory_iterator(root_ / "HKCU")) {
    if (e.path().filename().string().rfind("ZorvaneTest-", 0) == 0) key_dir = e.path();
  }
  ASSERT_FALSE(key_dir.empty());
  fs::create_directory_symlink(outside, key_dir / "Linked");
  // The explicit length keeps the NUL bytes in the string. The five bytes form a valid string
  // value "x", so the kRegNotFound below comes from the link and not from bad contents.
  std::ofstream(outside / "@secret", std::ios::binary) << std::string("\1\0\0\0x", 5);
  fs::create_symlink(outside / "@secret", key_dir / "@secret");
  EXPECT_EQ(RegistryKeyExists(RegRoot::kCurrentUser, base_ + "\\Linked"), kRegNotFound);
  RegValue v;
  EXPECT_EQ(RegistryReadValue(RegRoot::kCurrentUser, base_, "secret", &v), kRegNotFound);
  std::vector<std::string> names;
  ASSERT_EQ(RegistrySubkeys(RegRoot::kCurrentUser, base_, &names), kRegOk);
  EXPECT_TRUE(names.empty());
  ASSERT_EQ(RegistryDeleteKey(RegRoot::kCurrentUser, base_), kRegOk);
  EXPECT_TRUE(fs::exists(outside / "@secret"));  // the link went, not its target
}

TEST_F(RegistryTest, WithoutTestRootTheUserTreeFollowsXdgConfigHome) {
  testing::SetEnvVar("ZORVANE_ROOT", "");
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied because setting the variable may invalidate the pointer from getenv; afterwards old
  // serves only to tell whether the variable was set.
  const std::string saved = old ? old : "";
  // Pointing this below root_ keeps the write out of the user's real configuration and lets
  // TearDown remove it with the directory.
  testing::SetEnvVar("XDG_CONFIG_HOME", (root_ / "xdg").string());
  ASSERT_EQ(RegistryWriteDword(RegRoot::kCurrentUser, "Software\\Zorvane", "DHE2d.h", 1), kRegOk);
  EXPECT_TRUE(fs::exists(root_ / "xdg" / "zorvane" / "registry" / "Software" / "Zorvane" / "@DHE2d.h"));
  if (old) {
    testing::SetEnvVar("XDG_CONFIG_HOME", saved);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

TEST_F(RegistryTest, UnwritableRootReportsAccessDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  fs::create_directories(root_ / "HKCU");
  // Read and search permission stay, so the directory can be entered but no key can be created in
  // it. Root ignores these bits, hence the skip above.
  fs::permissions(root_ / "HKCU", fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(RegistryWriteString(RegRoot::kCurrentUser, base_, "v", "x"), kRegAccessDenied);
  fs::permissions(root_ / "HKCU", fs::perms::owner_all);
}

}  // namespace
}  // namespace zr::os
