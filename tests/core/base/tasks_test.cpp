#include "core/base/tasks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

// A door the tests open by hand; waiting on it has a limit like every other wait.
class Gate {
  public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A capture that takes a while to let go, as a guard or channel end whose release wakes others: it
// shows whether the task was done with it before saying so.
class SlowToLetGo {
  public:
    explicit SlowToLetGo(std::shared_ptr<std::atomic<bool>> gone) : gone_(std::move(gone)) {}
    SlowToLetGo(SlowToLetGo&& other) noexcept : gone_(std::move(other.gone_)) {}
    SlowToLetGo(const SlowToLetGo& other) = delete;
    ~SlowToLetGo() {
        if (gone_) {
            std::this_thread::sleep_for(20ms);
            *gone_ = true;
        }
    }

  private:
    std::shared_ptr<std::atomic<bool>> gone_;
};

// Every test leaves no task behind, so a slow one cannot run into the next test.
class Tasks : public testing::Test {
  protected:
    void TearDown() override { EXPECT_TRUE(tasks::drain(5s)); }
};

}  // namespace

TEST_F(Tasks, WaitForHandsBackTheResult) {
    tasks::Task<std::string> task = tasks::spawn([] { return std::string("transcribed"); });
    EXPECT_TRUE(task.valid());
    EXPECT_EQ(task.wait_for(5s), "transcribed");
    EXPECT_TRUE(task.ready());
    EXPECT_EQ(task.wait_for(0ms), "transcribed");  // the task keeps its own result
}

TEST_F(Tasks, TimeOutLeavesTheTaskRunningAndItsResultForLater) {
    auto gate = std::make_shared<Gate>();
    auto task = tasks::spawn([gate] { return gate->wait(5s) ? 42 : -1; });
    tasks::Task<int> copy = task;
    EXPECT_EQ(task.wait_for(20ms), std::nullopt);
    EXPECT_FALSE(task.ready());
    gate->open();
    EXPECT_EQ(copy.wait_for(5s), 42);  // copies share the task
    EXPECT_TRUE(task.ready());
    EXPECT_EQ(task.wait_for(0ms), 42);
}

TEST_F(Tasks, VoidTaskReportsWhetherItFinished) {
    auto gate = std::make_shared<Gate>();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    tasks::Task<void> task = tasks::spawn([gate, ran] {
        gate->wait(5s);
        *ran = true;
    });
    EXPECT_FALSE(task.wait_for(10ms));
    EXPECT_FALSE(task.ready());
    gate->open();
    EXPECT_TRUE(task.wait_for(5s));
    EXPECT_TRUE(*ran);
    EXPECT_TRUE(task.ready());
}

TEST_F(Tasks, EmptyHandlesNeverWait) {
    tasks::Task<int> value;
    tasks::Task<void> done;
    EXPECT_FALSE(value.valid());
    EXPECT_FALSE(value.ready());
    EXPECT_EQ(value.wait_for(1h), std::nullopt);
    EXPECT_FALSE(done.valid());
    EXPECT_FALSE(done.ready());
    EXPECT_FALSE(done.wait_for(1h));
}

TEST_F(Tasks, HugeTimeOutDoesNotOverflowTheClock) {
    EXPECT_EQ(tasks::spawn([] { return 1; }).wait_for(std::chrono::milliseconds::max()), 1);
    tasks::FifoLock lock;
    EXPECT_TRUE(lock.lock_for(std::chrono::milliseconds::max()));
}

TEST_F(Tasks, BodyIsGoneByTheTimeTheResultIsSeen) {
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto task = tasks::spawn(
        [held = SlowToLetGo(gone), moved_only = std::make_unique<int>(5)] { return *moved_only; });
    EXPECT_EQ(task.wait_for(5s), 5);
    EXPECT_TRUE(*gone);
}

TEST_F(Tasks, ChainLongerThanTheCoresFinishes) {
    // Each task waits on the next and the last one waits until all have started: with a pool of fixed
    // size the tasks spawned first would take every thread and the rest would never start.
    const int count = static_cast<int>(std::max(32u, 4 * std::thread::hardware_concurrency()));
    auto started = std::make_shared<std::atomic<int>>(0);
    auto all_started = std::make_shared<Gate>();
    tasks::Task<int> next = tasks::spawn([=] {
        if (++*started == count) {
            all_started->open();
        }
        return all_started->wait(10s) ? 0 : -1000000;
    });
    for (int i = 1; i < count; ++i) {
        next = tasks::spawn([=] {
            if (++*started == count) {
                all_started->open();
            }
            std::optional<int> depth = next.wait_for(10s);
            return depth ? *depth + 1 : -1000000;
        });
    }
    EXPECT_EQ(next.wait_for(20s), count - 1);
}

