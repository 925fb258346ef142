// The server log: what a write shows and posts, what the UI thread writes,
// reopening, rotation, switching off, and escaping of peer texts.
#include <fstream>
#include <sstream>

#include "unit/server/server_env.h"

namespace zr::test {
namespace {

// A missing file gives an empty list, and a last line without a newline is still returned.
std::vector<std::string> FileLines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // Windows keeps the log as a text-mode stream: its lines end in CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

class ServerLogTest : public ServerShellTest {
 protected:
  std::filesystem::path LogFile() { return log_folder_ / kServerLogFileName; }
};

TEST_F(ServerLogTest, WritesGoThroughTheUiThreadAndOnlyWhileOpen) {
  EXPECT_FALSE(WriteServerLog("not open"));
  EXPECT_TRUE(hub_->Messages().empty()) << "a closed log shows and posts nothing";

  ServerLogFileOp("open");
  ASSERT_TRUE(ServerLogIsOpen());
  EXPECT_TRUE(WriteServerLog("first"));
  // A write only posts its line, and DeliverLogLines below brings it to the file. Both counters
  // are therefore computed from an empty file, 0 + 1, and read the same.
  EXPECT_TRUE(WriteServerLog("second"));
  // The counter is computed before the line is written: the count after it.
  EXPECT_EQ(Texts("svr_txt_log_counter"), (std::vector<std::string>{"1 lines", "1 lines"}));
  const std::vector<std::string> posted = PostedLogLines();
  ASSERT_EQ(posted.size(), 2u);
  // "[mm/dd hh:mm:ss] message\n"
  EXPECT_EQ(posted[0].size(), std::string("[07/14 09:05:03] first\n").size());
  EXPECT_EQ(posted[0][0], '[');
  // The stamp has a fixed width: '[' and 14 characters put ']' at index 15. Cutting there leaves
  // out the time, which differs on each run.
  EXPECT_EQ(posted[0].substr(15), "] first\n");
  DeliverLogLines();
  EXPECT_EQ(ServerLogLineCount(), 2u);
  const std::vector<std::string> lines = FileLines(LogFile());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].substr(15), "] second");
  hub_->Clear();
  WriteServerLog("third");
  EXPECT_EQ(LastText("svr_txt_log_counter"), "3 lines");

  // A line posted just before the log closed is dropped.
  ServerLogFileOp("close");
  ServerLogFileOp("write", "[late] line\n");
  // "third" was posted but not delivered and the late line was dropped, so the file still holds
  // the first two.
  EXPECT_EQ(FileLines(LogFile()).size(), 2u);
}

TEST_F(ServerLogTest, ReopeningContinuesTheCountAndLongLinesCountInPieces) {
  {
    // The inner block closes the stream, so the bytes are in the file before the log opens and
    // counts them.
    std::ofstream out(LogFile(), std::ios::binary);
    out << "[01/01 00:00:01] a\n[01/01 00:00:02] b\n" << std::string(600, 'x') << "\n";
  }
  ServerLogFileOp("open");
  // The count is 1 + 1 + 2 = 4, though the file has three newlines.
  EXPECT_EQ(ServerLogLineCount(), 4u) << "a 600-byte line is read as two pieces";
  WriteServerLog("next");
  EXPECT_EQ(LastText("svr_txt_log_counter"), "5 lines");
  DeliverLogLines();
  EXPECT_EQ(FileLines(LogFile()).back().substr(15), "] next");
}

TEST_F(ServerLogTest, DeleteEmptiesTheFileAndOpenStartsFromZero) {
  ServerLogFileOp("open");
  ServerLogFileOp("write", "one\n");
  ServerLogFileOp("delete");
  EXPECT_FALSE(ServerLogIsOpen());
  // "delete" closes the log and cuts the file to nothing but leaves it in place, so the next open
  // finds it with no lines.
  EXPECT_TRUE(std::filesystem::exists(LogFile()));
  EXPECT_EQ(std::filesystem::file_size(LogFile()), 0u);
  ServerLogFileOp("open");
  EXPECT_EQ(ServerLogLineCount(), 0u);
  ServerLogFileOp("bogus", "x\n");  // any other operation does nothing
  EXPECT_TRUE(ServerLogIsOpen());
}

