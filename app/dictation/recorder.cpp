/*
 * Runs one recording across detached threads that share state through channels and shared
 * pointers. The stream's callback, or a test feeder, appends mono samples to a locked buffer; the
 * capture thread wakes at each tick, copies out what is new for the live feed, and waits for a
 * command. On Finish it releases the stream, sends the last chunk, closes the feed and delivers
 * the WAV; on Cancel or a dropped handle it just ends. The caller must get its handle from start,
 * which returns one only after capture has reported success, and then give it up to finish,
 * finish_live or cancel.
 */
#include "app/dictation/recorder.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/dictation/test_audio.h"
#include "core/base/log.h"
#include "core/base/tasks.h"
#include "core/base/wav.h"

namespace tavorin::recorder {
namespace {

constexpr std::string_view kTarget = "tavorin_agent::recorder";
constexpr std::string_view kUnavailable = "Micro indisponible";

using audio_input::SampleFormat;
using Paused = std::shared_ptr<std::atomic<bool>>;
using Fault = std::shared_ptr<StreamFault>;

// Written by the audio callback or the test feeder and read by the capture thread, so samples is
// touched under the mutex once capture runs.
struct SampleBuffer {
    std::mutex mutex;
    std::vector<float> samples;  // mono, at the capture rate
};
using SharedBuffer = std::shared_ptr<SampleBuffer>;

using StartReport = std::expected<void, std::string>;

// Moved whole into the capture thread. When that thread returns, its channel ends go with it,
// which is how the other sides learn that it has ended.
struct CaptureContext {
    channel::Sender<StartReport> report;
    channel::Receiver<RecorderCommand> control;
    channel::Sender<std::string> result;
    Paused paused;
    Fault fault;
    // The live chunks go to a feeder thread that calls the sink, so a sink that stalls can hold up
    // neither the capture's ticks nor the delivery of the recording. Empty without a sink.
    std::optional<channel::Sender<std::string>> feed;
    std::shared_ptr<audio_input::Host> host;
    Timing timing;
};

float to_float(float x) {
    return x;
}
// 32767 maps to exactly 1.0, and -32768 lands just below -1.0.
float to_float(std::int16_t x) {
    return static_cast<float>(x) / 32767.0f;
}
// Unsigned samples are centred on 32768: 0 becomes -1.0, 32768 becomes 0.0 and 65535 just under
// 1.0.
float to_float(std::uint16_t x) {
    return (static_cast<float>(x) - 32768.0f) * 0x1p-15f;
}
// Multiplying by 2^-31 maps the lowest value to -1.0.
float to_float(std::int32_t x) {
    return static_cast<float>(x) * 0x1p-31f;
}

template <typename Sample>
void on_data(const Paused& paused, const Fault& fault, const SharedBuffer& buffer, std::uint16_t channels,
             std::span<const std::byte> block) {
    // After an error the stream's blocks are no longer the recording's continuation.
    if (paused->load() || fault->failed()) {
        return;
    }
    // Integer division ignores an incomplete sample at the end: a 10-byte block of floats yields 2
    // samples.
    std::vector<float> converted(block.size() / sizeof(Sample));
    for (std::size_t i = 0; i < converted.size(); ++i) {
        Sample x;
        // The block is plain bytes with no promised alignment for Sample, so each one is copied
        // out rather than read through a cast pointer.
        std::memcpy(&x, block.data() + i * sizeof(Sample), sizeof(Sample));
        converted[i] = to_float(x);
    }
    // Conversion and downmix are done before locking, so the capture thread is kept out only
    // during the append.
    std::vector<float> mono = wav::downmix(converted, channels);
    std::lock_guard lock(buffer->mutex);
    buffer->samples.insert(buffer->samples.end(), mono.begin(), mono.end());
}

std::expected<std::unique_ptr<audio_input::InputStream>, std::string> build_stream(
    audio_input::InputDevice& device, const audio_input::StreamFormat& format, std::uint16_t channels,
    SharedBuffer buffer, Paused paused, Fault fault) {
    audio_input::DataCallback callback;
    // Fixes the sample type once per stream, so on_data has no format switch per block. The
    // callback captures the shared pointers by value because it outlives this function.
    auto bind = [&]<typename Sample>() {
        callback = [buffer, paused, fault, channels](std::span<const std::byte> block) {
            on_data<Sample>(paused, fault, buffer, channels, block);
        };
    };
    switch (format.sample_format) {
        case SampleFormat::F32:
            bind.operator()<float>();
            break;
        case SampleFormat::I16:
            bind.operator()<std::int16_t>();
            break;
        case SampleFormat::U16:
            bind.operator()<std::uint16_t>();
            break;
        case SampleFormat::I32:
            bind.operator()<std::int32_t>();
            break;
        case SampleFormat::Other:
            return std::unexpected(fmt::format("format audio non géré : {}", format.format_name));
    }
    // Only records the error: the capture thread sees the flag at its next tick and destroys the
    // stream there, not from inside the stream's own callback.
    auto on_error = [fault](const std::string& error) {
        log::warn(kTarget, "microphone stream: {}", error);
        fault->set(error);
    };
    return device.build_input_stream({format.sample_rate, channels}, format.sample_format,
                                     std::move(callback), std::move(on_error));
}

// Sends what was appended since the last call and moves position to the buffer's end. With
// position 12000 and 24000 samples held, the last 12000 go out and position becomes 24000. The
// samples stay in the buffer, since the final WAV is made from all of them.
void take_new_samples(std::optional<channel::Sender<std::string>>& feed, SampleBuffer& buffer,
                      std::uint32_t rate, std::size_t& position) {
    if (!feed) {
        return;
    }
    std::vector<float> fresh;
    {
        // The lock covers the copy alone; resampling and sending happen after it, so the audio
        // callback is not held up by them.
        std::lock_guard lock(buffer.mutex);
        position = std::min(position, buffer.samples.size());
        fresh.assign(buffer.samples.begin() + static_cast<std::ptrdiff_t>(position), buffer.samples.end());
        position = buffer.samples.size();
    }
    if (fresh.empty()) {
        return;
    }
    feed->send(wav::to_pcm16(wav::resample(fresh, rate, wav::kRecordingRate)));
}

// Hands the chunks to the sink in order; ends once the capture has closed the feed and every chunk was
// taken, and its end (the `fed` sender dropped) tells the finish that the sink has had all of them.
void feeder_thread(channel::Receiver<std::string> chunks, LiveSink sink, channel::Sender<bool> fed) {
    while (true) {
        // The hour is no limit on the recording: a timeout carries no value and the loop simply
        // waits again.
        auto next = chunks.receive_for(std::chrono::hours(1));
        if (next.status == channel::Status::Closed) {
            break;
        }
        if (next.value) {
            sink(std::move(*next.value));
        }
    }
    // No value is ever sent on this channel; closing it is the whole signal, and finish_live tests
    // for exactly that.
    fed.reset();
}

// Plays the file into the buffer as if it were a microphone, one chunk per interval. The weak
// reference is locked anew for each chunk, so this thread doesn't keep an abandoned recording's
// buffer alive while it sleeps.
void test_feeder_thread(std::vector<float> samples, std::uint32_t rate, std::weak_ptr<SampleBuffer> weak,
                        std::chrono::milliseconds interval, std::optional<std::string> end_error,
                        Fault fault) {
    // A tenth of a second of samples: 1600 at 16000 Hz. The minimum of 1 matters for rates under
    // 10, where a chunk of 0 would never advance the loop.
    const std::size_t chunk = std::max<std::size_t>(rate / 10, 1);
    std::size_t fed = 0;
    while (fed < samples.size()) {
        std::this_thread::sleep_for(interval);
        SharedBuffer buffer = weak.lock();
        if (!buffer) {
            return;
        }
        std::size_t end = std::min(fed + chunk, samples.size());
        // Declared after buffer, so it unlocks before that reference is released; this could be
        // the last one, and the mutex lives inside the buffer.
        std::lock_guard lock(buffer->mutex);
        buffer->samples.insert(buffer->samples.end(), samples.begin() + static_cast<std::ptrdiff_t>(fed),
                               samples.begin() + static_cast<std::ptrdiff_t>(end));
        fed = end;
    }
    // The simulated failure comes only after the last chunk, and only if the recording still
    // exists.
    if (end_error && !weak.expired()) {
        log::warn(kTarget, "microphone stream: {}", *end_error);
        fault->set(*end_error);
    }
}

SharedBuffer start_test_feeder(std::vector<float> samples, std::uint32_t rate,
                               std::chrono::milliseconds interval, Fault fault) {
    auto buffer = std::make_shared<SampleBuffer>();
    buffer->samples.reserve(samples.size());
    // Detached: it holds only a weak reference and ends by itself once the recording lets go of the buffer.
    std::thread(test_feeder_thread, std::move(samples), rate, std::weak_ptr<SampleBuffer>(buffer), interval,
                test_audio::end_error(), std::move(fault))
        .detach();
    return buffer;
}

// Reports exactly once, with success or an error text, before it listens for commands; start is
// blocked on that report.
void capture_thread(CaptureContext context) {
    auto fail = [&](std::string text) { context.report.send(std::unexpected(std::move(text))); };
    SharedBuffer buffer;
    std::unique_ptr<audio_input::InputStream> stream;
    std::uint32_t rate = 0;

    // Three outcomes: an error fails the start, an empty optional means the real microphone, and a
    // value is the test file to feed.
    auto test = test_audio::next_file();
    if (!test) {
        return fail(test.error());
    }
    if (*test) {
        rate = (*test)->sample_rate;
        buffer =
            start_test_feeder(std::move((*test)->samples), rate, context.timing.test_feed, context.fault);
    } else {
        auto host = context.host ? context.host : audio_input::pulse_host();
        auto device = host->default_input_device();
        if (!device) {
            return fail("Aucun micro disponible");
        }
        auto format = device->default_input_format();
        if (!format) {
            return fail(fmt::format("Micro indisponible : {}", format.error()));
        }
        rate = format->sample_rate;
        buffer = std::make_shared<SampleBuffer>();
        // Room for one minute up front, 2,880,000 samples at 48000 Hz, so that the callback rarely
        // has to reallocate under the lock. Longer recordings still grow.
        buffer->samples.reserve(static_cast<std::size_t>(rate) * 60);
        auto built = build_stream(*device, *format, format->channels, buffer, context.paused, context.fault);
        if (!built) {
            return fail(fmt::format("Micro non autorisé ou indisponible : {}", built.error()));
        }
        if (auto played = (*built)->play(); !played) {
            // The stream is released before the failure is reported, so the caller doesn't hear of
            // it while the device is still held.
            built->reset();
            return fail(fmt::format("Micro non autorisé ou indisponible : {}", played.error()));
        }
        stream = std::move(*built);
    }
    context.report.send({});

    std::size_t live_position = 0;
    // Stays Cancel if the control channel closes without a command, which is what a dropped handle
    // produces.
    auto command = RecorderCommand::Cancel;
    while (true) {
        auto received = context.control.receive_for(context.timing.tick);
        if (received.status == channel::Status::TimedOut) {
            take_new_samples(context.feed, *buffer, rate, live_position);
            // Test audio has no stream, so its simulated fault changes nothing here.
            if (stream && context.fault->failed()) {
                stream.reset();  // a failed stream is let go now; the recording waits for its end
            }
            continue;
        }
        if (received.value) {
            command = *received.value;
        }
        break;
    }
    // Let go before the final read, so that the last live chunk and the WAV are taken after the
    // microphone's capture has ended.
    stream.reset();
    if (command != RecorderCommand::Finish) {
        return;
    }
    // Picks up the samples since the last tick. It must come before the feed is reset, because
    // closing the feed ends the feeder.
    take_new_samples(context.feed, *buffer, rate, live_position);
    context.feed.reset();
    std::vector<float> recording;
    {
        std::lock_guard lock(buffer->mutex);
        // Takes the samples without copying them, leaving encoding to run outside the lock.
        recording.swap(buffer->samples);
    }
    context.result.send(wav::encode_resampled(recording, rate));
}

}  // namespace

// The first error wins and later ones are ignored. The text is stored before the flag is raised,
// and an empty text gets a default, so a failed stream has a non-empty reason.
void StreamFault::set(const std::string& error) {
    std::lock_guard lock(mutex_);
    if (!failed_.load()) {
        error_ = error.empty() ? std::string("flux audio interrompu") : error;
        failed_.store(true);
    }
}

std::optional<std::string> StreamFault::error() const {
    std::lock_guard lock(mutex_);
    if (!failed_.load()) {
        return std::nullopt;
    }
    return error_;
}

// Builds the channels, starts the feeder if there is a sink, then the capture thread, and waits
// for its report. On any failure the local control sender is destroyed, so a capture that comes up
// late finds its channel closed and ends as cancelled.
std::expected<RecorderHandle, std::string> start(LiveSink sink, const Options& options) {
    auto [report_sender, report] = channel::make<StartReport>();
    auto [control, control_receiver] = channel::make<RecorderCommand>();
    auto [result_sender, result] = channel::make<std::string>();
    auto paused = std::make_shared<std::atomic<bool>>(false);
    auto fault = std::make_shared<StreamFault>();

    std::optional<channel::Sender<std::string>> feed;
    channel::Receiver<bool> fed;
    if (sink) {
        auto [feed_sender, feed_receiver] = channel::make<std::string>();
        auto [fed_sender, fed_receiver] = channel::make<bool>();
        feed = std::move(feed_sender);
        fed = std::move(fed_receiver);
        // Detached: it ends by itself once the capture thread drops the feed.
        std::move_only_function<void()> feeder = [chunks = std::move(feed_receiver), sink = std::move(sink),
                                                  done = std::move(fed_sender)]() mutable {
            feeder_thread(std::move(chunks), std::move(sink), std::move(done));
        };
        if (!tasks::try_detach(feeder)) {
            return std::unexpected(std::string(kUnavailable));
        }
    }

    CaptureContext context{std::move(report_sender),
                           std::move(control_receiver),
                           std::move(result_sender),
                           paused,
                           fault,
                           std::move(feed),
                           options.host,
                           options.timing};
    // Detached: a hung sound server must not hold the caller; the thread owns all it touches and ends
    // when the handle is gone.
    std::move_only_function<void()> capture = [context = std::move(context)]() mutable {
        capture_thread(std::move(context));
    };
    // Returning here destroys the context with its feed sender, which lets the feeder started
    // above end as well.
    if (!tasks::try_detach(capture)) {
        return std::unexpected(std::string(kUnavailable));
    }

    auto received = report.receive_for(options.timing.start_wait);
    if (received.status == channel::Status::TimedOut) {
        log::warn(kTarget, "microphone did not start within {} ms", options.timing.start_wait.count());
    }
    // Also covers a report channel closed without a report, when the capture thread ended early.
    if (received.status != channel::Status::Value) {
        return std::unexpected(std::string(kUnavailable));
    }
    if (!*received.value) {
        return std::unexpected(received.value->error());
    }
    RecorderHandle handle;
    handle.control_ = std::move(control);
    handle.result_ = std::move(result);
    handle.paused = std::move(paused);
    handle.fault = std::move(fault);
    handle.fed_ = std::move(fed);
    handle.finish_wait_ = options.timing.finish_wait;
    return handle;
}

// One wait covers both the WAV and the sink: with 5000 ms, a WAV delivered after 1200 ms leaves
// the sink 3800 ms. A late sink only clears live_complete, while a missing WAV is an error.
std::expected<Finished, std::string> finish_live(RecorderHandle handle) {
    auto deadline = std::chrono::steady_clock::now() + handle.finish_wait_;
    handle.control_.send(RecorderCommand::Finish);
    auto received = handle.result_.receive_for(handle.finish_wait_);
    if (received.status != channel::Status::Value) {
        if (received.status == channel::Status::TimedOut) {
            log::warn(kTarget, "recording not delivered within {} ms", handle.finish_wait_.count());
        }
        return std::unexpected(std::string("enregistrement interrompu"));
    }
    Finished finished{std::move(*received.value), true, handle.fault->error()};
    // Floored at zero, since the WAV may arrive right at the deadline.
    auto left =
        std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    if (handle.fed_.receive_for(left).status != channel::Status::Closed) {
        log::warn(kTarget, "the live sink had not taken the last audio within {} ms",
                  handle.finish_wait_.count());
        finished.live_complete = false;
    }
    return finished;
}

// Drops live_complete and stream_error, so a caller can't tell a partial WAV from a full one here.
std::expected<std::string, std::string> finish(RecorderHandle handle) {
    auto finished = finish_live(std::move(handle));
    if (!finished) {
        return std::unexpected(std::move(finished).error());
    }
    return std::move(finished->wav);
}

void cancel(RecorderHandle handle) {
    handle.control_.send(RecorderCommand::Cancel);
}

}  // namespace tavorin::recorder