TEST_F(Tasks, DrainWaitsForRunningTasks) {
    auto gate = std::make_shared<Gate>();
    auto gone = std::make_shared<std::atomic<bool>>(false);
    // Nobody waits on the handles: the drain does.
    (void)tasks::spawn([gate, held = SlowToLetGo(gone)] { gate->wait(5s); });
    (void)tasks::spawn([gate] { gate->wait(5s); });
    EXPECT_FALSE(tasks::drain(20ms));
    gate->open();
    EXPECT_TRUE(tasks::drain(5s));
    EXPECT_TRUE(*gone);  // drained means the tasks' captures are gone as well
}

TEST_F(Tasks, RefusedThreadHandsTheBodyBackUntouched) {
    auto ran = std::make_shared<std::atomic<int>>(0);
    {
        tasks::RefuseThreads refuse;
        // A move-only capture: the recording a caller must not lose.
        auto refused = tasks::try_spawn(std::make_unique<std::string>("dictée"),
                                        [ran](std::unique_ptr<std::string> kept) {
                                            ++*ran;
                                            return *kept;
                                        });
        ASSERT_FALSE(refused.has_value());
        ASSERT_NE(refused.error(), nullptr);
        EXPECT_EQ(*refused.error(), "dictée");

        std::move_only_function<void()> watcher = [ran] { ++*ran; };
        EXPECT_FALSE(tasks::try_detach(watcher));
        ASSERT_TRUE(watcher);
        watcher();

        tasks::Task<int> empty = tasks::spawn([] { return 1; });
        EXPECT_FALSE(empty.valid());
        EXPECT_EQ(empty.wait_for(1s), std::nullopt);
    }
    EXPECT_EQ(*ran, 1);
    EXPECT_TRUE(tasks::drain(1s));  // a refused task is not waited for

    // Threads come back once the refusal is over.
    auto again = tasks::try_spawn(std::make_unique<int>(7), [](std::unique_ptr<int> kept) { return *kept; });
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->wait_for(5s), 7);
}

TEST(TasksDeathTest, ThrowingBodyPanics) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto task = tasks::spawn([]() -> int { throw std::runtime_error("report vanished"); });
            (void)task.wait_for(5s);  // the body's throw ends the program first
        },
        "\\[tavorin_agent_core::tasks\\]\\[ERROR\\] panic: task body threw: report vanished");
}

TEST(TasksDeathTest, TasksStillRunningAtExitDoNotCrashIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Tasks keep locking and waiting on another task while the process exits under them.
            auto gate = std::make_shared<Gate>();
            auto lock = std::make_shared<tasks::FifoLock>();
            tasks::Task<bool> slow = tasks::spawn([gate] { return gate->wait(5s); });
            for (int i = 0; i < 4; ++i) {
                (void)tasks::spawn([lock, slow] {  // still running at the exit: the point
                    for (auto until = std::chrono::steady_clock::now() + 5s;
                         std::chrono::steady_clock::now() < until;) {
                        auto guard = lock->lock_for(1s);
                        (void)slow.wait_for(1ms);  // only the waiting matters
                    }
                });
            }
            std::this_thread::sleep_for(20ms);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

class FifoLockTest : public Tasks {
  protected:
    // Records the order in which waiters got the lock.
    struct Served {
        std::mutex mutex;
        std::vector<int> order;
        void add(int who) {
            std::lock_guard lock(mutex);
            order.push_back(who);
        }
    };

    // Starts a waiter and returns once it has joined the queue, so the next one arrives after it.
    tasks::Task<bool> arrive(std::shared_ptr<tasks::FifoLock> lock, std::shared_ptr<Served> served, int who,
                             std::chrono::milliseconds timeout) {
        std::size_t before = lock->waiting();
        auto task = tasks::spawn([=] {
            auto guard = lock->lock_for(timeout);
            if (guard) {
                served->add(who);
            }
            return guard.has_value();
        });
        auto give_up = std::chrono::steady_clock::now() + 5s;
        while (lock->waiting() == before && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
        }
        return task;
    }
};

TEST_F(FifoLockTest, WaitersAreServedInArrivalOrder) {
    auto lock = std::make_shared<tasks::FifoLock>();
    auto served = std::make_shared<Served>();
    auto holder = lock->lock_for(0ms);
    ASSERT_TRUE(holder);
    std::vector<tasks::Task<bool>> waiters;
    for (int who = 0; who < 8; ++who) {
        waiters.push_back(arrive(lock, served, who, 5s));
    }
    holder->unlock();
    // The releaser asking again queues behind everyone who was already waiting.
    auto again = lock->lock_for(5s);
    EXPECT_TRUE(again);
    served->add(-1);
    again.reset();
    for (auto& waiter : waiters) {
        EXPECT_EQ(waiter.wait_for(5s), true);
    }
    EXPECT_EQ(served->order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, -1}));
}

