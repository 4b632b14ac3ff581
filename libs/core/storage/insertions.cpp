/*
 * Turns records into JSON lines and appends them to a size-bounded log that several threads and
 * processes may share. make and job_record fill a record, line() renders it, and append() writes
 * the result. Inside append a process-wide mutex comes first, then a flock on the open file, then
 * the check that the path still names that file. Only then can the size and the last byte be
 * relied on to decide about moving the file aside and about a missing line feed.
 */
#include "core/storage/insertions.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <tuple>
#include <utility>

#include "core/base/best_effort.h"
#include "core/base/json.h"
#include "core/base/text.h"
#include "core/storage/files.h"

namespace tavorin {
namespace {

std::string whole_seconds_utc(std::chrono::system_clock::time_point time) {
    std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(time));
    // The cast cuts toward zero, so half a second before 1970 becomes 0, which lies after the
    // given time; one step back gives -1, the second it falls in.
    if (std::chrono::system_clock::from_time_t(seconds) > time) {
        --seconds;  // to_time_t may round; the stamp truncates
    }
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 come out as 2024 and 03.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

template <typename T>
json::OrderedJson or_null(const std::optional<T>& value) {
    // An absent value becomes null and its key stays, so the lines share one set of keys.
    return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

// Call it straight after the failing call, before anything else can set errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Sole owner of a descriptor, with -1 for none. Closing it also drops the flock taken through it,
// so a lock lasts as long as the object that holds the descriptor.
struct Fd {
    int fd = -1;
    explicit Fd(int descriptor) : fd(descriptor) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd >= 0) {
                ::close(fd);
            }
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

std::expected<Fd, std::error_code> open_for_append(const std::filesystem::path& path) {
    if (auto made = files::ensure_private_dir(path.parent_path()); !made) {
        return std::unexpected(made.error());
    }
    // Read as well: the last byte tells whether an earlier line was left without its line feed.
    auto opened = files::open_private_for_writing(path, O_RDWR | O_APPEND);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    // release() hands the descriptor over, which leaves one owner to close it.
    Fd file{opened->release()};
    return file;
}

}  // namespace

std::string_view as_str(InsertionOutcome outcome) {
    switch (outcome) {
        case InsertionOutcome::InsertedVerified:
            return "inserted_verified";
        case InsertionOutcome::InsertedUnverified:
            return "inserted_unverified";
        case InsertionOutcome::RefusedTargetChanged:
            return "refused_target_changed";
        case InsertionOutcome::FailedNoAccessibility:
            return "failed_no_accessibility";
        case InsertionOutcome::FailedModifiersHeld:
            return "failed_modifiers_held";
        case InsertionOutcome::FailedNotPasted:
            return "failed_not_pasted";
        case InsertionOutcome::PastedUnconfirmed:
            return "pasted_unconfirmed";
        case InsertionOutcome::FailedTranscription:
            return "failed_transcription";
        case InsertionOutcome::FailedGeneration:
            return "failed_generation";
        case InsertionOutcome::FailedLastReport:
            return "failed_last_report";
        case InsertionOutcome::FailedMicrophone:
            return "failed_microphone";
        case InsertionOutcome::Cancelled:
            return "cancelled";
    }
    // Reached only by a value outside the enumerators. With no default label above, a compiler can
    // warn when a new outcome lacks its case.
    return "failed_not_pasted";
}

InsertionRecord InsertionRecord::make(InsertionOutcome outcome, std::string validation_level,
                                      std::chrono::system_clock::time_point now) {
    InsertionRecord record;
    record.ts = whole_seconds_utc(now);
    record.validation_level = std::move(validation_level);
    record.outcome = outcome;
    return record;
}

void InsertionRecord::count_text(std::string_view plain_text) {
    // Counts code units, not bytes: "ä" is two bytes of UTF-8 but one unit, and a character beyond
    // U+FFFF counts as two.
    text_length = text::utf16_length(plain_text);
}

std::string InsertionRecord::line() const {
    // The ordered object keeps keys as they are assigned, so moving a line here changes the file's
    // key order.
    json::OrderedJson object;
    object["ts"] = ts;
    object["targetBundleId"] = or_null(target_bundle_id);
    object["targetRole"] = or_null(target_role);
    object["validationLevel"] = validation_level;
    object["outcome"] = as_str(outcome);
    object["clipboardRestored"] = or_null(clipboard_restored);
    object["targetChanged"] = or_null(target_changed);
    object["destinationBundleId"] = or_null(destination_bundle_id);
    object["lengthDelta"] = or_null(length_delta);
    object["pasteKey"] = or_null(paste_key);
    object["clipboardReadMs"] = or_null(clipboard_read_ms);
    object["verifyMethod"] = or_null(verify_method);
    object["mode"] = or_null(mode);
    object["generateMs"] = or_null(generate_ms);
    object["recordMs"] = record_ms;
    object["transcribeMs"] = or_null(transcribe_ms);
    object["insertMs"] = or_null(insert_ms);
    object["textLength"] = text_length;
    // JSON escapes line feeds inside strings, so the one added here is the only raw one and ends
    // the record.
    return json::compact(object) + "\n";
}

}  // namespace tavorin

namespace tavorin::insertions {

std::optional<std::filesystem::path> path() {
    auto dir = files::logs_dir();
    if (!dir) {
        return std::nullopt;
    }
    return *dir / "insertions.jsonl";
}

std::expected<void, std::error_code> ensure_file(const std::filesystem::path& path) {
    // Opening is what creates the file; the descriptor closes again on return, and no lock is
    // taken.
    auto file = open_for_append(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    return {};
}

namespace {

// The open file, locked against the other writers, still the one at `path` (not one that another
// process moved aside meanwhile), and its size.
std::expected<std::pair<Fd, off_t>, std::error_code> open_locked(const std::filesystem::path& path) {
    // While this writer waits for the lock, its holder may rename the file to ".1". The lock then
    // won belongs to the old file, so the turn ends, closing it, and the path is opened afresh.
    while (true) {
        auto file = open_for_append(path);
        if (!file) {
            return std::unexpected(file.error());
        }
        if (::flock(file->fd, LOCK_EX) != 0) {
            return std::unexpected(last_error());
        }
        struct stat held {
        }, named{};
        if (::fstat(file->fd, &held) != 0) {
            return std::unexpected(last_error());
        }
        // Inode numbers are unique only within one file system, hence the device as well. The size
        // was read under the lock, so it holds while the writers that take this lock are kept out.
        if (::stat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
            return std::pair{std::move(*file), held.st_size};
        }
    }
}

bool ends_with_line_feed(int fd, off_t size) {
    char last = '\n';
    // An empty file needs no line feed before its first record. A failed read counts as a missing
    // one, which costs a blank line at worst and never joins two records.
    return size == 0 || (::pread(fd, &last, 1, size - 1) == 1 && last == '\n');
}

}  // namespace

std::expected<void, std::error_code> append(const std::filesystem::path& path, const InsertionRecord& record,
                                            std::uint64_t max_size) {
    // Rendered before either lock is taken, so other writers do not wait for it.
    std::string line = record.line();
    static std::mutex appending;  // flock does not order the threads of one process that share no fd
    std::lock_guard lock(appending);
    auto opened = open_locked(path);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    auto [file, size] = std::move(*opened);
    // With the limit at 2,000,000 and 1,999,900 bytes in the file, a line of 100 still fits and
    // one of 101 moves the file. An empty file is never moved, so a line longer than the limit is
    // still written.
    if (size > 0 && static_cast<std::uint64_t>(size) + line.size() > max_size) {
        auto previous = path;
        previous += ".1";
        if (::rename(path.c_str(), previous.c_str()) != 0) {
            return std::unexpected(last_error());
        }
        opened = open_locked(path);
        if (!opened) {
            return std::unexpected(opened.error());
        }
        // The old file stays locked until this assignment closes its descriptor; the new one is
        // locked by then.
        std::tie(file, size) = std::move(*opened);
    }
    if (!ends_with_line_feed(file.fd, size)) {
        // Put into the same buffer as the record, so cutting back to `size` removes it too.
        line.insert(0, "\n");
    }
    std::size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(file.fd, line.data() + written, line.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Saved before ftruncate, which may overwrite errno.
            auto error = last_error();
            // Nothing of a record that is not whole: the next one would be glued to it.
            best_effort(::ftruncate(file.fd, size));
            return std::unexpected(error);
        }
        written += static_cast<std::size_t>(n);
    }
    return {};
}

InsertionRecord job_record(InsertionOutcome outcome, const InsertJob& job, std::string validation_level,
                           std::chrono::system_clock::time_point now) {
    // Fields not set here keep their defaults and are logged as null, or as 0 for the text length.
    // The job's report ids are not carried over.
    auto record = InsertionRecord::make(outcome, std::move(validation_level), now);
    record.record_ms = job.record_ms;
    record.transcribe_ms = job.transcribe_ms;
    record.generate_ms = job.generate_ms;
    record.mode = job.mode;
    return record;
}

}  // namespace tavorin::insertions
