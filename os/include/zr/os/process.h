// Facts about the running process: its folder and its environment.
#pragma once

#include <cstdint>
#include <string>

namespace zr::os {

// The folder that holds the running program, without a trailing separator.
std::string ExecutableDir();

// An environment variable's value, "" when unset.
std::string GetEnv(const char* name);

// The program's whole argument text as the user wrote it, without the
// program's own name (UTF-8). Windows: the process's command line after the
// program token, as the C runtime skips it. Linux: argv[1..] joined by
// single spaces.
std::string CommandLineText(int argc, char** argv);

// The process exit status that carries a 32-bit result: the result itself
// on Windows; on Linux, whose exit status has 8 bits, the result when it is
// at most 254, else 255.
int ExitStatusFor(uint32_t result);

}  // namespace zr::os
