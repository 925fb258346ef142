// A process-wide object made on first use and never destroyed. Threads that
// outlive main's return (a detached worker ending, a timer ticking during
// exit) may still use the program's "current" slots and tables, so no
// destructor of theirs may run at exit. A function-local static of this type
// constructs the object in place on first use and registers no destructor:
//
//   Slot<ClientCon>& CurrentClient() {
//     static NeverDestroyed<Slot<ClientCon>> slot;
//     return *slot;
//   }
#pragma once

#include <new>
#include <utility>

namespace zr {

template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T& operator*() { return get(); }
  T* operator->() { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace zr
