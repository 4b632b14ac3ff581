#pragma once
// One value behind its own mutex: the agent's shared state is a record of these, each locked alone.
#include <mutex>
#include <utility>

namespace tavorin {

template <typename T>
class Locked {
  public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Access for as long as the guard lives; the only way to change a value in place or hold two locks.
    class Guard {
      public:
        explicit Guard(Locked& owner) : lock_(owner.mutex_), value_(&owner.value_) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

      private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };
    Guard lock() { return Guard(*this); }

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    // The value, leaving an empty one behind.
    T take() {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, T{});
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace tavorin
