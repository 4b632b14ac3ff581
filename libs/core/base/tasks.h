#pragma once
// The task runtime. Every task runs on a thread of its own, so a task may wait on another without a
// pool running dry, and every wait carries a time-out.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavorin::tasks {

namespace detail {

// `timeout` from now, saturated so that a huge time-out cannot overflow the clock.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout);

// Starts `run` on a new thread that drain accounts for; false, and nothing started, when the system
// gives no thread. A throw out of `run` is a broken invariant.
[[nodiscard]] bool launch(std::move_only_function<void()> run);

// Logs a task that got no thread.
void refused(std::string_view what);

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
    [[nodiscard]] bool ready() {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }
    [[nodiscard]] std::optional<T> wait_for(std::chrono::milliseconds timeout) {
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
    [[nodiscard]] bool valid() const { return outcome_ != nullptr; }
    [[nodiscard]] bool ready() const { return outcome_ && outcome_->ready(); }
    // The result once finished within the time-out (a copy; the task keeps its own), else none.
    [[nodiscard]] std::optional<T> wait_for(std::chrono::milliseconds timeout) const {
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
    [[nodiscard]] bool valid() const { return outcome_ != nullptr; }
    [[nodiscard]] bool ready() const { return outcome_ && outcome_->ready(); }
    // True once finished within the time-out.
    [[nodiscard]] bool wait_for(std::chrono::milliseconds timeout) const {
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
    [[nodiscard]] static Task<T> make(std::shared_ptr<Outcome<Stored<T>>> outcome) {
        return Task<T>(std::move(outcome));
    }
};
}  // namespace detail

// Runs `body(std::move(kept))` on a new thread of its own. When the system gives no thread, `kept`
// comes back untouched, so that a caller handing over a recording or a text can still keep it. A body
// that throws ends the program ("panic: ...").
template <typename K, typename F>
[[nodiscard]] auto try_spawn(K kept, F&& body)
    -> std::expected<Task<std::invoke_result_t<std::decay_t<F>, K>>, K> {
    using Body = std::decay_t<F>;
    using R = std::invoke_result_t<Body, K>;
    static_assert(!std::is_reference_v<R>, "a task hands back a value, not a reference");
    auto outcome = std::make_shared<detail::Outcome<detail::Stored<R>>>();
    // Held apart from the thread's closure, which is lost when the thread is refused.
    auto held = std::make_shared<std::optional<K>>(std::move(kept));
    bool started = detail::launch([outcome, held, body = Body(std::forward<F>(body))]() mutable {
        std::optional<detail::Stored<R>> value;
        {
            // The body and what it was handed go before the result is published, so whatever they
            // held (a lock guard, a channel end) is let go by the time a waiter sees the result.
            Body run = std::move(body);
            K handed = std::move(**held);
            held->reset();
            if constexpr (std::is_void_v<R>) {
                std::invoke(std::move(run), std::move(handed));
                value.emplace();
            } else {
                value.emplace(std::invoke(std::move(run), std::move(handed)));
            }
        }
        outcome->publish(std::move(*value));
    });
    if (!started) {
        return std::unexpected(std::move(**held));
    }
    return detail::TaskAccess::make<R>(std::move(outcome));
}

// For a body with nothing to keep: a refused thread is logged and gives an empty task, whose waits end
// at once unfinished.
template <typename F>
[[nodiscard]] auto spawn(F&& body) -> Task<std::invoke_result_t<std::decay_t<F>>> {
    auto task =
        try_spawn(std::monostate{}, [run = std::decay_t<F>(std::forward<F>(body))](std::monostate) mutable {
            return std::invoke(std::move(run));
        });
    if (!task) {
        detail::refused("a task");
        return {};
    }
    return std::move(*task);
}

// Starts `run` on a detached thread that drain does not wait for (timers, watchers). When the system
// gives no thread, `run` is left as it was and the answer is false.
[[nodiscard]] bool try_detach(std::move_only_function<void()>& run);

// Runs the body on a detached thread of its own; false (logged) when the system refuses the thread, so
// the caller can keep what the thread would have handled.
[[nodiscard]] bool start_detached(std::move_only_function<void()> body, std::string_view what);

// While one lives, every new thread of this runtime is refused as if the system had none left: the
// way to test what a caller does then.
class RefuseThreads {
  public:
    RefuseThreads();
    RefuseThreads(const RefuseThreads&) = delete;
    RefuseThreads& operator=(const RefuseThreads&) = delete;
    ~RefuseThreads();
};

// Waits for every task spawned so far that is still running, at most `timeout`; true when none is
// left. A task that drains waits for itself, so only tests and an orderly exit call this.
[[nodiscard]] bool drain(std::chrono::milliseconds timeout);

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

        [[nodiscard]] bool owns() const { return state_ != nullptr; }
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
    [[nodiscard]] std::optional<Guard> lock_for(std::chrono::milliseconds timeout);
    // How many wait in the queue now (for tests that must know a waiter has arrived).
    std::size_t waiting() const;

  private:
    std::shared_ptr<detail::FifoState> state_;
};

}  // namespace tavorin::tasks
