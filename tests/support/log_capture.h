#pragma once
// Collects every log line written while it lives, so tests can check what was (and was not) logged.
#include <mutex>
#include <string>
#include <vector>

#include "core/base/log.h"

namespace tavorin::test {

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;  // format_line of every record
    std::string all() const;                 // every line, joined with line feeds
    bool contains(std::string_view needle) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    log::Sink previous_;
};

}  // namespace tavorin::test
