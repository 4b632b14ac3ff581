/*
 * Runs the recorder against a scripted microphone, with no sound hardware or server. A fake host
 * hands out a fake device, which builds a fake stream; playing that stream puts the recorder's
 * callbacks into the shared FakeMicrophone, through which the test thread then delivers blocks or
 * an error. What comes out is checked in two places: the chunks collected by the live sink and the
 * WAV returned at the end. Hangs are simulated by calls that block until the test releases them,
 * so a test must release a microphone before replacing it. The last tests feed the recorder from a
 * WAV file named by an environment variable instead.
 */
#include "app/dictation/recorder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "core/base/wav.h"
#include "support/log_capture.h"
#include "support/riff.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace std::chrono_literals;
using audio_input::SampleFormat;

namespace {

// A microphone driven by the test: blocks are delivered from the test thread as the audio thread would.
struct FakeMicrophone {
    // The script of the microphone, read by the fakes without the lock, so a test sets it before
    // calling start.
    bool present = true;
    audio_input::StreamFormat format{48000, 2, SampleFormat::F32, "float32le"};
    std::optional<std::string> format_error, build_error, play_error;
    bool hang_on_open = false;     // the sound server never answers
    bool hang_on_release = false;  // stopping the stream never returns

    // Guards the callbacks, config, open_streams and released, which the test and the recorder may
    // touch from different threads.
    std::mutex mutex;
    std::condition_variable changed;
    audio_input::DataCallback on_data;
    audio_input::ErrorCallback on_error;
    audio_input::StreamConfig config;
    // Counts streams built and not yet destroyed, whether or not they were played.
    int open_streams = 0;
    bool released = false;  // lets hung calls return at the end of a test

    // Hands the samples over as raw bytes, as a device would. The lock is held during the
    // callback, so the stream's destructor cannot clear on_data halfway through a block. When it
    // returns, the recorder's callback has run to its end.
    template <typename Sample>
    void deliver(const std::vector<Sample>& samples) {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(on_data) << "no stream is playing";
        on_data({reinterpret_cast<const std::byte*>(samples.data()), samples.size() * sizeof(Sample)});
    }
    // The error callback runs under the lock too. The recorder must therefore not destroy the
    // stream inside it: the stream's destructor takes the same mutex and would deadlock.
    void fail_stream(const std::string& text) {
        std::lock_guard lock(mutex);
        on_error(text);
    }
    // The predicate makes a release that came before the wait count as well. The flag is never
    // reset, so one release frees every hung call, present or later.
    void hang_until_released() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
    // Returns false if a stream is still open after 2 s, and true at once if none is open, as when
    // start failed before building one.
    bool wait_until_closed() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 2s, [&] { return open_streams == 0; });
    }
};

// Its lifetime stands for the open stream: the device counts it on building, the destructor
// uncounts it.
class FakeStream : public audio_input::InputStream {
  public:
    explicit FakeStream(std::shared_ptr<FakeMicrophone> mic) : mic_(std::move(mic)) {}
    // The hang comes before the lock, since hang_until_released takes the same mutex. Clearing
    // on_data makes a later deliver fail its assertion instead of calling into a finished
    // recording.
    ~FakeStream() override {
        if (mic_->hang_on_release) {
            mic_->hang_until_released();
        }
        {
            std::lock_guard lock(mic_->mutex);
            mic_->on_data = nullptr;
            --mic_->open_streams;
        }
        mic_->changed.notify_all();
    }
    // The callbacks reach the microphone only here, so nothing can be delivered before play, nor
    // after a play that failed. They are moved out, so a stream can be played once.
    std::expected<void, std::string> play() override {
        if (mic_->play_error) {
            return std::unexpected(*mic_->play_error);
        }
        std::lock_guard lock(mic_->mutex);
        mic_->on_data = std::move(data_);
        mic_->on_error = std::move(error_);
        return {};
    }
    // Filled by FakeDevice after construction and kept here until play.
    audio_input::DataCallback data_;
    audio_input::ErrorCallback error_;

