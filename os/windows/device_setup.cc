// Device installation on Windows (see device_setup.h): SetupAPI for device
// information sets, newdev for the driver update, cfgmgr32 for the devnode
// status, wintrust for the signature check of older systems.
//
// None of these DLLs is imported: each is loaded once, by its full path in
// the system directory (LoadSystemLibrary), and its functions are looked up
// by name; a missing one makes the step that needs it fail with the loader's
// error. A listing keeps its device information set (and the element of each
// listed device) until the next listing or the object's end, so RemoveListed
// acts on exactly the device that was listed. CreateDevice keeps its own set
// for RemoveCreated. One thread.
#include <windows.h>
// after windows.h
#include <cfgmgr32.h>
#include <newdev.h>
#include <setupapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "wide_text.h"
#include "zr/os/device_setup.h"

namespace zr::os {
namespace {

// The functions used, by their declared types.
struct SetupApi {
  // decltype is unevaluated, so each pointer takes its exact type and calling convention from the
  // headers without linking against the DLL. The pointers may be called only when error is 0,
  // because a failed load leaves some or all of them null.
  decltype(&SetupDiCreateDeviceInfoList) create_list = nullptr;
  decltype(&SetupDiCreateDeviceInfoW) create_info = nullptr;
  decltype(&SetupDiSetDeviceRegistryPropertyW) set_property = nullptr;
  decltype(&SetupDiRegisterDeviceInfo) register_info = nullptr;
  decltype(&SetupDiCallClassInstaller) call_installer = nullptr;
  decltype(&SetupDiGetClassDevsW) class_devs = nullptr;
  decltype(&SetupDiEnumDeviceInfo) enum_info = nullptr;
  decltype(&SetupDiGetDeviceRegistryPropertyW) get_property = nullptr;
  decltype(&SetupDiSetSelectedDevice) select = nullptr;
  decltype(&SetupDiDestroyDeviceInfoList) destroy_list = nullptr;
  decltype(&CM_Get_DevNode_Status) devnode_status = nullptr;
  decltype(&UpdateDriverForPlugAndPlayDevicesW) update_driver = nullptr;
  DWORD error = 0;  // why loading failed (0: everything is there)
};

// Looks up one export and stores it in the typed pointer out. A null module or a missing name
// returns false and leaves *out as it was. The bytes are copied because FARPROC is an unrelated
// function type; F must be a function pointer of the same size.
template <typename F>
bool Bind(HMODULE module, const char* name, F* out) {
  FARPROC p = module ? GetProcAddress(module, name) : nullptr;
  if (p == nullptr) return false;
  std::memcpy(out, &p, sizeof p);
  return true;
}

// Loads the table on first use and returns the same one ever after. A failed load is kept too, so
// later calls report the same error without trying again. The modules stay loaded, since the table
// points into them.
const SetupApi& Api() {
  static const SetupApi api = [] {
    SetupApi a;
    HMODULE setupapi = win::LoadSystemLibrary(L"setupapi.dll");
    HMODULE cfgmgr = win::LoadSystemLibrary(L"cfgmgr32.dll");
    HMODULE newdev = win::LoadSystemLibrary(L"newdev.dll");
    if (!setupapi || !cfgmgr || !newdev) {
      // The fallback keeps error nonzero even if no last error was set; a zero here would tell
      // callers that the null pointers are usable.
      a.error = GetLastError() != 0 ? GetLastError() : static_cast<DWORD>(kErrorModNotFound);
      return a;
    }
    // The chain stops at the first name that is missing, and the pointers after it stay null.
    const bool ok = Bind(setupapi, "SetupDiCreateDeviceInfoList", &a.create_list) &&
                    Bind(setupapi, "SetupDiCreateDeviceInfoW", &a.create_info) &&
                    Bind(setupapi, "SetupDiSetDeviceRegistryPropertyW", &a.set_property) &&
                    Bind(setupapi, "SetupDiRegisterDeviceInfo", &a.register_info) &&
                    Bind(setupapi, "SetupDiCallClassInstaller", &a.call_installer) &&
                    Bind(setupapi, "SetupDiGetClassDevsW", &a.class_devs) &&
                    Bind(setupapi, "SetupDiEnumDeviceInfo", &a.enum_info) &&
                    Bind(setupapi, "SetupDiGetDeviceRegistryPropertyW", &a.get_property) &&
                    Bind(setupapi, "SetupDiSetSelectedDevice", &a.select) &&
                    Bind(setupapi, "SetupDiDestroyDeviceInfoList", &a.destroy_list) &&
                    Bind(cfgmgr, "CM_Get_DevNode_Status", &a.devnode_status) &&
                    Bind(newdev, "UpdateDriverForPlugAndPlayDevicesW", &a.update_driver);
    if (!ok) a.error = kErrorProcNotFound;
    return a;
  }();
  return api;
}

// Value of one hex digit in either case, or -1 for any other character: '7' gives 7, 'c' and 'C'
// give 12.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" -> GUID.
bool ParseGuid(const std::string& text, GUID* out) {
  // Each underscore stands for a hex digit and every other character must match exactly. The 32
  // digits fill the 16 bytes below, so the length check also keeps the byte index in range.
  static const char kShape[] = "{________-____-____-____-____________}";
  if (text.size() != sizeof kShape - 1) return false;
  uint8_t bytes[16] = {};
  size_t nibble = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] != '_') {
      if (text[i] != kShape[i]) return false;
      continue;
    }
    const int d = HexDigit(text[i]);
    if (d < 0) return false;
    // The first digit of a pair goes to the high half, the second to the low half: "4d" makes
    // 0x40, then 0x4d.
    bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | (nibble % 2 ? d : d << 4));
    ++nibble;
  }
  // The first three fields are numbers written with the highest digit first, so they are assembled
  // by shifts, whatever the machine's byte order: "{01234567-89ab-..." gives Data1 0x01234567 and
  // Data2 0x89ab. Data4 is a plain byte array and keeps the text order.
  out->Data1 = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
               (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
  out->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  out->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(out->Data4, bytes + 8, 8);
  return true;
}

