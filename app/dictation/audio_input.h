#pragma once
// The microphone as the recorder sees it: a default input device, its default format, and an input
// stream that hands interleaved blocks in that format to a callback on the platform's audio thread.
// PulseAudio stands behind it here; tests put a scripted device in its place.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace tavorin::audio_input {

enum class SampleFormat { F32, I16, U16, I32, Other };

struct StreamFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat sample_format = SampleFormat::Other;
    std::string format_name;  // the platform's name, shown when the format is refused
};

struct StreamConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// One block of interleaved samples in the stream's sample format.
using DataCallback = std::function<void(std::span<const std::byte> block)>;
using ErrorCallback = std::function<void(const std::string& error)>;

class InputStream {
  public:
    virtual ~InputStream() = default;  // stops capture and releases the stream
    [[nodiscard]] virtual std::expected<void, std::string> play() = 0;
};

class InputDevice {
  public:
    virtual ~InputDevice() = default;
    [[nodiscard]] virtual std::expected<StreamFormat, std::string> default_input_format() = 0;
    [[nodiscard]] virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
        const StreamConfig& config, SampleFormat format, DataCallback on_data, ErrorCallback on_error) = 0;
    // The name the system shows for the device; none when it cannot be read.
    virtual std::optional<std::string> description() const { return std::nullopt; }
};

class Host {
  public:
    virtual ~Host() = default;
    // None when there is no microphone (a monitor of an output is none either).
    [[nodiscard]] virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

struct PulseTiming {
    // Longest wait for the sound server at each step, so a hung server fails instead of blocking.
    std::chrono::milliseconds server_wait{4000};
    // Size of the blocks asked of the server; its own default can be seconds for a recording stream.
    std::chrono::milliseconds block{20};
};

// The PulseAudio default source (PipeWire's Pulse server as well).
std::shared_ptr<Host> pulse_host(PulseTiming timing = {});

}  // namespace tavorin::audio_input
