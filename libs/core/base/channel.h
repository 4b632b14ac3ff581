#pragma once
// An unbounded channel between threads. The receiving side learns when every sender is gone, and a
// sender learns when the receiver is gone, so either end can simply be dropped.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tavorin::channel {

namespace detail {
template <typename T>
struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    int senders = 0;
    bool receiver_alive = true;
    // Called on the sending thread after each send and when the last sender goes, outside the lock;
    // lets an event loop that does not block on the queue wake up.
    std::function<void()> notify;
};
}  // namespace detail

enum class Status { Value, TimedOut, Closed };

template <typename T>
struct Received {
    Status status;
    std::optional<T> value;
};

template <typename T>
class Sender {
  public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) {
        if (!state_) {
            return false;
        }
        std::function<void()> hook;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) {
                return false;
            }
            state_->queue.push_back(std::move(value));
            hook = state_->notify;
        }
        state_->ready.notify_all();
        if (hook) {
            hook();
        }
        return true;
    }

    // True once the receiver is gone: every later send fails.
    [[nodiscard]] bool closed() const {
        if (!state_) {
            return true;
        }
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

    void reset() {
        if (!state_) {
            return;
        }
        std::function<void()> hook;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) {
                hook = state_->notify;
            }
        }
        state_->ready.notify_all();
        if (hook) {
            hook();
        }
        state_.reset();
    }

  private:
    std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
class Receiver {
  public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        reset();
        state_ = std::exchange(other.state_, nullptr);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    // The next value; Closed once the queue is empty and every sender is gone.
    template <typename Rep, typename Period>
    [[nodiscard]] Received<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
        if (!state_) {
            return {Status::Closed, std::nullopt};
        }
        std::unique_lock lock(state_->mutex);
        bool woke = state_->ready.wait_for(lock, timeout,
                                           [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (!woke) {
            return {Status::TimedOut, std::nullopt};
        }
        if (state_->queue.empty()) {
            return {Status::Closed, std::nullopt};
        }
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return {Status::Value, std::move(value)};
    }

    // The next value without waiting; TimedOut when none is queued yet.
    [[nodiscard]] Received<T> try_receive() {
        if (!state_) {
            return {Status::Closed, std::nullopt};
        }
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) {
            return {state_->senders == 0 ? Status::Closed : Status::TimedOut, std::nullopt};
        }
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return {Status::Value, std::move(value)};
    }

    void set_notify(std::function<void()> notify) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            state_->notify = std::move(notify);
        }
    }

    void reset() {
        if (!state_) {
            return;
        }
        std::deque<T> dropped;
        std::function<void()> hook;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            hook.swap(state_->notify);
            dropped.swap(state_->queue);
        }
        state_.reset();
    }

  private:
    std::shared_ptr<detail::State<T>> state_;
};

template <typename T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make() {
    auto state = std::make_shared<detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tavorin::channel
