/*
 * Spawns the agent as a child process, follows its life and prepares the settings and desktop
 * files it finds at its start. A RunningAgent owns its child and reaps it, while last_started
 * remembers the newest pid so that agent_log can tell a dead agent from a silent one. The store
 * functions and the test browser write files under the session's home, so they belong before the
 * agent is started.
 */
#include "app/support/running_agent.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/storage/config.h"
#include "core/storage/files.h"
#include "desktop/support/test_app.h"
#include "peers/fake_browser.h"

extern char** environ;

namespace tavorin::test {

namespace {

// The agent started last: a crash leaves its log as silent as a hang, so agent_log says when it ended.
std::atomic<pid_t> last_started{-1};

// The line reads like "4242 (tavorin-agent) S 1 ...": the state letter stands two characters after
// the closing parenthesis. The last parenthesis is sought because the name itself may contain
// some. Z is a process that has exited but is not yet reaped.
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    auto name_end = line.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= line.size() || line[name_end + 2] == 'Z';
}

}  // namespace

std::filesystem::path program(const char* name) {
    return bin_dir() / name;
}

RunningAgent::RunningAgent(std::vector<std::string> arguments) {
    std::string path = program("tavorin-agent").string();
    // Inserted before the pointers are taken, since growing the vector may move the strings that
    // argv points into.
    arguments.insert(arguments.begin(), path);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    last_started = pid_;
}

RunningAgent::~RunningAgent() {
    pid_t mine = pid_;
    // Clears the record only if it still names this agent: with 100 started and then 200,
    // destroying 100 leaves 200 recorded.
    last_started.compare_exchange_strong(mine, -1);
    if (pid_ > 0 && !exit_code_) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit(std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            (void)wait_exit(std::chrono::seconds(5));  // killed: reaped if it can be
        }
    }
}

std::optional<int> RunningAgent::wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_code_) {
        int status = 0;
        // A child can be reaped only once, so its code is kept and later calls return it without
        // asking again. The check precedes the deadline, so a limit of 0 still looks once. An end
        // by SIGTERM (15) gives 143.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        } else if (std::chrono::steady_clock::now() >= deadline) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return exit_code_;
}

std::string agent_log() {
    std::string log = files::read(files::state_dir().value() / "Logs" / "agent.log").value_or("");
    if (pid_t pid = last_started.load(); pid > 0 && has_ended(pid)) {
        log = fmt::format("[test] the agent (pid {}) has ended\n", pid) + log;
    }
    return log;
}

bool wait_log(std::string_view needle, std::chrono::milliseconds limit) {
    // Searches the whole log on each poll, so a matching line written before the call satisfies it
    // at once.
    return eventually([&] { return agent_log().find(needle) != std::string::npos; }, limit);
}

void store_sign_in(std::string_view api_base_url, std::string_view token) {
    config::AgentConfig settings;
    settings.api_base_url = std::string(api_base_url);
    EXPECT_TRUE(config::save_sign_in(*config::path(), settings, token, "dr@test.ch"));
}

void store_session() {
    // Removed first because store_sign_in keeps the other keys of an existing file.
    std::filesystem::remove(*config::path());
    store_sign_in("http://127.0.0.1:9/api", "stored-session");
}

void install_test_browser(const std::filesystem::path& record) {
    auto write = [](const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    };
    std::filesystem::path browser = std::filesystem::path(std::getenv("HOME")) / "test-browser.sh";
    // The +set form tells a variable that is set but empty from one that is unset. The record's
    // path stands between single quotes in the script, so it must not contain one itself.
    write(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record.string() +
                       "'\n[ -z \"${NO_AT_BRIDGE+set}\" ] || echo \"NO_AT_BRIDGE=$NO_AT_BRIDGE\" >> '" +
                       record.string() + ".env'\n");
    std::filesystem::permissions(browser, std::filesystem::perms(0755));
    write(std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "applications" / "test-browser.desktop",
          "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() +
              " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list",
          "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
          "x-scheme-handler/https=test-browser.desktop\n");
}

}  // namespace tavorin::test
