// The Linux stand-in for data protection: the per-user key file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "registry_test_env.h"
#include "zr/os/protect.h"

namespace zr::os {
namespace {

namespace fs = std::filesystem;
using ProtectTest = testing::RegistryTest;

// Follows the key file on disk while data is protected and unprotected: when it appears, its size
// and mode, and what happens when it is swapped, damaged or made by several threads at once. The
// name carries the effective user id, so users sharing one root have separate keys. The tests move
// or overwrite this file between calls, and rely on each call going by what is there at that
// moment.
fs::path KeyFile(const fs::path& root) { return root / ("protect-" + std::to_string(geteuid()) + ".key"); }

TEST_F(ProtectTest, KeyFileIsMadeOncePrivateAndOnlyWhenProtecting) {
  std::vector<uint8_t> blob, back;
  std::string description;
  // Just the four bytes that a real blob starts with, as checked further down, and nothing after
  // them.
  const std::vector<uint8_t> fake = {'Z', 'R', 'P', '1'};
  EXPECT_FALSE(UnprotectForUser(fake.data(), fake.size(), &back, &description));
  EXPECT_FALSE(fs::exists(KeyFile(root_)));  // reading never makes a key

  ASSERT_TRUE(ProtectForUser("abc", 3, "Zorvane", &blob));
  ASSERT_TRUE(fs::exists(KeyFile(root_)));
  EXPECT_EQ(fs::file_size(KeyFile(root_)), 32u);
  struct stat st;
  ASSERT_EQ(stat(KeyFile(root_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "ZRP1");
  for (const auto& e : fs::directory_iterator(root_)) EXPECT_NE(e.path().filename().string()[0], '~');
}

TEST_F(ProtectTest, BlobOfAnotherUsersKeyIsRefused) {
  std::vector<uint8_t> blob, back;
  std::string description;
  ASSERT_TRUE(ProtectForUser("pairing list", 12, "Zorvane", &blob));
  // Another user: same tree, another key.
  fs::rename(KeyFile(root_), root_ / "mine.key");
  // With the key moved away, protecting makes a new one, so this blob belongs to a different key
  // than the first.
  std::vector<uint8_t> other_blob;
  ASSERT_TRUE(ProtectForUser("x", 1, "Zorvane", &other_blob));
  EXPECT_FALSE(UnprotectForUser(blob.data(), blob.size(), &back, &description));
  EXPECT_TRUE(back.empty());
  // The rename replaces the second key, so the first blob opens again and the other one no longer
  // does.
  fs::rename(root_ / "mine.key", KeyFile(root_));
  EXPECT_TRUE(UnprotectForUser(blob.data(), blob.size(), &back, &description));
  EXPECT_FALSE(UnprotectForUser(other_blob.data(), other_blob.size(), &back, &description));
  // A key file of the wrong size is no key.
  std::ofstream(KeyFile(root_), std::ios::binary | std::ios::trunc) << "short";
  EXPECT_FALSE(UnprotectForUser(blob.data(), blob.size(), &back, &description));
  // Protecting fails too: a damaged key file is not silently replaced, which would leave the older
  // blobs unreadable for good.
  EXPECT_FALSE(ProtectForUser("x", 1, "Zorvane", &other_blob));
}

TEST_F(ProtectTest, ThreadsRacingToMakeTheKeyAgreeOnOne) {
  constexpr int kThreads = 8;
  std::vector<std::vector<uint8_t>> blobs(kThreads);
  // Not vector<bool>, which packs its elements into shared words: threads writing neighbouring
  // entries would race.
  std::vector<int> made(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { made[i] = ProtectForUser(&i, sizeof i, "Zorvane", &blobs[i]) ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(made[i], 1);
    std::vector<uint8_t> back;
    std::string description;
    // A thread that had used a key of its own, later lost to another's file, would leave a blob
    // that fails here.
    ASSERT_TRUE(UnprotectForUser(blobs[i].data(), blobs[i].size(), &back, &description)) << i;
    ASSERT_EQ(back.size(), sizeof(int));
  }
}

TEST(UserSidLinux, UnixUsersMapToTheUnixSidRange) {
  EXPECT_EQ(CurrentUserSidText(), "S-1-22-1-" + std::to_string(geteuid()));
  EXPECT_EQ(TokenUserSidText(1000), "S-1-22-1-1000");
  // The highest 32-bit id is (uid_t)-1, which stands for no user, so it gets no SID text.
  EXPECT_EQ(TokenUserSidText(0xFFFFFFFFu), "");
}

}  // namespace
}  // namespace zr::os
