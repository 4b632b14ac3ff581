/*
 * Swaps in a log sink that formats each record into a locked list and puts the previous sink back
 * at the end, so captures that overlap must end in reverse order.
 */
#include "support/log_capture.h"

namespace tavorin::test {

LogCapture::LogCapture() {
    previous_ = log::set_sink([this](const log::Record& record) {
        std::lock_guard lock(mutex_);
        lines_.push_back(log::format_line(record));
    });
}

LogCapture::~LogCapture() {
    log::set_sink(std::move(previous_));
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::string LogCapture::all() const {
    std::string text;
    // lines() returns a copy and releases the lock, so the joining runs without holding up threads
    // that log.
    for (const auto& line : lines()) {
        text += line;
        text += '\n';
    }
    return text;
}

bool LogCapture::contains(std::string_view needle) const {
    return all().find(needle) != std::string::npos;
}

}  // namespace tavorin::test
