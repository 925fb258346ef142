// A private place for registry and protection tests: on Linux a fresh
// $ZORVANE_ROOT directory (removed afterwards); on Windows, which has one real
// registry, a unique key under HKCU/HKLM "Software" (deleted afterwards).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "zr/os/random.h"
#include "zr/os/registry.h"

namespace zr::os::testing {

inline void SetEnvVar(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

inline std::string RandomSuffix() {
  unsigned char b[6];
  RandomFill(b, sizeof b);
  char text[16];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return text;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string suffix = RandomSuffix();
    root_ = std::filesystem::temp_directory_path() / ("zr-reg-" + suffix);
    std::filesystem::create_directories(root_);
    SetEnvVar("ZORVANE_ROOT", root_.string());
    base_ = "Software\\ZorvaneTest-" + suffix;
  }
  void TearDown() override {
    RegistryDeleteKey(RegRoot::kCurrentUser, base_);
    RegistryDeleteKey(RegRoot::kLocalMachine, base_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    SetEnvVar("ZORVANE_ROOT", "");
  }
  std::string Key(const std::string& sub = "") const { return sub.empty() ? base_ : base_ + "\\" + sub; }

  std::filesystem::path root_;
  std::string base_;
};

}  // namespace zr::os::testing
