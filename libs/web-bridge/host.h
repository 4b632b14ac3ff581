#pragma once
// tavorin-web-host: started by the browser for the extension. It either makes sure that the agent runs
// (launch) or links the extension to the agent's loopback bridge and relays frames both ways.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "web-bridge/bridge_file.h"

namespace tavorin::host {

using std::chrono::milliseconds;

struct Timing {
    milliseconds first_message{300};    // wait for a "launch" before relaying
    milliseconds probe{300};            // launch: is an agent listening?
    milliseconds connect_wait{8000};    // relay: attempts to reach the agent
    milliseconds connect_attempt{500};  // one TCP connection attempt
    milliseconds retry_pause{200};      // between attempts
    milliseconds hello_reply{5000};     // an agent that never answers the hello must not hold the browser
    milliseconds agent_write{5000};     // one whole frame to the agent; an agent that takes none is gone
    milliseconds owner_poll{1};         // asking again whose the agent's end is, until it has taken it
};

// The longest wait the timing variable sets: a deadline that far is no deadline, and a larger one
// added to the clock would overflow it.
inline constexpr milliseconds max_wait{24 * 60 * 60 * 1000};

// The defaults, with any member of the JSON object in TAVORIN_WEB_HOST_TIMING (milliseconds:
// firstMessageMs, probeMs, connectWaitMs, connectAttemptMs, retryPauseMs, helloReplyMs, agentWriteMs)
// put in place; a value above max_wait is taken as max_wait.
Timing timing_from_environment();

// A connected stream to the agent and the bridge file read for that attempt.
class AgentLink {
  public:
    AgentLink(bridge::BridgeFile file, int fd) : file_(std::move(file)), fd_(fd) {}
    ~AgentLink();
    AgentLink(AgentLink&& other) noexcept;
    AgentLink& operator=(AgentLink&&) = delete;
    const bridge::BridgeFile& file() const { return file_; }
    int fd() const { return fd_; }

  private:
    bridge::BridgeFile file_;
    int fd_;
};

// Reads the bridge file anew before each attempt and connects to 127.0.0.1 on its port, retrying until
// the wait has passed (the first attempt always happens). A connection whose far end belongs to another
// user (the kernel says so for that one socket) is not the agent's: the attempt fails.
[[nodiscard]] std::optional<AgentLink> connect_agent(const std::filesystem::path& bridge_file,
                                                     milliseconds wait, const Timing& timing = {});

// "tavorin-agent" beside the host's own executable (links resolved).
std::filesystem::path agent_path_beside(const std::filesystem::path& host_exe);

struct Launch {
    bool launched = false;
    std::optional<std::string> report;  // the standard-error line, without its line feed
};

// Starts the agent beside the host, detached: its own session, standard streams on /dev/null, no
// inherited descriptors. Missing executable path or agent: not launched, nothing to report.
Launch launch_agent(const std::filesystem::path& host_exe);

// The whole program; returns only the exit code of the main thread.
int run();

}  // namespace tavorin::host
