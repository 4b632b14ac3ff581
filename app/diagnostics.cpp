/*
 * Builds the agent's log configuration and gathers what support reads: a one-line start summary
 * and the ends of two log files, copied together to the clipboard. One folder, taken from the path
 * of the insertions file, serves the log configuration, the diagnostics text and the folder link.
 * When it is unknown, the text shrinks to the summary and the link does nothing.
 */
#include "app/diagnostics.h"

#include <fmt/format.h>

#include <thread>

#include "core/files.h"
#include "core/insertions.h"
#include "core/log.h"
#include "core/text.h"
#include "shell/panic.h"

namespace tavorin::diagnostics {
namespace {

constexpr std::string_view kTarget = "tavorin_agent::diagnostics";

// The processor the agent was built for, as support reads it in the start line.
constexpr std::string_view kArchitecture =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#else
    "unknown";
#endif

// With the default "mock" transcriber this is false even when a token is present. The summary
// shows only this answer, not the token.
bool signed_in(const ConfigFacts& facts) {
    return facts.transcriber == "tavorin" && facts.api_token && !facts.api_token->empty();
}

}  // namespace

std::optional<std::filesystem::path> log_dir() {
    std::optional<std::filesystem::path> log = insertions::path();
    // A bare file name has no parent, and parent_path() would give an empty path instead of none.
    if (!log || !log->has_parent_path()) {
        return std::nullopt;
    }
    return log->parent_path();
}

shell::LogConfig log_plugin() {
    shell::LogConfig config;
    config.level = log::Level::Info;
    // The shell's window and webview layers, GLib/GTK/WebKit and the HTTP libraries speak a lot.
    config.quiet_targets = {"tavorin_shell::window", "tavorin_shell::webview", "glib::", "curl", "http"};
    config.quiet_level = log::Level::Warn;
    config.max_file_size = 2'000'000;
    config.dir = log_dir();
    config.file_name = "agent";
    return config;
}

// With n = 2 and the lines a, b, c, the final line feed is dropped, the one before c counts 1, the
// one before b counts 2, and start rests on b. With fewer than n lines start reaches 0 and the
// whole text comes back.
std::string tail_lines(const std::filesystem::path& path, std::size_t n) {
    std::optional<std::string> bytes = files::read(path);
    // One invalid byte anywhere in the file empties the result, even far above the last n lines.
    if (!bytes || !text::is_valid_utf8(*bytes)) {
        return {};
    }
    std::string_view text = *bytes;
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    if (n == 0) {
        return {};
    }
    // Walk back over n line feeds.
    std::size_t start = text.size();
    std::size_t found = 0;
    while (start > 0) {
        if (text[start - 1] == '\n') {
            if (++found == n) {
                break;
            }
        }
        --start;
    }
    return std::string(text.substr(start));
}

std::string start_summary(const ConfigFacts& facts) {
    return fmt::format(
        "Tavorin Agent 0.1.0 \u00b7 {} {} \u00b7 environment {} \u00b7 signed in: {} \u00b7 transcriber: {} "
        "\u00b7 "
        "keepAudio: {} \u00b7 accessibility: {}",
        "linux", kArchitecture, facts.environment.value_or("prod"), signed_in(facts) ? "true" : "false",
        facts.transcriber, facts.keep_audio ? "true" : "false", "true");
}

void log_start(const ConfigFacts& facts) {
    if (!log::enabled(log::Level::Info, kTarget)) {
        return;
    }
    log::info(kTarget, "start: {}", start_summary(facts));
}

void panic_hook() {
    shell::PanicHook previous = shell::panic_hook();
    // The earlier hook is held by value, so it outlives this call. Calling panic_hook() twice
    // would chain two loggers and log each panic twice.
    shell::set_panic_hook([previous](const shell::PanicInfo& info) {
        if (log::enabled(log::Level::Error, kTarget)) {
            log::error(kTarget, "panic: {}", info.describe());
        }
        previous(info);
    });
}

// An unreadable file leaves its section empty under its heading. The counts 300 and 30 stand both
// in the headings and in the calls, so change them together.
std::string diagnostics_text(const std::string& summary, const std::optional<std::string>& device_name,
                             const std::optional<std::filesystem::path>& dir) {
    if (!dir) {
        return summary;
    }
    return fmt::format(
        "{} \u00b7 SpeechMike: {}\n\n== agent.log (last {} lines) ==\n{}\n\n== insertions.jsonl (last {}) "
        "==\n{}\n",
        summary, device_name.value_or("none"), 300, tail_lines(*dir / "agent.log", 300), 30,
        tail_lines(*dir / "insertions.jsonl", 30));
}

void copy_diagnostics(const Support& support, const Timing& timing) {
    std::string text = diagnostics_text(start_summary(support.config()), support.device_name(), log_dir());
    support.copy_text(text);  // a busy clipboard logs its own warning
    log::info(kTarget, "diagnostics copied to the clipboard");
    if (!support.show_done_if_free("Diagnostics copiés")) {
        return;
    }
    // Detached: it only sleeps and clears a free notice; nothing waits for it.
    std::thread([show_idle = support.show_idle_if_free, delay = timing.notice] {
        // Works on copies of the callback and the delay, since support and timing may be gone by
        // now.
        std::this_thread::sleep_for(delay);
        show_idle();
    }).detach();
}

void open_log_folder(const Support& support) {
    std::optional<std::filesystem::path> dir = log_dir();
    if (!dir) {
        return;
    }
    support.open_url(dir->string());
}

}  // namespace tavorin::diagnostics
