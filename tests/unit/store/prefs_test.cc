// The preference store: value names, types and deletion, the read limit, the
// protected keys, and the key table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/crypto/base64.h"
#include "engine/crypto/md5.h"
#include "engine/store/pref_keys.h"
#include "engine/store/prefs.h"
#include "store_env.h"

namespace zr {
namespace {

using testing::StoreTest;

// Each value is written through the public setters and then judged twice, by the getters and by
// the raw registry data that Raw, RawText and RawExists fetch from the key in key_path_. WriteRaw
// goes the other way and plants values directly, so the read rules can be checked apart from the
// write rules. The fixture starts each test with an empty store, which is why a test may list all
// value names or expect a key to be missing before its first write. The tests of the key table and
// of the SID text touch no stored value and use plain TEST.
TEST_F(StoreTest, ValueNamesAreShortHashIds) {
  EXPECT_EQ(PrefValueName(keys::pref_mode_client_or_server), "DHE2d.h");
  EXPECT_EQ(ShortHashId("abc"), "kAFQmDz");
  ASSERT_TRUE(SetPrefInt(keys::pref_mode_client_or_server, 2));
  os::RegValue v;
  ASSERT_EQ(os::RegistryReadValue(os::RegRoot::kCurrentUser, key_path_, "DHE2d.h", &v), os::kRegOk);
  EXPECT_EQ(v.type, os::kRegDword);
  // A DWORD is kept as four bytes with the lowest first, so 2 becomes 02 00 00 00.
  EXPECT_EQ(v.data, (std::vector<uint8_t>{2, 0, 0, 0}));
  std::vector<std::string> names;
  ASSERT_EQ(os::RegistryValueNames(os::RegRoot::kCurrentUser, key_path_, &names), os::kRegOk);
  EXPECT_EQ(names, std::vector<std::string>{"DHE2d.h"});  // nothing else is kept under the key
}

// Registry value names ignore case, so two ids that differ only in case would overwrite each
// other's data. The ids are therefore folded to lower case before they go into the set, where
// insert reports a duplicate through a false second.
TEST(PrefKeys, TableNamesAndValueNamesAreDistinctEvenIgnoringCase) {
  std::set<std::string> names, value_names;
  for (const PrefKeyInfo& row : kPrefKeys) {
    EXPECT_TRUE(names.insert(std::string(row.name)).second) << row.name;
    std::string v = PrefValueName(row.name);
    // The parameter is unsigned char because std::tolower is undefined for a negative char.
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_TRUE(value_names.insert(v).second) << row.name << " shares a registry value";
  }
  std::vector<std::string> protected_keys;
  for (const PrefKeyInfo& row : kPrefKeys) {
    if (IsProtectedPref(row.name)) protected_keys.emplace_back(row.name);
  }
  // The loop collects keys in table order, so moving a row of kPrefKeys changes this result as
  // much as protecting another key does.
  EXPECT_EQ(protected_keys, (std::vector<std::string>{"pref_cli_paired_servers", "pref_svr_password",
                                                      "pref_svr_paired_clients", "session_cli_session_key_base"}));
  EXPECT_FALSE(IsProtectedPref("pref_unknown"));
}

// Zero and "" are also what a missing value reads as, so the setters can delete instead of storing
// them and the getters still return what was set.
TEST_F(StoreTest, StringsAndIntegersRoundTripAndZeroOrEmptyDeletes) {
  EXPECT_EQ(GetPrefString(keys::pref_debug_code), "");
  EXPECT_EQ(GetPrefInt(keys::pref_cli_url_seq), 0);

  ASSERT_TRUE(SetPrefString(keys::pref_debug_code, "ABC_DEF"));
  os::RegValue v = Raw(keys::pref_debug_code);
  EXPECT_EQ(v.type, os::kRegSz);
  EXPECT_EQ(std::string(v.data.begin(), v.data.end()), "ABC_DEF");  // no terminating zero
  EXPECT_EQ(GetPrefString(keys::pref_debug_code), "ABC_DEF");
  ASSERT_TRUE(SetPrefString(keys::pref_debug_code, ""));
  EXPECT_FALSE(RawExists(keys::pref_debug_code));
  EXPECT_EQ(GetPrefString(keys::pref_debug_code), "");
  EXPECT_TRUE(SetPrefString(keys::pref_debug_code, ""));  // deleting a missing value is fine

  // A negative number and both ends of the range show that the sign bit survives storage as four
  // plain bytes.
  for (int32_t n : {1, -5, INT32_MAX, INT32_MIN}) {
    ASSERT_TRUE(SetPrefInt(keys::pref_cli_url_seq, n));
    EXPECT_EQ(GetPrefInt(keys::pref_cli_url_seq), n);
  }
  ASSERT_TRUE(SetPrefInt(keys::pref_cli_url_seq, 0));
  EXPECT_FALSE(RawExists(keys::pref_cli_url_seq));
}

TEST_F(StoreTest, ReadsIgnoreTheStoredType) {
  // The length 8 is passed because the literal holds a zero byte; without it the string would end
  // after "lan" and the cut would not be tested.
  WriteRaw(keys::pref_svr_permission, os::kRegBinary, std::string("lan\0junk", 8));
  EXPECT_EQ(GetPrefString(keys::pref_svr_permission), "lan");  // up to the first zero byte
  // 0x63 is 99; the three bytes that are not stored count as zero.
  WriteRaw(keys::session_tun_flags, os::kRegSz, std::string("\x63", 1));
  EXPECT_EQ(GetPrefInt(keys::session_tun_flags), 99);  // fewer bytes fill the low ones
  WriteRaw(keys::session_tun_flags, os::kRegBinary, std::string(5, '\1'));
  EXPECT_EQ(GetPrefInt(keys::session_tun_flags), 0);  // longer than 4 bytes reads as 0
  // The number is stored lowest byte first as 44 43 42 41, which read as characters gives "DCBA".
  ASSERT_TRUE(SetPrefInt(keys::session_offer_ip, 0x41424344));
  EXPECT_EQ(GetPrefString(keys::session_offer_ip), "DCBA");
}

// The limit itself is excluded: a text of kPrefStringReadLimit - 1 characters is the longest that
// can be stored and read back. The setter refuses one more, since such a value could be written
// but never read again.
TEST_F(StoreTest, StringsAtTheReadLimitAreRefusedNotWritten) {
  const std::string longest(kPrefStringReadLimit - 1, 'x');
  ASSERT_TRUE(SetPrefString(keys::session_connect_err, longest));
  EXPECT_EQ(GetPrefString(keys::session_connect_err), longest);

  std::string error;
  EXPECT_FALSE(SetPrefString(keys::session_connect_err, longest + "y", &error));
  EXPECT_NE(error.find("too long"), std::string::npos) << error;
  EXPECT_EQ(GetPrefString(keys::session_connect_err), longest);  // the stored value is kept

  // One written by other means reads as "" and as unreadable, not as missing.
  WriteRaw(keys::session_connect_err, os::kRegSz, std::string(kPrefStringReadLimit, 'z'));
  EXPECT_EQ(GetPrefString(keys::session_connect_err), "");
  std::string text;
  // GetPrefString folds both failures into "", so a caller that must tell a damaged value from an
  // absent one needs ReadPrefString.
  EXPECT_EQ(ReadPrefString(keys::session_connect_err, &text), PrefRead::kUnreadable);
  EXPECT_EQ(ReadPrefString(keys::session_ping1, &text), PrefRead::kMissing);
}

TEST_F(StoreTest, ProtectedKeysRoundTripAndAreStoredAsBlobs) {
  const std::string password = "c2VjcmV0cGFzc3dvcmQ_";
  const std::string list = "7|AAAAAAAAAAAAAAAAAAAAAA__|T2ZmaWNlIFBD|hwid123|";
  const std::string session_key = "MTIzNDU2Nzg5MDEyMzQ1Ng__";
  const std::pair<std::string_view, std::string> cases[] = {{keys::pref_svr_password, password},
                                                            {keys::pref_cli_paired_servers, list},
                                                            {keys::pref_svr_paired_clients, list},
                                                            {keys::session_cli_session_key_base, session_key}};
  for (const auto& [key, text] : cases) {
    SCOPED_TRACE(std::string(key));
    ASSERT_TRUE(SetPrefString(key, text));
    EXPECT_EQ(GetPrefString(key), text);
    const std::string stored = RawText(key);
    EXPECT_EQ(stored.find(text), std::string::npos);
    // These are the characters a stored blob may consist of; npos means that none outside the set
    // was found.
    EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._"),
              std::string::npos);
    // With false the function turns a stored blob back into clear text, which shows that the value
    // is this text protected and not some other encoding.
    EXPECT_EQ(DpapiProtectText(false, stored), text);
    ASSERT_TRUE(SetPrefString(key, ""));
    EXPECT_FALSE(RawExists(key));
  }
}

TEST_F(StoreTest, UnopenableProtectedValuesReadEmpty) {
  ASSERT_TRUE(SetPrefString(keys::pref_svr_password, "cGFzcw__"));
  std::string stored = RawText(keys::pref_svr_password);
  std::vector<uint8_t> blob = DecodeModifiedBase64(stored);
  // Flipping one bit keeps the length and leaves the text decodable, so the damage can only be
  // noticed when the blob is opened.
  blob[blob.size() - 10] ^= 0x20;  // in the signed part on every backend
  WriteRaw(keys::pref_svr_password, os::kRegSz, EncodeModifiedBase64(blob.data(), blob.size()));
  EXPECT_EQ(GetPrefString(keys::pref_svr_password), "");
  std::string text, error;
  EXPECT_EQ(ReadPrefString(keys::pref_svr_password, &text, &error), PrefRead::kUnreadable);
  EXPECT_FALSE(error.empty());

  // A clear text where a blob belongs is not taken at its word.
  WriteRaw(keys::pref_svr_password, os::kRegSz, "cGFzcw__");
  EXPECT_EQ(GetPrefString(keys::pref_svr_password), "");

  // A blob with another description is refused.
  std::vector<uint8_t> other;
  // This blob is validly protected for the same user and holds the same 8 characters; the
  // description is the only thing that can cause the refusal.
  ASSERT_TRUE(os::ProtectForUser("cGFzcw__", 8, "Zorvane2", &other));
  WriteRaw(keys::pref_svr_password, os::kRegSz, EncodeModifiedBase64(other.data(), other.size()));
  EXPECT_EQ(GetPrefString(keys::pref_svr_password), "");
  EXPECT_EQ(DpapiProtectText(false, EncodeModifiedBase64(other.data(), other.size())), "");
}

// Each thread has an integer key of its own, so it must read back exactly what it wrote. The
// string key is shared by all threads, so a reader can only demand a text that some thread wrote,
// not its own.
TEST_F(StoreTest, ValuesWrittenByOneThreadAreSeenByOthers) {
  constexpr int kThreads = 4, kRounds = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  const std::string_view int_keys[] = {keys::pref_cli_url_seq, keys::pref_svr_url_seq, keys::pref_ping_seq,
                                       keys::session_con_id};
  for (int t = 0; t < kThreads; ++t) {
    // The index t is copied because the loop changes it while the thread runs; the rest is used by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kRounds; ++i) {
        SetPrefInt(int_keys[t], i);
        if (GetPrefInt(int_keys[t]) != i) wrong.fetch_add(1);
        SetPrefString(keys::session_connect_err, "error from thread " + std::to_string(t));
        // rfind with position 0 can only match at the start, so this is a prefix test; an empty
        // read counts as wrong too.
        if (GetPrefString(keys::session_connect_err).rfind("error from thread ", 0) != 0) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(GetPrefInt(int_keys[t]), kRounds);
}

TEST(UserSid, TokenTextMatchesTheCurrentUser) { EXPECT_EQ(os::CurrentUserSidText().rfind("S-1-", 0), 0u); }

}  // namespace
}  // namespace zr
