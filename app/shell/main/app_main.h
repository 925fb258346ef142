// The program's frame: start-up, the UI thread's loop and shut-down.
//
// Start-up, on the one UI thread, in this order:
//   1. the single-instance lock (before anything else, so two quick starts
//      never both run or delete each other's html folder); a second start
//      hands "show" to the first and exits 0;
//   2. the identity values (OS code and name, machine GUID, device name);
//   3. the html folder below the local application data, filled from the
//      UI archive built into the program;
//   4. the hub (the UI loop), the tray, the dispatch table and the engine's
//      seams; commands of later starts ("show", "close 2") start arriving;
//   5. the web view on the page; a web view that cannot be made ends the
//      program with a message, never as an invisible process;
//   6. the loop until Quit.
// When the page reports it is ready it is shown in the saved mode's frame
// and the html folder is deleted once (the page lives on in the browser).
//
// Shut-down (the window's close, wParam 0; the installer's "close 2"):
// closing the window while a session runs only hides it (the tray keeps an
// icon, the "running in background" balloon once per arming); otherwise,
// and always for wParam 2, the session of the current mode ends with "App
// closed" and the loop quits; pending cloud end reports get up to 2 s.
#pragma once

#include <cstdint>

#include "shell/frame/hub.h"

namespace zr {

// The whole program; the exit code.
int ZorvaneMain(int argc, char** argv);

// The UI thread's handler of one application message.
void OnAppMessage(const AppMessage& message);

// WM_CLOSE with wParam 0 (window) or 2 (installer).
void OnCloseRequest(uint64_t wparam);

}  // namespace zr
