// The device list: first entry wins, names, generations, the page's text,
// and the share opener's gate.
#include <gtest/gtest.h>

#include "engine/crypto/base64.h"
#include "engine/proto/tunnel_addresses.h"
#include "shell/discovery/device_map.h"
#include "shell/discovery/discovery.h"
#include "shell/discovery/discovery_run.h"
#include "support/recording_hub.h"

namespace zr {
namespace {

// Checks the list that discovery fills and the page reads. Clear empties it and hands out a
// generation number, and Add and Rename take that number, so a run that has been replaced can't
// change its successor's list. Most tests use a map of their own; the share test works on the
// process-wide one because the opener looks there. The last two tests cover the UUID maker and the
// default path of a report to the page.
TEST(DeviceMap, FirstAnswerWinsAndNamesAreReported) {
  DeviceMap map;
  const uint64_t gen = map.Clear();
  EXPECT_EQ(map.ReportText(), "");
  const uint32_t a = Ipv4(192, 168, 1, 20);
  EXPECT_TRUE(map.Add(gen, {"MYPC.", a, kDeviceComputer}));
  // The second entry has another type but the same address. The address alone is the key, so the
  // computer stays.
  EXPECT_FALSE(map.Add(gen, {"", a, kDevicePrinter}));
  EXPECT_EQ(map.ReportText(), "192.168.1.20|Computer|" + EncodeModifiedBase64Text("MYPC."));

  const uint32_t b = Ipv4(192, 168, 1, 30);
  EXPECT_TRUE(map.Add(gen, {"", b, kDevicePrinter}));
  // A device without a name is shown under its address, encoded like any other name.
  const std::string unnamed = "192.168.1.30|Printer|" + EncodeModifiedBase64Text("192.168.1.30");
  EXPECT_NE(map.ReportText().find(unnamed), std::string::npos);
  EXPECT_TRUE(map.Rename(gen, b, "Office Printer"));
  EXPECT_FALSE(map.Rename(gen, Ipv4(192, 168, 1, 31), "x"));
  const std::string text = map.ReportText();
  // '&' separates the entries. The text is searched instead of compared whole, so this test does
  // not depend on their order.
  EXPECT_NE(text.find("&"), std::string::npos);
  EXPECT_NE(text.find("192.168.1.30|Printer|" + EncodeModifiedBase64Text("Office Printer")), std::string::npos);
}

TEST(DeviceMap, AnOlderRunCannotAddOrRename) {
  DeviceMap map;
  const uint64_t old_gen = map.Clear();
  const uint32_t a = Ipv4(10, 0, 0, 1);
  ASSERT_TRUE(map.Add(old_gen, {"", a, kDeviceComputer}));
  const uint64_t gen = map.Clear();
  EXPECT_FALSE(map.Contains(a));
  EXPECT_FALSE(map.Add(old_gen, {"", a, kDeviceComputer}));
  EXPECT_TRUE(map.Add(gen, {"", a, kDeviceComputer}));
  EXPECT_FALSE(map.Rename(old_gen, a, "late"));
  // The stored name is still empty: the late rename was refused, and the address that stands in
  // for a name belongs to the report text, not to the entry.
  EXPECT_EQ(map.Find(a)->name, "");
}

TEST(DiscoveredShare, OnlyListedDottedAddressesReachTheOpener) {
  const uint64_t gen = TheDeviceMap().Clear();
  // One entry is listed, so the near misses below, such as a leading zero, a trailing blank or a
  // share path, are refused for their form and not because the list is empty.
  ASSERT_TRUE(TheDeviceMap().Add(gen, {"", Ipv4(10, 9, 8, 7), kDeviceComputer}));
  // None of these may start anything (the listed one is in the other test).
  for (const char* host :
       {"", "10.9.8.6", "010.9.8.7", "10.9.8.7 ", "10.9.8.7/x", "-x", "host", "10.9.8.7\\c$", "10.9.8"}) {
    EXPECT_FALSE(OpenDiscoveredShare(host)) << host;
  }
  // The map outlives the test, so the entry is taken out again.
  TheDeviceMap().Clear();
}

TEST(Uuid, VersionFourLowerCaseHex) {
  for (int i = 0; i < 50; ++i) {
    const std::string u = MakeUuid();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[14], '4') << u;
    // Character 19 opens the fourth group and carries the variant: its top two bits are 10, which
    // leaves 8, 9, a and b.
    EXPECT_TRUE(u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b') << u;
    for (char c : u) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << u;
  }
  EXPECT_NE(MakeUuid(), MakeUuid());
}

TEST(DiscoveryReports, GoToThePageByDefault) {
  test::ScopedRecordingHub hub;
  // No sink means the default one, which turns each report into a script call that the recording
  // hub keeps.
  SetDiscoveryReportSink(nullptr);
  SendDiscoveryReport("done");
  SendDiscoveryReport("10.0.0.1|Computer|" + EncodeModifiedBase64Text("MYPC."));
  EXPECT_EQ(hub->Statements(),
            (std::vector<std::string>{"onDiscoverResult('done')", "onDiscoverResult('10.0.0.1|Computer|TVlQQy4_')"}));
}

}  // namespace
}  // namespace zr
