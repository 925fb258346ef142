// The program's exit over a running tunnel: StopEngineAndWait ends the
// client and the server session and returns once every engine thread has
// ended.
#include <gtest/gtest.h>

#include "session_env.h"

#include "engine/core/thread.h"
#include "engine/shutdown/engine_stop.h"

namespace zr::test {
namespace {

using EngineStopTest = SessionTest;

TEST_F(EngineStopTest, StopsBothSessionsAndWaitsForTheirThreads) {
  std::shared_ptr<ServerCon> server;
  std::shared_ptr<ClientCon> client;
  Connect(&server, &client, /*timer=*/true);
  EXPECT_GT(RunningEngineThreads(), 0);
  server.reset();
  client.reset();
  EXPECT_TRUE(StopEngineAndWait(10000));
  EXPECT_EQ(RunningEngineThreads(), 0);
  EXPECT_FALSE(CurrentClient());
  EXPECT_FALSE(CurrentServer());
  EXPECT_TRUE(StopEngineAndWait(100));  // nothing left: at once
}

}  // namespace
}  // namespace zr::test
