// Facts about the running process: its folder and its environment.
#pragma once

#include <string>

namespace zr::os {

// The folder that holds the running program, without a trailing separator.
std::string ExecutableDir();

// An environment variable's value, "" when unset.
std::string GetEnv(const char* name);

}  // namespace zr::os
