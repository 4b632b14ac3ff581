// The support actions against the running agent.
#include <array>
#include <string_view>

#include "app/agent/platform.h"
#include "app/main/diagnostics.h"
#include "app/microphone/speechmike.h"
#include "app/widget/widget.h"
#include "desktop/input.h"
#include "desktop/reader.h"

namespace tavorin::main::diagnostics {

// The callbacks look up the backend, the device and the settings when they are called, not when
// Support is built, so each copy shows the state of that moment. Those that need the app hold
// their own copy of the handle and do not depend on the caller's reference.
Support support(const shell::AppHandle& app) {
    return {
        .copy_text =
            [](const std::string& text) {
                desktop::Backend* backend = platform::backend();
                // Without a backend the answer is false, which copy_diagnostics handles as a
                // refused copy.
                return backend && desktop::copy(*backend, text);
            },
        .show_if_free = [app](const AgentPhase& phase) { return widget::show_if_free(app, phase); },
        .clear_if_still =
            [app](const AgentPhase& shown) { return widget::set_phase_if(app, shown, AgentPhase::idle()); },
        .device_name = [app] { return speechmike::device_name(app); },
        .open_url =
            [](const std::string& url) {
                // "file" is the one scheme passed along, matching the addresses that file_url
                // builds.
                static constexpr std::array<std::string_view, 1> kFolders = {"file"};
                desktop::Backend* backend = platform::backend();
                return backend && desktop::open_url(*backend, url, kFolders);
            },
        // The sealed settings are enough for the summary, which never shows the token.
        .config = [] { return facts_of(config::load_sealed()); },
        .describe_front_window = []() -> std::optional<std::string> {
            desktop::Backend* backend = platform::backend();
            return backend ? desktop::describe_front_window(*backend) : std::nullopt;
        },
    };
}

}  // namespace tavorin::main::diagnostics