  private:
    std::shared_ptr<FakeMicrophone> mic_;
};

class FakeDevice : public audio_input::InputDevice {
  public:
    explicit FakeDevice(std::shared_ptr<FakeMicrophone> mic) : mic_(std::move(mic)) {}
    std::expected<audio_input::StreamFormat, std::string> default_input_format() override {
        if (mic_->format_error) {
            return std::unexpected(*mic_->format_error);
        }
        return mic_->format;
    }
    // The sample format is ignored, because the test chooses the bytes it delivers. The stream is
    // counted here and not in play, so one that is built but refuses to play must still be
    // destroyed for the count to return to 0.
    std::expected<std::unique_ptr<audio_input::InputStream>, std::string> build_input_stream(
        const audio_input::StreamConfig& config, SampleFormat, audio_input::DataCallback on_data,
        audio_input::ErrorCallback on_error) override {
        if (mic_->build_error) {
            return std::unexpected(*mic_->build_error);
        }
        auto stream = std::make_unique<FakeStream>(mic_);
        stream->data_ = std::move(on_data);
        stream->error_ = std::move(on_error);
        std::lock_guard lock(mic_->mutex);
        mic_->config = config;
        ++mic_->open_streams;
        return stream;
    }

  private:
    std::shared_ptr<FakeMicrophone> mic_;
};

class FakeHost : public audio_input::Host {
  public:
    explicit FakeHost(std::shared_ptr<FakeMicrophone> mic) : mic_(std::move(mic)) {}
    // After a release the call goes on normally, like a server that answers late: the caller gets
    // its device although start may have given up long before.
    std::unique_ptr<audio_input::InputDevice> default_input_device() override {
        if (mic_->hang_on_open) {
            mic_->hang_until_released();
        }
        return mic_->present ? std::make_unique<FakeDevice>(mic_) : nullptr;
    }

  private:
    std::shared_ptr<FakeMicrophone> mic_;
};

// What the live sink received, in order.
struct Chunks {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> list;

    // The callable keeps a pointer to this object, which must outlive the recording that uses it.
    recorder::LiveSink sink() {
        return [this](std::string chunk) {
            {
                std::lock_guard lock(mutex);
                list.push_back(std::move(chunk));
            }
            arrived.notify_all();
        };
    }
    // Waits for at least this many chunks, so a test that needs an exact number checks the list
    // afterwards.
    bool wait_for_count(std::size_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 2s, [&] { return list.size() >= count; });
    }
    bool wait_for_bytes(std::size_t bytes) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 2s, [&] { return total() >= bytes; });
    }
    // Takes no lock: the caller must hold the mutex. wait_for_bytes calls it from its predicate,
    // where locking again would deadlock.
    std::size_t total() const {
        std::size_t sum = 0;
        for (const auto& c : list) {
            sum += c.size();
        }
        return sum;
    }
    // Returns a copy, so the checks can read it while chunks still arrive.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return list;
    }
};

// The expected bytes of a constant signal, two per sample: 4000 samples give 8000 bytes.
std::string pcm_of(std::size_t count, float value) {
    return wav::to_pcm16(std::vector<float>(count, value));
}

std::vector<float> interleaved_stereo(std::size_t frames, float left, float right) {
    std::vector<float> out;
    for (std::size_t i = 0; i < frames; ++i) {
        out.push_back(left);
        out.push_back(right);
    }
    return out;
}

class RecorderTest : public ::testing::Test {
  protected:
    // Runs even when an assertion left the test early, so no recorder call stays hung. It reaches
    // only the current microphone; a test that replaces one has to release the old one itself.
    void TearDown() override { mic->release(); }

