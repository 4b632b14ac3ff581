// The microphone's hooks inside a real application: the device thread, driven by a scripted device,
// stores the name, posts every input to the UI thread in report order and lights the LED from the
// agent's own phase. The toggle is scripted on that phase, so these cases do not depend on the flow.
#include <gtest/gtest.h>

#include <thread>

#include "app/agent/agent.h"
#include "app/main/start.h"
#include "app/microphone/speechmike.h"
#include "shell/app.h"
#include "shell/support/gtk_session.h"
#include "shell/support/test_assets.h"
#include "speechmike/fake_hid.h"
#include "speechmike/session.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace tavorin::speechmike;
using namespace tavorin::speechmike::test;
using namespace std::chrono_literals;

namespace {

constexpr WatchTiming kTiming{.scan_interval = 10ms, .read_timeout = 10ms};
constexpr auto kShortClick = 150ms;
constexpr std::string_view kPath = "/dev/hidraw-test";

// A scripted device whose time-outs take their time, so a hold lasts as long as its reads.
class PacedDevice final : public HidIo {
  public:
    explicit PacedDevice(std::unique_ptr<HidIo> inner) : inner_(std::move(inner)) {}
    std::expected<std::size_t, std::string> read_timeout(std::span<std::uint8_t> buffer,
                                                         std::chrono::milliseconds timeout) override {
        auto got = inner_->read_timeout(buffer, timeout);
        if (got && *got == 0) {
            std::this_thread::sleep_for(timeout);
        }
        return got;
    }
    std::expected<void, std::string> write(std::span<const std::uint8_t> report) override {
        return inner_->write(report);
    }

  private:
    std::unique_ptr<HidIo> inner_;
};

void add_timeouts(std::vector<Read>& reads, int count) {
    reads.insert(reads.end(), count, Read::timeout());
}

std::string led(bool on) {
    return "mic:write " + hex(on ? std::span<const std::uint8_t>(kLedOnReport)
                                 : std::span<const std::uint8_t>(kLedOffReport));
}

// The entries that start with one of the prefixes, in journal order.
std::vector<std::string> only(const std::vector<std::string>& entries,
                              std::vector<std::string_view> prefixes) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        for (auto prefix : prefixes) {
            if (entry.starts_with(prefix)) {
                out.push_back(entry);
                break;
            }
        }
    }
    return out;
}

constexpr std::string_view kButtonLog = "log:INFO:speechmike: record";
constexpr std::string_view kLatchLog = "log:INFO:speechmike: short click";
const std::string kStarts = "log:INFO:speechmike: record pressed, dictation starts";
const std::string kLatched = "log:INFO:speechmike: short click, dictation latched";
const std::string kEnds = "log:INFO:speechmike: record released, the take ends";

class MicrophoneInTheAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        shell::Builder builder;
        main::manage_states(builder, std::nullopt);
        auto built =
            builder.build(tavorin::test::test_context(assets_, {}, "ch.tavorin.test.speechmike"), {"test"});
        ASSERT_TRUE(built.has_value()) << built.error();
        app_ = std::move(std::get<shell::Started>(*built).app);
        handle_ = app_->handle();
        auto& mike = handle_.state<SpeechMike>();
        mike.tracker.set(PressTracker(ButtonTiming{.short_click = kShortClick}));
        // The dictation toggle as the flow's table has it, on the real phase.
        mike.flow.toggle = [this](const shell::AppHandle& app) {
            ++toggles_;
            auto& phase = app.state<Agent>().phase;
            AgentPhase now = phase.get();
            if (now.kind == AgentPhase::Kind::Recording) {
                phase.set(AgentPhase::idle());
            } else if (now.is_free()) {
                phase.set(AgentPhase::recording(std::chrono::steady_clock::now()));
            }
        };
    }

    // Runs the device thread with one session of `reads` (then no device), until the UI thread has
    // handled everything the session posted.
    std::vector<std::string> play(std::vector<Read> reads) {
        JournalLog log(journal_);
        FakeHid hid(journal_,
                    {std::vector<HidInterface>{{std::string(kPath), 0x0911, 0x0C1C, kUsagePage, kUsage}},
                     std::vector<HidInterface>{}});
        hid.on_open(std::string(kPath), [&]() -> std::expected<std::unique_ptr<HidIo>, std::string> {
            return std::make_unique<PacedDevice>(std::make_unique<FakeDevice>("mic", journal_, reads));
        });
        auto note_name = [&] {
            auto name = device_name(handle_);
            if (names_.empty() || names_.back() != name) {
                names_.push_back(name);
            }
        };
        auto events = speechmike::events(handle_);
        note_name();
        std::jthread watcher([&](std::stop_token stop) { device::watch_with(*events, hid, kTiming, stop); });
        bool closed = app_->run_until(
            [&] {
                note_name();
                return journal_.count("mic:closed") == 1;
            },
            20s);
        EXPECT_TRUE(closed) << "the session never ended";
        // The session posted everything before the device closed; this runs after all of it.
        bool drained = false;
        EXPECT_TRUE(handle_.post([&](shell::App&) { drained = true; }).has_value());
        EXPECT_TRUE(app_->run_until([&] { return drained; }, 10s));
        note_name();
        watcher.request_stop();
        watcher.join();
        return journal_.entries();
    }

    AgentPhase::Kind phase() const { return handle_.state<Agent>().phase.get().kind; }

    tavorin::test::TempHome home_;
    tavorin::test::TestAssets assets_;
    std::unique_ptr<shell::App> app_;
    shell::AppHandle handle_;
    int toggles_ = 0;  // UI thread only
    Journal journal_;
    std::vector<std::optional<std::string>> names_;
};

}  // namespace