// Splits a zero-separated list at its zeros and stops at an empty string or after chars
// characters, so a list without its final zeros is not read past the end. With "A\0BC\0\0" and
// chars 6, the strings start at 0 and 2, and the zero at 5 ends the loop.
std::vector<std::string> SplitMultiString(const wchar_t* p, size_t chars) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < chars && p[at] != 0) {
    size_t end = at;
    while (end < chars && p[end] != 0) ++end;
    out.push_back(win::Narrow(std::wstring_view(p + at, end - at)));
    at = end + 1;
  }
  return out;
}

class WindowsDeviceSetup : public DeviceSetup {
 public:
  ~WindowsDeviceSetup() override {
    DropListing();
    if (created_set_ != INVALID_HANDLE_VALUE) Api().destroy_list(created_set_);
  }

  // Lists the present devices of one class, or of all classes when class_guid is empty. The old
  // listing is dropped first, so after an early error RemoveListed has nothing to act on and
  // refuses every index.
  uint32_t ListPresent(const std::string& class_guid, std::vector<PresentDevice>* out) override {
    out->clear();
    DropListing();
    const SetupApi& api = Api();
    if (api.error != 0) return api.error;
    GUID guid{};
    const bool all = class_guid.empty();
    if (!all && !ParseGuid(class_guid, &guid)) return kErrorInvalidParameter;
    listed_set_ = api.class_devs(all ? nullptr : &guid, nullptr, nullptr, DIGCF_PRESENT | (all ? DIGCF_ALLCLASSES : 0));
    if (listed_set_ == INVALID_HANDLE_VALUE) return GetLastError();
    for (DWORD i = 0;; ++i) {
      SP_DEVINFO_DATA data{};
      // SetupAPI checks cbSize to recognise the structure, so it must be set before the call.
      data.cbSize = sizeof data;
      if (!api.enum_info(listed_set_, i, &data)) break;  // ERROR_NO_MORE_ITEMS, or the list broke off
      std::vector<wchar_t> ids(256);
      DWORD type = 0;
      DWORD needed = 0;
      bool read = api.get_property(listed_set_, &data, SPDRP_HARDWAREID, &type, reinterpret_cast<BYTE*>(ids.data()),
                                   static_cast<DWORD>(ids.size() * sizeof(wchar_t)), &needed) != FALSE;
      // The first buffer holds 512 bytes. A longer list is read once more with the size reported
      // in needed, which is capped so that a wild value cannot cause a huge allocation.
      if (!read && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed < 65536) {
        // The size is in bytes, and two spare zeros end the list even if the stored value lacks
        // them: 600 bytes give 302 characters.
        ids.assign(needed / sizeof(wchar_t) + 2, 0);
        read = api.get_property(listed_set_, &data, SPDRP_HARDWAREID, &type, reinterpret_cast<BYTE*>(ids.data()),
                                static_cast<DWORD>(ids.size() * sizeof(wchar_t)), &needed) != FALSE;
      }
      // A device whose hardware ids cannot be read is passed over, not the end.
      if (!read || type != REG_MULTI_SZ) continue;
      PresentDevice device;
      device.hardware_ids = SplitMultiString(ids.data(), std::min<size_t>(ids.size(), needed / sizeof(wchar_t)));
      ULONG status = 0;
      ULONG problem = 0;
      if (api.devnode_status(&status, &problem, data.DevInst, 0) == CR_SUCCESS && (status & DN_HAS_PROBLEM) != 0) {
        device.problem = problem;
      }
      // Both vectors grow together, so a position in *out is also the index RemoveListed expects.
      // Skipped devices take no position, which is why it can differ from i.
      out->push_back(std::move(device));
      listed_.push_back(data);
    }
    return 0;
  }

