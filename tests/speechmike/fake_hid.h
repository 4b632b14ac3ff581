/*
 * Lets the watcher and session code run without hardware and leaves a single ordered record of
 * what they did. FakeHid plays scans and opens devices through factories, FakeDevice plays reads
 * and notes writes, and JournalEvents and JournalLog add the callbacks and log lines. All of them
 * keep a reference to the Journal, so it must be created before them and outlive them. Only the
 * Journal locks; the scripts themselves expect one thread at a time.
 */
#pragma once
// A scripted dictation microphone and HID context, and events that write into one journal together with
// the log lines, so a test can check the order of everything the device thread did.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "speechmike/device.h"

namespace tavorin::speechmike::test {

// Entries are added on the device thread and awaited on the test's thread. Readers get a copy, so
// they can inspect it without the lock.
class Journal {
  public:
    void add(std::string entry) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        // Notified after the lock is released, so a woken waiter does not block on it at once.
        changed_.notify_all();
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // `done` runs with the lock held, so it must not call back into the journal, which would
    // deadlock. It is tested at once and after each wake-up; on a time-out the result is its last
    // answer.
    bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(entries_); });
    }
    // Counts whole entries that are equal, not entries that contain the text.
    std::size_t count(std::string_view entry) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
    }

  private:
    // Mutable because the const readers have to lock too.
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// Routes the log into the journal as "log:LEVEL:message" while it lives.
class JournalLog {
  public:
    explicit JournalLog(Journal& journal)
        : previous_(log::set_sink([&journal](const log::Record& r) {
              journal.add("log:" + std::string(log::level_name(r.level)) + ":" + std::string(r.message));
          })) {}
    // Puts back the sink found at construction, so nested instances must end in reverse order.
    ~JournalLog() { log::set_sink(previous_); }

  private:
    log::Sink previous_;
};

// Upper-case pairs with single spaces between them: {0x00, 0x0D} gives "00 0D", and no bytes give
// an empty string.
inline std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (auto b : bytes) {
        if (!out.empty()) {
            out += ' ';
        }
        // High four bits first: 0x2F gives 2, then 15, which is 'F'.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// One read of the script: a report, a time-out, or a failure.
struct Read {
    enum class Kind { Report, Timeout, Fail };
    Kind kind = Kind::Timeout;
    // Stays empty for a time-out, which is how such a read comes to return 0 bytes.
    std::vector<std::uint8_t> bytes;
    static Read report(std::vector<std::uint8_t> bytes) { return {Kind::Report, std::move(bytes)}; }
    // Nine bytes, with the button in the lowest bit of byte 8.
    static Read button(bool pressed) {
        return report({0x80, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(pressed ? 0x01 : 0x00)});
    }
    static Read timeout() { return {Kind::Timeout}; }
    static Read fail() { return {Kind::Fail}; }
};

class FakeDevice final : public HidIo {
  public:
    // `failing_writes` holds write numbers counted from 0.
    FakeDevice(std::string name, Journal& journal, std::vector<Read> reads, std::set<int> failing_writes = {})
        : name_(std::move(name)),
          journal_(journal),
          reads_(reads.begin(), reads.end()),
          failing_writes_(std::move(failing_writes)) {}
    ~FakeDevice() override { journal_.add(name_ + ":closed"); }

    std::expected<std::size_t, std::string> read_timeout(std::span<std::uint8_t> buffer,
                                                         std::chrono::milliseconds) override {
        // An exhausted script is an unplugged device.
        if (reads_.empty() || reads_.front().kind == Read::Kind::Fail) {
            // A Fail is not taken off the script, so every later read fails as well.
            return std::unexpected(std::string("device unplugged"));
        }
        Read read = std::move(reads_.front());
        reads_.pop_front();
        // A report longer than the buffer is cut, and its rest is lost, not kept for the next
        // read.
        std::size_t size = std::min(read.bytes.size(), buffer.size());
        std::copy_n(read.bytes.begin(), size, buffer.begin());
        return size;
    }

    std::expected<void, std::string> write(std::span<const std::uint8_t> report) override {
        // Failed writes are numbered and journaled like the others, so a retry would show up as an
        // extra entry.
        int index = writes_++;
        journal_.add(name_ + ":write " + hex(report));
        if (failing_writes_.contains(index)) {
            return std::unexpected(std::string("broken pipe"));
        }
        return {};
    }

  private:
    std::string name_;
    Journal& journal_;
    std::deque<Read> reads_;
    std::set<int> failing_writes_;
    int writes_ = 0;
};

// Enumerations played one per scan (the last one repeats); devices opened by path from factories.
class FakeHid final : public HidAccess {
  public:
    using Factory = std::function<std::expected<std::unique_ptr<HidIo>, std::string>()>;

    // Needs at least one scan, because the last one is repeated and an empty list has none.
    FakeHid(Journal& journal, std::vector<std::expected<std::vector<HidInterface>, std::string>> scans)
        : journal_(journal), scans_(std::move(scans)) {}

    void on_open(std::string path, Factory factory) { factories_[std::move(path)] = std::move(factory); }

    std::expected<std::vector<HidInterface>, std::string> enumerate() override {
        journal_.add("scan");
        // With two scans the indexes run 0, 1, 1, 1 and so on.
        auto scan = scans_[std::min(next_, scans_.size() - 1)];
        ++next_;
        return scan;
    }

    std::expected<std::unique_ptr<HidIo>, std::string> open(const std::string& path) override {
        // Written before the lookup, so refused opens are journaled too.
        journal_.add("open " + path);
        auto it = factories_.find(path);
        if (it == factories_.end()) {
            return std::unexpected(std::string("no such device"));
        }
        return it->second();
    }

  private:
    Journal& journal_;
    std::vector<std::expected<std::vector<HidInterface>, std::string>> scans_;
    std::size_t next_ = 0;
    std::map<std::string, Factory> factories_;
};

// Journals every callback; `recording` answers from a script (the last answer repeats).
class JournalEvents final : public SpeechMikeEvents {
  public:
    // Needs at least one answer, for the same reason as the scans above.
    explicit JournalEvents(Journal& journal, std::vector<bool> recording = {false})
        : journal_(journal), recording_(std::move(recording)) {}

    void connected(std::optional<std::string_view> name) override {
        journal_.add("connected:" + (name ? std::string(*name) : std::string("none")));
    }
    void button(bool pressed) override { journal_.add(pressed ? "button:pressed" : "button:released"); }
    bool recording() override {
        // Each call uses up one answer: {false, true} gives false, true, true.
        bool answer = recording_[std::min(asked_, recording_.size() - 1)];
        ++asked_;
        return answer;
    }

  private:
    Journal& journal_;
    std::vector<bool> recording_;
    std::size_t asked_ = 0;
};

}  // namespace tavorin::speechmike::test
