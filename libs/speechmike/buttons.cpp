/*
 * Decides what each press, release and reset of the record button means for the dictation.
 * OrderedButtonEvents stamps the device's calls with the time and posts them; apply feeds each
 * input to the tracker and combines its answer with the recording state into one action. The
 * tracker remembers the press between calls, so inputs must be applied in the order they were
 * posted.
 */
#include "speechmike/buttons.h"

#include <utility>

namespace tavorin::speechmike {

bool PressTracker::press(Instant at, bool recording) {
    if (press_) {
        return false;
    }
    press_ = at;
    latch_candidate_ = !recording;
    return true;
}

ReleaseKind PressTracker::release(Instant at) {
    auto pressed = std::exchange(press_, std::nullopt);
    bool candidate = std::exchange(latch_candidate_, false);
    if (!pressed) {
        return ReleaseKind::NoPress;
    }
    // An instant before the press counts as no time.
    auto held = at > *pressed ? at - *pressed : Instant::duration::zero();
    // The limit itself is excluded: with the default 300 ms, a release after 299 ms latches and
    // one after 300 ms ends the take.
    if (candidate && held < timing_.short_click) {
        return ReleaseKind::ShortClick;
    }
    return ReleaseKind::EndTake;
}

void PressTracker::reset() {
    press_.reset();
    latch_candidate_ = false;
}

ButtonAction apply(PressTracker& tracker, const ButtonInput& input, bool recording) {
    switch (input.kind) {
        case ButtonInput::Kind::Press:
            // The tracker is asked first, so a press during a recording is stored although it
            // starts nothing; its release then ends the take.
            if (!tracker.press(input.at, recording) || recording) {
                return ButtonAction::Nothing;
            }
            return ButtonAction::StartDictation;
        case ButtonInput::Kind::Release:
            switch (tracker.release(input.at)) {
                case ReleaseKind::ShortClick:
                    return ButtonAction::Latched;
                case ReleaseKind::EndTake:
                    return recording ? ButtonAction::EndTake : ButtonAction::Nothing;
                case ReleaseKind::NoPress:
                    return ButtonAction::Nothing;
            }
            return ButtonAction::Nothing;
        case ButtonInput::Kind::Reset:
            tracker.reset();
            return ButtonAction::Nothing;
    }
    return ButtonAction::Nothing;
}

void OrderedButtonEvents::connected(std::optional<std::string_view> name) {
    hooks_.device_name(name);
    hooks_.post({ButtonInput::Kind::Reset, hooks_.now()});
}

void OrderedButtonEvents::button(bool pressed) {
    // The instant is taken here, so the short-click limit measures the reports, not their handling.
    hooks_.post({pressed ? ButtonInput::Kind::Press : ButtonInput::Kind::Release, hooks_.now()});
}

}  // namespace tavorin::speechmike