    // The host takes the microphone as it is at this call, so a replacement must be assigned
    // before calling options().
    recorder::Options options(recorder::Timing timing = fast()) {
        return {std::make_shared<FakeHost>(mic), timing};
    }
    // Short ticks bring chunks out within milliseconds, while the waits are long enough not to
    // expire in a normal run.
    static recorder::Timing fast() {
        return {.tick = 5ms, .start_wait = 2s, .finish_wait = 2s, .test_feed = 1ms};
    }
    // The first tick would come after an hour, so the only chunk a test can see is the tail sent
    // at the end.
    static recorder::Timing no_ticks() {
        return {.tick = 1h, .start_wait = 2s, .finish_wait = 2s, .test_feed = 1ms};
    }

    test::TempHome home;  // and no test audio unless a test sets it
    test::ScopedEnv no_test_audio{"TAVORIN_AGENT_TEST_AUDIO", std::nullopt};
    std::shared_ptr<FakeMicrophone> mic = std::make_shared<FakeMicrophone>();
    Chunks chunks;
};

// Without audio the result is still a valid WAV, with a header and no samples, and the sink is not
// called with an empty chunk.
TEST_F(RecorderTest, ImmediateFinishGivesAnEmptyWavAndNoChunk) {
    auto handle = recorder::start(chunks.sink(), options());
    ASSERT_TRUE(handle) << handle.error();
    auto wav = recorder::finish(std::move(*handle));
    ASSERT_TRUE(wav) << wav.error();
    EXPECT_EQ(*wav, wav::encode({}, 16000));
    EXPECT_TRUE(chunks.snapshot().empty());
    EXPECT_TRUE(mic->wait_until_closed());
}

TEST_F(RecorderTest, StereoFloatTicksGiveQuarterSecondChunksAt16kHz) {
    auto handle = recorder::start(chunks.sink(), options());
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_EQ(mic->config.sample_rate, 48000u);
    EXPECT_EQ(mic->config.channels, 2);

    // 12000 frames at 48 kHz last 250 ms and become 4000 samples at 16 kHz. The channels are
    // averaged: (0.5 + 0.25) / 2 = 0.375. Waiting for the first chunk before the second block
    // keeps the two from being merged into one.
    mic->deliver(interleaved_stereo(12000, 0.5f, 0.25f));  // 250 ms
    ASSERT_TRUE(chunks.wait_for_count(1));
    mic->deliver(interleaved_stereo(12000, -0.5f, -0.25f));
    ASSERT_TRUE(chunks.wait_for_count(2));
    auto got = chunks.snapshot();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], pcm_of(4000, 0.375f));
    EXPECT_EQ(got[1], pcm_of(4000, -0.375f));

    auto wav = recorder::finish(std::move(*handle));
    ASSERT_TRUE(wav) << wav.error();
    // 4000 samples of the first value, then resize appends 4000 of the second.
    std::vector<float> whole(4000, 0.375f);
    whole.resize(8000, -0.375f);
    EXPECT_EQ(*wav, wav::encode(whole, 16000));
    // The WAV header takes 44 bytes; what follows must be exactly the chunks joined, so the live
    // audio and the file do not differ.
    EXPECT_EQ(wav->substr(44), got[0] + got[1]);
}

TEST_F(RecorderTest, TheTailReachesTheSinkBeforeTheWav) {
    auto handle = recorder::start(chunks.sink(), options(no_ticks()));
    ASSERT_TRUE(handle);
    // 4800 frames at 48 kHz are 100 ms, hence 1600 samples at 16 kHz.
    mic->deliver(interleaved_stereo(4800, 0.1f, 0.1f));
    auto wav = recorder::finish(std::move(*handle));
    ASSERT_TRUE(wav);
    auto got = chunks.snapshot();  // finish has returned, so the tail came first
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], pcm_of(1600, 0.1f));
    EXPECT_EQ(wav->substr(44), got[0]);
}

