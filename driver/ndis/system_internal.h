// What the two sides of the user-mode system share: the mutex over their
// tables, the driver object, the control devices the driver registered and
// the threads that run a handle's deferred close. system.cc plays NDIS
// (driver, adapters, sends, indications), io_manager.cc the I/O manager
// (control device, handles, IRPs); UnloadDriver checks and joins what the
// I/O manager's side left.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel.h"

namespace zr::ndis {

struct Device {
  std::string name;  // user-mode name ("ZRETH")
  std::string sddl;
  DEVICE_OBJECT object{};
  PDRIVER_DISPATCH major[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
  bool registered = true;
};

// Guards the tables of both sides; never held while driver code or a
// caller's callback runs.
extern std::mutex g_sys_mu;
extern DRIVER_OBJECT g_driver_object;
extern std::map<std::string, std::shared_ptr<Device>> g_devices;
extern std::vector<std::thread> g_close_threads;

// Records a violation unless the calling thread runs at PASSIVE_LEVEL.
void RequirePassive(const char* what);

}  // namespace zr::ndis
