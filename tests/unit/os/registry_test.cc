// The registry layer's contract, on both backends (the file-backed one on
// Linux, the real registry under wine for the Windows build).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "registry_test_env.h"
#include "zr/os/registry.h"

namespace zr::os {
namespace {

using testing::RegistryTest;

// Writes, reads, lists and deletes through the registry functions under a test key, and checks the
// status codes as well as the data. The parameterised suite repeats the value round trip for both
// roots, while the other tests pick one root each. They cover case-blind names, names with awkward
// characters, deletion of whole trees, read limits, and threads that write and read one value
// together. The paths come from the fixture's base_ and Key(), which places a key beneath base_.
class RegistryRoots : public RegistryTest, public ::testing::WithParamInterface<RegRoot> {};

TEST_P(RegistryRoots, ValuesOfEachTypeRoundTripAndDelete) {
  const RegRoot root = GetParam();
  const std::string key = Key("Sub\\Deeper");
  // Zeros inside and at the start would cut the data short if it were handled as a C string, and
  // 0xFF and 0x80 would suffer in a text conversion.
  const uint8_t binary[] = {0, 1, 2, 0xFF, 0, 0x80};
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<uint8_t> data;
  } cases[] = {
      {"text", kRegSz, {'h', 'e', 'l', 'l', 'o'}},
      {"empty", kRegSz, {}},
      {"number", kRegDword, {0x2A, 0, 0, 0x80}},
      {"blob", kRegBinary, std::vector<uint8_t>(binary, binary + sizeof binary)},
      {"", kRegSz, {'d', 'e', 'f'}},  // the key's default value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RegistryWriteValue(root, key, c.name, c.type, c.data.data(), c.data.size()), kRegOk);
    RegValue v;
    ASSERT_EQ(RegistryReadValue(root, key, c.name, &v), kRegOk);
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(v.data, c.data);
  }
  // The bytes are little-endian: 2A 00 00 80 reads as 0x8000002A, with the top bit kept.
  EXPECT_EQ(RegistryReadDword(root, key, "number"), 0x8000002Au);
  EXPECT_EQ(RegistryReadString(root, key, "text"), "hello");

  // Overwrite with another type, then delete.
  ASSERT_EQ(RegistryWriteDword(root, key, "text", 7), kRegOk);
  // The write replaced the type along with the data: the name held a string before and now reads
  // as a number.
  EXPECT_EQ(RegistryReadDword(root, key, "text"), 7u);
  EXPECT_EQ(RegistryDeleteValue(root, key, "text"), kRegOk);
  RegValue gone;
  EXPECT_EQ(RegistryReadValue(root, key, "text", &gone), kRegNotFound);
  EXPECT_EQ(RegistryDeleteValue(root, key, "text"), kRegNotFound);
  // A missing key gives the same code as a missing value in a key that exists.
  EXPECT_EQ(RegistryReadValue(root, Key("Missing"), "text", &gone), kRegNotFound);
  // The value was deleted above, so the caller's fallback of 99 comes back.
  EXPECT_EQ(RegistryReadDword(root, key, "text", 99), 99u);
}

// Without this the TEST_P body would have no instances to run.
INSTANTIATE_TEST_SUITE_P(Both, RegistryRoots, ::testing::Values(RegRoot::kCurrentUser, RegRoot::kLocalMachine));

TEST_F(RegistryTest, NamesIgnoreCaseAndKeepTheFirstSpelling) {
  const RegRoot root = RegRoot::kCurrentUser;
  ASSERT_EQ(RegistryWriteString(root, Key("MixedKey"), "ValueName", "one"), kRegOk);
  EXPECT_EQ(RegistryReadString(root, Key("mixedkey"), "VALUENAME"), "one");
  // The second write changes the data only. The listings below still show the spelling used when
  // the key and the value were first made.
  ASSERT_EQ(RegistryWriteString(root, Key("MIXEDKEY"), "valuename", "two"), kRegOk);
  EXPECT_EQ(RegistryReadString(root, Key("MixedKey"), "ValueName"), "two");

  std::vector<std::string> names;
  ASSERT_EQ(RegistryValueNames(root, Key("mixedKEY"), &names), kRegOk);
  EXPECT_EQ(names, std::vector<std::string>{"ValueName"});
  ASSERT_EQ(RegistrySubkeys(root, base_, &names), kRegOk);
  EXPECT_EQ(names, std::vector<std::string>{"MixedKey"});
  // Hash-like names that differ only in case are one value, as in the registry.
  ASSERT_EQ(RegistryWriteString(root, base_, "DHE2d.h", "a"), kRegOk);
  ASSERT_EQ(RegistryWriteString(root, base_, "dhe2D.H", "b"), kRegOk);
  EXPECT_EQ(RegistryReadString(root, base_, "DHE2d.h"), "b");
}

TEST_F(RegistryTest, OddNamesRoundTripAndEnumerate) {
  const RegRoot root = RegRoot::kCurrentUser;
  // Names that could go astray if used as file names: ".." and "a/b" would act as paths, and
  // "pct%41" would turn into "pctA" if a percent sign were decoded without having been escaped. A
  // backslash separates keys but is an ordinary character in a value name.
  const std::vector<std::string> value_names = {"..",     ".hidden", "a/b",    "sp ace|pipe^",
                                                "pct%41", "@at",     "~tilde", "x\\y"};
  for (const std::string& n : value_names) {
    ASSERT_EQ(RegistryWriteString(root, base_, n, n + "!"), kRegOk) << n;
  }
  for (const std::string& n : value_names) EXPECT_EQ(RegistryReadString(root, base_, n), n + "!") << n;
  std::vector<std::string> names;
  ASSERT_EQ(RegistryValueNames(root, base_, &names), kRegOk);
  std::vector<std::string> expected = value_names;
  // The listing is expected in order of the lower-cased names, so the comparison folds both sides
  // first. The cast to unsigned char is needed because tolower is undefined for negative values
  // other than EOF.
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    std::string la = a, lb = b;
    for (char& c : la) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : lb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return la < lb;
  });
  EXPECT_EQ(names, expected);
}