TEST_F(RecorderTest, DeviceSampleFormatsAreConverted) {
    struct Case {
        const char* name;
        SampleFormat format;
        std::vector<std::byte> block;
        std::vector<std::int16_t> pcm;
    };
    // Copies the values' memory representation, so blocks of different sample types fit in one
    // table.
    auto bytes = [](auto values) {
        std::vector<std::byte> out(values.size() * sizeof(values[0]));
        std::memcpy(out.data(), values.data(), out.size());
        return out;
    };
    // Values are scaled to 32767 and cut, not rounded: 0.25 gives 8191.75, so 8191, and 1 << 30,
    // half of full scale, gives 16383. Out-of-range -2.0 is clamped, and the lowest integers come
    // out as -32767, never -32768. Unsigned samples are centred on 32768; the top one, 65535, ends
    // just short of full scale at 32766.
    const Case cases[] = {
        {"float", SampleFormat::F32, bytes(std::vector<float>{0.25f, -2.0f}), {8191, -32767}},
        {"signed 16",
         SampleFormat::I16,
         bytes(std::vector<std::int16_t>{-32768, 32767, 0}),
         {-32767, 32767, 0}},
        {"unsigned 16",
         SampleFormat::U16,
         bytes(std::vector<std::uint16_t>{0, 32768, 65535}),
         {-32767, 0, 32766}},
        {"signed 32",
         SampleFormat::I32,
         bytes(std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::min(), 1 << 30,
                                         std::numeric_limits<std::int32_t>::max()}),
         {-32767, 16383, 32767}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One channel at 16 kHz already, so neither mixing nor resampling can blur the conversion
        // under test.
        mic->format = {16000, 1, c.format, c.name};
        auto handle = recorder::start(nullptr, options());
        ASSERT_TRUE(handle) << handle.error();
        {
            // The block is already bytes, so it goes straight to the callback, under the lock that
            // deliver would take.
            std::lock_guard lock(mic->mutex);
            mic->on_data(c.block);
        }
        auto wav = recorder::finish(std::move(*handle));
        ASSERT_TRUE(wav);
        EXPECT_EQ(wav->substr(44), test::pcm16_body(c.pcm));
    }
}

TEST_F(RecorderTest, StartFailuresCarryTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(FakeMicrophone&)> script;
        std::string text;
    };
    // The cases follow the order in which start meets the obstacles: device, format, stream,
    // playback. Failing to read the format has a text of its own; an unsupported format is
    // reported with the name the device gave it.
    const Case cases[] = {
        {"no device", [](auto& m) { m.present = false; }, "Aucun micro disponible"},
        {"format unreadable", [](auto& m) { m.format_error = "busy"; }, "Micro indisponible : busy"},
        {"format refused",
         [](auto& m) {
             m.format = {44100, 2, SampleFormat::Other, "u8"};
         },
         "Micro non autorisé ou indisponible : format audio non géré : u8"},
        {"stream not built", [](auto& m) { m.build_error = "denied"; },
         "Micro non autorisé ou indisponible : denied"},
        {"stream not started", [](auto& m) { m.play_error = "gone"; },
         "Micro non autorisé ou indisponible : gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh microphone for each case, or the errors scripted earlier would still apply.
        mic = std::make_shared<FakeMicrophone>();
        c.script(*mic);
        auto handle = recorder::start(nullptr, options());
        ASSERT_FALSE(handle);
        EXPECT_EQ(handle.error(), c.text);
        // Matters most for the last case, where a stream was built and must be let go although it
        // never played.
        EXPECT_TRUE(mic->wait_until_closed());
    }
}

