// Where the layer keeps an adapter's configuration: the adapter's instance
// key under the Net device class in HKLM of the registry (the file-backed one
// on Linux), as Windows keeps it. The only two functions that touch it.
#include "kernel.h"
#include "zr/os/registry.h"

namespace zr::ndis {

const char kNetClassKey[] = "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";

std::string ConfigKeyPath(const std::string& instance) { return std::string(kNetClassKey) + "\\" + instance; }

bool ReadConfigValue(const std::string& instance, const std::string& name, uint32_t* type, std::vector<uint8_t>* data) {
  os::RegValue value;
  if (os::RegistryReadValue(os::RegRoot::kLocalMachine, ConfigKeyPath(instance), name, &value, 65536) != os::kRegOk) {
    return false;
  }
  *type = value.type;
  *data = std::move(value.data);
  return true;
}

bool WriteConfigValue(const std::string& instance, const std::string& name, uint32_t type, const void* data,
                      size_t length) {
  return os::RegistryWriteValue(os::RegRoot::kLocalMachine, ConfigKeyPath(instance), name, type, data, length) ==
         os::kRegOk;
}

}  // namespace zr::ndis