TEST_F(RegistryTest, SubkeysEnumerateSortedAndDeleteAsATree) {
  const RegRoot root = RegRoot::kLocalMachine;
  // Created out of order, so that the sorted listing below can't come from creation order. The
  // nested Ndi key must not show up there, as only direct children are listed.
  for (const char* sub : {"Class\\0001", "Class\\0000", "Class\\Properties", "Class\\0000\\Ndi"}) {
    ASSERT_EQ(RegistryCreateKey(root, Key(sub)), kRegOk) << sub;
  }
  ASSERT_EQ(RegistryWriteString(root, Key("Class\\0000"), "ComponentId", "zreth"), kRegOk);
  std::vector<std::string> names;
  ASSERT_EQ(RegistrySubkeys(root, Key("Class"), &names), kRegOk);
  EXPECT_EQ(names, (std::vector<std::string>{"0000", "0001", "Properties"}));
  // The vector still holds three names from the call before, so an empty result shows that the
  // function replaces its contents instead of adding to them.
  ASSERT_EQ(RegistryValueNames(root, Key("Class\\0001"), &names), kRegOk);
  EXPECT_TRUE(names.empty());

  EXPECT_EQ(RegistryKeyExists(root, Key("Class\\0000\\Ndi")), kRegOk);
  // This key holds both a value and a subkey, and one call removes it with everything below,
  // leaving its sibling 0001 alone.
  ASSERT_EQ(RegistryDeleteKey(root, Key("Class\\0000")), kRegOk);
  EXPECT_EQ(RegistryKeyExists(root, Key("Class\\0000")), kRegNotFound);
  EXPECT_EQ(RegistryKeyExists(root, Key("Class\\0001")), kRegOk);
  EXPECT_EQ(RegistryDeleteKey(root, Key("Class\\0000")), kRegNotFound);
  // An empty path would mean the root itself, so it is refused outright.
  EXPECT_EQ(RegistryDeleteKey(root, ""), kRegInvalidParameter);
  EXPECT_EQ(RegistrySubkeys(root, Key("Nothing"), &names), kRegNotFound);
}

TEST_F(RegistryTest, ReadLimitRefusesLongerValues) {
  const RegRoot root = RegRoot::kCurrentUser;
  const std::string text(10, 'x');
  ASSERT_EQ(RegistryWriteString(root, base_, "ten", text), kRegOk);
  RegValue v;
  // The limit is inclusive and counts bytes: ten bytes fail at 9 and pass at 10. A refused read
  // hands back no partial data.
  EXPECT_EQ(RegistryReadValue(root, base_, "ten", &v, 9), kRegMoreData);
  EXPECT_TRUE(v.data.empty());
  ASSERT_EQ(RegistryReadValue(root, base_, "ten", &v, 10), kRegOk);
  EXPECT_EQ(v.data.size(), 10u);
  EXPECT_EQ(RegistryReadString(root, base_, "ten", 9), "");
  // A DWORD read takes at most 4 bytes: a longer value is the fallback.
  EXPECT_EQ(RegistryReadDword(root, base_, "ten", 5), 5u);
  const uint8_t two[] = {0x34, 0x12};
  ASSERT_EQ(RegistryWriteValue(root, base_, "two", kRegBinary, two, 2), kRegOk);
  // A DWORD read doesn't insist on the DWORD type, and a short value is widened with zeros: the
  // bytes 34 12 give 0x1234.
  EXPECT_EQ(RegistryReadDword(root, base_, "two"), 0x1234u);
}

// Readers running beside writers see one whole value or another, never a mix.
TEST_F(RegistryTest, ConcurrentWritersAndReadersSeeWholeValues) {
  const RegRoot root = RegRoot::kCurrentUser;
  constexpr int kWriters = 3, kRounds = 60;
  // Written before any thread starts, so the reader can't find the value missing and count that as
  // an error.
  ASSERT_EQ(RegistryWriteString(root, base_, "shared", std::string(300, 'a')), kRegOk);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        // Each write is a run of one letter from b to u; writer 1 in round 5 gets 65 % 20 = 5,
        // hence g. The length also differs by writer, from 300 to 302.
        const char fill = static_cast<char>('b' + (w * kRounds + i) % 20);
        if (RegistryWriteString(root, base_, "shared", std::string(300 + w, fill)) != kRegOk) bad.fetch_add(1);
        // Each writer also creates and updates a key of its own, so changes to the tree overlap
        // with the writes to the shared value.
        if (RegistryWriteDword(root, base_ + "\\W" + std::to_string(w), "n", static_cast<uint32_t>(i)) != kRegOk) {
          bad.fetch_add(1);
        }
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      std::string s = RegistryReadString(root, base_, "shared");
      // Two different letters in one string mean that two writes were mixed, and fewer than 300
      // that one was cut short. The length test comes first, so s[0] is not looked at for an empty
      // string.
      if (s.size() < 300 || s.find_first_not_of(s[0]) != std::string::npos) bad.fetch_add(1);
    }
  });
  // The writers have to finish before the flag is set, so that the reader runs beside them
  // throughout; joining the reader before setting it would never return.
  for (auto& t : threads) t.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    // Read back with the other letter case for both key and value; the last round leaves 59.
    EXPECT_EQ(RegistryReadDword(root, base_ + "\\w" + std::to_string(w), "N"), static_cast<uint32_t>(kRounds - 1));
  }
}

}  // namespace
}  // namespace zr::os
