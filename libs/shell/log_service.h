#pragma once
// The log service: per-target levels and one size-limited file. Installed on the core log facade.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/log.h"

namespace tavorin::shell {

struct LogConfig {
    log::Level level = log::Level::Info;
    // Targets starting with one of these prefixes keep only `quiet_level` and above.
    std::vector<std::string> quiet_targets;
    log::Level quiet_level = log::Level::Warn;
    std::uint64_t max_file_size = 2'000'000;
    // None: no output at all, every message is dropped.
    std::optional<std::filesystem::path> dir;
    std::string file_name = "agent";  // ".log" is added
};

// The file of the log service. A file that would pass the limit with the next line becomes the
// previous file (agent.log.1, replacing the one before) and a new one is begun: support gets the
// newest lines and what came just before them, and the disk use stays bounded.
class LogFile {
  public:
    LogFile(std::filesystem::path path, std::uint64_t max_size);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Creates the folder (0700) and the file (0600); a file already at or over the limit becomes the
    // previous one.
    [[nodiscard]] bool open();
    // Writes the line and a line feed (not thread-safe; the facade serialises its sink).
    void write_line(std::string_view line);
    const std::filesystem::path& path() const { return path_; }

  private:
    [[nodiscard]] bool reopen(bool rotate);
    std::filesystem::path path_;
    std::uint64_t max_size_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Whether the config keeps a message of this level and target.
[[nodiscard]] bool keeps(const LogConfig& config, log::Level level, std::string_view target);

// Installs the filter and the file sink on the facade, and routes GLib, GTK and WebKit messages into it
// under the targets "glib::<domain>". Returns false when the file could not be opened (nothing is
// written then).
[[nodiscard]] bool install_log_service(const LogConfig& config);

}  // namespace tavorin::shell
