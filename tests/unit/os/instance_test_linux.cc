// The single-instance lock: a second taker finds it held, commands reach
// the holder's handler, and the runtime folder is made private.
#include "zr/os/instance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "unit/os/registry_test_env.h"
#include "zr/os/folders.h"

namespace zr::os {
namespace {

// Points the runtime folder at a randomly named temporary path for each test, so that locks and
// commands stay apart from those of a running instance. One test plays both sides in a single
// process: it takes the lock, is refused a second one, listens, sends itself commands and lets go.
// The other starts from a folder that is open to everyone.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zr-run-" + testing::RandomSuffix());
    testing::SetEnvVar("ZORVANE_RUNTIME_DIR", dir_.string());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // teardown.
    std::filesystem::remove_all(dir_, ec);
    testing::SetEnvVar("ZORVANE_RUNTIME_DIR", "");
  }
  std::filesystem::path dir_;
};

TEST_F(InstanceTest, OneHolderAndCommandsReachIt) {
  std::unique_ptr<InstanceLock> first;
  std::string error;
  ASSERT_EQ(AcquireInstanceLock(&first, &error), InstanceResult::kFirst) << error;
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // SetUp only names the folder, so taking the lock has to create it, with this mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::unique_ptr<InstanceLock> second;
  EXPECT_EQ(AcquireInstanceLock(&second, &error), InstanceResult::kOtherRuns);
  EXPECT_FALSE(second);

  std::mutex lock;
  std::condition_variable got;
  std::vector<std::string> commands;
  ASSERT_TRUE(first->Listen([&](std::string_view c) {
    // The handler and the waiting test share the list, so both touch it under the mutex.
    std::lock_guard<std::mutex> g(lock);
    commands.emplace_back(c);
    got.notify_all();
  }));
  EXPECT_TRUE(SendInstanceCommand("show"));
  EXPECT_TRUE(SendInstanceCommand("close 2"));
  EXPECT_FALSE(SendInstanceCommand(std::string(100, 'x')));  // longer than a command may be
  {
    std::unique_lock<std::mutex> g(lock);
    // The predicate is checked before waiting, so commands that came earlier are not missed; after
    // five seconds the comparison below fails instead of hanging.
    got.wait_for(g, std::chrono::seconds(5), [&] { return commands.size() == 2; });
    EXPECT_EQ(commands, (std::vector<std::string>{"show", "close 2"}));
  }
  first.reset();  // the lock goes with its holder
  EXPECT_FALSE(SendInstanceCommand("show"));
  EXPECT_EQ(AcquireInstanceLock(&second, &error), InstanceResult::kFirst);
}

TEST_F(InstanceTest, AFolderOthersMayEnterIsMadePrivate) {
  // The mode is set by a separate chmod because the umask would trim the one given at creation.
  std::filesystem::create_directories(dir_);
  ::chmod(dir_.c_str(), 0777);
  EXPECT_EQ(RuntimeDir(), dir_.string());
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace zr::os
