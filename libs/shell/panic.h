#pragma once
// The crash hook: a broken invariant or an uncaught exception reaches the installed hook, which may
// log it, before the program ends.
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace tavorin::shell {

struct PanicInfo {
    std::string location;  // "file:line", empty when unknown
    std::string message;
    // "message" or "message at file:line".
    std::string describe() const;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook in place now (never empty: the default writes the description to standard error).
PanicHook panic_hook();
// Replaces the hook; the first call also routes std::terminate through it.
void set_panic_hook(PanicHook hook);

// Runs the hook, then ends the program with status 101.
[[noreturn]] void panic(std::string_view message,
                        std::source_location where = std::source_location::current());

}  // namespace tavorin::shell
