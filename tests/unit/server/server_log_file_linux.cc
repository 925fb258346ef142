// The server log's file on Linux: the private folder, links refused, the
// file's mode, and a kill right after a rotation.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "unit/server/server_env.h"
#include "zr/os/log_file.h"

namespace zr::test {
namespace {

// lstat reads the entry itself, so a symlink is judged by its own mode and not by its target's.
// The mask 07777 drops the file type bits, and -1 matches no expected mode.
int ModeOf(const std::filesystem::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

size_t CountLines(const std::filesystem::path& p, std::string* last = nullptr) {
  std::ifstream in(p, std::ios::binary);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (last) *last = line;
  }
  return n;
}

using ServerLogFileTest = ServerShellTest;

TEST_F(ServerLogFileTest, TheFolderIsPrivateAndALinkInItsPlaceIsRefused) {
  const std::filesystem::path folder = std::filesystem::path(root_) / "state" / "zorvane";
  EXPECT_EQ(os::ServerLogFolder(), folder.string() + "/");
  EXPECT_EQ(ModeOf(folder), 0700);
  // Loosening the mode of a folder that already exists checks that the next call repairs it, not
  // only that a new one starts private.
  chmod(folder.c_str(), 0755);
  EXPECT_EQ(os::ServerLogFolder(), folder.string() + "/");
  EXPECT_EQ(ModeOf(folder), 0700) << "a folder others may enter is closed again";

  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(std::filesystem::path(root_) / "elsewhere");
  std::filesystem::create_directory_symlink(std::filesystem::path(root_) / "elsewhere", folder);
  EXPECT_EQ(os::ServerLogFolder(), "");
}

TEST_F(ServerLogFileTest, TheFileIsCreatedPrivate) {
  SetServerLogFolderForTest("");
  ServerLogFileOp("open");
  ASSERT_TRUE(ServerLogIsOpen());
  EXPECT_EQ(ModeOf(std::filesystem::path(root_) / "state" / "zorvane" / kServerLogFileName), 0600);
  ServerLogFileOp("close");
}

TEST_F(ServerLogFileTest, ASymlinkPlantedAsTheLogIsNeverFollowed) {
  const std::filesystem::path target = std::filesystem::path(root_) / "victim";
  { std::ofstream(target) << "precious\n"; }
  std::filesystem::create_symlink(target, log_folder_ / kServerLogFileName);
  // Either operation would touch the target if the link were followed; "delete" empties the file
  // in place, so it would wipe the text.
  for (const char* op : {"open", "delete"}) {
    ServerLogFileOp(op);
    EXPECT_FALSE(ServerLogIsOpen()) << op;
  }
  ServerLogFileOp("write", "x\n");
  std::string last;
  EXPECT_EQ(CountLines(target, &last), 1u);
  EXPECT_EQ(last, "precious");
  // A FIFO is no log file either, and opening it does not hang.
  std::filesystem::remove(log_folder_ / kServerLogFileName);
  ASSERT_EQ(mkfifo((log_folder_ / kServerLogFileName).c_str(), 0600), 0);
  ServerLogFileOp("open");
  EXPECT_FALSE(ServerLogIsOpen());
}

TEST_F(ServerLogFileTest, AKillRightAfterARotationLosesNoLine) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test runner, so it ends here by the signal or by _exit.
  if (child == 0) {
    // Killed the moment the rotating write returns.
    ServerLogFileOp("open");
    for (size_t i = 1; i <= kServerLogRotateLines; ++i) ServerLogFileOp("write", "line " + std::to_string(i) + "\n");
    // SIGKILL cannot be caught and runs no destructor or stream flush, so only bytes already
    // handed to the kernel survive.
    raise(SIGKILL);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  std::string last;
  EXPECT_EQ(CountLines(log_folder_ / kServerLogFileName, &last), kServerLogKeepLines);
  // 150000 lines went in and the newest 100000 stay, so the first kept line is 50001 and the last
  // is 150000.
  EXPECT_EQ(last, "line 150000");
  // The child's log state died with it. The parent opens the file afresh, so its count comes from
  // the lines on disk.
  ServerLogFileOp("open");
  EXPECT_EQ(ServerLogLineCount(), kServerLogKeepLines);
}

}  // namespace
}  // namespace zr::test
