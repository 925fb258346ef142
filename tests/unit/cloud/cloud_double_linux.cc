// Starting and stopping the cloud double for the Linux tests (see
// cloud_double.h): posix_spawn with pipes on its stdin (kept open while it
// should run) and stdout (its first line is the JSON "ready" record).
#include "cloud_double.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "zr/os/https.h"

// Start writes a deployment file into a new temporary folder, spawns the Python double and reads
// its first output line for the ports and CA paths. Control then uses that port and CA file, so it
// needs a successful Start. Stop closes the child's stdin, waits for its exit, and removes the
// folder.
extern char** environ;

namespace zr::test {
namespace {

// Matches the key with exactly one space after the colon and takes the text up to the next quote:
// {"ca_file": "/tmp/x"} gives /tmp/x. A missing key gives "".
std::string JsonString(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\": \"";
  const size_t at = json.find(k);
  if (at == std::string::npos) return "";
  const size_t start = at + k.size();
  return json.substr(start, json.find('"', start) - start);
}

// A missing key gives 0, which Start takes as a failed start when it is the HTTPS port.
int JsonInt(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\": ";
  const size_t at = json.find(k);
  return at == std::string::npos ? 0 : std::atoi(json.c_str() + at + k.size());
}

}  // namespace

std::string TestSourceRoot() {
  if (const char* s = std::getenv("ZORVANE_TEST_SOURCE"); s != nullptr && *s != '\0') return s;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path().string();
}

std::string CloudDouble::Start(const Deployment& d) {
  char tmpl[] = "/tmp/zr-cloud-double-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
  folder_ = tmpl;
  const std::string deploy = folder_ + "/zorvane.deploy";
  {
    // The block closes the stream, so the file is complete on disk before the child opens it.
    std::ofstream f(deploy);
    static const char* kHex = "0123456789abcdef";
    std::string key;
    for (uint8_t b : d.builtin_key) {
      key += kHex[b >> 4];
      key += kHex[b & 15];
    }
    f << "cloud_host = localhost\nbuiltin_key = " << key << "\n";
  }
  const std::string script = TestSourceRoot() + "/tests/cloud/cloud_double.py";
  const std::string state = folder_ + "/state";
  std::vector<std::string> args = {"/usr/bin/python3",    script,          "--deployment", deploy, "--state-dir", state,
                                   "--exit-on-stdin-eof", "--max-seconds", "600"};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting the write end of its own stdin, which would stop
  // it from ever seeing end of file. The dup2 copies on 0 and 1 stay open.
  if (pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
  if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  // With this copy open, the read loop below would never see end of file if the child died early.
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return "cannot start /usr/bin/python3";
  }
  // Set before the ready line is read, so that Stop can clean up after a failed start.
  pid_ = pid;
  stdin_fd_ = in[1];
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  port_ = JsonInt(line, "https_port");
  wrong_name_port_ = JsonInt(line, "wrong_name_port");
  ca_file_ = JsonString(line, "ca_file");
  ca_der_ = JsonString(line, "ca_der");
  if (port_ == 0 || ca_file_.empty()) {
    Stop();
    return "the cloud double did not start (" + script + "): " + line;
  }
  return "";
}

void CloudDouble::Stop() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    bool done = false;
    // Allows about 5 seconds (500 waits of 10 ms) for a normal exit, then kills the child and
    // reaps it.
    for (int i = 0; i < 500 && !done; ++i) {
      done = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!done) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (!folder_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    folder_.clear();
  }
}

std::string CloudDouble::Control(const std::string& command) const {
  os::HttpsOptions o;
  o.ca_file = ca_file_;
  o.connect_timeout_ms = 10000;
  // Longer than the 20 that the tests give the "wait" command, whose answer comes late.
  o.stall_timeout_ms = 70000;
  const os::HttpsResult r = os::HttpsGet("https://" + host() + "/control/" + command, o);
  return r.stage == os::HttpsStage::kOk ? r.body : "";
}

}  // namespace zr::test
