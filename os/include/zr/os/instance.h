// The single-instance rule: one running program per user.
//
// The first start takes a per-user lock before it does anything else and
// keeps it for its whole life; a second start that finds the lock taken
// hands the running instance a command ("show") and exits. The installer's
// uninstall closes the running program the same way ("close 2").
//
// Windows: a named mutex in the session's namespace; commands are window
// messages to the hub window of class "Zorvane_cls" (show: the web view is
// shown and raised; close 2: WM_CLOSE with wParam 2). Linux: flock() on
// <runtime dir>/instance.lock and a Unix stream socket
// <runtime dir>/instance.sock beside it; the runtime dir is 0700, and every
// connection's peer user id (SO_PEERCRED) must be ours, else it is closed
// unread. A command is one line of at most 64 bytes.
//
// Commands reach the handler on the lock's listener thread; the handler posts
// them to the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zr::os {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
  // Starts taking commands from later starts; `handler` runs on a thread of
  // the lock's own (any thread on Windows) with the command text.
  virtual bool Listen(std::function<void(std::string_view command)> handler) = 0;
};

enum class InstanceResult {
  kFirst,      // the lock is ours
  kOtherRuns,  // another instance holds it
  kError,      // no runtime folder, or the lock could not be taken
};

// Takes the per-user lock. kFirst fills *lock (held until it is destroyed).
InstanceResult AcquireInstanceLock(std::unique_ptr<InstanceLock>* lock, std::string* error);

// Sends a command to the running instance ("show", "close 2"); true when it
// was delivered.
bool SendInstanceCommand(std::string_view command);

}  // namespace zr::os
