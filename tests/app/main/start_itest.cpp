// The real agent program: one instance per session; a second start hands its links over and ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/main/setup.h"
#include "core/storage/files.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

std::filesystem::path agent_program() {
    const char* bin = std::getenv("TAVORIN_BIN_DIR");
    return std::filesystem::path(bin ? bin : ".") / "tavorin-agent";
}

pid_t spawn(const std::vector<std::string>& arguments) {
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
        if (waitpid(pid, &status, WNOHANG) == pid) {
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
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

bool wait_log(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (tavorin::files::read(log_file()).value_or("").find(needle) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Under a loaded machine the first start of GTK and WebKit takes long; nothing in the start is bounded
// tighter than this.
constexpr auto kStartLimit = 60s;

// A file in the agent's settings folder that the start must not trust or block on.
struct HostileFile {
    const char* name;
    const char* file;  // in the settings folder
    std::function<void(const std::filesystem::path&)> make;
    std::vector<std::string> said;  // in agent.log
    bool unprivileged_only = false;
    bool welcome_unreadable = false;  // the set-up window stays closed, state.json as it was
};

void write_file(const std::filesystem::path& at, std::string_view bytes, mode_t mode) {
    std::ofstream(at, std::ios::binary) << bytes;
    ::chmod(at.c_str(), mode);
}

constexpr const char* kWelcomeNotShown = "setup window: the stored welcome cannot be read, not shown";

// A session stored for a service elsewhere: trusted, the agent would send the token there.
constexpr std::string_view kRedirected =
    R"({"transcriber":"tavorin","apiToken":"t","account":"dr@x.ch","apiBaseUrl":"https://elsewhere.test"})";

}  // namespace

TEST(Start, HostileSettingsFilesNeitherStopNorMisleadTheStart) {
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    auto fifo = [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
    auto folder = [](const std::filesystem::path& at) { std::filesystem::create_directory(at); };
    const HostileFile cases[] = {
        {"fifo at config.json",
         "config.json",
         fifo,
         {"config.json refused (not a regular file), using defaults"}},
        {"folder at config.json",
         "config.json",
         folder,
         {"config.json refused (not a regular file), using defaults"}},
        {"group-writable config.json",
         "config.json",
         [](const auto& at) { write_file(at, kRedirected, 0660); },
         {"config.json refused (writable by other users), using defaults", "signed in: false"}},
        {"world-writable config.json",
         "config.json",
         [](const auto& at) { write_file(at, kRedirected, 0606); },
         {"config.json refused (writable by other users), using defaults", "signed in: false"}},
        {"unreadable config.json",
         "config.json",
         [](const auto& at) { write_file(at, kRedirected, 0); },
         {"config.json refused (Permission denied), using defaults"},
         true},
        {"fifo at state.json",
         "state.json",
         fifo,
         {"state.json refused (not a regular file)", kWelcomeNotShown},
         false,
         true},
        {"world-writable state.json",
         "state.json",
         [](const auto& at) { write_file(at, R"({"welcome":true,"autostart":true})", 0666); },
         {"state.json refused (writable by other users)", kWelcomeNotShown},
         false,
         true},
        {"damaged state.json",
         "state.json",
         [](const auto& at) { write_file(at, R"({"welcome":tr)", 0600); },
         {"state.json is not a JSON object", kWelcomeNotShown},
         false,
         true},
        {"welcome of state.json not a boolean",
         "state.json",
         [](const auto& at) { write_file(at, R"({"welcome":"yes","autostart":false})", 0600); },
         {kWelcomeNotShown},
         false,
         true},
        {"fifo at templates-cache.json", "templates-cache.json", fifo, {}},
        {"fifo at web-bridge.json", "web-bridge.json", fifo, {}},
        {"stale temporary of config.json",
         "config.json.tmp-0a1b2c3d",
         [](const auto& at) { write_file(at, kRedirected, 0600); },
         {"start: removed the stale temporary file config.json.tmp-0a1b2c3d"}},
    };
    auto settings = tavorin::files::config_dir().value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unprivileged_only && ::geteuid() == 0) {
            continue;  // root reads whatever the rights say
        }
        std::filesystem::remove_all(settings);
        std::filesystem::remove_all(log_file().parent_path());
        ASSERT_TRUE(tavorin::files::ensure_private_dir(settings));
        c.make(settings / c.file);
        std::string before = std::filesystem::is_regular_file(settings / c.file)
                                 ? tavorin::files::read(settings / c.file).value_or("")
                                 : "";

        pid_t agent = spawn({});
        // The end of the set-up sequence: the window is there and the templates were asked for.
        EXPECT_TRUE(wait_log("[tavorin_agent::modes][INFO] templates: ", kStartLimit))
            << tavorin::files::read(log_file()).value_or("<no log>");
        std::string log = tavorin::files::read(log_file()).value_or("");
        for (const auto& line : c.said) {
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        }
        EXPECT_EQ(log.find("elsewhere.test"), std::string::npos) << log;
        if (c.welcome_unreadable) {
            // Past the welcome's own delay, when a scheduled window would have opened.
            std::this_thread::sleep_for(tavorin::main::setup::WelcomeTiming{}.delay * 2);
            log = tavorin::files::read(log_file()).value_or("");
            EXPECT_EQ(log.find("setup window opened"), std::string::npos) << log;
            if (!before.empty()) {
                EXPECT_EQ(tavorin::files::read(settings / c.file).value_or(""), before);
            }
        }
        if (std::string_view(c.file).find(".tmp-") != std::string_view::npos) {
            EXPECT_FALSE(std::filesystem::exists(settings / c.file));
        }
        kill(agent, SIGTERM);
        EXPECT_TRUE(wait_exit(agent, 10s).has_value());
    }
    // The next test starts from a fresh session's folders, as the fixture gives them.
    std::filesystem::remove_all(settings);
    std::filesystem::remove_all(log_file().parent_path());
}

TEST(Start, SecondStartHandsItsLinkToTheRunningAgentAndEnds) {
    // GTK and WebKit keep process-wide caches that LeakSanitizer would report at the second start's exit.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    pid_t first = spawn({});
    ASSERT_TRUE(wait_log("[tavorin_agent::diagnostics][INFO] start: Tavorin Agent 0.1.0", kStartLimit))
        << tavorin::files::read(log_file()).value_or("<no log>");

    pid_t second = spawn({"tavorin-agent://setup", "https://example.org/?token=abc"});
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
    bool started = wait_log("[tavorin_agent::diagnostics][INFO] start: Tavorin Agent 0.1.0", 60s);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    bool all_made = false;
    while (started && !all_made && std::chrono::steady_clock::now() < deadline) {
        all_made = std::ranges::all_of(
            expected, [](const auto& entry) { return std::filesystem::exists(entry.first); });
        std::this_thread::sleep_for(20ms);
    }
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
        for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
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
