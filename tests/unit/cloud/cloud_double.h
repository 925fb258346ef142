// Runs the cloud service's test double (tests/cloud/cloud_double.py, under
// Debian's /usr/bin/python3) as a child process for one test program: a
// fresh state folder with its own CA, HTTPS on 127.0.0.1, and the control
// endpoint reached over the same HTTPS. The child ends when its standard
// input closes (Stop, or this process dying) and the folder is removed.
#pragma once

#include <string>

#include "engine/config/deployment.h"

namespace zr::test {

class CloudDouble {
 public:
  CloudDouble() = default;
  ~CloudDouble() { Stop(); }
  CloudDouble(const CloudDouble&) = delete;
  CloudDouble& operator=(const CloudDouble&) = delete;

  // Starts the double with the deployment's built-in key; "" or an error text.
  std::string Start(const Deployment& deployment);
  void Stop();

  int port() const { return port_; }
  int wrong_name_port() const { return wrong_name_port_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& ca_der() const { return ca_der_; }
  const std::string& folder() const { return folder_; }
  // "localhost:<port>".
  std::string host() const { return "localhost:" + std::to_string(port_); }

  // GET /control/<command> (e.g. "reset", "knob?request=*&mode=empty"); the
  // body, or "" after a failure.
  std::string Control(const std::string& command) const;

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
  int wrong_name_port_ = 0;
  std::string ca_file_;
  std::string ca_der_;
  std::string folder_;
};

// The source tree's root ($ZORVANE_TEST_SOURCE, else worked out from this file).
std::string TestSourceRoot();

}  // namespace zr::test
