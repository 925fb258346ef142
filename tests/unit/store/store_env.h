// A private preference store for each test: on Linux a fresh $ZORVANE_ROOT
// (removed afterwards), on Windows a unique key under HKCU\Software in place
// of HKCU\Software\Zorvane (deleted afterwards). The process-wide pairing
// lists are emptied before and after.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/store/pair_list.h"
#include "engine/store/prefs.h"
#include "zr/os/random.h"
#include "zr/os/registry.h"

namespace zr::testing {

inline void SetEnvVar(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsigned char b[6];
    os::RandomFill(b, sizeof b);
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    root_ = std::filesystem::temp_directory_path() / (std::string("zr-store-") + suffix);
    std::filesystem::create_directories(root_);
    SetEnvVar("ZORVANE_ROOT", root_.string());
#ifdef _WIN32
    key_path_ = std::string("Software\\ZorvaneTest-store-") + suffix;
    SetPrefKeyPathForTest(key_path_);
#else
    key_path_ = std::string(kPrefKeyPath);
#endif
    ClientPairList().Clear();
    ServerPairList().Clear();
  }
  void TearDown() override {
    ClientPairList().Clear();
    ServerPairList().Clear();
#ifdef _WIN32
    os::RegistryDeleteKey(os::RegRoot::kCurrentUser, key_path_);
    SetPrefKeyPathForTest("");
#endif
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    SetEnvVar("ZORVANE_ROOT", "");
  }

  // The raw stored value of a key, as the registry holds it.
  os::RegValue Raw(std::string_view key) const {
    os::RegValue v;
    os::RegistryReadValue(os::RegRoot::kCurrentUser, key_path_, PrefValueName(key), &v);
    return v;
  }
  std::string RawText(std::string_view key) const {
    os::RegValue v = Raw(key);
    return std::string(v.data.begin(), v.data.end());
  }
  bool RawExists(std::string_view key) const {
    os::RegValue v;
    return os::RegistryReadValue(os::RegRoot::kCurrentUser, key_path_, PrefValueName(key), &v) == os::kRegOk;
  }
  void WriteRaw(std::string_view key, uint32_t type, const std::string& bytes) const {
    ASSERT_EQ(os::RegistryWriteValue(os::RegRoot::kCurrentUser, key_path_, PrefValueName(key), type, bytes.data(),
                                     bytes.size()),
              os::kRegOk);
  }

  std::filesystem::path root_;
  std::string key_path_;
};

}  // namespace zr::testing
