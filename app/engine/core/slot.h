// Slot<T>: a process-wide "current object" (the current client session, the
// current server, the running adapter link, ...).
//
// Other threads poll a slot as a stop signal and take a strong reference for
// the duration of a use, so the object cannot be freed under them. An object
// that ends by itself clears the slot only while the slot still refers to it
// (ClearIf), so a quick off-and-on never loses the newer object.
#pragma once

#include <memory>
#include <mutex>

namespace zr {

template <typename T>
class Slot {
 public:
  std::shared_ptr<T> Get() const {
    std::lock_guard<std::mutex> g(m_);
    return p_;
  }
  // Installs p and returns the object that was there.
  std::shared_ptr<T> Set(std::shared_ptr<T> p) {
    std::lock_guard<std::mutex> g(m_);
    p_.swap(p);
    return p;
  }
  std::shared_ptr<T> Take() { return Set(nullptr); }
  // Empties the slot only while it still holds `self`; true when it did.
  bool ClearIf(const T* self) {
    std::shared_ptr<T> old;  // released outside the lock
    std::lock_guard<std::mutex> g(m_);
    if (p_.get() != self) return false;
    old.swap(p_);
    return true;
  }
  bool Holds(const T* p) const {
    std::lock_guard<std::mutex> g(m_);
    return p_.get() == p;
  }
  explicit operator bool() const { return Get() != nullptr; }

 private:
  mutable std::mutex m_;
  std::shared_ptr<T> p_;
};

}  // namespace zr
