#include "core/base/log.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "core/base/text.h"

namespace tavorin::log {
namespace {

std::mutex& state_mutex() {
    static std::mutex mutex;
    return mutex;
}
Sink& current_sink() {
    static Sink sink;
    return sink;
}
Filter& current_filter() {
    static Filter filter;
    return filter;
}

// Outside text (a service's error message, a page's exam text) must not start a line of its own, for
// any reader: a line feed is written as \n, every other control character (C1 included) and the line
// and paragraph separators as \uXXXX, a byte that is no UTF-8 as \xNN, and the backslash as \\, so
// that none of these can be written in the text itself.
void append_escaped(std::string& line, std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t c = text::next_code_point(text, pos);
        if (c == 0xFFFD && pos - start != 3) {
            line += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[start]));
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\\') {
            line += "\\\\";
        } else if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) {
            line += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(c));
        } else {
            line.append(text.substr(start, pos - start));
        }
    }
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "INFO";
}

std::string format_line(const Record& record) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(record.time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    std::string line = fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][", utc.tm_year + 1900,
                                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    append_escaped(line, record.target);
    line += fmt::format("][{}] ", level_name(record.level));
    append_escaped(line, record.message);
    return line;
}

Sink set_sink(Sink sink) {
    std::lock_guard lock(state_mutex());
    return std::exchange(current_sink(), std::move(sink));
}

void set_filter(Filter filter) {
    std::lock_guard lock(state_mutex());
    current_filter() = std::move(filter);
}

bool enabled(Level level, std::string_view target) {
    std::lock_guard lock(state_mutex());
    if (current_filter()) {
        return current_filter()(level, target);
    }
    return level <= Level::Info;
}

void write(Level level, std::string_view target, std::string_view message) {
    Record record{level, target, message, std::chrono::system_clock::now()};
    std::lock_guard lock(state_mutex());
    if (current_sink()) {
        current_sink()(record);
        return;
    }
    std::string line = format_line(record);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tavorin::log
