/*
 * Sets up the agent's log, writes its start line, logs crashes and gathers the ends of the logs
 * into one text for the clipboard. log_dir ties these together: the log is configured to go there,
 * the copy reads from there and the folder action opens it. A copy goes from Support's callbacks
 * through start_summary and diagnostics_text to the clipboard, and its outcome appears as a notice
 * that a separate task clears later.
 */
#include "app/main/diagnostics.h"

#include <fmt/format.h>

#include <thread>

#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/base/text.h"
#include "core/storage/files.h"
#include "core/storage/insertions.h"
#include "shell/panic.h"

namespace tavorin::main::diagnostics {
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

// A token counts only with the "tavorin" transcriber: under the default "mock" the answer is false
// whatever is stored, and a present but empty token is no sign-in either.
bool signed_in(const ConfigFacts& facts) {
    return facts.transcriber == "tavorin" && facts.api_token && !facts.api_token->empty();
}

}  // namespace

ConfigFacts facts_of(const config::AgentConfig& config) {
    return {.environment = config.environment,
            .transcriber = config.transcriber,
            .api_token = config.api_token,
            .keep_audio = config.keep_audio};
}

std::optional<std::filesystem::path> log_dir() {
    std::optional<std::filesystem::path> log = insertions::path();
    // A bare file name has an empty parent, which would otherwise pass for a folder and make the
    // later joins relative to the working directory.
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
    // diagnostics_text reads "agent.log" from this same folder, so the two names must change
    // together.
    config.file_name = "agent";
    return config;
}

std::string tail_lines(const std::filesystem::path& path, std::size_t n, std::size_t max_bytes) {
    // The one extra byte tells a cut file from a whole one. With max_bytes 10, a 10-byte file
    // gives 10 bytes and keeps its first line; a 25-byte file gives 11 and goes through the
    // trimming below. If the extra byte is itself a line feed, only that byte is dropped.
    auto bytes = files::read_tail(path, max_bytes + 1);
    if (!bytes) {
        return {};
    }
    std::string_view text = *bytes;
    if (text.size() > max_bytes) {
        // Read from inside a line: only the lines after its end are whole.
        auto end = text.find('\n');
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    // Checked after the partial line is gone, because the cut may fall inside a multi-byte
    // character. One invalid byte in the rest empties the whole result.
    if (!text::is_valid_utf8(text)) {
        return {};
    }
    // The last line feed ends a line rather than separating two; left in, it would use up one of
    // the n.
    if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    // The loop counts before it compares, so 0 would never match and the whole text would come
    // back.
    if (n == 0) {
        return {};
    }
    // Walk back over n line feeds.
    std::size_t start = text.size();
    std::size_t found = 0;
    // For "a\nb\nc" and n = 2, the second line feed met is at index 1, so start stops at 2 and
    // "b\nc" remains. With fewer than n line feeds, start reaches 0 and everything is kept.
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

// Of the token only the signed-in answer is shown, so the text can go into the log and the
// clipboard.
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

// Each call wraps the hook then in place, so calling this twice would log every panic twice.
void panic_hook() {
    shell::PanicHook previous = shell::panic_hook();
    shell::set_panic_hook([previous](const shell::PanicInfo& info) {
        if (log::enabled(log::Level::Error, kTarget)) {
            log::error(kTarget, "panic: {}", info.describe());
        }
        previous(info);
    });
}

std::string diagnostics_text(const std::string& summary, const std::optional<std::string>& device_name,
                             const std::optional<std::filesystem::path>& dir) {
    if (!dir) {
        return summary;
    }
    // 300 and 30 each stand twice, in the heading and in the read, and must agree. An unreadable
    // log leaves its heading with nothing below; long lines can give fewer than announced, since
    // kTailBytes also limits the read.
    return fmt::format(
        "{} \u00b7 SpeechMike: {}\n\n== agent.log (last {} lines) ==\n{}\n\n== insertions.jsonl (last {}) "
        "==\n{}\n",
        summary, device_name.value_or("none"), 300, tail_lines(*dir / "agent.log", 300), 30,
        tail_lines(*dir / "insertions.jsonl", 30));
}

void show_notice(const Support& support, const AgentPhase& notice, const Timing& timing) {
    // A refused notice was never shown, so no clearing task is started for it.
    if (!support.show_if_free(notice)) {
        return;
    }
    // Runs on by itself: the end drains it, a refused thread is logged.
    (void)tasks::spawn([clear = support.clear_if_still, notice, delay = timing.notice] {
        std::this_thread::sleep_for(delay);
        clear(notice);
    });
}

void copy_diagnostics_in_background(const Support& support, const Timing& timing) {
    // The task gets its own copies of support and timing, as the caller's may be gone before it
    // runs.
    if (!tasks::try_spawn(std::monostate{},
                          [support, timing](std::monostate) { copy_diagnostics(support, timing); })) {
        log::warn(kTarget, "diagnostics not copied: no thread to read the logs");
        show_notice(support, AgentPhase::notice("Diagnostics non copiés"), timing);
    }
}

void copy_diagnostics(const Support& support, const Timing& timing) {
    std::string text = diagnostics_text(start_summary(support.config()), support.device_name(), log_dir());
    // A busy clipboard logs its own warning; the notice then says that nothing was copied.
    if (!support.copy_text(text)) {
        log::warn(kTarget, "diagnostics not copied: the clipboard is busy");
        show_notice(support, AgentPhase::notice("Diagnostics non copiés : presse-papiers occupé"), timing);
        return;
    }
    log::info(kTarget, "diagnostics copied to the clipboard");
    show_notice(support, AgentPhase::done("Diagnostics copiés"), timing);
}

std::string file_url(const std::filesystem::path& path) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string url = "file://";
    // Unsigned, because a byte above 0x7F could be negative as a plain char and index kHex out of
    // range. A space becomes "%20", and "é" in UTF-8 becomes "%C3%A9".
    for (unsigned char c : path.string()) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 0x0f];
        }
    }
    return url;
}

void open_log_folder(const Support& support) {
    std::optional<std::filesystem::path> dir = log_dir();
    if (!dir) {
        return;
    }
    // The opener takes addresses, not paths: a bare path would be refused and nothing would open.
    if (!support.open_url(file_url(*dir))) {
        log::info(kTarget, "log folder not opened: shown to copy");
        // The path to copy, since no application opens it here; a busy widget keeps what it shows.
        (void)support.show_if_free(AgentPhase::to_copy(
            "Aucune application n'a ouvert le dossier des journaux : copiez son chemin ci-dessous.",
            dir->string()));
    }
}

}  // namespace tavorin::main::diagnostics
