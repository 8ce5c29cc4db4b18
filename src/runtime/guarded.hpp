// Guarded<T>: a value that is reached only through a held lock.
#pragma once

#include <mutex>
#include <utility>

namespace tessaro {

template <class T>
class Guarded {
 public:
  // The lock and the value together; the lock is released when it goes.
  class Lock {
   public:
    explicit Lock(Guarded& g) : lock_(g.m_), value_(&g.value_) {}
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Lock lock() { return Lock(*this); }

 private:
  std::mutex m_;
  T value_;
};

}  // namespace tessaro
