/*
 * Finds the default PulseAudio source and records from it. Each request for a device opens its own
 * server connection, asks for the name of the default source, then for its details, and returns a
 * device that shares that connection with the streams it builds. The connection therefore closes
 * when the last device or stream holding it goes. A stream is built first and starts to deliver
 * only with play(). Sound and errors arrive on the connection's event thread, while callers wait
 * on a change counter that the callbacks raise.
 */
#include "app/dictation/audio_input.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/base/log.h"

namespace tavorin::audio_input {
namespace {

constexpr std::string_view kTarget = "tavorin_agent::recorder";

// The set-up window asks for the microphone every poll: the log tells only when the server goes away
// and when it answers again. Process-wide, as every caller makes a host of its own.
std::atomic<bool> server_gone{false};

// One connection to the sound server with its own event thread. Callbacks run on that thread with the
// loop's lock held; they only record what happened and wake the waiting caller, which never waits
// while holding the loop's lock, so a silent server costs a time-out instead of a hang.
class Connection {
  public:
    explicit Connection(PulseTiming timing) : timing_(timing) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Stopping joins the event thread, so it must happen without the loop's lock and not on that
    // thread. The context is released only after the thread has ended, and before the loop it was
    // made from.
    ~Connection() {
        if (!loop_) {
            return;
        }
        if (context_) {
            pa_threaded_mainloop_lock(loop_);
            // Disconnecting changes the context's state, which would call on_change on an object
            // being torn down.
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_threaded_mainloop_unlock(loop_);
        }
        pa_threaded_mainloop_stop(loop_);
        if (context_) {
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_free(loop_);
    }

    // For one call per object, before run(). On failure the loop and context made so far stay in
    // the members, and the destructor releases them.
    std::expected<void, std::string> connect() {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) {
            return std::unexpected(std::string("mainloop unavailable"));
        }
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tavorin Agent");
        if (!context_) {
            return std::unexpected(std::string("context unavailable"));
        }
        // No lock is needed up to the start of the loop, as no event thread runs yet. Registering
        // before connecting means no state change goes unnoticed.
        pa_context_set_state_callback(context_, &Connection::on_change, this);
        // The flag makes a missing server an error here instead of having the library launch one.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return std::unexpected(error_text());
        }
        if (pa_threaded_mainloop_start(loop_) < 0) {
            return std::unexpected(std::string("mainloop not started"));
        }
        // A failed or closed context ends the wait too, so a refusal is reported at once and not
        // after the full time-out.
        bool ready = wait([&] {
            auto state = pa_context_get_state(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        Lock lock(loop_);
        if (!ready) {
            return std::unexpected(std::string("sound server does not answer"));
        }
        if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
            return std::unexpected(error_text());
        }
        return {};
    }

    // Runs one server operation to its end or to the time-out.
    template <typename Start>
    bool run(Start start) {
        pa_operation* operation = nullptr;
        {
            Lock lock(loop_);
            operation = start(context_);
            if (operation) {
                // Set in the same hold of the lock that started the operation, so it cannot finish
                // before the callback is in place.
                pa_operation_set_state_callback(operation, &Connection::on_operation, this);
            }
        }
        if (!operation) {
            return false;
        }
        bool done = wait([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        Lock lock(loop_);
        // An operation also leaves the running state when it is cancelled, for example by a lost
        // connection, so only DONE counts as success.
        bool ok = done && pa_operation_get_state(operation) == PA_OPERATION_DONE;
        if (!done) {
            // The reply callback writes into variables of the caller, as in
            // default_input_device(). Without the cancel, a late reply could write to them after
            // the caller has returned.
            pa_operation_cancel(operation);
        }
        pa_operation_unref(operation);
        return ok;
    }

    // Waits until the check (made under the loop's lock) holds; false on time-out.
    template <typename Check>
    bool wait(Check check) {
        // One deadline covers the whole wait, however often a change wakes it.
        auto deadline = std::chrono::steady_clock::now() + timing_.server_wait;
        while (true) {
            std::uint64_t seen;
            {
                std::lock_guard guard(mutex_);
                // Read before the check so that no change is lost: if seen is 4 and a callback
                // raises the counter to 5 just after the check fails, the wait below sees 5 != 4
                // and checks again at once.
                seen = generation_;
            }
            {
                Lock lock(loop_);
                if (check()) {
                    return true;
                }
            }
            std::unique_lock guard(mutex_);
            if (!changed_.wait_until(guard, deadline, [&] { return generation_ != seen; })) {
                return false;
            }
        }
    }

    static void on_change(pa_context*, void* self) { static_cast<Connection*>(self)->bump(); }
    static void on_operation(pa_operation*, void* self) { static_cast<Connection*>(self)->bump(); }
    // Callbacks come here holding the loop's lock and then take mutex_. wait() must therefore
    // never take the loop's lock while holding mutex_, or the two threads could block each other.
    void bump() {
        {
            std::lock_guard guard(mutex_);
            ++generation_;
        }
        changed_.notify_all();
    }

    // Gives the context's latest error, so call it under the loop's lock once the loop runs,
    // before another operation replaces the error.
    std::string error_text() const { return pa_strerror(pa_context_errno(context_)); }

    // Not for use inside callbacks: they already run under this lock, and PulseAudio forbids
    // taking it on the event thread.
    struct Lock {
        explicit Lock(pa_threaded_mainloop* loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    const PulseTiming& timing() const { return timing_; }

  private:
    PulseTiming timing_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_. Only a difference from an earlier reading matters, not the value.
    std::uint64_t generation_ = 0;
};

// NE stands for the machine's own byte order, so a 16-bit format in the opposite order falls to
// Other, as 24-bit and 8-bit ones do.
SampleFormat format_of(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_FLOAT32NE:
            return SampleFormat::F32;
        case PA_SAMPLE_S16NE:
            return SampleFormat::I16;
        case PA_SAMPLE_S32NE:
            return SampleFormat::I32;
        default:
            return SampleFormat::Other;
    }
}

pa_sample_format_t pulse_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::F32:
            return PA_SAMPLE_FLOAT32NE;
        case SampleFormat::I16:
            return PA_SAMPLE_S16NE;
        case SampleFormat::I32:
            return PA_SAMPLE_S32NE;
        // PulseAudio has no unsigned 16-bit format.
        case SampleFormat::U16:
        case SampleFormat::Other:
            break;
    }
    return PA_SAMPLE_INVALID;  // refused by pa_sample_spec_valid
}

class PulseStream : public InputStream {
  public:
    // Takes over the caller's reference to the stream and must run under the loop's lock. The
    // callbacks keep the address of this object, so it must stay where it was created.
    PulseStream(std::shared_ptr<Connection> connection, std::string source, pa_stream* stream,
                std::size_t block_bytes, DataCallback on_data, ErrorCallback on_error)
        : connection_(std::move(connection)),
          source_(std::move(source)),
          stream_(stream),
          block_bytes_(block_bytes),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {
        pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    }

    // Callbacks run under the same lock, so once it is held none is halfway through, and none
    // follows after they are cleared. Taking the lock also means a stream must not be destroyed
    // from its own data or error callback. The connection is let go after the unlock, as its
    // destructor may then stop the loop.
    ~PulseStream() override {
        Connection::Lock lock(connection_->loop());
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    std::expected<void, std::string> play() override {
        {
            Connection::Lock lock(connection_->loop());
            pa_buffer_attr attr{};
            // The value -1 leaves a setting to the server. Of these fields only maxlength and
            // fragsize matter for recording.
            attr.maxlength = static_cast<std::uint32_t>(-1);
            attr.tlength = static_cast<std::uint32_t>(-1);
            attr.prebuf = static_cast<std::uint32_t>(-1);
            attr.minreq = static_cast<std::uint32_t>(-1);
            attr.fragsize = static_cast<std::uint32_t>(block_bytes_);
            if (pa_stream_connect_record(stream_, source_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
                return std::unexpected(connection_->error_text());
            }
        }
        // Reached with the lock released, since the event thread needs it to move the stream's
        // state.
        bool settled = connection_->wait([&] {
            auto state = pa_stream_get_state(stream_);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        Connection::Lock lock(connection_->loop());
        if (!settled) {
            return std::unexpected(std::string("sound server does not answer"));
        }
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return std::unexpected(connection_->error_text());
        }
        // Set only now, so a failure while starting is told by the return value and not by
        // on_error_ as well. Blocks may already reach on_data_ before play() returns.
        playing_ = true;
        return {};
    }

  private:
    static void on_read(pa_stream* stream, std::size_t, void* raw) {
        auto* self = static_cast<PulseStream*>(raw);
        // One call may find several pieces waiting, so it reads until the buffer is empty.
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t size = 0;
            if (pa_stream_peek(stream, &data, &size) < 0) {
                self->on_error_(self->connection_->error_text());
                return;
            }
            // Nothing was peeked, and dropping without a peeked piece is an error.
            if (size == 0) {
                return;
            }
            if (data) {  // null data with a size is a hole in the stream: nothing to keep
                // The bytes are valid only until the drop below, so the callback must copy what it
                // keeps. It holds up the event thread while it runs.
                self->on_data_({static_cast<const std::byte*>(data), size});
            }
            // Holes are dropped too, otherwise the next peek would return the same one forever.
            pa_stream_drop(stream);
        }
    }

    static void on_state(pa_stream* stream, void* raw) {
        auto* self = static_cast<PulseStream*>(raw);
        // Wakes play(), which waits for the stream to become ready or fail.
        self->connection_->bump();
        if (self->playing_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
            // Cleared before the report, so a lost stream is reported here once even if its state
            // changes again.
            self->playing_ = false;
            self->on_error_(self->connection_->error_text());
        }
    }

    std::shared_ptr<Connection> connection_;
    std::string source_;
    pa_stream* stream_;
    std::size_t block_bytes_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    bool playing_ = false;  // touched only under the loop's lock
};

// Holds the source's name and format as they were when the host asked; a later change of the
// default source does not alter them.
class PulseDevice : public InputDevice {
  public:
    PulseDevice(std::shared_ptr<Connection> connection, std::string source, pa_sample_spec spec,
                std::optional<std::string> description)
        : connection_(std::move(connection)),
          source_(std::move(source)),
          spec_(spec),
          description_(std::move(description)) {}

    std::optional<std::string> description() const override { return description_; }

    std::expected<StreamFormat, std::string> default_input_format() override {
        if (!pa_sample_spec_valid(&spec_)) {
            return std::unexpected(std::string("invalid sample format"));
        }
        SampleFormat format = format_of(spec_.format);
        if (format == SampleFormat::Other) {
            // The sound server converts for free: a 24-bit or big-endian microphone is read as float.
            return StreamFormat{spec_.rate, spec_.channels, SampleFormat::F32,
                                pa_sample_format_to_string(PA_SAMPLE_FLOAT32NE)};
        }
        return StreamFormat{spec_.rate, spec_.channels, format, pa_sample_format_to_string(spec_.format)};
    }

    std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
        const StreamConfig& config, SampleFormat format, DataCallback on_data,
        ErrorCallback on_error) override {
        pa_sample_spec spec = spec_;
        spec.format = pulse_format(format);
        spec.rate = config.sample_rate;
        spec.channels = static_cast<std::uint8_t>(config.channels);
        // Catches the invalid format from pulse_format() as well as a rate or channel count of
        // zero.
        if (!pa_sample_spec_valid(&spec)) {
            return std::unexpected(std::string("invalid sample format"));
        }
        auto per_second = pa_bytes_per_second(&spec);
        // Float stereo at 48000 Hz has 8-byte frames and 384000 bytes a second, so 20 ms gives
        // 384000 * 20 / 1000 = 7680 bytes. The lower bound of one frame keeps a very short block
        // time from giving 0.
        auto block = std::max<std::size_t>(pa_frame_size(&spec),
                                           per_second * connection_->timing().block.count() / 1000);
        // Held until the return, so it also covers the callbacks that the PulseStream constructor
        // installs.
        Connection::Lock lock(connection_->loop());
        pa_stream* stream = pa_stream_new(connection_->context(), "Dictée", &spec, nullptr);
        if (!stream) {
            return std::unexpected(connection_->error_text());
        }
        return std::make_unique<PulseStream>(connection_, source_, stream, block, std::move(on_data),
                                             std::move(on_error));
    }

  private:
    std::shared_ptr<Connection> connection_;
    std::string source_;
    pa_sample_spec spec_;
    std::optional<std::string> description_;
};

// Written by the reply callbacks on the event thread and read by the caller once run() has
// returned. Texts are copied because the server's structures last only as long as the callback.
struct SourceQuery {
    std::string default_source;
    std::optional<pa_sample_spec> spec;
    bool monitor = false;
    std::optional<std::string> description;
};

class PulseHost : public Host {
  public:
    explicit PulseHost(PulseTiming timing) : timing_(timing) {}

    // Connecting and the two questions may each wait up to server_wait, so with the default of
    // 4000 ms a silent server can hold the caller for up to 12 seconds in all.
    std::unique_ptr<InputDevice> default_input_device() override {
        auto connection = std::make_shared<Connection>(timing_);
        if (auto connected = connection->connect(); !connected) {
            // The exchange returns the old value, so of several callers that fail in a row only
            // the first logs the warning, until a success resets the flag.
            if (!server_gone.exchange(true)) {
                log::warn(kTarget, "sound server: {}", connected.error());
            }
            return nullptr;
        }
        if (server_gone.exchange(false)) {
            log::info(kTarget, "sound server: answering again");
        }
        SourceQuery query;
        bool answered = connection->run([&](pa_context* context) {
            return pa_context_get_server_info(
                context,
                [](pa_context*, const pa_server_info* info, void* raw) {
                    // With no default source the name may be null; the text then stays empty and
                    // no device is returned.
                    if (info && info->default_source_name) {
                        static_cast<SourceQuery*>(raw)->default_source = info->default_source_name;
                    }
                },
                &query);
        });
        if (!answered || query.default_source.empty()) {
            return nullptr;
        }
        answered = connection->run([&](pa_context* context) {
            return pa_context_get_source_info_by_name(
                context, query.default_source.c_str(),
                [](pa_context*, const pa_source_info* info, int eol, void* raw) {
                    // The callback runs once for the source and once more to mark the end, or with
                    // a negative eol on error. An unknown name thus leaves spec empty even though
                    // the operation completes.
                    if (eol != 0 || !info) {
                        return;
                    }
                    auto* out = static_cast<SourceQuery*>(raw);
                    out->spec = info->sample_spec;
                    out->monitor = info->monitor_of_sink != PA_INVALID_INDEX;
                    if (info->description) {
                        out->description = info->description;
                    }
                },
                &query);
        });
        // The monitor of an output plays back what the speakers play: it is no microphone.
        if (!answered || !query.spec || query.monitor) {
            return nullptr;
        }
        return std::make_unique<PulseDevice>(std::move(connection), query.default_source, *query.spec,
                                             std::move(query.description));
    }

  private:
    PulseTiming timing_;
};

}  // namespace

// Does not contact the server; that happens on each call of default_input_device().
std::shared_ptr<Host> pulse_host(PulseTiming timing) {
    return std::make_shared<PulseHost>(timing);
}

}  // namespace tavorin::audio_input
