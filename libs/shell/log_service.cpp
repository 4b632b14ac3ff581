/*
 * Sends the program's log records, and GLib's own messages with them, to a file of limited size.
 * install_log_service sets the filter from the configuration, hooks GLib's writer once per process
 * and then sets a sink that formats each record as a line for a LogFile. The LogFile counts the
 * bytes it holds and, when a line would pass the limit, renames the file and begins a new one. If
 * no folder is configured or the file cannot be opened, the sink discards its records.
 */
#include "shell/log_service.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "core/storage/files.h"

namespace tavorin::shell {
namespace {

constexpr std::string_view kGlibPrefix = "glib::";

// The flags are a bit set that can carry more than the level, so bits are tested, the most severe
// first. What matches no test, GLib's debug level included, becomes Debug.
log::Level level_of(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
        return log::Level::Error;
    }
    if (flags & G_LOG_LEVEL_WARNING) {
        return log::Level::Warn;
    }
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
        return log::Level::Info;
    }
    return log::Level::Debug;
}

// A message from the domain "Gtk" gets the target "glib::Gtk", which a quiet_targets prefix can
// match. Without a domain field the target is "glib::glib".
GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
    std::string_view domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
        std::string_view key = fields[i].key;
        // GLib marks a NUL-terminated string with length -1. Fields with an explicit length may
        // hold other data and must not be read as C strings.
        if (fields[i].length >= 0 || !fields[i].value) {
            continue;
        }
        if (key == "GLIB_DOMAIN") {
            domain = static_cast<const char*>(fields[i].value);
        } else if (key == "MESSAGE") {
            message = static_cast<const char*>(fields[i].value);
        }
    }
    std::string target = std::string(kGlibPrefix) + std::string(domain);
    log::Level level = level_of(flags);
    if (log::enabled(level, target)) {
        log::write(level, target, message);
    }
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

LogFile::LogFile(std::filesystem::path path, std::uint64_t max_size)
    : path_(std::move(path)), max_size_(max_size) {}

LogFile::~LogFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Closes the current file first, so after a failure fd_ is -1 and write_line drops its lines. With
// rotate, "x.log" becomes "x.log.1" and replaces an earlier one, so one old file is kept.
bool LogFile::reopen(bool rotate) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (rotate) {
        std::filesystem::path previous = path_;
        previous += ".1";
        ::rename(path_.c_str(), previous.c_str());
    }
    auto opened = files::open_private_for_writing(path_, O_WRONLY | O_APPEND);
    if (!opened && opened.error().category() == files::refusal_category()) {
        // Not the agent's log (a link that would append it to another file, a FIFO someone reads,
        // another user's file): set aside under another name, never written, and a log of its own begun.
        std::filesystem::path refused = path_;
        refused += ".refused";
        if (::rename(path_.c_str(), refused.c_str()) == 0) {
            opened = files::open_private_for_writing(path_, O_WRONLY | O_APPEND);
        }
    }
    if (!opened) {
        return false;
    }
    fd_ = opened->release();
    struct stat info {};
    // Opened for appending, the file may already hold lines; counting starts from its present
    // size.
    size_ = ::fstat(fd_, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    return true;
}

bool LogFile::open() {
    // Only into a folder of the user's own: through a link or in another user's folder, the log would
    // be read or swapped by someone else.
    if (!files::ensure_private_dir(path_.parent_path())) {
        return false;
    }
    if (!reopen(false)) {
        return false;
    }
    // A file that an earlier run left full is rotated before the first line.
    if (size_ >= max_size_) {
        return reopen(true);
    }
    return true;
}

void LogFile::write_line(std::string_view line) {
    if (fd_ < 0) {
        return;
    }
    std::uint64_t length = line.size() + 1;
    // The length includes the newline. With a limit of 100 and 90 bytes held, a line of 9
    // characters still fits and one of 10 rotates. An empty file is not rotated, so a line longer
    // than the limit is written whole.
    if (size_ > 0 && size_ + length > max_size_) {
        if (!reopen(true)) {
            return;
        }
    }
    std::string buffer;
    buffer.reserve(length);
    buffer.append(line);
    buffer.push_back('\n');
    std::string_view rest = buffer;
    // A write may take just part of the buffer; the loop sends the rest. An interrupted call is
    // repeated, while another error gives up the remainder of the line.
    while (!rest.empty()) {
        ssize_t wrote = ::write(fd_, rest.data(), rest.size());
        if (wrote < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        size_ += static_cast<std::uint64_t>(wrote);
        rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

// The first matching prefix decides alone: its targets are held to quiet_level, whatever
// config.level would have said.
bool keeps(const LogConfig& config, log::Level level, std::string_view target) {
    for (const std::string& prefix : config.quiet_targets) {
        if (target.starts_with(prefix)) {
            return level <= config.quiet_level;
        }
    }
    return level <= config.level;
}

bool install_log_service(const LogConfig& config) {
    log::set_filter(
        [config](log::Level level, std::string_view target) { return keeps(config, level, target); });
    static std::once_flag glib_once;
    // GLib accepts a writer function just once per process. A repeated install therefore changes
    // only the filter and the sink, which the writer reaches through log.
    std::call_once(glib_once, [] { g_log_set_writer_func(glib_writer, nullptr, nullptr); });
    if (!config.dir) {
        log::set_sink([](const log::Record&) {});
        return true;
    }
    auto file = std::make_shared<LogFile>(*config.dir / (config.file_name + ".log"), config.max_file_size);
    if (!file->open()) {
        log::set_sink([](const log::Record&) {});
        return false;
    }
    // The sink shares ownership of the file, which stays open as long as the sink is kept.
    log::set_sink([file](const log::Record& record) { file->write_line(log::format_line(record)); });
    return true;
}

}  // namespace tavorin::shell
