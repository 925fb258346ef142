// Entry names, hostile names, attributes and the extended-timestamp block.
#include "shell/archive/zip_entry.h"

#include <gtest/gtest.h>

#include <vector>

namespace zr {
namespace {

TEST(ZipEntryTest, NamesAreSanitisedAsTheReaderDoes) {
  const struct {
    const char* stored;
    const char* name;
  } cases[] = {
      {"html/main.html", "html/main.html"},
      {"C:\\x\\y.txt", "x\\y.txt"},
      {"a/../b.txt", "b.txt"},
      {"/etc/passwd", "etc/passwd"},
      {"\\\\server\\share\\f", "server\\share\\f"},
      {"D:/../w.txt", "../w.txt"},  // drive, then separator: refused as hostile
      {"../up.txt", "../up.txt"},   // left as it is by the rules; refused as hostile
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeEntryName(c.stored), c.name) << c.stored;
  EXPECT_EQ(SanitizeEntryName(std::string(300, 'a')).size(), 259u);
}

TEST(ZipEntryTest, NamesThatCouldLeaveTheFolderAreHostile) {
  for (const char* bad : {"", "../x", "..\\x", "a/../../x", "a\\..\\x", "..", "/abs", "\\abs", "C:x", "c:\\x",
                          "html/..", "a/b/../../.."}) {
    EXPECT_TRUE(IsHostileEntryName(bad)) << bad;
  }
  for (const char* good : {"html/main.html", "html/fonts/", "a..b/c", "...", "html/.hidden", "x\\y.txt"}) {
    EXPECT_FALSE(IsHostileEntryName(good)) << good;
  }
}

TEST(ZipEntryTest, AttributesByHostSystem) {
  EXPECT_EQ(EntryAttributes(0x0014, 0x21), kAttrReadOnly | kAttrArchive);            // MS-DOS
  EXPECT_EQ(EntryAttributes(0x0B14, 0x10), kAttrDirectory);                          // host 11
  EXPECT_EQ(EntryAttributes(0x0314, 0100644u << 16), kAttrArchive);                  // Unix file
  EXPECT_EQ(EntryAttributes(0x0314, 0100444u << 16), kAttrArchive | kAttrReadOnly);  // no owner write
  EXPECT_EQ(EntryAttributes(0x0314, (040755u << 16) | (1u << 30)), kAttrArchive | kAttrDirectory);
}

std::vector<uint8_t> Block(uint16_t id, std::vector<uint8_t> body) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(body.size()),
                            static_cast<uint8_t>(body.size() >> 8)};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

TEST(ZipEntryTest, ExtendedTimestampIsReadWithinItsBounds) {
  // Another block first, then "UT" with modification and access times.
  std::vector<uint8_t> extra = Block(0x7875, {1, 4, 0, 0, 0, 0});
  std::vector<uint8_t> ut = Block(0x5455, {3, 0x00, 0xE1, 0xF5, 0x05, 0x10, 0, 0, 0});
  extra.insert(extra.end(), ut.begin(), ut.end());
  EntryTimes t;
  ASSERT_TRUE(ReadExtendedTimestamp(extra.data(), extra.size(), &t));
  EXPECT_EQ(t.write, UnixTimeToFileTime(100000000));
  EXPECT_EQ(t.access, UnixTimeToFileTime(16));
  EXPECT_EQ(t.creation, 0u);
  EXPECT_EQ(UnixTimeToFileTime(0), kUnixEpochFileTime);

  // A block that claims more bytes than the field holds, a header cut short,
  // an empty "UT" block and no field at all read as nothing.
  std::vector<uint8_t> longer_block = Block(0x5455, {1, 1, 2, 3, 4});
  longer_block[2] = 40;
  const std::vector<uint8_t> longer = longer_block;
  const std::vector<uint8_t> cut = {0x55, 0x54, 5};
  const std::vector<uint8_t> empty = Block(0x5455, {});
  for (const std::vector<uint8_t>* bad : {&longer, &cut, &empty}) {
    EntryTimes none;
    EXPECT_FALSE(ReadExtendedTimestamp(bad->data(), bad->size(), &none));
    EXPECT_EQ(none.write, 0u);
  }
  EntryTimes none;
  EXPECT_FALSE(ReadExtendedTimestamp(nullptr, 0, &none));
  // The flags promise three times but the block holds one: the one is read.
  std::vector<uint8_t> short_ut = Block(0x5455, {7, 1, 0, 0, 0});
  ASSERT_TRUE(ReadExtendedTimestamp(short_ut.data(), short_ut.size(), &none));
  EXPECT_EQ(none.write, UnixTimeToFileTime(1));
  EXPECT_EQ(none.access, 0u);
}

}  // namespace
}  // namespace zr