TEST_F(RecorderTest, PausedBlocksAreDropped) {
    mic->format = {16000, 1, SampleFormat::F32, "float32le"};
    auto handle = recorder::start(nullptr, options());
    ASSERT_TRUE(handle);
    mic->deliver(std::vector<float>{0.5f, 0.5f});
    // deliver returns only once the block is handled, so the flag changes cleanly between blocks.
    // The three paused samples are left out, not replaced by silence: 2 + 1 samples remain.
    handle->paused->store(true);
    mic->deliver(std::vector<float>{0.9f, 0.9f, 0.9f});
    handle->paused->store(false);
    mic->deliver(std::vector<float>{-0.5f});
    auto wav = recorder::finish(std::move(*handle));
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->substr(44), wav::to_pcm16(std::vector<float>{0.5f, 0.5f, -0.5f}));
}

TEST_F(RecorderTest, CancelAndDroppingTheHandleDeliverNothing) {
    {
        // Without ticks these 1600 samples could reach the sink only as a tail, which is what a
        // cancel must hold back.
        auto handle = recorder::start(chunks.sink(), options(no_ticks()));
        ASSERT_TRUE(handle);
        mic->deliver(interleaved_stereo(4800, 0.1f, 0.1f));
        recorder::cancel(std::move(*handle));
        EXPECT_TRUE(mic->wait_until_closed());
    }
    {
        // No explicit cancel this time: the handle's destruction at the end of the block has to
        // close the stream.
        auto handle = recorder::start(chunks.sink(), options(no_ticks()));
        ASSERT_TRUE(handle);
        mic->deliver(interleaved_stereo(4800, 0.1f, 0.1f));
    }
    EXPECT_TRUE(mic->wait_until_closed());
    EXPECT_TRUE(chunks.snapshot().empty());  // no tail after a cancel
}

// The sound server gone mid-recording: the recording stops taking audio there, lets the stream go, and
// says at its end that it holds only what came before.
TEST_F(RecorderTest, AStreamErrorEndsTheAudioAndMarksTheRecordingPartial) {
    test::LogCapture logs;
    mic->format = {16000, 1, SampleFormat::F32, "float32le"};
    auto handle = recorder::start(nullptr, options());
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->fault);
    mic->deliver(std::vector<float>{0.5f});
    EXPECT_FALSE(handle->fault->failed());
    // A copy taken while the stream plays, because its destruction clears on_data. It lets the
    // test deliver a block after the failure, which must not show up in the WAV.
    audio_input::DataCallback late = [&] {
        std::lock_guard lock(mic->mutex);
        return mic->on_data;
    }();
    mic->fail_stream("Connection terminated");
    EXPECT_TRUE(handle->fault->failed());
    // What a broken stream still hands is not the recording's.
    std::vector<float> after{0.25f};
    late({reinterpret_cast<const std::byte*>(after.data()), sizeof(float)});
    EXPECT_TRUE(mic->wait_until_closed()) << "the failed stream is let go before the stop";
    auto finished = recorder::finish_live(std::move(*handle));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->wav.substr(44), wav::to_pcm16(std::vector<float>{0.5f}));
    EXPECT_EQ(finished->stream_error, "Connection terminated");
    EXPECT_TRUE(logs.contains("[tavorin_agent::recorder][WARN] microphone stream: Connection terminated"));

    // A second recording on the same microphone shows that the error belongs to the first one and
    // does not carry over.
    auto whole = recorder::start(nullptr, options());
    ASSERT_TRUE(whole);
    mic->deliver(std::vector<float>{0.5f});
    auto good = recorder::finish_live(std::move(*whole));
    ASSERT_TRUE(good);
    EXPECT_FALSE(good->stream_error);
}

