// The share opener on Linux: a listed host reaches xdg-open as one
// "smb://address" argument (a fake xdg-open on PATH records its arguments).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "engine/proto/tunnel_addresses.h"
#include "shell/discovery/device_map.h"
#include "shell/discovery/discovery.h"

namespace zr {
namespace {

TEST(DiscoveredShare, AListedHostOpensSmbThroughXdgOpen) {
  char dir_template[] = "/tmp/zr-share-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string log = dir + "/args";
  {
    std::ofstream f(dir + "/xdg-open");
    f << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >>'" << log << "'; done\necho >>'" << log << "'\n";
  }
  chmod((dir + "/xdg-open").c_str(), 0755);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  setenv("PATH", (dir + ":" + saved).c_str(), 1);

  const uint64_t gen = TheDeviceMap().Clear();
  ASSERT_TRUE(TheDeviceMap().Add(gen, {"", Ipv4(10, 9, 8, 7), kDeviceComputer}));
  const bool opened = OpenDiscoveredShare("10.9.8.7");
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(opened);
  std::string got;
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    got = ss.str();
    if (!got.empty() && got.back() == '\n') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, "[smb://10.9.8.7]\n");
  TheDeviceMap().Clear();
  std::remove(log.c_str());
  std::remove((dir + "/xdg-open").c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace zr