  uint32_t RemoveListed(size_t index) override {
    // A valid set also proves that the API table loaded, since ListPresent checks that before
    // opening one.
    if (listed_set_ == INVALID_HANDLE_VALUE || index >= listed_.size()) return kErrorInvalidParameter;
    const SetupApi& api = Api();
    SP_DEVINFO_DATA& data = listed_[index];
    // The removal acts on the device selected in the set. The entry stays in listed_ afterwards,
    // so the indexes of the other devices do not shift.
    if (!api.select(listed_set_, &data) || !api.call_installer(DIF_REMOVE, listed_set_, &data)) return GetLastError();
    return 0;
  }

  uint32_t CreateDevice(const std::string& class_guid, const std::string& device_id,
                        const std::string& hardware_id) override {
    const SetupApi& api = Api();
    if (api.error != 0) return api.error;
    GUID guid{};
    if (!ParseGuid(class_guid, &guid)) return kErrorInvalidParameter;
    // Frees only the in-memory set of an earlier creation; a device already registered stays
    // installed and RemoveCreated can no longer reach it.
    if (created_set_ != INVALID_HANDLE_VALUE) api.destroy_list(created_set_);
    created_set_ = api.create_list(&guid, nullptr);
    if (created_set_ == INVALID_HANDLE_VALUE) return GetLastError();
    created_ = SP_DEVINFO_DATA{};
    created_.cbSize = sizeof created_;
    const std::wstring id = win::Widen(device_id);
    if (!api.create_info(created_set_, id.c_str(), &guid, nullptr, nullptr, DICD_GENERATE_ID, &created_)) {
      return Forget();
    }
    // The hardware id as a multi-string: the id and two terminating zeros.
    std::wstring ids = win::Widen(hardware_id);
    ids.push_back(L'\0');
    ids.push_back(L'\0');
    // size() counts the two zeros pushed above, so they are part of the stored value: an id of 3
    // characters is written as 5, or 10 bytes. UpdateDriver later finds the device by this id.
    if (!api.set_property(created_set_, &created_, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(ids.data()),
                          static_cast<DWORD>(ids.size() * sizeof(wchar_t))) ||
        !api.register_info(created_set_, &created_, 0, nullptr, nullptr, nullptr)) {
      return Forget();
    }
    // Set only once the device is registered, so RemoveCreated never asks the installer to remove
    // a half-made one.
    registered_ = true;
    return 0;
  }

