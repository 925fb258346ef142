// The values start-up computes before the page exists: the identity values
// (identity.h) and the html folder, which is deleted once the first frame
// has been shown (the page lives on in the browser).
//
// Threads: UI thread (start-up, then the frame-shown handler).
#pragma once

#include <string>

#include "shell/frame/identity.h"
#include "zr/os/machine.h"

namespace zr {

// The OS code of a version query (0 when the query failed or the version is
// not one the table names).
int OsCodeFromVersion(const os::OsVersion& version);

// OS code, OS name, machine GUID and device name from the OS layer.
AppIdentity ComputeAppIdentity();

// <local app data>/Zorvane (the archive's root) and its html folder.
std::string ArchiveRootFolder();
std::string HtmlFolderPath();

// Deletes the html folder with everything in it, once per run; later calls
// do nothing. True when it was deleted by this call.
bool DeleteHtmlFolderOnce(const std::string& path);

}  // namespace zr