TEST_F(MicrophoneInTheAgent, AHoldRecordsUntilItsReleaseAndTheLedFollowsThePhase) {
    EXPECT_EQ(device_name(handle_), std::nullopt) << "no device found yet";
    std::vector<Read> reads{Read::timeout(), Read::button(true)};
    add_timeouts(reads, 30);
    reads.push_back(Read::button(false));
    add_timeouts(reads, 30);
    auto entries = play(reads);

    EXPECT_EQ(only(entries, {kButtonLog, kLatchLog}), (std::vector<std::string>{kStarts, kEnds}));
    EXPECT_EQ(toggles_, 2);
    EXPECT_EQ(phase(), AgentPhase::Kind::Idle);
    // Off at the first read, on once the press made the phase Recording, off after the release.
    EXPECT_EQ(only(entries, {"mic:write 00 02"}),
              (std::vector<std::string>{led(false), led(true), led(false)}));
    EXPECT_EQ(names_,
              (std::vector<std::optional<std::string>>{std::nullopt, "SpeechMike Premium", std::nullopt}));
}

TEST_F(MicrophoneInTheAgent, AShortClickKeepsRecordingUntilTheNextRelease) {
    std::vector<Read> reads{Read::timeout(), Read::button(true), Read::button(false)};
    add_timeouts(reads, 30);
    reads.push_back(Read::button(true));
    reads.push_back(Read::button(false));
    add_timeouts(reads, 30);
    auto entries = play(reads);

    EXPECT_EQ(only(entries, {kButtonLog, kLatchLog}), (std::vector<std::string>{kStarts, kLatched, kEnds}));
    EXPECT_EQ(toggles_, 2);
    EXPECT_EQ(phase(), AgentPhase::Kind::Idle);
    EXPECT_EQ(only(entries, {"mic:write 00 02"}),
              (std::vector<std::string>{led(false), led(true), led(false)}));
}

TEST_F(MicrophoneInTheAgent, AnUnplugDuringAHeldPressStillEndsTheTake) {
    std::vector<Read> reads{Read::timeout(), Read::button(true)};
    add_timeouts(reads, 30);
    reads.push_back(Read::fail());
    auto entries = play(reads);

    // The device thread reports the release and at once the disconnection; the take still ends, since
    // the reset of the disconnection waits behind the release on the UI thread.
    EXPECT_EQ(
        only(entries, {kButtonLog, "log:INFO:speechmike: read stopped"}),
        (std::vector<std::string>{kStarts, "log:INFO:speechmike: read stopped (device unplugged)", kEnds}));
    EXPECT_EQ(toggles_, 2);
    EXPECT_EQ(phase(), AgentPhase::Kind::Idle);
    EXPECT_EQ(device_name(handle_), std::nullopt);
}

TEST_F(MicrophoneInTheAgent, RecordingIsThePhaseOrElseTheInlineDictation) {
    using P = InlineStatus::Phase;
    struct Case {
        std::string_view name;
        AgentPhase phase;
        std::optional<InlineStatus> inline_status;
        bool recording;
    };
    const auto now = std::chrono::steady_clock::now();
    const std::vector<Case> cases = {
        {"idle", AgentPhase::idle(), std::nullopt, false},
        {"recording", AgentPhase::recording(now), std::nullopt, true},
        {"transcribing", AgentPhase::transcribing("Tavorin"), std::nullopt, false},
        {"inline dictation recording over a kept text", AgentPhase::failed("x", "texte"),
         InlineStatus{.phase = P::Recording, .since = now}, true},
        {"inline dictation transcribing", AgentPhase::failed("x", "texte"),
         InlineStatus{.phase = P::Transcribing}, false},
        {"inline dictation failed", AgentPhase::idle(), InlineStatus{.phase = P::Failed, .message = "non"},
         false},
    };
    Agent& agent = handle_.state<Agent>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        agent.phase.set(c.phase);
        agent.inline_status.set(c.inline_status);
        EXPECT_EQ(speechmike::recording(handle_), c.recording);
    }
}
