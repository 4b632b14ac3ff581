// The real agent program: one instance per session; a second start hands its links over and ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/files.h"

// Starts the built program as separate processes and judges it from outside, by its exit status,
// its log file and what it leaves on disk. The child receives this process's environment, so a
// variable set before a start reaches the agent. Start-up is awaited by polling the log and an end
// by polling the process, both up to a time limit. The first test runs two starts against one
// session; the second runs one agent in folders of its own under a loose umask and compares file
// modes.
extern char** environ;

using namespace std::chrono_literals;

namespace {

std::filesystem::path agent_program() {
    const char* bin = std::getenv("TAVORIN_BIN_DIR");
    return std::filesystem::path(bin ? bin : ".") / "tavorin-agent";
}

pid_t spawn(const std::vector<std::string>& arguments) {
    // posix_spawn takes pointers to writable, null-terminated strings, so program and copies must
    // stay alive and unchanged until it returns. For one argument the array is the program, the
    // argument, null.
    std::vector<char*> argv;
    std::string program = agent_program().string();
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

// The exit status, or none when the program still runs after the time-out.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the program runs. Once it has ended, this call also
        // reaps it, so its status can be collected a single time.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // A death by signal is reported as a shell does: SIGTERM, 15, gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

std::filesystem::path log_file() {
    return tavorin::files::state_dir().value() / "Logs" / "agent.log";
}

std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    // The search resumes one character after the last match, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

bool wait_log(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // The whole file is read again at each poll, and a log not made yet reads as empty. A line
        // written before the call is found as well.
        if (tavorin::files::read(log_file()).value_or("").find(needle) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

TEST(Start, SecondStartHandsItsLinkToTheRunningAgentAndEnds) {
    // GTK and WebKit keep process-wide caches that LeakSanitizer would report at the second start's exit.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    pid_t first = spawn({});
    // The second start must find an agent already running, so it waits for the first one's start
    // line.
    ASSERT_TRUE(wait_log("[tavorin_agent::diagnostics][INFO] start: Tavorin Agent 0.1.0", 60s))
        << tavorin::files::read(log_file()).value_or("<no log>");

    // One start carries both a link and an argument that is none, so a single run shows one taken
    // and the other ignored.
    pid_t second = spawn({"tavorin-agent://setup", "https://example.org/?token=abc"});
    // A program still running after 30 s gives no status, which never equals 0, so a second agent
    // that stays up fails here too.
    EXPECT_EQ(wait_exit(second, 30s), 0) << "the second start ends by itself";
    EXPECT_TRUE(wait_log("[tavorin_agent][INFO] deep link: setup", 10s));

    std::string log = tavorin::files::read(log_file()).value_or("");
    EXPECT_EQ(count(log, "] start: "), 1u) << "one agent only:\n" << log;
    EXPECT_NE(log.find("deep link: ignored an argument that is not a link of the agent"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("token=abc"), std::string::npos) << "an ignored argument is never logged";

    // The scheme handler was registered by the first start; start at log-on was not, for a program of
    // the build tree.
    auto config = std::filesystem::path(std::getenv("XDG_CONFIG_HOME"));
    EXPECT_FALSE(std::filesystem::exists(config / "autostart" / "tavorin-agent.desktop"));
    EXPECT_NE(log.find("autostart: not registered for a program of a build tree"), std::string::npos) << log;
    EXPECT_NE(tavorin::files::read(config / "mimeapps.list")
                  .value_or("")
                  .find("x-scheme-handler/tavorin-agent=ch.tavorin.agent.desktop"),
              std::string::npos);

    // Any end within 10 s will do, by exit or by the signal itself.
    kill(first, SIGTERM);
    EXPECT_TRUE(wait_exit(first, 10s).has_value());
}

// Under a umask that lets the group write (002, common where users share a group), every folder the
// agent makes is its user's alone (0700) and every file it writes 0600; the desktop entry and the
// browsers' manifests are public descriptions (0644) in folders only the user can write.
TEST(Start, EveryFolderAndFileTheAgentMakesIsTheUsersAloneWhateverTheUmask) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    auto root = std::filesystem::path(std::getenv("HOME")) / "umask-002";
    const std::filesystem::path config = root / "config", state = root / "state", data = root / "data";
    for (const auto& dir : {config, state, data}) {
        std::filesystem::create_directories(dir);
    }
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    // A child inherits the umask at its start, so it is changed for the spawn alone. Under 002 a
    // file asked for as 0666 comes out 0664, which the expected 0600 would reveal.
    mode_t before = ::umask(002);
    pid_t agent = spawn({});
    ::umask(before);
    const std::map<std::filesystem::path, unsigned> expected = {
        {config / "TavorinAgent", 0700},
        {config / "TavorinAgent" / "web-bridge.json", 0600},
        {state / "TavorinAgent", 0700},
        {state / "TavorinAgent" / "Logs", 0700},
        {state / "TavorinAgent" / "Logs" / "agent.log", 0600},
        {state / "TavorinAgent" / "Logs" / "insertions.jsonl", 0600},
        {data / "applications", 0700},
        {data / "applications" / "ch.tavorin.agent.desktop", 0644},
        {config / "mimeapps.list", 0600},
        {config / "google-chrome", 0700},
        {config / "google-chrome" / "NativeMessagingHosts", 0700},
        {config / "google-chrome" / "NativeMessagingHosts" / "ch.tavorin.agent.json", 0644},
        {config / "chromium" / "NativeMessagingHosts", 0700},
        {config / "chromium" / "NativeMessagingHosts" / "ch.tavorin.agent.json", 0644},
        {config / "microsoft-edge" / "NativeMessagingHosts", 0700},
        {config / "microsoft-edge" / "NativeMessagingHosts" / "ch.tavorin.agent.json", 0644},
    };
    // The result is kept, not asserted here: an ASSERT returns at once and would leave the agent
    // running.
    bool started = wait_log("[tavorin_agent::diagnostics][INFO] start: Tavorin Agent 0.1.0", 60s);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    bool all_made = false;
    while (started && !all_made && std::chrono::steady_clock::now() < deadline) {
        all_made = std::ranges::all_of(
            expected, [](const auto& entry) { return std::filesystem::exists(entry.first); });
        std::this_thread::sleep_for(20ms);
    }
    // lstat looks at a link itself, not its target. A missing path gives -1, which matches no
    // expected mode; 07777 keeps the set-id and sticky bits in the comparison and drops the file
    // type.
    auto mode_of = [](const std::filesystem::path& path) -> int {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
    };
    std::map<std::filesystem::path, int> found;
    for (const auto& [path, mode] : expected) {
        found[path] = mode_of(path);
    }
    // Nothing else in the agent's own folders lets anyone else in either.
    std::vector<std::string> open_to_others;
    for (const auto& top : {config / "TavorinAgent", state / "TavorinAgent"}) {
        // The iterator gives what lies below the folder, not the folder itself; both top folders
        // are in the expected map.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
            // 077 covers the group's and the others' bits: 0640 leaves 040 and is listed, 0600
            // leaves 0.
            if ((mode_of(entry.path()) & 077) != 0) {
                open_to_others.push_back(entry.path().string());
            }
        }
    }
    kill(agent, SIGTERM);
    EXPECT_TRUE(wait_exit(agent, 10s).has_value());
    ASSERT_TRUE(started) << tavorin::files::read(log_file()).value_or("<no log>");
    EXPECT_TRUE(all_made);
    for (const auto& [path, mode] : expected) {
        EXPECT_EQ(found[path], static_cast<int>(mode)) << path;
    }
    EXPECT_EQ(open_to_others, std::vector<std::string>{});
}
