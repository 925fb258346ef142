// The dispatch table: where the page's ids meet their controllers.
//
// The main controller (shell/main) owns the page's own ids (About, mode
// switch, disclaimer, prompts) and hands every other button and dialog
// answer to the controller of the current mode. The client (mode 1) and
// server (mode 2) controllers sit below it in the build, so they plug in
// here at start-up (RegisterClientRole / RegisterServerRole) instead of the
// main controller naming them. The same table carries the few calls that go
// up the other way: the frame-shown handler (PageShowFrame -> OnFrameShown)
// and the logon gate (client controller -> VerifyWindowsLogon).
//
// Every entry may be empty; a call to an empty entry does nothing (and a
// query answers false / 0). Entries are set once at start-up, before the
// page exists, and only read afterwards; tests may replace them.
//
// Threads: page_ready, button, dialog_input, can_leave, leave and
// app_closing run on the UI thread; session_tick on the session timer's
// thread; status_text and session_running on any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zr {

class SessionUi;
class CloudReporter;
class GatewaySink;
class AdapterSink;
class ICloudAnswerHandler;

inline constexpr int kModeChooser = 0;
inline constexpr int kModeClient = 1;
inline constexpr int kModeServer = 2;

struct RoleHandlers {
  // OnClientPageReady / OnServerPageReady: the role's frame was shown.
  std::function<void()> page_ready;
  // OnClientButton / OnServerButton; unknown ids get "Invalid button id: %s".
  std::function<void(std::string_view id)> button;
  // OnClientDialogInput / OnServerDialogInput.
  std::function<void(std::string_view id, std::string_view input)> dialog_input;
  // UpdateClientStats / UpdateServerStats, once a second from the SessionTimer.
  std::function<void()> session_tick;
  // main_btn_switch: false (after showing the role's own message) while the
  // role may not be left; then leave() clears the role's texts.
  std::function<bool()> can_leave;
  std::function<void()> leave;
  // The program closes: end the session with "App closed".
  std::function<void()> app_closing;
  // True while a session runs (closing the window then hides it to the tray).
  std::function<bool()> session_running;
  // The role's status line (ShowModeStatus picks the current mode's).
  std::function<void(std::string_view text)> status_text;
  // Client: NotifyVpnConnectResult ("" when the first packet went into the
  // tunnel: OnClientConnected; else the reason the adapter link ended).
  std::function<void(std::string_view text)> vpn_connect_result;
  // Server: an AppCommandMessage ("write_to_log_file", argument) on the UI thread.
  std::function<void(std::string_view command, std::string_view argument)> app_command;
  // The role's parts of the engine's seams and its cloud answers; the shell
  // composes them into one SessionHooks at start-up.
  std::shared_ptr<SessionUi> session_ui;
  std::shared_ptr<CloudReporter> cloud_reporter;
  std::shared_ptr<GatewaySink> gateway;
  std::shared_ptr<AdapterSink> adapter;
  std::shared_ptr<ICloudAnswerHandler> cloud_answers;
};

void SetRoleHandlers(int mode, RoleHandlers handlers);
// The handlers of mode 1 or 2 (an empty set for any other mode).
const RoleHandlers& GetRoleHandlers(int mode);

// The main controller's own entries (shell/main sets them at start-up):
// HandlePageMessage hands every button and dialog answer to them.
struct MainHandlers {
  std::function<void(std::string_view id)> button;                                // OnMainButton
  std::function<void(std::string_view id, std::string_view input)> dialog_input;  // OnMainDialogInput
};
void SetMainHandlers(MainHandlers handlers);
const MainHandlers& GetMainHandlers();

// OnFrameShown, run by PageShowFrame right after it posted the frame change.
void SetFrameShownHandler(std::function<void()> handler);
void RunFrameShown();

// The logon gate: action "connect", "turnon" or "turnoff"; the gate reports
// its result through OnAuthenticationResult on the UI thread.
void SetLogonGate(std::function<void(std::string_view action)> gate);
void VerifyWindowsLogon(std::string_view action);

// Filled in by the role modules; each calls SetRoleHandlers for its mode.
void RegisterClientRole();
void RegisterServerRole();

}  // namespace zr