TEST_F(FifoLockTest, WaiterThatTimesOutLeavesWithoutDisturbingTheOrder) {
    // The impatient waiter gives up once everyone has queued, while the lock is still held.
    constexpr auto impatient = 80ms;
    struct Case {
        std::string_view name;
        std::vector<std::chrono::milliseconds> timeouts;
        std::vector<int> served;
    };
    const Case cases[] = {
        {"in front", {impatient, 5s, 5s}, {1, 2}},
        {"in the middle", {5s, impatient, 5s}, {0, 2}},
        {"last", {5s, 5s, impatient}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto lock = std::make_shared<tasks::FifoLock>();
        auto served = std::make_shared<Served>();
        auto holder = lock->lock_for(0ms);
        ASSERT_TRUE(holder);
        std::vector<tasks::Task<bool>> waiters;
        for (int who = 0; who < static_cast<int>(c.timeouts.size()); ++who) {
            waiters.push_back(arrive(lock, served, who, c.timeouts[who]));
        }
        for (int who = 0; who < static_cast<int>(c.timeouts.size()); ++who) {
            if (c.timeouts[who] == impatient) {
                EXPECT_EQ(waiters[who].wait_for(5s), false);
            }
        }
        holder.reset();
        for (int who = 0; who < static_cast<int>(c.timeouts.size()); ++who) {
            EXPECT_EQ(waiters[who].wait_for(5s), c.timeouts[who] != impatient);
        }
        EXPECT_EQ(served->order, c.served);
    }
}

TEST_F(FifoLockTest, TimeOutWhileHeldLeavesTheLockUsable) {
    tasks::FifoLock lock;
    auto holder = lock.lock_for(0ms);
    ASSERT_TRUE(holder);
    EXPECT_FALSE(lock.lock_for(10ms));
    EXPECT_FALSE(lock.lock_for(0ms));
    holder.reset();
    EXPECT_TRUE(lock.lock_for(0ms));
}

TEST_F(FifoLockTest, GuardMovesOwnership) {
    tasks::FifoLock lock;
    std::optional<tasks::FifoLock::Guard> first = lock.lock_for(0ms);
    ASSERT_TRUE(first);
    tasks::FifoLock::Guard moved = std::move(*first);
    EXPECT_FALSE(first->owns());
    EXPECT_TRUE(moved.owns());
    first.reset();  // a moved-from guard releases nothing
    EXPECT_FALSE(lock.lock_for(5ms));
    moved.unlock();
    EXPECT_FALSE(moved.owns());

    auto second = lock.lock_for(0ms);
    ASSERT_TRUE(second);
    moved.unlock();  // releasing twice must not free the lock under its next holder
    EXPECT_FALSE(lock.lock_for(5ms));
    // Assigning over a guard that owns the lock releases it first.
    auto other = std::make_shared<tasks::FifoLock>();
    auto other_guard = other->lock_for(0ms);
    ASSERT_TRUE(other_guard);
    *second = std::move(*other_guard);
    EXPECT_TRUE(lock.lock_for(0ms));
    EXPECT_FALSE(other->lock_for(5ms));
    second.reset();
    EXPECT_TRUE(other->lock_for(0ms));
}

TEST_F(FifoLockTest, GuardOutlivesItsLock) {
    auto lock = std::make_shared<tasks::FifoLock>();
    auto guard = lock->lock_for(0ms);
    ASSERT_TRUE(guard);
    // A waiter with its own reference, as a command that looked the lock up before the entry went.
    auto waiter = tasks::spawn([lock] { return lock->lock_for(5s).has_value(); });
    lock.reset();
    std::this_thread::sleep_for(10ms);
    guard.reset();
    EXPECT_EQ(waiter.wait_for(5s), true);

    auto alone = std::make_shared<tasks::FifoLock>();
    auto kept = alone->lock_for(0ms);
    alone.reset();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->owns());
    kept.reset();
}

TEST_F(FifoLockTest, ExcludesUnderContention) {
    struct Shared {
        tasks::FifoLock lock;
        int count = 0;  // a plain int: only the lock keeps the increments apart
        std::atomic<int> inside = 0;
        std::atomic<bool> overlapped = false;
    };
    auto shared = std::make_shared<Shared>();
    std::vector<tasks::Task<int>> workers;
    for (int w = 0; w < 8; ++w) {
        workers.push_back(tasks::spawn([shared] {
            int taken = 0;
            for (int i = 0; i < 200; ++i) {
                auto guard = shared->lock.lock_for(5s);
                if (!guard) {
                    continue;
                }
                if (++shared->inside != 1) {
                    shared->overlapped = true;
                }
                ++shared->count;
                --shared->inside;
                ++taken;
            }
            return taken;
        }));
    }
    for (auto& worker : workers) {
        EXPECT_EQ(worker.wait_for(20s), 200);
    }
    EXPECT_FALSE(shared->overlapped);
    EXPECT_EQ(shared->count, 8 * 200);
}
