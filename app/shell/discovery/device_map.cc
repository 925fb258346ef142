// The discovery's device list (see device_map.h).
#include "shell/discovery/device_map.h"

#include "engine/crypto/base64.h"
#include "zr/os/socket.h"

namespace zr {

// Keeps the found devices behind one lock, together with a generation number that ties each writer
// to its run. Clear empties the map and issues the next number in a single lock hold, and Add and
// Rename compare their number inside their own, so a run that passed the check cannot then write
// into a list emptied in between. Lookups and the report return copies, so nothing refers into the
// map once the lock is released.
uint64_t DeviceMap::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  entries_.clear();
  return ++generation_;
}

uint64_t DeviceMap::generation() const {
  std::lock_guard<std::mutex> g(lock_);
  return generation_;
}

bool DeviceMap::Contains(uint32_t address) const {
  std::lock_guard<std::mutex> g(lock_);
  return entries_.count(address) != 0;
}

std::optional<DeviceRecord> DeviceMap::Find(uint32_t address) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool DeviceMap::Add(uint64_t generation, const DeviceRecord& record) {
  std::lock_guard<std::mutex> g(lock_);
  if (generation != generation_) return false;
  // emplace leaves an existing entry untouched and yields false, so of two threads adding one
  // address exactly one gets true.
  return entries_.emplace(record.address, record).second;
}

bool DeviceMap::Rename(uint64_t generation, uint32_t address, const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  if (generation != generation_) return false;
  auto it = entries_.find(address);
  if (it == entries_.end()) return false;
  it->second.name = name;
  return true;
}

std::string DeviceMap::ReportText() const {
  std::lock_guard<std::mutex> g(lock_);
  std::string out;
  for (const auto& [address, record] : entries_) {
    const std::string dotted = os::FormatIpv4(address);
    if (!out.empty()) out += '&';
    out += dotted;
    out += '|';
    out += record.type;
    out += '|';
    out += EncodeModifiedBase64Text(record.name.empty() ? dotted : record.name);
  }
  return out;
}

size_t DeviceMap::size() const {
  std::lock_guard<std::mutex> g(lock_);
  return entries_.size();
}

DeviceMap& TheDeviceMap() {
  // Never destroyed: finder threads may still report while the process exits.
  static DeviceMap* map = new DeviceMap();
  return *map;
}

}  // namespace zr
