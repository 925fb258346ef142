// The control codes of the adapter's control device (\\.\ZRETH), shared by
// the program's side (os/include/zr/os/adapter_device.h) and the driver
// (driver/zreth/zreth.h). Each is CTL_CODE(FILE_DEVICE_UNKNOWN, function,
// METHOD_BUFFERED, FILE_ANY_ACCESS) for functions 0..3; the driver checks
// that derivation. No includes: the driver's kernel build reads it too.
#pragma once

namespace zr::adapter_ioctl {

inline constexpr unsigned int kReadFrames = 0x220000;  // function 0: frames for the host
inline constexpr unsigned int kWriteFrame = 0x220004;  // function 1: one frame from the host
inline constexpr unsigned int kConnect = 0x220008;     // function 2: link up
inline constexpr unsigned int kDisconnect = 0x22000C;  // function 3: link down

}  // namespace zr::adapter_ioctl
