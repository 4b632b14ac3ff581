#include "speechmike/session.h"

#include <optional>

#include "core/base/log.h"

namespace tavorin::speechmike::session {
namespace {

constexpr std::string_view kTarget = "tavorin_agent_speechmike::session";

bool is_button_report(std::span<const std::uint8_t> report) {
    return report.size() >= 9 && report[0] == 0x80;
}

}  // namespace

void run(HidIo& device, SpeechMikeEvents& events, std::chrono::milliseconds read_timeout,
         std::stop_token stop) {
    if (auto written = device.write(kEventModeReport); !written) {
        log::warn(kTarget, "speechmike: event mode not set ({})", written.error());
    }
    std::array<std::uint8_t, 64> buffer{};
    bool pressed = false;
    std::optional<bool> led;
    while (!stop.stop_requested()) {
        auto read = device.read_timeout(buffer, read_timeout);
        if (!read) {
            log::info(kTarget, "speechmike: read stopped ({})", read.error());
            if (pressed) {
                events.button(false);
            }
            return;
        }
        auto report = std::span<const std::uint8_t>(buffer).first(std::min(*read, buffer.size()));
        if (is_button_report(report)) {
            bool now = (report[8] & 0x01) != 0;
            if (now != pressed) {
                pressed = now;
                events.button(now);
            }
        }
        // A time-out counts as a read too, so the LED follows the agent while nobody touches the device.
        bool recording = events.recording();
        if (led != recording) {
            if (auto written = device.write(recording ? kLedOnReport : kLedOffReport); !written) {
                log::warn(kTarget, "speechmike: LED not set ({})", written.error());
            }
            // Counted as written even when it failed: retried only at the next change.
            led = recording;
        }
    }
}

}  // namespace tavorin::speechmike::session
