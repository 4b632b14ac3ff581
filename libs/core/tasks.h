#pragma once
// The task runtime. Every task runs on a thread of its own, so a task may wait on another without a
// pool running dry, and every wait carries a time-out.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavorin::tasks {

namespace detail {

// `timeout` from now, saturated so that a huge time-out cannot overflow the clock.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout);

// Starts `run` on a new thread that drain accounts for. A throw out of `run` is a broken invariant.
void launch(std::move_only_function<void()> run);

// What a task hands back, shared between its thread and its handles.
template <typename T>
class Outcome {
  public:
    void publish(T value) {
        {
            std::lock_guard lock(mutex_);
            value_.emplace(std::move(value));
        }
        finished_.notify_all();
    }
    bool ready() {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }
    std::optional<T> wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!finished_.wait_until(lock, deadline_after(timeout), [&] { return value_.has_value(); })) {
            return std::nullopt;
        }
        return value_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable finished_;
    std::optional<T> value_;
};

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

struct TaskAccess;

}  // namespace detail

// One running task. Copies share the task. Waiting never blocks without a limit.
template <typename T>
class Task {
  public:
    Task() = default;
    bool valid() const { return outcome_ != nullptr; }
    bool ready() const { return outcome_ && outcome_->ready(); }
    // The result once finished within the time-out (a copy; the task keeps its own), else none.
    std::optional<T> wait_for(std::chrono::milliseconds timeout) const {
        return outcome_ ? outcome_->wait_for(timeout) : std::nullopt;
    }

  private:
    friend struct detail::TaskAccess;
    explicit Task(std::shared_ptr<detail::Outcome<T>> outcome) : outcome_(std::move(outcome)) {}
    std::shared_ptr<detail::Outcome<T>> outcome_;
};

template <>
class Task<void> {
  public:
    Task() = default;
    bool valid() const { return outcome_ != nullptr; }
    bool ready() const { return outcome_ && outcome_->ready(); }
    // True once finished within the time-out.
    bool wait_for(std::chrono::milliseconds timeout) const {
        return outcome_ && outcome_->wait_for(timeout).has_value();
    }

  private:
    friend struct detail::TaskAccess;
    explicit Task(std::shared_ptr<detail::Outcome<std::monostate>> outcome) : outcome_(std::move(outcome)) {}
    std::shared_ptr<detail::Outcome<std::monostate>> outcome_;
};

namespace detail {
struct TaskAccess {
    template <typename T>
    static Task<T> make(std::shared_ptr<Outcome<Stored<T>>> outcome) {
        return Task<T>(std::move(outcome));
    }
};
}  // namespace detail

// Runs the body on a new thread of its own. A body that throws ends the program ("panic: ...").
template <typename F>
auto spawn(F&& body) -> Task<std::invoke_result_t<std::decay_t<F>>> {
    using Body = std::decay_t<F>;
    using R = std::invoke_result_t<Body>;
    static_assert(!std::is_reference_v<R>, "a task hands back a value, not a reference");
    auto outcome = std::make_shared<detail::Outcome<detail::Stored<R>>>();
    detail::launch([outcome, body = Body(std::forward<F>(body))]() mutable {
        std::optional<detail::Stored<R>> value;
        {
            // The body goes before the result is published, so whatever it held (a lock guard, a
            // channel end) is let go by the time a waiter sees the result.
            Body run = std::move(body);
            if constexpr (std::is_void_v<R>) {
                std::invoke(std::move(run));
                value.emplace();
            } else {
                value.emplace(std::invoke(std::move(run)));
            }
        }
        outcome->publish(std::move(*value));
    });
    return detail::TaskAccess::make<R>(std::move(outcome));
}

// Waits for every task spawned so far that is still running, at most `timeout`; true when none is
// left. A task that drains waits for itself, so only tests and an orderly exit call this.
bool drain(std::chrono::milliseconds timeout);

namespace detail {
struct FifoState;
}

// A lock held across waits: whoever asked first gets it first, even under contention. Not
// re-entrant. The lock's state lives as long as its last guard or waiter, so a guard may outlive
// the FifoLock it came from.
class FifoLock {
  public:
    class Guard {
      public:
        Guard(Guard&& other) noexcept;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        bool owns() const { return state_ != nullptr; }
        // Releases now; a no-op on a guard that no longer owns the lock.
        void unlock();

      private:
        friend class FifoLock;
        explicit Guard(std::shared_ptr<detail::FifoState> state);
        std::shared_ptr<detail::FifoState> state_;
    };

    FifoLock();
    FifoLock(const FifoLock&) = delete;
    FifoLock& operator=(const FifoLock&) = delete;
    ~FifoLock();

    // The lock within the time-out, else none (the waiter leaves the queue without disturbing order).
    std::optional<Guard> lock_for(std::chrono::milliseconds timeout);
    // How many wait in the queue now (for tests that must know a waiter has arrived).
    std::size_t waiting() const;

  private:
    std::shared_ptr<detail::FifoState> state_;
};

}  // namespace tavorin::tasks
