// The process-wide LAN port settings (a mutex-guarded value; any thread).
#include "engine/link/link.h"

#include <mutex>

namespace zr {

namespace {
std::mutex g_ports_lock;
LanPorts g_ports;
}  // namespace

LanPorts GetLanPorts() {
  std::lock_guard<std::mutex> g(g_ports_lock);
  return g_ports;
}

void SetLanPorts(const LanPorts& ports) {
  std::lock_guard<std::mutex> g(g_ports_lock);
  g_ports = ports;
}

}  // namespace zr
