/*
 * Launches the GTK test program as a child process with its standard output on a pipe, and acts on
 * it from outside through a separate X connection. The TestApp constructor blocks until the child
 * prints its "ready" line, whose number is the window id that focus() takes. Later output comes
 * through the same read_line() and its buffer pending_. A launch that fails leaves the object
 * without a window, so started() has to be checked before the id is used.
 */
#include "desktop/support/test_app.h"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tavorin::test {

namespace {

// Beside the running program unless the tests name the folder.
std::string app_path() {
    if (const char* dir = std::getenv("TAVORIN_BIN_DIR")) {
        return std::string(dir) + "/desktop_test_app";
    }
    // The error_code overload does not throw; if the link can't be read, self is empty and the
    // result is the bare file name, looked up in the current directory.
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / "desktop_test_app").string();
}

}  // namespace

TestApp::TestApp(std::vector<std::string> args, std::vector<std::string> env) {
    int pipe_fds[2];
    // Returning here leaves pid_ and out_ at -1, so the destructor has nothing to stop or close.
    if (pipe(pipe_fds) != 0) {
        return;
    }
    std::string path = app_path();
    std::vector<char*> argv{path.data()};
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The application's own leaks are not what these tests look at.
    std::vector<std::string> environment = env;
    environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        // The caller's variables and the sanitizer option win over inherited ones. The check for
        // '=' compares whole names: a caller's "PATHS=x" starts with "PATH" but has 'S' at index
        // 4, so the inherited PATH is still copied.
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = std::any_of(environment.begin(), environment.end(), [&](const std::string& mine) {
            return mine.starts_with(name) && mine.size() > name.size() && mine[name.size()] == '=';
        });
        if (!replaced) {
            environment.emplace_back(entry);
        }
    }
    // Pointers are collected only once the environment is complete, because growing the vector can
    // move its strings and leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // With the parent's write end closed, read() can report the end of the stream once the child
    // is gone.
    out_ = pipe_fds[0];
    if (rc != 0) {
        return;
    }
    pid_ = pid;
    // The 30 seconds apply to each line, not to the whole start; lines before "ready" are dropped.
    while (auto line = read_line(30000ms)) {
        if (line->starts_with("ready ")) {
            window_ = std::stoul(line->substr(6));
            return;
        }
    }
}

TestApp::~TestApp() {
    // Without this guard a failed launch would call kill(-1), which signals every process the user
    // may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) {
        ::close(out_);
    }
}

std::optional<std::string> TestApp::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Lines already buffered are handed out first, one per call, without touching the pipe. A
        // partial line stays in pending_ for the next call when time runs out.
        std::size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ < 0) {
            return std::nullopt;
        }
        pollfd fd{out_, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char buffer[512];
        ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) {
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

XSession::XSession() : display_(x11::open_display()) {
    if (display_) {
        x11::ignore_errors_of(display_.get());
        window_ = XCreateSimpleWindow(display_.get(), DefaultRootWindow(display_.get()), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(display_.get(), window_, PropertyChangeMask);
    }
}

void XSession::focus(unsigned long window) {
    // XSetInputFocus fails with BadMatch on a window that is not viewable yet, hence the wait.
    eventually([&] {
        XWindowAttributes attributes;
        return XGetWindowAttributes(display(), window, &attributes) && attributes.map_state == IsViewable;
    });
    XRaiseWindow(display(), window);
    XSetInputFocus(display(), window, RevertToParent, CurrentTime);
    XSync(display(), False);
}

void XSession::hold_ctrl(bool down) {
    // The key stays down for the whole X server until a call with false releases it.
    XTestFakeKeyEvent(display(), XKeysymToKeycode(display(), XK_Control_L), down ? True : False, 0);
    XSync(display(), False);
}

std::optional<x11::TargetData> XSession::clipboard(const char* target) {
    x11::EventPump pump(display());
    return x11::convert(pump, display(), window_, x11::atom(display(), "CLIPBOARD"),
                        x11::atom(display(), target), x11::atom(display(), "TEST_CLIPBOARD"), CurrentTime,
                        2000ms);
}

std::vector<std::string> XSession::clipboard_targets() {
    std::vector<std::string> names;
    auto data = clipboard("TARGETS");
    if (!data) {
        return names;
    }
    for (Atom a : x11::atoms_of(*data)) {
        char* name = XGetAtomName(display(), a);
        if (name != nullptr) {
            names.emplace_back(name);
            XFree(name);
        }
    }
    return names;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream out;
    // An empty file gives an empty string, not nullopt: the insertion only sets a fail bit on out.
    out << file.rdbuf();
    return out.str();
}

}  // namespace tavorin::test
