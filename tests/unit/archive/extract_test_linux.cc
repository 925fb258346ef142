// Extraction of archives made by python3's zipfile (not by our code): a
// good archive lands below the root with its times, and hostile names
// (parent steps, absolute paths, drive letters) write nothing anywhere.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "shell/archive/zip_extractor.h"
#include "zr/os/random.h"

namespace zr {
namespace {

namespace fs = std::filesystem;

// Builds a zip with Python, unpacks it with ExtractArchive and then inspects the disk. Everything
// happens below base_, whose name carries a random suffix so that parallel runs do not collide.
// The root lies three levels down, so a name that climbs one or two levels out of it still lands
// inside base_, where a listing can find it. TearDown removes base_ and the one absolute path that
// a test aims at outside it.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsigned char b[6];
    os::RandomFill(b, sizeof b);
    char s[16];
    std::snprintf(s, sizeof s, "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    suffix_ = s;
    base_ = fs::temp_directory_path() / ("zr-zip-" + suffix_);
    fs::create_directories(base_ / "outside");
    // The root is named but not created: extraction has to make it, and the unreadable-archive
    // test relies on it being absent.
    root_ = base_ / "outside" / "LocalAppData" / "Zorvane";
  }
  void TearDown() override {
    // The error_code overloads keep cleanup from throwing, for instance when the absolute path was
    // never written.
    std::error_code ec;
    fs::remove_all(base_, ec);
    fs::remove("/tmp/zr-evil-" + suffix_, ec);
  }

  // Runs python3 to write the zip; `entries` is Python source of a list of
  // (name, data, unix mtime or None).
  std::vector<uint8_t> MakeZip(const std::string& entries) {
    const fs::path script = base_ / "make.py";
    const fs::path zip = base_ / "fixture.zip";
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before python3 reads it. The extra field it packs is id 0x5455, length 5, flag 1 for a
    // modification time, then the 4-byte time; with None the entry has just its 2021 DOS date.
    std::ofstream(script) << "import struct, sys, zipfile\n"
                             "entries = "
                          << entries
                          << "\n"
                             "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                             "    for name, data, mtime in entries:\n"
                             "        info = zipfile.ZipInfo(name, (2021, 6, 1, 12, 0, 0))\n"
                             "        info.compress_type = zipfile.ZIP_DEFLATED\n"
                             "        info.external_attr = 0o100644 << 16\n"
                             "        if mtime is not None:\n"
                             "            info.extra = struct.pack('<HHBI', 0x5455, 5, 1, mtime)\n"
                             "        z.writestr(info, data)\n";
    const std::string cmd = "/usr/bin/python3 " + script.string() + " " + zip.string();
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // vector.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(zip, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // A file that cannot be opened reads as an empty string, so a missing file fails any comparison
  // with real content.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string suffix_;
  fs::path base_;
  fs::path root_;
};

TEST_F(ExtractTest, EntriesLandBelowTheRootWithTheirTimes) {
  const std::vector<uint8_t> zip = MakeZip(
      "[('html/main.html', b'<html>' * 5000, 1600000000), ('html/fonts/', b'', None), "
      "('html/fonts/a.woff', b'\\x00\\x01', None)]");
  std::vector<std::string> errors;
  // The count of 3 includes the directory entry html/fonts/ beside the two files.
  EXPECT_EQ(ExtractArchive(zip.data(), zip.size(), root_.string(), &errors), 3);
  EXPECT_TRUE(errors.empty());
  // 6 bytes of <html> times 5000 make 30000.
  EXPECT_EQ(Read(root_ / "html/main.html").size(), 30000u);
  EXPECT_TRUE(fs::is_directory(root_ / "html/fonts"));
  // The length is given because the content starts with a zero byte, which would otherwise end the
  // string at once.
  EXPECT_EQ(Read(root_ / "html/fonts/a.woff"), std::string("\x00\x01", 2));
  const auto written = fs::last_write_time(root_ / "html/main.html");
  // file_clock has its own epoch, so the time is converted to system time before it is compared
  // with Unix seconds.
  const auto sys = std::chrono::file_clock::to_sys(written);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count(), 1600000000);

  // A second start replaces every file, also one left read-only or as a link.
  fs::remove(root_ / "html/fonts/a.woff");
  // The link dangles: writing through it would create outside/target, so the absence of that file
  // below proves the link itself was replaced.
  fs::create_symlink(base_ / "outside" / "target", root_ / "html/fonts/a.woff");
  EXPECT_EQ(ExtractArchive(zip.data(), zip.size(), root_.string(), &errors), 3);
  EXPECT_FALSE(fs::is_symlink(root_ / "html/fonts/a.woff"));
  EXPECT_FALSE(fs::exists(base_ / "outside" / "target"));
}

TEST_F(ExtractTest, HostileNamesWriteNothingOutsideTheRoot) {
  const std::string evil_abs = "/tmp/zr-evil-" + suffix_;
  // The text is unescaped twice, by C++ and by Python, so four backslashes here become one in the
  // entry name. Eight entries go in: one good file and seven hostile names.
  const std::vector<uint8_t> zip =
      MakeZip("[('html/ok.txt', b'ok', None), ('../evil1.txt', b'x', None), ('" + evil_abs +
              "', b'x', None), "
              "('C:\\\\evil3.txt', b'x', None), ('html/../../evil4.txt', b'x', None), "
              "('a\\\\..\\\\..\\\\evil5.txt', b'x', None), ('html/../../../evil6/', b'', None), "
              "('..\\\\evil7.txt', b'x', None)]");
  std::vector<std::string> errors;
  EXPECT_EQ(ExtractArchive(zip.data(), zip.size(), root_.string(), &errors), 1);
  // One error per refused entry: 8 entries minus html/ok.txt leaves 7, and a refusal does not stop
  // the good one from being written.
  EXPECT_EQ(errors.size(), 7u);
  for (const std::string& e : errors) EXPECT_NE(e.find("name refused"), std::string::npos) << e;
  EXPECT_EQ(Read(root_ / "html/ok.txt"), "ok");
  EXPECT_FALSE(fs::exists(evil_abs));
  // Nothing but the root's own tree below base_, and nothing else in the root.
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(base_)) {
    found.push_back(fs::relative(e.path(), base_).generic_string());
  }
  // Directory iteration has no fixed order, so the list is sorted before the exact comparison.
  // make.py and fixture.zip are there because MakeZip wrote them.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"fixture.zip", "make.py", "outside", "outside/LocalAppData",
                                             "outside/LocalAppData/Zorvane", "outside/LocalAppData/Zorvane/html",
                                             "outside/LocalAppData/Zorvane/html/ok.txt"}));
}

TEST_F(ExtractTest, AnUnreadableArchiveSaysSo) {
  // The text starts with the signature of a local file header but has no central directory behind
  // it, so a check of the first bytes alone would not be enough.
  const std::string junk = "PK\x03\x04 this is not a zip";
  std::vector<std::string> errors;
  EXPECT_EQ(ExtractArchive(reinterpret_cast<const uint8_t*>(junk.data()), junk.size(), root_.string(), &errors), 0);
  EXPECT_EQ(errors, std::vector<std::string>{"the UI archive cannot be read"});
  EXPECT_EQ(ExtractArchive(nullptr, 0, root_.string(), &errors), 0);
  // A failed open must not leave an empty root folder behind.
  EXPECT_FALSE(fs::exists(root_));
}

}  // namespace
}  // namespace zr
