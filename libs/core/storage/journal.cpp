/*
 * Queues chunks of audio in memory and lets one writer thread put them in a file. append() adds to
 * the queue under the mutex; write_loop() takes the whole queue, then writes and syncs with the
 * mutex released. The progress and the first error go back under the mutex, where flush(),
 * synced() and error() see them. close() lets the writer finish what is queued and joins it, and
 * must come before the descriptor is closed.
 */
#include "core/storage/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/storage/files.h"

namespace tavorin::ledger {
namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// write() may take fewer bytes than asked: if 4 of 10 go out, the next turn sends the other 6. On
// an error, the part already written stays in the file.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

}  // namespace

std::filesystem::path journal_path(const std::filesystem::path& dir, std::string_view id) {
    return dir / (std::string(id) + std::string(kJournalSuffix));
}

std::expected<std::unique_ptr<AudioJournal>, std::error_code> AudioJournal::open(
    const std::filesystem::path& dir, std::string_view id, JournalTiming timing) {
    if (auto made = files::ensure_private_dir(dir); !made) {
        return std::unexpected(made.error());
    }
    // O_TRUNC drops what an earlier journal of the same id held, so read that one before opening.
    auto opened = files::open_private_for_writing(journal_path(dir, id), O_WRONLY | O_TRUNC | O_APPEND);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    const int fd = opened->release();
    (void)::fchmod(fd, 0600);  // whatever the umask; a refusal leaves the mode open() gave
    return std::unique_ptr<AudioJournal>(new AudioJournal(fd, timing));
}

AudioJournal::AudioJournal(int fd, JournalTiming timing) : fd_(fd), timing_(timing) {
    // Started in the body, once the members the loop uses are initialised.
    writer_ = std::thread([this] { write_loop(); });
}

AudioJournal::~AudioJournal() {
    // Joins the writer first; otherwise it could write to a descriptor already closed, or to its
    // number reused for another file.
    close();
    ::close(fd_);
}

void AudioJournal::append(std::string_view chunk) {
    {
        std::lock_guard lock(mutex_);
        // A chunk refused here is dropped and not counted in appended_, so flush() never waits for
        // bytes that will not be written.
        if (closing_ || error_) {
            return;
        }
        queued_.append(chunk);
        appended_ += chunk.size();
    }
    wake_.notify_one();
}

void AudioJournal::close() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_one();
    // Makes a second call harmless, as when the destructor follows an explicit close().
    if (writer_.joinable()) {
        writer_.join();
    }
}

std::uint64_t AudioJournal::synced() const {
    std::lock_guard lock(mutex_);
    return synced_;
}

std::optional<std::error_code> AudioJournal::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void AudioJournal::flush() {
    std::unique_lock lock(mutex_);
    // Fixed on entry, so chunks appended later do not prolong the wait. An error or a stopped
    // writer also ends it, so a return alone does not prove the audio was synced.
    const std::uint64_t target = appended_;
    flush_wanted_ = true;
    wake_.notify_one();
    synced_cv_.wait(lock, [&] { return synced_ >= target || error_ || stopped_; });
}

void AudioJournal::write_loop() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point last_sync = Clock::now();
    std::uint64_t written = 0;
    std::uint64_t synced = 0;
    std::unique_lock lock(mutex_);
    while (true) {
        // Written as soon as it comes, synced once a period: the disk's slowest step never gates a chunk.
        auto ready = [&] { return !queued_.empty() || closing_ || flush_wanted_; };
        // Unsynced bytes need a deadline, or the last chunk before a silence would stay unsynced.
        // With a period of 1000 ms, a chunk written 200 ms after the last sync is synced some 800
        // ms later, on a turn with an empty queue. With everything synced, the wait has no limit.
        if (written > synced) {
            wake_.wait_until(lock, last_sync + timing_.sync_every, ready);
        } else {
            wake_.wait(lock, ready);
        }
        std::string chunk = std::exchange(queued_, {});
        // Read under the same lock as the queue: append() refuses once closing_ is set, so this
        // chunk is then the last.
        const bool closing = closing_;
        const bool flush = std::exchange(flush_wanted_, false);
        lock.unlock();
        std::optional<std::error_code> failed;
        if (auto wrote = write_all(fd_, chunk); wrote) {
            written += chunk.size();
        } else {
            failed = wrote.error();
        }
        if (!failed && written > synced &&
            (closing || flush || Clock::now() - last_sync >= timing_.sync_every)) {
            if (::fdatasync(fd_) == 0) {
                synced = written;
                last_sync = Clock::now();
            } else {
                failed = last_error();
            }
        }
        lock.lock();
        if (failed && !error_) {
            error_ = failed;
        }
        // Set only from bytes that fdatasync has covered, so a write alone does not advance it.
        synced_ = synced;
        synced_cv_.notify_all();
        if (closing || error_) {
            stopped_ = true;
            synced_cv_.notify_all();
            return;
        }
    }
}

std::optional<std::string> read_journal(const std::filesystem::path& dir, std::string_view id,
                                        std::uint64_t max_bytes) {
    auto bytes = files::read_private(journal_path(dir, id), max_bytes);
    if (!bytes) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

void remove_journal(const std::filesystem::path& dir, std::string_view id) {
    // The error_code overload keeps a failed removal from throwing; the result is dropped.
    std::error_code error;
    std::filesystem::remove(journal_path(dir, id), error);
}

}  // namespace tavorin::ledger
