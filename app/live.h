#pragma once
// The live dictation: the real-time session shared by the takes of the streamed modes.
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tavorin::live {

struct LiveSession {
    std::mutex mutex;
    std::deque<std::string> queued;  // audio chunks waiting for the connection
    std::string final_text;
    std::string partial_text;
    bool take_active = false;
    bool connecting = false;
};

}  // namespace tavorin::live
