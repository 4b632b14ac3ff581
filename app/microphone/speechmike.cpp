#include "app/microphone/speechmike.h"

#include <string_view>
#include <utility>

#include "app/dictation/flow.h"
#include "core/base/log.h"

namespace tavorin {

SpeechMike::~SpeechMike() {
    // The device thread can hold the application's last handle for the length of one call; a thread
    // cannot join itself, so it is told to stop and left to end on its own.
    if (device.joinable() && device.get_id() == std::this_thread::get_id()) {
        device.request_stop();
        device.detach();
    }
}

}  // namespace tavorin

namespace tavorin::speechmike {
namespace {

constexpr std::string_view kTarget = "tavorin_agent::speechmike";

std::optional<shell::AppHandle> upgrade(const std::weak_ptr<shell::AppCore>& core) {
    if (auto strong = core.lock()) {
        return shell::AppHandle(std::move(strong));
    }
    return std::nullopt;
}

}  // namespace

bool recording(const shell::AppHandle& app) {
    if (flow::phase(app).kind == AgentPhase::Kind::Recording) {
        return true;
    }
    auto status = flow::inline_status(app);
    return status && status->phase == InlineStatus::Phase::Recording;
}

Flow agent_flow() {
    return {.recording = recording, .toggle = flow::toggle_dictation};
}

void handle_input(const shell::AppHandle& app, Locked<PressTracker>& tracker, const Flow& flow,
                  const ButtonInput& input) {
    bool now_recording = input.kind != ButtonInput::Kind::Reset && flow.recording(app);
    ButtonAction action = apply(*tracker.lock(), input, now_recording);
    switch (action) {
        case ButtonAction::StartDictation:
            log::info(kTarget, "speechmike: record pressed, dictation starts");
            flow.toggle(app);
            // The toggle runs to its end on this thread. When it started nothing (a busy agent, a
            // sign-in), the press is kept without its latch: a short release must not claim a dictation
            // that does not run.
            if (!flow.recording(app)) {
                auto held = tracker.lock();
                held->reset();
                (void)held->press(input.at, true);  // reset just before: always stored
            }
            break;
        case ButtonAction::Latched:
            log::info(kTarget, "speechmike: short click, dictation latched");
            break;
        case ButtonAction::EndTake:
            log::info(kTarget, "speechmike: record released, the take ends");
            flow.toggle(app);
            break;
        case ButtonAction::Nothing:
            break;
    }
}

void on_button(const shell::AppHandle& app, bool pressed, Instant at) {
    auto& mike = app.state<SpeechMike>();
    handle_input(app, mike.tracker, mike.flow,
                 {pressed ? ButtonInput::Kind::Press : ButtonInput::Kind::Release, at});
}

std::shared_ptr<SpeechMikeEvents> events(const shell::AppHandle& app) {
    std::weak_ptr<shell::AppCore> core = app.core();
    return std::make_shared<OrderedButtonEvents>(OrderedButtonEvents::Hooks{
        .device_name =
            [core](std::optional<std::string_view> name) {
                if (auto app = upgrade(core)) {
                    app->state<SpeechMike>().device_name.set(name ? std::optional<std::string>(*name)
                                                                  : std::nullopt);
                }
            },
        .post =
            [core](ButtonInput input) {
                auto app = upgrade(core);
                if (!app) {
                    return false;
                }
                // A refused post drops the input without a log: the loop has ended.
                return app
                    ->post([input](shell::App& ui) {
                        auto handle = ui.handle();
                        auto& mike = handle.state<SpeechMike>();
                        handle_input(handle, mike.tracker, mike.flow, input);
                    })
                    .has_value();
            },
        .recording =
            [core] {
                auto app = upgrade(core);
                return app && app->state<SpeechMike>().flow.recording(*app);
            },
    });
}

void start(const shell::AppHandle& app) {
    auto& mike = app.state<SpeechMike>();
    if (mike.device.joinable()) {
        return;
    }
    // An empty thread when it could not start; the device side has logged it.
    mike.device = device::spawn(events(app));
}

std::optional<std::string> device_name(const shell::AppHandle& app) {
    return app.state<SpeechMike>().device_name.get();
}

}  // namespace tavorin::speechmike
