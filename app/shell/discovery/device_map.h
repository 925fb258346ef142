// DeviceMap: the devices one discovery run has found, in one process-wide
// ordered map from IPv4 address (network order, compared as the stored
// 32-bit value) to DeviceRecord, behind one lock of its own.
//
// The UI thread empties it when a run starts; the finder threads and the
// metadata requests add entries (an address already present is never
// replaced) and give them names. Every access, and the walk that builds the
// page's list, happens under the lock; the list is sent after it is released
// (under the reports' own lock, so lists reach the page in the order built).
//
// Each emptying begins a new generation, and additions and renamings carry
// the generation of the run that makes them: a late answer of an older run
// that slips past its run's stop check can never land in the newer run's
// list.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zr {

inline constexpr const char* kDeviceComputer = "Computer";
inline constexpr const char* kDevicePrinter = "Printer";

struct DeviceRecord {
  std::string name;      // display name; empty until known
  uint32_t address = 0;  // network order; also the map key
  std::string type;      // "Computer" or "Printer"
};

class DeviceMap {
 public:
  // Empties the map; returns the new generation.
  uint64_t Clear();
  uint64_t generation() const;

  bool Contains(uint32_t address) const;
  std::optional<DeviceRecord> Find(uint32_t address) const;
  // Adds the record unless its address is present or the generation is not
  // the current one; true when it was added.
  bool Add(uint64_t generation, const DeviceRecord& record);
  // Names a present entry of the current generation; false otherwise.
  bool Rename(uint64_t generation, uint32_t address, const std::string& name);

  // The page's list: per entry, in map order, the dotted address, "|", the
  // type, "|" and the modified base64 of the name (of the dotted address
  // when the name is empty); entries joined by "&"; "" when empty.
  std::string ReportText() const;
  size_t size() const;

 private:
  mutable std::mutex lock_;
  uint64_t generation_ = 0;
  std::map<uint32_t, DeviceRecord> entries_;
};

DeviceMap& TheDeviceMap();

}  // namespace zr
