// Data protection for the current user, on both backends: round trips, the
// description, and refusal of damaged blobs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry_test_env.h"
#include "zr/os/protect.h"

namespace zr::os {
namespace {

using ProtectTest = testing::RegistryTest;  // for its private $ZORVANE_ROOT

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST_F(ProtectTest, RoundTripsDataAndDescription) {
  for (const std::string& text :
       {std::string("7|key|T2ZmaWNlIFBD|hw|"), std::string(), std::string(5000, 'z'), std::string("\0\1\2", 3)}) {
    std::vector<uint8_t> blob, back;
    std::string description;
    ASSERT_TRUE(ProtectForUser(text.data(), text.size(), "Zorvane", &blob)) << text.size();
    ASSERT_TRUE(UnprotectForUser(blob.data(), blob.size(), &back, &description));
    EXPECT_EQ(back, Bytes(text));
    EXPECT_EQ(description, "Zorvane");
  }
  std::vector<uint8_t> a, b, back;
  std::string description;
  ASSERT_TRUE(ProtectForUser("same", 4, "Other text", &a));
  ASSERT_TRUE(ProtectForUser("same", 4, "Other text", &b));
  EXPECT_NE(a, b);  // fresh randomness each time
  ASSERT_TRUE(UnprotectForUser(b.data(), b.size(), &back, &description));
  EXPECT_EQ(description, "Other text");
}

TEST_F(ProtectTest, DamagedOrForeignBlobsAreRefused) {
  const std::string secret = "the server password";
  std::vector<uint8_t> blob;
  ASSERT_TRUE(ProtectForUser(secret.data(), secret.size(), "Zorvane", &blob));
  ASSERT_GT(blob.size(), 40u);
  std::vector<uint8_t> back;
  std::string description = "x";
  std::vector<size_t> positions = {blob.size() - 40, blob.size() - 20, blob.size() - 1};
#ifndef _WIN32
  // wine's DPAPI leaves its blob header unauthenticated (Windows does not), so
  // header bytes are checked on the Linux backend only.
  positions.insert(positions.end(), {size_t{0}, size_t{5}, size_t{25}, blob.size() / 2});
#endif
  for (size_t pos : positions) {
    std::vector<uint8_t> bad = blob;
    bad[pos] ^= 0x01;
    EXPECT_FALSE(UnprotectForUser(bad.data(), bad.size(), &back, &description)) << pos;
    EXPECT_TRUE(back.empty());
  }
  EXPECT_FALSE(UnprotectForUser(blob.data(), blob.size() - 1, &back, &description));
  EXPECT_FALSE(UnprotectForUser(blob.data(), 0, &back, &description));
  const std::string garbage = "not a blob at all, but long enough to look like one maybe";
  EXPECT_FALSE(UnprotectForUser(garbage.data(), garbage.size(), &back, &description));
  EXPECT_TRUE(description.empty());
}

TEST(UserSid, CurrentUserHasAStableSidText) {
  const std::string sid = CurrentUserSidText();
  EXPECT_EQ(sid.rfind("S-1-", 0), 0u) << sid;
  EXPECT_EQ(CurrentUserSidText(), sid);
}

}  // namespace
}  // namespace zr::os
