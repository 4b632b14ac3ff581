#pragma once
// The log file, the start line, the crash hook and the support copies.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/log_service.h"

namespace tavorin::diagnostics {

// The configuration facts that the start summary shows.
struct ConfigFacts {
    std::optional<std::string> environment;
    std::string transcriber = "mock";
    std::optional<std::string> api_token;
    bool keep_audio = true;
};

// The folder of insertions.jsonl, where agent.log lies too; none when its path is unknown.
std::optional<std::filesystem::path> log_dir();
// The configured log service: info from every target, warning from the window, webview and HTTP layers,
// one agent.log of 2,000,000 bytes in the log folder (no output when that folder is unknown).
shell::LogConfig log_plugin();

// The last n lines of the file, joined with line feeds; empty when unreadable or not UTF-8.
std::string tail_lines(const std::filesystem::path& path, std::size_t n);

std::string start_summary(const ConfigFacts& facts);
// Logs "start: {summary}" when info lines are kept.
void log_start(const ConfigFacts& facts);

// Puts in front of the crash hook in place one that logs "panic: {}" and then runs the previous one.
void panic_hook();

// The text of "Copier les diagnostics".
std::string diagnostics_text(const std::string& summary, const std::optional<std::string>& device_name,
                             const std::optional<std::filesystem::path>& dir);

// What the support actions need of the rest of the agent.
struct Support {
    std::function<bool(const std::string& text)> copy_text;             // clipboard, plain text
    std::function<bool(const std::string& message)> show_done_if_free;  // phase Done with the message
    std::function<bool()> show_idle_if_free;
    std::function<std::optional<std::string>()> device_name;  // the dictation microphone
    std::function<void(const std::string& target)> open_url;
    std::function<ConfigFacts()> config;
    // The foreground window's UI structure as text; none when it cannot be read.
    std::function<std::optional<std::string>()> describe_front_window;
};

struct Timing {
    std::chrono::milliseconds notice = std::chrono::milliseconds(2500);
};

void copy_diagnostics(const Support& support, const Timing& timing = {});
void open_log_folder(const Support& support);

}  // namespace tavorin::diagnostics
