#include "core/base/tasks.h"

#include <fmt/format.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <list>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/base/log.h"

namespace tavorin::tasks {
namespace {

constexpr std::string_view kTarget = "tavorin_agent_core::tasks";

[[noreturn]] void panic(std::string_view message) {
    log::error(kTarget, "panic: {}", message);
    std::abort();
}

struct Running {
    std::mutex mutex;
    std::condition_variable none_left;
    std::size_t count = 0;
};

Running& running() {
    // Never destroyed: a task still running when main returns keeps reaching it while the process
    // exits.
    static Running& instance = *new Running;
    return instance;
}

std::atomic<int> refusing{0};

// Starts `run` detached; on refusal `run` is as it was. The thread drops what `run` captured before it
// calls `after`.
bool start_thread(std::move_only_function<void()>& run, void (*after)()) {
    auto shared = std::make_shared<std::move_only_function<void()>>(std::move(run));
    try {
        if (refusing.load() > 0) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "refused for a test");
        }
        // Detached: a caller may give up waiting on a task, so nobody is there to join it. drain
        // accounts for the threads, and what a task shares with its handles is held by shared_ptr.
        std::thread([shared, after] {
            try {
                (*shared)();
            } catch (const std::exception& e) {
                panic(fmt::format("task body threw: {}", e.what()));
            } catch (...) {
                panic("task body threw something other than a std::exception");
            }
            // What the task captured goes before it stops counting, so drain means it is all gone.
            *shared = nullptr;
            if (after) {
                after();
            }
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        log::error(kTarget, "no thread: {}", e.what());
        run = std::move(*shared);
        return false;
    }
}

void task_ended() {
    Running& r = running();
    {
        std::lock_guard lock(r.mutex);
        --r.count;
    }
    r.none_left.notify_all();
}

}  // namespace

namespace detail {

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    using std::chrono::steady_clock;
    steady_clock::time_point now = steady_clock::now();
    if (timeout <= std::chrono::milliseconds::zero()) {
        return now;
    }
    auto room = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::time_point::max() - now);
    return timeout >= room ? steady_clock::time_point::max() : now + timeout;
}

bool launch(std::move_only_function<void()> run) {
    Running& r = running();
    {
        std::lock_guard lock(r.mutex);
        ++r.count;
    }
    if (start_thread(run, task_ended)) {
        return true;
    }
    task_ended();
    return false;
}

void refused(std::string_view what) {
    log::error(kTarget, "no thread for {}", what);
}

// Waiters queue in arrival order; each has its own condition so a release wakes only the next one.
struct FifoState {
    struct Waiter {
        std::condition_variable turn;
    };
    std::mutex mutex;
    std::list<Waiter> queue;
    bool held = false;
};

}  // namespace detail

bool try_detach(std::move_only_function<void()>& run) {
    return start_thread(run, nullptr);
}

bool start_detached(std::move_only_function<void()> body, std::string_view what) {
    // Detached: nobody waits for these threads; each holds copies of all it uses.
    if (try_detach(body)) {
        return true;
    }
    detail::refused(what);
    return false;
}

RefuseThreads::RefuseThreads() {
    ++refusing;
}

RefuseThreads::~RefuseThreads() {
    --refusing;
}

bool drain(std::chrono::milliseconds timeout) {
    Running& r = running();
    std::unique_lock lock(r.mutex);
    return r.none_left.wait_until(lock, detail::deadline_after(timeout), [&] { return r.count == 0; });
}

FifoLock::Guard::Guard(std::shared_ptr<detail::FifoState> state) : state_(std::move(state)) {}

FifoLock::Guard::Guard(Guard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

FifoLock::Guard& FifoLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

FifoLock::Guard::~Guard() {
    unlock();
}

void FifoLock::Guard::unlock() {
    std::shared_ptr<detail::FifoState> state = std::exchange(state_, nullptr);
    if (!state) {
        return;
    }
    std::lock_guard lock(state->mutex);
    state->held = false;
    // Under the mutex: a waiter that times out removes its node, condition and all, once it has it.
    if (!state->queue.empty()) {
        state->queue.front().turn.notify_one();
    }
}

FifoLock::FifoLock() : state_(std::make_shared<detail::FifoState>()) {}

FifoLock::~FifoLock() = default;

std::size_t FifoLock::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

std::optional<FifoLock::Guard> FifoLock::lock_for(std::chrono::milliseconds timeout) {
    auto deadline = detail::deadline_after(timeout);
    std::shared_ptr<detail::FifoState> state = state_;
    std::unique_lock lock(state->mutex);
    if (!state->held && state->queue.empty()) {
        state->held = true;
        return Guard(state);
    }
    auto me = state->queue.emplace(state->queue.end());
    bool mine =
        me->turn.wait_until(lock, deadline, [&] { return !state->held && state->queue.begin() == me; });
    state->queue.erase(me);
    if (!mine) {
        // Leaving cannot strand the next waiter: a free lock with us in front would have been ours,
        // so the lock is held and its release wakes whoever is in front then.
        return std::nullopt;
    }
    state->held = true;
    return Guard(state);
}

}  // namespace tavorin::tasks
