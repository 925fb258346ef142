// See ui_hub.h.
#include "shell/frame/ui_hub.h"

#include <utility>

namespace zr {

// Carries an AppMessage through the UI loop: Post copies its id and parameters before moving it
// into the shared payload that TakeMessage later reads back.
bool UiHub::Post(AppMessage message) {
  os::UiMessage m;
  m.id = message.id;
  m.wparam = message.wparam;
  m.lparam = message.lparam;
  m.payload = std::make_shared<AppMessage>(std::move(message));
  return loop_->Post(std::move(m));
}

const AppMessage* UiHub::TakeMessage(const os::UiMessage& message) {
  return static_cast<const AppMessage*>(message.payload.get());
}

}  // namespace zr
