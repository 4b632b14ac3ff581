#pragma once
// The real tavorin-agent program started by a test under the desktop fixture, and its agent.log.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavorin::test {

std::filesystem::path program(const char* name);  // a program of the build, beside the tests

class RunningAgent {
  public:
    explicit RunningAgent(std::vector<std::string> arguments = {});
    ~RunningAgent();  // SIGTERM, then reaped, unless it has ended already
    RunningAgent(const RunningAgent&) = delete;
    RunningAgent& operator=(const RunningAgent&) = delete;

    pid_t pid() const { return pid_; }
    // The exit code once it ended within the limit (a signal gives 128 + its number).
    std::optional<int> wait_exit(std::chrono::milliseconds limit);

  private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// agent.log, after a line saying so when the agent started last has ended.
std::string agent_log();
bool wait_log(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The session as a sign-in stores it in config.json, for the service at `api_base_url`; the file's other
// keys are kept.
void store_sign_in(std::string_view api_base_url, std::string_view token);
// A session in config.json (and nothing else), so that the agent starts without sending the user to sign
// in in the browser; the service it names refuses every connection.
void store_session();
// The desktop's default browser replaced by a handler that only appends each address it is asked to
// open, a line each, to `record`; started with NO_AT_BRIDGE set, it also writes it to `record`.env.
void install_test_browser(const std::filesystem::path& record);

}  // namespace tavorin::test
