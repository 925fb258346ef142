// The process copy loaded from the file $ZORVANE_DEPLOYMENT names: loaded
// once, a failure kept until OverrideDeployment(nullopt) forgets it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "engine/config/deployment.h"

namespace zr {
namespace {

// Walks one temporary path through absent, sound and broken contents, calling GetDeployment at
// each stage to tell a fresh read from a remembered result. That result belongs to the whole
// process, so after each rewrite the test must call OverrideDeployment(std::nullopt) before the
// new contents can show.
TEST(DeploymentFileTest, LoadsFromEnvironmentOnce) {
  char dir_template[] = "/tmp/zr-deploy-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/zorvane.deploy";
  setenv("ZORVANE_DEPLOYMENT", path.c_str(), 1);
  OverrideDeployment(std::nullopt);

  std::string error;
  EXPECT_FALSE(GetDeployment(&error).has_value());
  EXPECT_EQ(error, "deployment: cannot read " + path);

  std::ofstream(path) << "cloud_host = c.test.invalid\nbuiltin_key = 000102030405060708090a0b0c0d0e0f\n"
                         "peer_check_marker = 77\nweb_site = https://w.test.invalid\n"
                         "cloud_domain = test.invalid\nlink_host_name = 0123456789012345678901\n";
  EXPECT_FALSE(GetDeployment(&error).has_value());  // the failure is kept
  OverrideDeployment(std::nullopt);
  auto d = GetDeployment(&error);
  ASSERT_TRUE(d.has_value()) << error;
  EXPECT_EQ(d->peer_check_marker, 77u);
  EXPECT_EQ(d->builtin_key[15], 0x0f);

  // Opening the stream truncates the file to this one line. The value x passes as a host, so the
  // later reload gets as far as the absent builtin_key.
  std::ofstream(path) << "cloud_host = x\n";
  EXPECT_TRUE(GetDeployment().has_value());  // kept, not re-read
  OverrideDeployment(std::nullopt);
  EXPECT_FALSE(GetDeployment(&error).has_value());
  EXPECT_EQ(error, "deployment: builtin_key is missing (" + path + ")");

  // Clears the remembered failure for tests that run later in this process.
  OverrideDeployment(std::nullopt);
  unsetenv("ZORVANE_DEPLOYMENT");
  unlink(path.c_str());
  rmdir(dir_template);
}

}  // namespace
}  // namespace zr
