#pragma once
// The log facade: one level and one target per message. Targets follow the module names
// ("tavorin_agent::flow", "tavorin_agent_core::config"). The sink writes to standard error until the
// shell installs the log file.
#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tavorin::log {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::chrono::system_clock::time_point time;
};

using Sink = std::function<void(const Record&)>;
using Filter = std::function<bool(Level, std::string_view target)>;

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// "[2024-03-05][08:09:10][target][INFO] message", date and time in UTC, no line feed.
std::string format_line(const Record& record);

// Replaces the sink (nullptr: standard error). Returns the previous one.
Sink set_sink(Sink sink);
// Replaces the filter (nullptr: info and above from every target).
void set_filter(Filter filter);

[[nodiscard]] bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level, target)) {
        write(level, target, fmt::format(format, std::forward<Args>(args)...));
    }
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Debug, target, format, std::forward<Args>(args)...);
}

}  // namespace tavorin::log
