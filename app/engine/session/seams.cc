// The process-wide session hooks: one mutex-guarded copy (any thread).
#include "engine/session/seams.h"

#include <mutex>

namespace zr {

namespace {
std::mutex g_hooks_lock;
SessionHooks g_hooks;

// Works on the copy it is handed, so g_hooks keeps its null members and a gap gets a new default
// object at each read.
SessionHooks Complete(SessionHooks h) {
  if (!h.ui) h.ui = std::make_shared<SessionUi>();
  if (!h.cloud) h.cloud = std::make_shared<CloudReporter>();
  if (!h.gateway) h.gateway = std::make_shared<GatewaySink>();
  if (!h.adapter) h.adapter = std::make_shared<AdapterSink>();
  return h;
}
}  // namespace

SessionHooks GetSessionHooks() {
  std::lock_guard<std::mutex> g(g_hooks_lock);
  return Complete(g_hooks);
}

// A null member is accepted here; GetSessionHooks fills it when it is read.
void SetSessionHooks(SessionHooks hooks) {
  std::lock_guard<std::mutex> g(g_hooks_lock);
  g_hooks = std::move(hooks);
}

}  // namespace zr
