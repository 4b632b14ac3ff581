// The sign-in callback in both ways it reaches the agent: the request line to the loopback listener,
// rewritten as the callback address, and the deep link given on the command line; then the code read
// from it against a pending sign-in whose state the fuzzer can find.
#include <string>
#include <vector>

#include "core/service/auth.h"
#include "fuzz/fuzz.h"
#include "shell/deep_link.h"

using namespace tavorin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::quiet_logs();
    std::string_view text = fuzz::text_of(data, size);
    const auth::PendingSignIn pending{"verifier", "st", 8123};
    if (auto url = auth::callback_url_from_request(text)) {
        fuzz::check(url->starts_with(auth::callback_prefix), "a rewritten request is a callback address");
        (void)auth::SignIn::code_from_callback(pending, *url);
    }
    (void)auth::SignIn::code_from_callback(pending, text);
    for (const std::string& link : shell::deep_link::links_of({std::string(text)}, {"tavorin-agent"})) {
        (void)auth::SignIn::code_from_callback(pending, link);
    }
    return 0;
}
