#pragma once
// A result dropped on purpose. The call is worth making, and whether it worked changes nothing where
// it is made: a clean-up on the way out, a reply nobody waits for, a failure already said elsewhere.
// Everywhere else a result the compiler asks to keep is kept.

namespace tavorin {

template <typename T>
constexpr void best_effort(T&& /*result*/) noexcept {}

}  // namespace tavorin
