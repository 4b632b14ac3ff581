#pragma once
// One session with an open dictation microphone: event mode, button reports, record LED.
#include <array>
#include <cstdint>
#include <stop_token>

#include "speechmike/device.h"

namespace tavorin::speechmike {

// Output reports; the first byte is the report number the HID write takes.
inline constexpr std::array<std::uint8_t, 10> kEventModeReport = {0x00, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint8_t, 10> kLedOnReport = {0x00, 0x02, 0, 0, 0, 0, 0, 0x03, 0x30, 0};
inline constexpr std::array<std::uint8_t, 10> kLedOffReport = {0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};

namespace session {

// Runs until a read fails (a release is reported first when the button was down) or stop is requested.
void run(HidIo& device, SpeechMikeEvents& events, std::chrono::milliseconds read_timeout,
         std::stop_token stop = {});

}  // namespace session
}  // namespace tavorin::speechmike
