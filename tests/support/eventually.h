#pragma once
// Waiting in tests for what another thread or program does.
#include <chrono>
#include <functional>

namespace tavorin::test {

// Polls `done` every few milliseconds until it holds or `limit` passes; true once it held.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tavorin::test
