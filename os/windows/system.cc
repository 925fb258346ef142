// Windows backend of the clock and the small system facts.
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <cstdlib>
#include <cstring>

#include "zr/os/clock.h"
#include "zr/os/memory.h"
#include "zr/os/process.h"
#include "zr/os/random.h"
#include "zr/os/thread.h"

namespace zr::os {

// Milliseconds since the system started, in 64 bits, so the value does not wrap after 49.7 days as
// the 32-bit count does.
uint64_t SystemTickCount64() { return GetTickCount64(); }

void SystemSleepMs(uint64_t ms) {
  while (ms > 0) {
    // Sleep takes a DWORD whose top value, 0xFFFFFFFF, means wait forever, so long waits go in
    // steps of at most 0x7FFFFFFF. A wait of 0x80000000 ms becomes one full step and one of 1 ms;
    // zero returns at once.
    DWORD step = ms > 0x7FFFFFFFull ? 0x7FFFFFFFu : static_cast<DWORD>(ms);
    Sleep(step);
    ms -= step;
  }
}

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

// Fills in pieces because the generator takes a 32-bit length. A size of zero succeeds without a
// call.
bool RandomFill(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ULONG step = size > 0x10000000u ? 0x10000000u : static_cast<ULONG>(size);
    if (BCryptGenRandom(nullptr, p, step, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      // The bytes already written plus those still to do give the full size, so a failure leaves
      // the whole buffer zeroed, not half random.
      std::memset(buffer, 0, static_cast<size_t>(p - static_cast<unsigned char*>(buffer)) + size);
      return false;
    }
    p += step;
    size -= step;
  }
  return true;
}

void SecureWipe(void* data, size_t size) {
  if (data && size) SecureZeroMemory(data, size);
}

std::string ExecutableDir() {
  wchar_t buf[MAX_PATH * 2];
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(sizeof(buf) / sizeof(buf[0])));
  // A path that does not fit returns the buffer's own length, so that case gives "." like a failed
  // call.
  if (n == 0 || n >= sizeof(buf) / sizeof(buf[0])) return ".";
  std::wstring path(buf, n);
  size_t slash = path.find_last_of(L"\\/");
  // Cuts the slash too: C:\app\bin\x.exe gives C:\app\bin.
  if (slash != std::wstring::npos) path.resize(slash);
  int len = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, path.c_str(), static_cast<int>(path.size()), out.data(), len, nullptr, nullptr);
  return out;
}

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string CommandLineText(int, char**) {
  // The C runtime's rule for the program token: a quoted one ends at the
  // next quote, any other at the first blank; the blanks after it go too.
  const wchar_t* p = GetCommandLineW();
  if (p == nullptr) return "";
  if (*p == L'"') {
    ++p;
    while (*p != 0 && *p != L'"') ++p;
    if (*p == L'"') ++p;
  } else {
    while (*p != 0 && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  // Whatever follows the program token is kept verbatim, quotes and inner blanks included: "C:\a
  // b\x.exe"  -v "1 2" gives -v "1 2".
  const int wide = static_cast<int>(wcslen(p));
  if (wide == 0) return "";
  const int len = WideCharToMultiByte(CP_UTF8, 0, p, wide, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, p, wide, out.data(), len, nullptr, nullptr);
  return out;
}

// Keeps all 32 bits: 0xFFFFFFFF becomes -1.
int ExitStatusFor(uint32_t result) { return static_cast<int>(result); }

}  // namespace zr::os