  void RemoveCreated() override {
    if (created_set_ == INVALID_HANDLE_VALUE || !registered_) return;
    // The result is ignored and the flag cleared either way, so a second call does nothing. The
    // set itself lives on until the next CreateDevice or the destructor.
    Api().call_installer(DIF_REMOVE, created_set_, &created_);
    registered_ = false;
  }

  uint32_t UpdateDriver(const std::string& hardware_id, const std::string& inf_path, bool* reboot) override {
    *reboot = false;
    const SetupApi& api = Api();
    if (api.error != 0) return api.error;
    const std::wstring id = win::Widen(hardware_id);
    const std::wstring inf = win::Widen(inf_path);
    BOOL restart = FALSE;
    // INSTALLFLAG_FORCE installs the given package even where the device already has a better
    // matching driver.
    if (!api.update_driver(nullptr, id.c_str(), inf.c_str(), INSTALLFLAG_FORCE, &restart)) return GetLastError();
    *reboot = restart != FALSE;
    return 0;
  }

 private:
  // The elements in listed_ have meaning only together with their set, so both go at once. Calling
  // this without a listing is harmless.
  void DropListing() {
    if (listed_set_ != INVALID_HANDLE_VALUE) Api().destroy_list(listed_set_);
    listed_set_ = INVALID_HANDLE_VALUE;
    listed_.clear();
  }

  // Drops the set of a creation that failed; returns the failing step's error.
  uint32_t Forget() {
    // Read first, because destroying the set may overwrite the thread's last error.
    const DWORD error = GetLastError();
    Api().destroy_list(created_set_);
    created_set_ = INVALID_HANDLE_VALUE;
    return error;
  }

  // INVALID_HANDLE_VALUE, not null, marks "no set", as it is what SetupAPI returns on failure.
  HDEVINFO listed_set_ = INVALID_HANDLE_VALUE;
  std::vector<SP_DEVINFO_DATA> listed_;
  HDEVINFO created_set_ = INVALID_HANDLE_VALUE;
  SP_DEVINFO_DATA created_{};
  bool registered_ = false;
};

}  // namespace

std::unique_ptr<DeviceSetup> OpenDeviceSetup() { return std::make_unique<WindowsDeviceSetup>(); }

// True from Windows version 6.2 on; the major number is compared first, so 10.0 passes although
// its minor number is below 2. An older system such as 6.1 passes only if its wintrust.dll has the
// export looked up below.
bool DriverSigningSupported() {
  OSVERSIONINFOEXW want{};
  want.dwOSVersionInfoSize = sizeof want;
  want.dwMajorVersion = 6;
  want.dwMinorVersion = 2;
  want.wServicePackMajor = 0;
  DWORDLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  if (VerifyVersionInfoW(&want, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask)) return true;
  HMODULE wintrust = win::LoadSystemLibrary(L"wintrust.dll");
  if (wintrust == nullptr) return false;
  const bool found = GetProcAddress(wintrust, "CryptCATAdminAcquireContext2") != nullptr;
  // Only the presence of the export matters and its address is not kept, so the library can be
  // released at once.
  FreeLibrary(wintrust);
  return found;
}

// Only joins the text and does not check that the file exists: "C:\app" gives
// "C:\app\zreth\zreth.inf". dir should come without a trailing backslash.
std::string DriverPackageInf(const std::string& dir) { return dir + "\\zreth\\zreth.inf"; }

// Finds the program by its window class and posts the message without waiting. True means only
// that the request was queued, so the program may still be running on return; false means no such
// window was found or the post failed.
bool AskRunningProgramToClose() {
  HWND hub = FindWindowW(L"Zorvane_cls", nullptr);
  return hub != nullptr && PostMessageW(hub, WM_CLOSE, 2, 0) != FALSE;
}

}  // namespace zr::os
