#pragma once
// A module's process-wide durations: read by its code, set by the tests before the first use.
#include <utility>

#include "app/agent/locked.h"

namespace tavorin {

template <typename T>
class Settable {
  public:
    T get() const { return held_.get(); }
    void set(T value) { held_.set(std::move(value)); }

  private:
    // Never destroyed: detached threads may still read it while the process exits.
    Locked<T>& held_ = *new Locked<T>;
};

}  // namespace tavorin