// A sound server that stops answering must not freeze the caller.
TEST_F(RecorderTest, HungServerFailsStartAndFinishWithinTheirTimeOuts) {
    auto timing = fast();
    timing.start_wait = 50ms;

    // The host blocks before giving a device, so only start_wait can end the call. The 1 s limit
    // leaves room for slow machines while staying below the usual 2 s wait.
    mic->hang_on_open = true;
    auto began = std::chrono::steady_clock::now();
    auto handle = recorder::start(nullptr, options(timing));
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), "Micro indisponible");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    mic->release();  // the late start finds its handle gone and releases everything
    EXPECT_TRUE(mic->wait_until_closed());

    // The old microphone stays released for good and could not hang again.
    mic = std::make_shared<FakeMicrophone>();
    mic->hang_on_release = true;
    timing = fast();
    timing.finish_wait = 50ms;
    handle = recorder::start(nullptr, options(timing));
    ASSERT_TRUE(handle);
    // The stream's destructor blocks here, so finish gives up after 50 ms and reports an
    // interrupted recording instead of returning a WAV.
    auto wav = recorder::finish(std::move(*handle));
    ASSERT_FALSE(wav);
    EXPECT_EQ(wav.error(), "enregistrement interrompu");
    mic->release();
    EXPECT_TRUE(mic->wait_until_closed());
}

class RecorderTestAudio : public RecorderTest {
  protected:
    // The temporary stream is closed at the end of its statement, so the file is complete when its
    // path is returned.
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        auto path = home.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

TEST_F(RecorderTestAudio, FileIsFedAtItsRateAndDeliveredAt16kHz) {
    std::vector<std::int16_t> samples(8820);  // 0.2 s at 44.1 kHz, stereo-averaged below
    std::vector<std::int16_t> stereo;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        stereo.push_back(8000);
        stereo.push_back(-2000);
    }
    auto path = write("take.wav", test::pcm16_wav(2, 44100, stereo));
    test::ScopedEnv env("TAVORIN_AGENT_TEST_AUDIO", path.string());
    // If the recorder did ask for it, start would fail with "Aucun micro disponible".
    mic->present = false;  // the microphone is not asked

    auto handle = recorder::start(chunks.sink(), options());
    ASSERT_TRUE(handle) << handle.error();
    // Stopping only now makes the whole file part of the recording: 2 × 1,600 samples × 2 bytes =
    // 6,400.
    ASSERT_TRUE(chunks.wait_for_bytes(6400));  // two chunks of 4,410 samples, 1,600 each at 16 kHz
    auto wav = recorder::finish(std::move(*handle));
    ASSERT_TRUE(wav);
    // The left and right values are each scaled to floats and then averaged, about 0.0916. The
    // comparison is exact, so the expected value follows the same steps.
    float mono = (8000 / 32767.0f + -2000 / 32767.0f) / 2.0f;
    EXPECT_EQ(*wav, wav::encode(std::vector<float>(3200, mono), 16000));
}

// Test audio that ends as a lost sound server does: the whole file, then the stream's error.
TEST_F(RecorderTestAudio, TheFilesStreamCanEndWithAnError) {
    auto path = write("take.wav", wav::encode(std::vector<float>(1600, 0.25f), 16000));
    test::ScopedEnv env("TAVORIN_AGENT_TEST_AUDIO", path.string());
    test::ScopedEnv error("TAVORIN_AGENT_TEST_AUDIO_ERROR", "Connection terminated");
    auto handle = recorder::start(nullptr, options());
    ASSERT_TRUE(handle) << handle.error();
    // The failure is polled for, with a limit so that a missing error fails the test instead of
    // hanging it.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!handle->fault->failed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(handle->fault->failed());
    auto finished = recorder::finish_live(std::move(*handle));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->stream_error, "Connection terminated");
    // The file is already mono at 16 kHz, so it must come back unchanged and whole despite the
    // error.
    EXPECT_EQ(finished->wav, wav::encode(std::vector<float>(1600, 0.25f), 16000));
}

// The fake microphone is present, yet the recorder must refuse rather than fall back on it.
TEST_F(RecorderTestAudio, UnreadableFileRefusesTheRecording) {
    auto path = home.path() / "missing.wav";
    test::ScopedEnv env("TAVORIN_AGENT_TEST_AUDIO", path.string());
    auto handle = recorder::start(nullptr, options());
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), "audio de test illisible : " + path.string());
}

}  // namespace
