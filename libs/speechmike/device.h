#pragma once
// The dictation microphone's device side: the supported models, the HID access it needs, and the watcher
// thread that finds one device at a time and runs its session. It knows nothing of dictation: it speaks
// to the agent only through SpeechMikeEvents.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavorin::speechmike {

inline constexpr std::uint16_t kUsagePage = 0xFFA0;
inline constexpr std::uint16_t kUsage = 1;

struct DeviceModel {
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    std::string_view name;
};

std::span<const DeviceModel> device_models();

// One HID interface as the platform lists it.
struct HidInterface {
    std::string path;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;
};

// The model of a supported interface, or none.
const DeviceModel* model_of(const HidInterface& interface);

// What the device thread calls, on itself, in this order of importance. Each must return promptly.
class SpeechMikeEvents {
  public:
    virtual ~SpeechMikeEvents() = default;
    // The model name when a session starts; none when it has ended.
    virtual void connected(std::optional<std::string_view> name) = 0;
    // The record button's new state; only on a change.
    virtual void button(bool pressed) = 0;
    [[nodiscard]] virtual bool recording() = 0;
};

// An open device, as a session uses it.
class HidIo {
  public:
    virtual ~HidIo() = default;
    // Bytes copied, 0 when the time-out passed without a report, or the error's text.
    [[nodiscard]] virtual std::expected<std::size_t, std::string> read_timeout(
        std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> write(std::span<const std::uint8_t> report) = 0;
};

// The platform's HID context; the device closes when its owner drops it.
class HidAccess {
  public:
    virtual ~HidAccess() = default;
    [[nodiscard]] virtual std::expected<std::vector<HidInterface>, std::string> enumerate() = 0;
    [[nodiscard]] virtual std::expected<std::unique_ptr<HidIo>, std::string> open(
        const std::string& path) = 0;
};

// hidapi on hidraw.
[[nodiscard]] std::expected<std::unique_ptr<HidAccess>, std::string> open_hid_access();

struct WatchTiming {
    std::chrono::milliseconds scan_interval{2000};
    std::chrono::milliseconds read_timeout{100};
};

namespace device {

// The watcher loop over a HID context; returns when stop is requested.
void watch_with(SpeechMikeEvents& events, HidAccess& hid, const WatchTiming& timing, std::stop_token stop);

// Creates the HID context and watches; returns when it cannot be created or stop is requested.
void watch(std::shared_ptr<SpeechMikeEvents> events, std::stop_token stop);

// Starts the thread "speechmike" running watch; an empty thread when it could not start (logged).
// The agent keeps the thread for its whole run; dropping it stops the watcher and joins it.
std::jthread spawn(std::shared_ptr<SpeechMikeEvents> events);

}  // namespace device
}  // namespace tavorin::speechmike
