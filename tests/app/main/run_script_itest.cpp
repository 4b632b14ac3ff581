// scripts/run without a display, as a newcomer starts it from a terminal: Ctrl+C (SIGINT to the
// terminal's foreground group) and a closed terminal (SIGHUP) end the agent by its session's end, then
// its private display, its session bus and its temporary folder, and nothing of it is left running.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/support/running_agent.h"
#include "core/storage/config.h"
#include "support/eventually.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

// The processes whose parent is this test: the script, and what it left behind once it has ended.
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        std::size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == getpid() &&
            state != 'Z') {
            out.push_back(std::stoi(name));
        }
    }
    return out;
}

void reap_zombies() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// scripts/run in a process group of its own, as a terminal's foreground job, with the agent of this
// build, no display, no session bus and its temporary files under `temp`.
pid_t start_run(const std::filesystem::path& temp) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (!entry.starts_with("DISPLAY=") && !entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") &&
            !entry.starts_with("TMPDIR=")) {
            env.emplace_back(entry);
        }
    }
    env.push_back("TMPDIR=" + temp.string());
    env.push_back("TAVORIN_RUN_AGENT=" + tavorin::test::program("tavorin-agent").string());
    // GTK and WebKit keep process-wide caches that LeakSanitizer would report at the agent's exit.
    env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const char* source = std::getenv("TAVORIN_SOURCE_DIR");
    std::string script = (std::filesystem::path(source ? source : ".") / "scripts" / "run").string();
    char* argv[] = {script.data(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, script.c_str(), nullptr, &attributes, argv, envp.data()), 0);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

}  // namespace

TEST(RunScript, TheTerminalsEndEndsTheAgentByItsSessionsEndAndLeavesNothingBehind) {
    // What the script leaves running comes to this test once the script is gone.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Case {
        std::string_view name;
        int signal;
        std::string_view received;  // the agent's own end is the one SIGTERM takes
    };
    const Case cases[] = {
        {"the terminal closed", SIGHUP, "session end: SIGTERM received"},
        {"Ctrl+C", SIGINT, "session end: SIGTERM received"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path temp =
            std::filesystem::temp_directory_path() /
            ("run-script-" + std::to_string(getpid()) + "-" + std::to_string(c.signal));
        std::filesystem::create_directories(temp);
        std::size_t log_start = tavorin::test::agent_log().size();
        auto logged = [&](std::string_view needle, std::chrono::milliseconds limit) {
            return tavorin::test::eventually(
                [&] { return tavorin::test::agent_log().find(needle, log_start) != std::string::npos; },
                limit);
        };

        // A first start: its welcome opens once the agent's loop runs, the session's end watched by then.
        std::filesystem::remove(tavorin::config::path()->parent_path() / "state.json");
        pid_t run = start_run(temp);
        ASSERT_GT(run, 0);
        ASSERT_TRUE(logged("setup window opened", 90s)) << tavorin::test::agent_log();
        EXPECT_FALSE(std::filesystem::is_empty(temp)) << "the script's folder is there while it runs";

        // The terminal's signal goes to its whole foreground group.
        ASSERT_EQ(kill(-run, c.signal), 0);
        EXPECT_EQ(wait_exit(run, 60s), 0) << "the agent's end is the script's:\n"
                                          << tavorin::test::agent_log();
        std::string log = tavorin::test::agent_log().substr(log_start);
        EXPECT_NE(log.find(c.received), std::string::npos) << log;
        EXPECT_NE(log.find("session end: the agent ends"), std::string::npos) << log;
        EXPECT_EQ(log.find("display lost"), std::string::npos) << "the display outlives the agent:\n" << log;

        // Xvfb and the bus were ended by the script: nothing of it came to this test.
        EXPECT_TRUE(tavorin::test::eventually(
            [] {
                reap_zombies();
                return children().empty();
            },
            10s))
            << children().size() << " process(es) left running";
        EXPECT_TRUE(std::filesystem::is_empty(temp)) << "the temporary folder is removed";
        for (pid_t left : children()) {
            kill(left, SIGKILL);
        }
        reap_zombies();
        std::filesystem::remove_all(temp);
    }
}
