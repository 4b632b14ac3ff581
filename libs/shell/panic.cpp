/*
 * Brings an explicit panic and an uncaught exception to one replaceable hook, then ends the
 * process with status 101. Both panic and the terminate handler build a PanicInfo and pass it to
 * run_hook, which looks up the hook under the mutex and calls it unlocked. The terminate handler
 * is installed by the first set_panic_hook call; until then std::terminate keeps its usual
 * behaviour.
 */
#include "shell/panic.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace tavorin::shell {
namespace {

std::mutex& hook_mutex() {
    static std::mutex mutex;
    return mutex;
}

void default_hook(const PanicInfo& info) {
    std::string text = "panic: " + info.describe() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

PanicHook& current() {
    static PanicHook hook = default_hook;
    return hook;
}

void run_hook(const PanicInfo& info) {
    // Works on a copy, so the hook may itself call panic_hook or set_panic_hook; with the mutex
    // still held, that would deadlock.
    PanicHook hook = panic_hook();
    hook(info);
}

[[noreturn]] void on_terminate() {
    PanicInfo info{"", "terminate called"};
    if (std::exception_ptr error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            info.message = fmt::format("uncaught exception: {}", e.what());
        } catch (...) {
            info.message = "uncaught exception";
        }
    }
    run_hook(info);
    std::_Exit(101);
}

}  // namespace

std::string PanicInfo::describe() const {
    return location.empty() ? message : fmt::format("{} at {}", message, location);
}

PanicHook panic_hook() {
    std::lock_guard lock(hook_mutex());
    return current();
}

void set_panic_hook(PanicHook hook) {
    static std::once_flag once;
    std::call_once(once, [] { std::set_terminate(on_terminate); });
    std::lock_guard lock(hook_mutex());
    current() = hook ? std::move(hook) : PanicHook(default_hook);
}

void panic(std::string_view message, std::source_location where) {
    run_hook(PanicInfo{fmt::format("{}:{}", where.file_name(), where.line()), std::string(message)});
    std::_Exit(101);
}

}  // namespace tavorin::shell
