#pragma once
// How often a thread of this process has gone to sleep, from /proc: a count that load does not change.
#include <optional>
#include <string>

namespace tavorin::test {

// How often the named thread of this process has gone to sleep so far, if it exists.
std::optional<long> sleeps_of_thread(const std::string& name);

}  // namespace tavorin::test
