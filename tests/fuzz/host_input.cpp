// What tavorin-web-host reads besides the agent's frames: the browser's frames on standard input (the
// machine's byte order; the first one looked at for a launch request) and the timing variable.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/base/json.h"
#include "fuzz/fuzz.h"
#include "web-bridge/frame.h"
#include "web-bridge/host.h"

using namespace tavorin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    std::string_view bytes = fuzz::text_of(data, size);

    fuzz::MemoryFile input(bytes);
    bridge::FrameReader browser(input.fd());
    for (auto frame = browser.read({.order = bridge::ByteOrder::Native}); frame;
         frame = browser.read({.order = bridge::ByteOrder::Native})) {
        json::Json message = json::parse_or_null(*frame);
        (void)json::string_or(message, "op");
    }

    // An environment value ends at its first NUL.
    std::string variable(bytes.substr(0, bytes.find('\0')));
    ::setenv("TAVORIN_WEB_HOST_TIMING", variable.c_str(), 1);
    host::Timing timing = host::timing_from_environment();
    for (auto wait : {timing.first_message, timing.probe, timing.connect_wait, timing.connect_attempt,
                      timing.retry_pause, timing.hello_reply, timing.agent_write, timing.owner_poll}) {
        fuzz::check(wait.count() >= 0 && wait <= host::max_wait, "every wait is within the limit");
    }
    return 0;
}
