#pragma once
// The log file, the start line, the crash hook and the support copies.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/widget/phase.h"
#include "core/storage/config.h"
#include "shell/app.h"
#include "shell/log_service.h"

namespace tavorin::main::diagnostics {

// The configuration facts that the start summary shows.
struct ConfigFacts {
    std::optional<std::string> environment;
    std::string transcriber = "mock";
    std::optional<std::string> api_token;
    bool keep_audio = true;
};

ConfigFacts facts_of(const config::AgentConfig& config);

// The folder of insertions.jsonl, where agent.log lies too; none when its path is unknown.
[[nodiscard]] std::optional<std::filesystem::path> log_dir();
// The configured log service: info from every target, warning from the window, webview and HTTP layers,
// one agent.log of 2,000,000 bytes in the log folder (no output when that folder is unknown).
shell::LogConfig log_plugin();

// At most this much of the end of a log goes into the copy: the files may be large, the copy is not.
inline constexpr std::size_t kTailBytes = 256 * 1024;
// The last n lines of the file among its last max_bytes, joined with line feeds; empty when unreadable
// or not UTF-8. Only the end of the file is read.
std::string tail_lines(const std::filesystem::path& path, std::size_t n, std::size_t max_bytes = kTailBytes);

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
    std::function<bool(const std::string& text)> copy_text;  // clipboard, plain text; false when busy
    std::function<bool(const AgentPhase& phase)> show_if_free;
    // Back to Idle only while this very phase is still shown: a card or a sign-in that came in
    // between stays.
    std::function<bool(const AgentPhase& shown)> clear_if_still;
    std::function<std::optional<std::string>()> device_name;  // the dictation microphone
    std::function<bool(const std::string& url)> open_url;     // false when nothing opened it
    std::function<ConfigFacts()> config;
    // The foreground window's UI structure as text; none when it cannot be read.
    std::function<std::optional<std::string>()> describe_front_window;
};

// The support actions against the running agent: its clipboard, widget and desktop. Any thread.
Support support(const shell::AppHandle& app);

struct Timing {
    std::chrono::milliseconds notice = std::chrono::milliseconds(2500);
};

// Shows the notice when the widget is free and clears it after its delay on a task of its own.
void show_notice(const Support& support, const AgentPhase& notice, const Timing& timing);

// "Copier les diagnostics": "Diagnostics copiés" only once the text is on the clipboard.
void copy_diagnostics(const Support& support, const Timing& timing = {});
// The same on a task of its own: the logs are read and the clipboard waited for off the UI thread.
void copy_diagnostics_in_background(const Support& support, const Timing& timing = {});
// A file:// address of an absolute path, every byte but the unreserved ones and "/" percent-encoded.
std::string file_url(const std::filesystem::path& path);
// "Ouvrir le dossier des journaux": the folder as a file:// address; nothing when it is unknown.
void open_log_folder(const Support& support);

}  // namespace tavorin::main::diagnostics
