#pragma once
// The record button as push-to-talk with a latch: a press starts a dictation and its release ends the
// take, unless the release comes within the short-click limit of the press that started it, which leaves
// the dictation running until the next press is released.
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "speechmike/device.h"

namespace tavorin::speechmike {

using Instant = std::chrono::steady_clock::time_point;

struct ButtonTiming {
    std::chrono::milliseconds short_click{300};
};

enum class ReleaseKind { EndTake, ShortClick, NoPress };

class PressTracker {
  public:
    explicit PressTracker(ButtonTiming timing = {}) : timing_(timing) {}

    // Stores the press unless one is held already (then false). A press while not recording may latch.
    [[nodiscard]] bool press(Instant at, bool recording);
    // Leaves no press and no latch candidate.
    ReleaseKind release(Instant at);
    void reset();

  private:
    ButtonTiming timing_;
    std::optional<Instant> press_;
    bool latch_candidate_ = false;
};

enum class ButtonAction {
    Nothing,
    StartDictation,  // "speechmike: record pressed, dictation starts", then the dictation toggle
    Latched,         // "speechmike: short click, dictation latched"
    EndTake,         // "speechmike: record released, the take ends", then the dictation toggle
};

// One input of the tracker, in the order the device thread produced it.
struct ButtonInput {
    enum class Kind { Press, Release, Reset };
    Kind kind = Kind::Reset;
    Instant at{};
};

// The decision for one input; the caller acts on it after releasing the tracker's lock.
ButtonAction apply(PressTracker& tracker, const ButtonInput& input, bool recording);

// SpeechMikeEvents that turn the device thread's calls into one ordered stream of inputs. The reset of
// a connection change travels behind the release that the session reports on an unplug, so the flow
// sees that release before the tracker forgets the press: a take never runs on because the device went.
class OrderedButtonEvents final : public SpeechMikeEvents {
  public:
    struct Hooks {
        std::function<void(std::optional<std::string_view>)> device_name;  // stores the connected name
        std::function<bool(ButtonInput)> post;  // to the thread that runs `apply`; false: dropped
        std::function<bool()> recording;
        std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
    };

    explicit OrderedButtonEvents(Hooks hooks) : hooks_(std::move(hooks)) {}

    void connected(std::optional<std::string_view> name) override;
    void button(bool pressed) override;
    [[nodiscard]] bool recording() override { return hooks_.recording(); }

  private:
    Hooks hooks_;
};

}  // namespace tavorin::speechmike
