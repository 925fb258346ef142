// Windows backend of the ICMP echo service: IP Helper's IcmpCreateFile,
// IcmpSendEcho and IcmpCloseHandle. iphlpapi.dll is loaded at run time from
// the system directory only (LOAD_LIBRARY_SEARCH_SYSTEM32, so no copy beside
// the program or in the current directory is ever picked up), once per
// process; a failed load is kept and every call then fails. The functions
// are looked up on each call, as the library stays loaded. There is no
// long-lived echo channel here: IcmpEchoChannel::Open returns null and the
// callers make one blocking IcmpEcho call per request.
#include "zr/os/icmp.h"

#include <windows.h>
#include <winsock2.h>

#include <mutex>
#include <vector>

namespace zr::os {
namespace {

// The few IP Helper declarations we use (icmpapi.h is not needed).
struct IpOptionInformation {
  UCHAR Ttl;
  UCHAR Tos;
  UCHAR Flags;
  UCHAR OptionsSize;
  PUCHAR OptionsData;
};
struct IpHelperEchoReply {
  ULONG Address;
  ULONG Status;
  ULONG RoundTripTime;
  USHORT DataSize;
  USHORT Reserved;
  PVOID Data;
  IpOptionInformation Options;
};
using CreateFn = HANDLE(WINAPI*)();
using CloseFn = BOOL(WINAPI*)(HANDLE);
using SendFn = DWORD(WINAPI*)(HANDLE, ULONG, LPVOID, WORD, IpOptionInformation*, LPVOID, DWORD, DWORD);

HMODULE Library() {
  static HMODULE lib = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return lib;
}

template <typename F>
F Lookup(HMODULE lib, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

}  // namespace

bool IcmpEcho(uint32_t address, const void* data, size_t size, uint32_t timeout_ms) {
  if (size > 65000) return false;
  HMODULE lib = Library();
  if (!lib) return false;
  auto create = Lookup<CreateFn>(lib, "IcmpCreateFile");
  auto close = Lookup<CloseFn>(lib, "IcmpCloseHandle");
  auto send = Lookup<SendFn>(lib, "IcmpSendEcho");
  if (!create || !close || !send) return false;
  HANDLE h = create();
  if (h == INVALID_HANDLE_VALUE) return false;
  std::vector<uint8_t> reply(sizeof(IpHelperEchoReply) + size + 4096);
  std::vector<uint8_t> request(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
  DWORD n = send(h, address, request.empty() ? nullptr : request.data(), static_cast<WORD>(size), nullptr, reply.data(),
                 static_cast<DWORD>(reply.size()), timeout_ms);
  close(h);
  if (n == 0) return false;
  IpHelperEchoReply first;
  memcpy(&first, reply.data(), sizeof first);
  return first.Status == 0;
}

std::unique_ptr<IcmpEchoChannel> IcmpEchoChannel::Open() { return nullptr; }

}  // namespace zr::os
