// The hub: the one queue through which worker threads reach the UI thread.
//
// Worker threads never touch the page, the window or a message box. They post
// an AppMessage to the hub; the UI thread takes the messages one at a time, in
// posting order, and acts on them (OnAppMessage, frame/app_messages). Each
// message carries its payload by value, so "the receiver frees it" is the
// message's own destructor, and a refused post frees it on the poster's side.
//
// The hub itself is an IHub installed once at start-up (the Linux event queue
// or the Windows hidden window "Zorvane_cls"); tests install a RecordingHub.
// Without an installed hub every post is refused (returns false).
//
// Threads: every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zr {

// Message ids: the same numbers as the Windows hub window's messages.
inline constexpr uint32_t kRunScriptMessage = 0x80C9;       // text: one JavaScript statement
inline constexpr uint32_t kShowMessageBoxMessage = 0x80CA;  // text: a message box's UTF-8 text
inline constexpr uint32_t kConfirmDialogMessage = 0x80CB;   // confirm: a yes/no question
inline constexpr uint32_t kAppCommandMessage = 0x80CD;      // text: command, argument: its argument
inline constexpr uint32_t kTrayCallbackMessage = 0x8064;    // wparam: icon id, lparam: event
inline constexpr uint32_t kCloseMessage = 0x0010;           // wparam 0 (window closed) or 2 (installer)

// Upper bound of queued messages; a post beyond it is refused.
inline constexpr size_t kHubQueueLimit = 10000;

// A yes/no question: on Yes the dialog id and value go to OnMainDialogInput.
// The button label is carried, never shown.
struct ConfirmRequest {
  std::string caption;
  std::string text;
  std::string button;
  std::string dialog_id;
  std::string value;
};

struct AppMessage {
  uint32_t id = 0;
  uint64_t wparam = 0;
  uint64_t lparam = 0;
  std::string text;
  std::string argument;
  ConfirmRequest confirm;
};

class IHub {
 public:
  virtual ~IHub() = default;
  // Queues the message for the UI thread; false when refused (full, closed).
  virtual bool Post(AppMessage message) = 0;
};

// nullptr removes the hub (every post is then refused).
void SetHub(std::shared_ptr<IHub> hub);
std::shared_ptr<IHub> GetHub();
bool PostAppMessage(AppMessage message);

// One JavaScript statement for the page (RunScriptMessage).
bool PostJsCommand(std::string_view statement);
// A message box with the text, caption "Zorvane", OK only (ShowMessageBoxMessage).
bool ShowMessageAsync(std::string_view text);
// The "Confirm Client" question for a paired client whose device id changed;
// on Yes, "svr_dlg_confirm_hwid" with `value` reaches OnMainDialogInput.
bool AskConfirmClient(std::string_view value);
// A command for the UI thread (AppCommandMessage); "write_to_log_file" is the
// only one acted upon.
bool PostAppCommand(std::string_view command, std::string_view argument);

}  // namespace zr