TEST_F(ServerLogTest, RotationKeepsTheNewestHundredThousandInOrder) {
  ServerLogFileOp("open");
  for (size_t i = 1; i <= kServerLogRotateLines; ++i) ServerLogFileOp("write", "line " + std::to_string(i) + "\n");
  EXPECT_EQ(ServerLogLineCount(), kServerLogKeepLines);
  std::vector<std::string> lines = FileLines(LogFile());
  ASSERT_EQ(lines.size(), kServerLogKeepLines);
  EXPECT_EQ(lines.front(), "line 50001");
  EXPECT_EQ(lines.back(), "line 150000");
  // Checks eleven lines spread over the file, from index 0 to 99730, so a gap or a swapped block
  // in the middle shows up as well.
  for (size_t i = 0; i < lines.size(); i += 9973) ASSERT_EQ(lines[i], "line " + std::to_string(50001 + i));
  EXPECT_FALSE(std::filesystem::exists(log_folder_ / "zrserver.log.new"));

  // The next write must land in the rotated file and count on from 100000, not go to the file that
  // was replaced.
  ServerLogFileOp("write", "line 150001\n");
  EXPECT_EQ(ServerLogLineCount(), kServerLogKeepLines + 1);
  lines = FileLines(LogFile());
  EXPECT_EQ(lines.size(), kServerLogKeepLines + 1);
  EXPECT_EQ(lines.back(), "line 150001");
}

TEST_F(ServerLogTest, AFailedRewriteTurnsTheLogOffAndSaysSo) {
  // Set to 1 first, so that the 0 read below can only come from the failed rotation.
  SetPrefInt(keys::pref_svr_log_on, 1);
  ServerLogFileOp("open");
  // Stops one line short of the limit, so the rotation is tried by the single write further down.
  for (size_t i = 1; i < kServerLogRotateLines; ++i) ServerLogFileOp("write", "l\n");
  // The new file cannot be made: a folder stands in its place.
  std::filesystem::create_directory(log_folder_ / "zrserver.log.new");
  // With something inside it, the folder cannot be cleared away by a plain remove, so the rewrite
  // has to fail.
  std::filesystem::create_directory(log_folder_ / "zrserver.log.new" / "keep");
  ServerLogFileOp("write", "last\n");
  EXPECT_FALSE(ServerLogIsOpen());
  EXPECT_EQ(GetPrefInt(keys::pref_svr_log_on), 0);
  EXPECT_EQ(LastText("svr_txt_log_counter"), "0 lines");
  EXPECT_EQ(ActiveButtons().back(), "svr_btn_log_off");
  ASSERT_EQ(MessageBoxes().size(), 1u);
  EXPECT_NE(MessageBoxes()[0].find("Logging is turned off"), std::string::npos);
  // Nothing written was lost.
  EXPECT_EQ(FileLines(LogFile()).size(), kServerLogRotateLines);
  EXPECT_FALSE(WriteServerLog("after"));
}

TEST_F(ServerLogTest, ControlBytesInPeerTextsCannotMakeAnotherLine) {
  ServerLogFileOp("open");
  WriteServerLog("Connected: Laptop\r\n[01/01 00:00:00] forged\tline\x7f");
  DeliverLogLines();
  const std::vector<std::string> lines = FileLines(LogFile());
  ASSERT_EQ(lines.size(), 1u);
  // Each control byte becomes \x and two upper-case hex digits, so CR LF turns into \x0D\x0A. Left
  // raw, the text after it would stand as an entry with a stamp of its own.
  EXPECT_EQ(lines[0].substr(15), "] Connected: Laptop\\x0D\\x0A[01/01 00:00:00] forged\\x09line\\x7F");
  // Letters outside ASCII are not control bytes and pass unchanged.
  EXPECT_EQ(EscapeLogText("plain ÄÖ text"), "plain ÄÖ text");
}

}  // namespace
}  // namespace zr::test
