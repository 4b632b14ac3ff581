#pragma once
// One recording at a time per handle: a capture thread fills a mono float buffer at the device's rate
// (or from test audio), hands 16 kHz PCM chunks to an optional live sink about every 250 ms, and at
// the end delivers the whole recording as a 16 kHz mono 16-bit WAV.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/dictation/audio_input.h"
#include "core/base/channel.h"

namespace tavorin::recorder {

// Takes one live chunk: 16 kHz mono 16-bit little-endian PCM, no header. Called on the capture thread.
using LiveSink = std::function<void(std::string chunk)>;

enum class RecorderCommand { Finish, Cancel };

struct Timing {
    std::chrono::milliseconds tick{250};          // live feed period
    std::chrono::milliseconds start_wait{5000};   // a hung sound server fails the start instead of freezing
    std::chrono::milliseconds finish_wait{5000};  // likewise for the end of a recording
    std::chrono::milliseconds test_feed{100};     // test audio pace: a tenth of a second each time
};

struct Options {
    std::shared_ptr<audio_input::Host> host;  // null: PulseAudio
    Timing timing;
};

// Set once, by the stream's first error (the sound server gone, the device unplugged): the recording
// stops taking audio there, and what it holds is only what came before.
class StreamFault {
  public:
    void set(const std::string& error);
    bool failed() const { return failed_.load(); }
    [[nodiscard]] std::optional<std::string> error() const;

  private:
    std::atomic<bool> failed_{false};
    mutable std::mutex mutex_;
    std::string error_;
};

// A finished recording. `live_complete` is false when the live sink had not taken every chunk by the
// time the recording was delivered: a sink that stalls never costs the recording itself.
// `stream_error` says that the stream failed before the end: the WAV is then partial.
struct Finished {
    std::string wav;
    bool live_complete = true;
    std::optional<std::string> stream_error;
};

// The caller's hold on a running recording. Dropping it without finish or cancel cancels.
class RecorderHandle {
  public:
    RecorderHandle(RecorderHandle&&) noexcept = default;
    RecorderHandle& operator=(RecorderHandle&&) noexcept = default;

    // Set by the dictation's pause: blocks delivered while it is true are dropped (test audio ignores it).
    std::shared_ptr<std::atomic<bool>> paused;
    // Read by whoever watches the recording, so that a failed stream ends it at once.
    std::shared_ptr<const StreamFault> fault;

  private:
    RecorderHandle() = default;
    friend std::expected<RecorderHandle, std::string> start(LiveSink, const Options&);
    friend std::expected<Finished, std::string> finish_live(RecorderHandle);
    friend void cancel(RecorderHandle);

    channel::Sender<RecorderCommand> control_;
    channel::Receiver<std::string> result_;
    channel::Receiver<bool> fed_;  // closes once the sink has had every chunk
    std::chrono::milliseconds finish_wait_{};
};

// Starts the capture thread and waits until capture runs or fails (with the French error text).
[[nodiscard]] std::expected<RecorderHandle, std::string> start(LiveSink sink = nullptr,
                                                               const Options& options = {});

// Stops and waits for the WAV; "enregistrement interrompu" when none comes within the finish wait.
// Partial after a stream error: the callers that send a recording use finish_live.
[[nodiscard]] std::expected<std::string, std::string> finish(RecorderHandle handle);
// As finish, whether the live sink had every chunk within that same wait, and the stream's error.
[[nodiscard]] std::expected<Finished, std::string> finish_live(RecorderHandle handle);

// Stops and discards; never waits.
void cancel(RecorderHandle handle);

}  // namespace tavorin::recorder
