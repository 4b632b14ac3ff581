// The live take inside a real shell application on Xvfb, against the fake service and real-time server:
// a session that ends during the take, a final that comes after the wait, two insertions started at
// once, and a paste meant for a window that is no longer in front.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "app/agent/agent.h"
#include "app/dictation/audio_input.h"
#include "app/dictation/flow.h"
#include "app/dictation/flow_insert.h"
#include "app/live/live.h"
#include "app/main/app_menu.h"
#include "app/main/ending.h"
#include "app/owner/gate.h"
#include "app/support/agent_harness.h"
#include "app/support/browser_link.h"
#include "app/support/library_leaks.h"
#include "app/widget/widget.h"
#include "core/base/base64.h"
#include "core/base/tasks.h"
#include "core/base/wav.h"
#include "core/storage/files.h"
#include "core/storage/ledger.h"
#include "desktop/support/test_app.h"
#include "peers/fake_realtime.h"
#include "peers/fake_realtime_token.h"
#include "peers/fake_service.h"
#include "peers/fake_transcription.h"
#include "shell/app.h"
#include "shell/support/test_assets.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "web-bridge/server.h"

// After the agent's headers: Xlib's macros.
#include "app/support/dictating_agent.h"

using namespace tavorin;
using namespace std::chrono_literals;
using json::Json;

namespace {

class LiveSessionTest : public ::testing::Test {
  protected:
    test::TempHome home;
    test::FakeService service;
    test::FakeRealtime realtime;
    test::TestAssets assets;
    std::unique_ptr<test::ScopedEnv> audio_;
    std::unique_ptr<shell::App> app;
    shell::AppHandle handle;

    void SetUp() override {
        Json config = {{"transcriber", "tavorin"},
                       {"apiUrl", service.transcription_url()},
                       {"apiBaseUrl", service.base_url()},
                       {"textField", "transcript"},
                       {"apiToken", std::string(test::FakeService::token)}};
        auto path = config::path().value();
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << config.dump();
        test::serve_realtime_token(service, {.ws_url = realtime.url()});
        test::serve_take_format(service, [](const Json& body) { return body.value("take", ""); });

        // A second of audio, a rising ramp, fed at once for every take.
        std::vector<float> ramp(16000);
        for (std::size_t i = 0; i < ramp.size(); ++i) {
            ramp[i] = -0.9f + 1.8f * static_cast<float>(i) / static_cast<float>(ramp.size());
        }
        auto wav = home.path() / "take.wav";
        std::ofstream(wav, std::ios::binary) << wav::encode(ramp, 16000);
        audio_ = std::make_unique<test::ScopedEnv>("TAVORIN_AGENT_TEST_AUDIO", wav.string());

        live::Timing timing;
        timing.final_wait = 300ms;
        timing.final_poll = 10ms;
        timing.event_poll = 50ms;
        timing.capture.timing = {.tick = 10ms, .start_wait = 2s, .finish_wait = 2s, .test_feed = 1ms};
        adjust(timing);
        live::default_timing.set(timing);
        flow::insert_timing.set({.done_shown = 50ms, .turn_wait = 20s});

        // The test applications keep their accessibility bridge (kAccessible).
        auto built = test::build_flow_app(assets, home.path() / "insertions.jsonl", "live");
        ASSERT_TRUE(built.has_value()) << built.error();
        app = std::move(*built);
        handle = app->handle();
    }

    void TearDown() override {
        if (app) {
            // The take's end (its text written and stored, its insertion's outcome recorded), then every
            // task the case started, before the next case changes the timing.
            pump_until(
                [&] {
                    auto kind = flow::phase(handle).kind;
                    return kind != AgentPhase::Kind::Transcribing && kind != AgentPhase::Kind::Generating &&
                           kind != AgentPhase::Kind::Inserting && !flow::unfinished(handle).running();
                },
                20s);
            // A failure held for a free widget keeps its watcher polling, in every later case too: nobody
            // frees this widget any more.
            agent().held_failures.lock()->waiting.clear();
            EXPECT_TRUE(pump_until([] { return tasks::drain(0ms); }, 20s)) << "a task outlived its case";
            pump_for(100ms);
        }
        live::default_timing.set({});
        flow::insert_timing.set({});
    }

    // A fixture's own limits for the session, before the agent's state is built.
    virtual void adjust(live::Timing&) {}

    Agent& agent() { return handle.state<Agent>(); }
    live::LiveSession& session() { return *handle.state<live::LiveState>().session; }
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return app->run_until(done, limit);
    }
    void pump_for(std::chrono::milliseconds duration) {
        (void)app->run_until([] { return false; }, duration);  // only the wait counts
    }
    template <typename F>
    auto locked(F read) {
        std::lock_guard lock(session().mutex);
        return read(session());
    }

    // One take of `length`, ended as the stop would.
    void take(std::chrono::milliseconds length) {
        auto since = std::chrono::steady_clock::now();
        ASSERT_TRUE(live::start_take(handle));
        pump_for(length);
        live::end_take(handle, since);
    }
    std::optional<std::string> formatted_take(std::size_t index) {
        if (!pump_until([&] { return service.count("formatRadiologyTake") > index; })) {
            return std::nullopt;
        }
        return service.requests_for("formatRadiologyTake")[index].json().value("take", "");
    }
};

const std::vector<std::string> kAccessible = {"NO_AT_BRIDGE=0"};

std::vector<test::RealtimeStep> then(std::vector<test::RealtimeStep> steps) {
    auto script = test::RealtimeStep::ready();
    script.insert(script.end(), steps.begin(), steps.end());
    return script;
}

}  // namespace

TEST_F(LiveSessionTest, ASessionThatEndsDuringTheTakeHasTheWholeRecordingTranscribed) {
    test::answer_transcription(service, {.text = "Tout ce qui a été dit."});
    realtime.set_script(
        then({test::RealtimeStep::await_text("activityStart"),
              test::RealtimeStep::send(R"({"serverContent":{"inputTranscription":{"text":"Tout"}}})"),
              test::RealtimeStep::close(1000, "quota")}));
    take(600ms);
    EXPECT_EQ(formatted_take(0), "Tout ce qui a été dit.") << "not the partial live text";
    EXPECT_EQ(service.count("transcription"), 1u);
}

// The session closed after one word and the transcription of the recording refused: the word alone is
// not the take. Nothing is pasted or written, the one outcome says the transcription failed, and the
// card keeps the recording for « Réessayer », which makes the whole take.
TEST_F(LiveSessionTest, AnIncompleteTakeWhoseTranscriptionIsRefusedKeepsItsRecording) {
    test::answer_transcription(service, {.status = 500});
    realtime.set_script(
        then({test::RealtimeStep::await_text("activityStart"),
              test::RealtimeStep::send(R"({"serverContent":{"inputTranscription":{"text":"Tout"}}})"),
              test::RealtimeStep::close(1000, "quota")}));
    take(600ms);
    ASSERT_TRUE(pump_until([&] { return agent().retry.lock()->has_value(); })) << "the recording is kept";
    AgentPhase phase = flow::phase(handle);
    EXPECT_EQ(phase.kind, AgentPhase::Kind::Failed);
    EXPECT_TRUE(phase.text.starts_with("Prise incomplète : la transcription de l'enregistrement a échoué"))
        << phase.text;
    EXPECT_EQ(phase.pending_text, std::nullopt) << "« Réessayer » is offered";
    EXPECT_GT(agent().retry.get()->wav.size(), 16000u);
    pump_for(200ms);
    EXPECT_EQ(service.count("formatRadiologyTake"), 0u) << "the word alone went nowhere";
    std::string log = test::read_file((home.path() / "insertions.jsonl").string()).value_or("");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(R"("outcome":"failed_transcription")"), std::string::npos) << log;

    test::answer_transcription(service, {.text = "Tout ce qui a été dit."});
    flow::retry_transcription(handle);
    EXPECT_EQ(formatted_take(0), "Tout ce qui a été dit.");
}

TEST_F(LiveSessionTest, AWholeLiveTextNeedsNoTranscription) {
    test::answer_transcription(service, {.text = "ne doit pas servir"});
    realtime.set_script(
        then({test::RealtimeStep::await_text("activityEnd"),
              test::RealtimeStep::send(R"({"serverContent":{"inputTranscription":{"text":"Tout"}}})")}));
    take(300ms);
    EXPECT_EQ(formatted_take(0), "Tout");
    EXPECT_EQ(service.count("transcription"), 0u);
}

TEST_F(LiveSessionTest, AFinalAfterTheWaitNeverLandsInTheNextTake) {
    test::answer_transcription(service, {.text = "Premier."});
    realtime.set_script(
        then({test::RealtimeStep::await_text("activityEnd"), test::RealtimeStep::pause_for(1500ms),
              test::RealtimeStep::send(R"({"serverContent":{"inputTranscription":{"text":"en retard"}}})")}));
    take(300ms);
    ASSERT_TRUE(pump_until([&] { return realtime.record().connections == 1; }));
    // Connections from now on answer at once.
    realtime.set_script(
        then({test::RealtimeStep::await_text("activityEnd"),
              test::RealtimeStep::send(R"({"serverContent":{"inputTranscription":{"text":"deuxième"}}})")}));
    EXPECT_EQ(formatted_take(0), "Premier.") << "no final in time: the recording was transcribed";
    std::uint64_t first_generation = locked([](auto& s) { return s.generation; });
    EXPECT_GE(first_generation, 2u) << "the connection that owes a final was replaced";

    // The second take runs while the first connection's final arrives.
    take(2000ms);
    EXPECT_EQ(formatted_take(1), "deuxième");
    EXPECT_EQ(realtime.record().connections, 2);
}

TEST_F(LiveSessionTest, ChunksQueuedBeforeTheConnectionGoOutFirstInOrder) {
    realtime.set_script(
        then({test::RealtimeStep::await_text("activityEnd"),
              test::RealtimeStep::send(R"({"serverContent":{"inputTranscription":{"text":"ok"}}})")}));
    take(400ms);
    ASSERT_EQ(formatted_take(0), "ok");
    // The take's audio, as the service received it: the whole ramp, in order, though most of it was
    // captured before the connection was there.
    std::string pcm;
    for (const auto& text : realtime.record().texts()) {
        auto message = Json::parse(text, nullptr, false);
        if (message.contains("realtimeInput") && message["realtimeInput"].contains("audio")) {
            pcm += base64::decode(message["realtimeInput"]["audio"]["data"].get<std::string>()).value_or("");
        }
    }
    ASSERT_EQ(pcm.size(), 32000u) << "the whole second";
    std::int16_t last = INT16_MIN;
    for (std::size_t at = 0; at + 1 < pcm.size(); at += 2) {
        auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(pcm[at]) |
                                                (static_cast<unsigned char>(pcm[at + 1]) << 8));
        ASSERT_GE(sample, last) << "sample " << at / 2 << " out of order";
        last = sample;
    }
}

TEST_F(LiveSessionTest, NoLiveTextAndAFailedTranscriptionKeepTheRecordingForARetry) {
    test::serve_realtime_token(service, {.provider = "other"});  // no live session for this account
    test::answer_transcription(service, {.status = 500});
    take(300ms);
    ASSERT_TRUE(pump_until([&] { return agent().retry.lock()->has_value(); })) << "the recording is kept";
    AgentPhase phase = flow::phase(handle);
    EXPECT_EQ(phase.kind, AgentPhase::Kind::Failed);
    EXPECT_TRUE(phase.text.starts_with("Transcription échouée : ")) << phase.text;
    EXPECT_EQ(phase.pending_text, std::nullopt);
    std::string log = test::read_file((home.path() / "insertions.jsonl").string()).value_or("");
    EXPECT_NE(log.find(R"("outcome":"failed_transcription")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("mode":"radiology_live")"), std::string::npos) << log;

    // « Réessayer » sends the same recording again, and the take goes on as it would have.
    test::answer_transcription(service, {.text = "Enfin entendu."});
    flow::retry_transcription(handle);
    EXPECT_EQ(formatted_take(0), "Enfin entendu.");
    EXPECT_EQ(service.count("transcription"), 2u);
}

// A take is on disk from its start: its item says "recording" while it is spoken, holds the recording
// its card keeps once the transcription failed, and stays while « Réessayer » is in flight, until the
// retry's own outcome.
TEST_F(LiveSessionTest, ATakeIsOnDiskFromItsStartAndARetryKeepsItUntilItsOutcome) {
    test::serve_realtime_token(service, {.provider = "other"});  // no live text: the recording is all
    test::answer_transcription(service, {.status = 500});
    auto items = [] { return ledger::Store(*ledger::default_dir(), {}).load().items; };
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(live::start_take(handle));
    std::vector<ledger::Item> spoken = items();
    ASSERT_EQ(spoken.size(), 1u) << "on disk from the press";
    EXPECT_EQ(spoken[0].record["step"], "recording");
    EXPECT_EQ(spoken[0].record["mode"]["kind"], "dictation");
    pump_for(300ms);
    live::end_take(handle, since);
    ASSERT_TRUE(pump_until([&] { return agent().retry.lock()->has_value(); }));
    std::vector<ledger::Item> kept = items();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].id, spoken[0].id) << "the take's one item";
    EXPECT_EQ(kept[0].record["step"], "stopped");
    EXPECT_EQ(kept[0].audio, agent().retry.get()->wav);

    {
        test::HeldTranscription held(service, "Enfin entendu.");
        flow::retry_transcription(handle);
        ASSERT_TRUE(pump_until([&] { return service.count("transcription") == 2; }));
        EXPECT_FALSE(agent().retry.lock()->has_value()) << "the card let it go";
        std::vector<ledger::Item> in_flight = items();
        ASSERT_EQ(in_flight.size(), 1u) << "a kill now still finds it";
        EXPECT_EQ(in_flight[0].id, spoken[0].id);
    }
    EXPECT_EQ(formatted_take(0), "Enfin entendu.");
}

// A microphone whose stream never lets go: the recorder gives up on the recording at its finish wait.
class StuckMicrophone : public audio_input::Host {
    class Stream : public audio_input::InputStream {
      public:
        ~Stream() override { std::this_thread::sleep_for(1s); }
        std::expected<void, std::string> play() override { return {}; }
    };
    class Device : public audio_input::InputDevice {
      public:
        std::expected<audio_input::StreamFormat, std::string> default_input_format() override {
            return audio_input::StreamFormat{16000, 1, audio_input::SampleFormat::I16, "s16le"};
        }
        std::expected<std::unique_ptr<audio_input::InputStream>, std::string> build_input_stream(
            const audio_input::StreamConfig&, audio_input::SampleFormat, audio_input::DataCallback,
            audio_input::ErrorCallback) override {
            return std::make_unique<Stream>();
        }
    };

  public:
    std::unique_ptr<audio_input::InputDevice> default_input_device() override {
        return std::make_unique<Device>();
    }
};

class LostRecording : public LiveSessionTest {
  protected:
    void adjust(live::Timing& timing) override {
        timing.capture.host = std::make_shared<StuckMicrophone>();
        timing.capture.timing.finish_wait = 200ms;
    }
};

// No live text and no recording: the take does not end in silence, its card says that nothing was
// recorded, and the outcome is the microphone's.
TEST_F(LostRecording, ATakeWithNeitherLiveTextNorRecordingSaysSo) {
    audio_.reset();  // the stuck microphone, not the test audio
    test::serve_realtime_token(service, {.provider = "other"});
    take(200ms);
    ASSERT_TRUE(pump_until([&] { return flow::phase(handle).kind == AgentPhase::Kind::Failed; }));
    EXPECT_EQ(flow::phase(handle).text,
              "Prise perdue : enregistrement interrompu. Rien n'a été enregistré, dictez-la à nouveau.");
    std::string log = test::read_file((home.path() / "insertions.jsonl").string()).value_or("");
    EXPECT_NE(log.find(R"("outcome":"failed_microphone")"), std::string::npos) << log;
    EXPECT_EQ(service.count("formatRadiologyTake"), 0u);
    pump_for(1200ms);  // the stuck stream lets go before the next test
}

// The menu's quit while a take is still being formatted: the agent waits for the take to be written
// and stored, and past its wait it says in agent.log that a take was left.
class QuitDuringATake : public LiveSessionTest {
  protected:
    void quit(std::chrono::milliseconds quit_wait, bool answered) {
        main::ending::timing.set({.quit_wait = quit_wait, .session_wait = 20s, .poll = 20ms});
        auto gate = std::make_shared<std::promise<void>>();
        std::shared_future<void> opened = gate->get_future().share();
        test::serve_take_format(service, [opened](const Json& body) -> std::optional<std::string> {
            (void)opened.wait_for(20s);  // the checks below say whether it opened
            return body.value("take", "");
        });
        realtime.set_script(
            then({test::RealtimeStep::await_text("activityEnd"),
                  test::RealtimeStep::send(R"({"serverContent":{"inputTranscription":{"text":"Tout"}}})")}));
        take(300ms);
        ASSERT_TRUE(pump_until([&] { return service.count("formatRadiologyTake") == 1; }));
        EXPECT_EQ(flow::unfinished(handle).live_takes, 1u);

        test::LogCapture log;
        ASSERT_TRUE(handle.post([](shell::App& ui) { main::on_menu_event(ui, "quit"); }));
        std::jthread answer([&] {
            if (answered) {
                std::this_thread::sleep_for(300ms);
                gate->set_value();
            }
        });
        EXPECT_EQ(app->run(), 0);
        EXPECT_EQ(log.contains("1 live take(s) not finished, kept on disk for the next start"), !answered)
            << log.all();
        if (!answered) {
            // Past the wait the take is on disk as far as it got: its words, for the next start.
            std::vector<ledger::Item> left = ledger::Store(*ledger::default_dir(), {}).load().items;
            ASSERT_EQ(left.size(), 1u) << log.all();
            EXPECT_EQ(left[0].record["kind"], "text");
            EXPECT_EQ(left[0].record["step"], "transcribed");
            EXPECT_EQ(left[0].record["text"], "Tout");
        }
        answer.join();
        if (!answered) {
            gate->set_value();
        }
        EXPECT_TRUE(test::eventually([&] { return flow::unfinished(handle).live_takes == 0; }));
        main::ending::timing.set({});
    }
};

TEST_F(QuitDuringATake, WaitsForTheTakeToBeWritten) {
    quit(20s, true);
}

TEST_F(QuitDuringATake, PastItsWaitSaysATakeWasLeft) {
    quit(300ms, false);
}

TEST_F(LiveSessionTest, ATakeWhoseEndGetsNoThreadKeepsItsRecordingForARetry) {
    test::serve_realtime_token(service, {.provider = "other"});  // no live text: the recording is all
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(live::start_take(handle));
    pump_for(300ms);
    {
        tasks::RefuseThreads refuse;
        live::end_take(handle, since);
    }
    AgentPhase phase = flow::phase(handle);
    EXPECT_EQ(phase.kind, AgentPhase::Kind::Failed);
    EXPECT_EQ(phase.text, "Dictée non terminée : le système n'a pas pu lancer la suite.");
    ASSERT_TRUE(agent().retry.lock()->has_value()) << "the recording waits for « Réessayer »";
    EXPECT_EQ(service.count("transcription"), 0u);

    test::answer_transcription(service, {.text = "Repris."});
    flow::retry_transcription(handle);
    EXPECT_EQ(formatted_take(0), "Repris.");
}

// No thread for the end of a take that was heard: the card keeps the words heard for « Insérer » and
// the recording for « Réessayer »; a « Réessayer » that gets no thread keeps that recording again.
TEST_F(LiveSessionTest, WithoutAThreadTheCardKeepsWhatWasHeardAndARetryKeepsTheRecording) {
    realtime.set_script(
        then({test::RealtimeStep::await_text("activityStart"),
              test::RealtimeStep::send(R"({"serverContent":{"inputTranscription":{"text":"le foie"}}})")}));
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(live::start_take(handle));
    ASSERT_TRUE(pump_until([&] { return locked([](auto& s) { return s.finals.size() == 1; }); }));
    {
        tasks::RefuseThreads refuse;
        live::end_take(handle, since);
    }
    AgentPhase phase = flow::phase(handle);
    EXPECT_EQ(phase.text, "Dictée non terminée : le système n'a pas pu lancer la suite.");
    EXPECT_EQ(phase.pending_text, "le foie");
    ASSERT_TRUE(agent().retry.lock()->has_value()) << "the recording waits for « Réessayer »";
    const std::string wav = agent().retry.get()->wav;
    EXPECT_GT(wav.size(), 44u);
    EXPECT_FALSE(locked([](auto& s) { return s.take_active; }));
    EXPECT_FALSE(agent().live_text.get().has_value());

    {
        tasks::RefuseThreads refuse;
        flow::retry_transcription(handle);
    }
    EXPECT_EQ(flow::phase(handle), AgentPhase::failed(std::string(flow::kTryAgainLater)));
    ASSERT_TRUE(agent().retry.lock()->has_value());
    EXPECT_EQ(agent().retry.get()->wav, wav) << "the same recording, still kept";
    EXPECT_EQ(service.count("transcription"), 0u);

    test::answer_transcription(service, {.text = "Le foie est normal."});
    flow::retry_transcription(handle);
    EXPECT_EQ(formatted_take(0), "Le foie est normal.");
    EXPECT_EQ(service.count("transcription"), 1u);
}

// The connection's two attempts: the first with the cached token while it is young, else with one
// fetched; the second, after any failure of the first, always with a token fetched anew. Only the
// second one's failure is logged.
TEST_F(LiveSessionTest, TheSecondAttemptConnectsWithATokenFetchedAnew) {
    test::FakeRealtime refusing({.refuse_upgrade = true});
    test::FakeRealtime expired;  // answers the set-up with an error
    expired.set_script({test::RealtimeStep::await_text("setup"),
                        test::RealtimeStep::send(R"({"error":{"message":"session expirée"}})")});
    realtime.set_script(test::RealtimeStep::ready());
    struct Case {
        std::string_view name;
        std::optional<std::string> cached;  // a young token already there
        std::vector<std::string> fetched;   // the addresses of the tokens handed out, in order
        bool connects;
    };
    const Case cases[] = {
        {"the first token fetched is refused", std::nullopt, {refusing.url(), realtime.url()}, true},
        {"the cached token is refused", refusing.url(), {realtime.url()}, true},
        {"both attempts fail", std::nullopt, {refusing.url(), expired.url()}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto handed = std::make_shared<std::atomic<std::size_t>>(0);
        service.on("getRealtimeToken", [handed, urls = c.fetched](const test::RecordedRequest&) {
            std::size_t at = std::min(handed->fetch_add(1), urls.size() - 1);
            return test::FakeReply::json({{"provider", "gemini"}, {"wsUrl", urls[at]}});
        });
        locked([&](live::LiveSession& s) {
            s.connection.reset();
            ++s.generation;
            s.cached_token.reset();
            if (c.cached) {
                s.cached_token = live::CachedToken{{*c.cached, nullptr}, s.now()};
            }
        });
        std::size_t refused = refusing.record().handshakes.size();
        test::LogCapture log;

        live::run_session(handle);
        EXPECT_EQ(handed->load(), c.fetched.size());
        EXPECT_EQ(refusing.record().handshakes.size(), refused + 1) << "the first attempt went there";
        EXPECT_FALSE(locked([](auto& s) { return s.connecting; }));
        EXPECT_EQ(locked([](auto& s) { return s.connection.has_value(); }), c.connects);
        EXPECT_EQ(locked([](auto& s) { return s.cached_token ? s.cached_token->token.ws_url : ""; }),
                  c.fetched.back())
            << "the token fetched last is the one kept";
        std::vector<std::string> warned;
        for (const std::string& line : log.lines()) {
            if (line.find("[WARN]") != std::string::npos &&
                line.find("radiologie en direct") != std::string::npos) {
                warned.push_back(line);
            }
        }
        if (c.connects) {
            EXPECT_TRUE(warned.empty()) << log.all();
            continue;
        }
        ASSERT_EQ(warned.size(), 1u) << log.all();
        EXPECT_NE(warned[0].find("radiologie en direct : dictée en direct : "), std::string::npos)
            << warned[0];
        EXPECT_NE(warned[0].find("session expirée"), std::string::npos) << "the second one's failure";
        EXPECT_EQ(warned[0].find("403"), std::string::npos) << warned[0];
    }
}

TEST_F(LiveSessionTest, ATemplatePickedDuringTheTakeNeverMovesItOffTheLiveRoad) {
    ReportTemplate consultation;
    consultation.id = "tpl-consult";
    consultation.name = "Consultation";
    consultation.prompt = "Rédige la consultation";
    test::serve_realtime_token(service, {.provider = "other"});
    test::answer_transcription(service, {.status = 500});
    agent().mode.set(Mode::dictation());
    flow::toggle_dictation(handle);
    ASSERT_EQ(flow::phase(handle).kind, AgentPhase::Kind::Recording);
    agent().mode.set(Mode::from_template(consultation));
    pump_for(300ms);
    flow::toggle_dictation(handle);

    // Stopped as the take it is, and its recording kept for the road it was made on.
    ASSERT_TRUE(pump_until([&] { return agent().retry.lock()->has_value(); })) << "the recording is kept";
    EXPECT_EQ(agent().retry.get()->mode, Mode::dictation());
    test::answer_transcription(service, {.text = "Enfin entendu."});
    flow::retry_transcription(handle);
    ASSERT_EQ(formatted_take(0), "Enfin entendu.");
    EXPECT_EQ(service.requests_for("formatRadiologyTake")[0].json().value("kind", ""), "dictation")
        << "formatted as a dictation at the cursor";
    EXPECT_EQ(service.count("processReport"), 0u);
    EXPECT_EQ(service.count("transcription"), 2u);
}

// A session whose connection is trusted for 3 s of silence and whose token for 8 s.
class ShortLivedSession : public LiveSessionTest {
  protected:
    static constexpr auto kIdle = 3s;
    static constexpr auto kTokenAge = 8s;
    void adjust(live::Timing& timing) override {
        timing.idle_drop = kIdle;
        timing.token_reuse = kTokenAge;
        // What is checked is which connection and token each take uses, not the wait for its final: the
        // takes on a new connection get the agent's own wait, which a loaded machine needs.
        timing.final_wait = live::Timing{}.final_wait;
    }
};

TEST_F(ShortLivedSession, TakesShareTheConnectionAndTheTokenWhileTheyAreYoung) {
    auto final_of_each_take = then({});
    for (int i = 0; i < 3; ++i) {
        final_of_each_take.push_back(test::RealtimeStep::await_text("activityEnd"));
        final_of_each_take.push_back(
            test::RealtimeStep::send(R"({"serverContent":{"inputTranscription":{"text":"ok"}}})"));
    }
    realtime.set_script(final_of_each_take);
    enum class Wait { AtOnce, Idle, TokenOld };
    struct Step {
        std::string_view name;
        Wait wait;
        int connections;
        std::size_t tokens;
    };
    const Step steps[] = {
        {"the first take connects", Wait::AtOnce, 1, 1},
        {"the next one goes out on the same connection", Wait::AtOnce, 1, 1},
        {"after a silence the connection is not trusted, the token still is", Wait::Idle, 2, 1},
        {"an old token is fetched anew", Wait::TokenOld, 3, 2},
    };
    auto older_than = [](std::optional<live::Instant> at, std::chrono::milliseconds age) {
        return at && std::chrono::steady_clock::now() - *at > age + 50ms;
    };
    std::size_t index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(pump_until(
            [&] {
                return locked([&](live::LiveSession& s) {
                    switch (step.wait) {
                        case Wait::AtOnce:
                            return true;
                        case Wait::Idle:
                            return older_than(s.last_sent, kIdle);
                        case Wait::TokenOld:
                            return older_than(s.last_sent, kIdle) &&
                                   older_than(s.cached_token ? std::optional(s.cached_token->fetched_at)
                                                             : std::nullopt,
                                              kTokenAge);
                    }
                    return false;
                });
            },
            15s));
        take(200ms);
        ASSERT_EQ(formatted_take(index++), "ok");
        EXPECT_EQ(realtime.record().connections, step.connections);
        EXPECT_EQ(service.count("getRealtimeToken"), step.tokens);
        EXPECT_EQ(service.count("transcription"), 0u) << "each take was heard whole on its connection";
        ASSERT_TRUE(pump_until([&] {
            auto kind = flow::phase(handle).kind;
            return kind != AgentPhase::Kind::Generating && kind != AgentPhase::Kind::Inserting;
        }));
    }
}

// A take the extension's editor would not write, pasted into the browser in front at the caret it was
// read at: joined to the words before the caret, a line feed kept only where it starts a line, and two
// lines as paragraphs that take the editor's style. One test only: the process's one bridge writes its
// file into the home of the test that starts it.
class PastedTakes : public LiveSessionTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(LiveSessionTest::SetUp());
        test::serve_realtime_token(service, {.provider = "other"});  // heard from the recording
        test::answer_transcription(service, {.text = "le foie est normal"});
        ASSERT_TRUE(bridge::server::start());
        ASSERT_TRUE(test::start_linked_host(browser));
        ASSERT_TRUE(test::open_extension(*app, *browser, extension));
        page = test::browser_app(x, "page");
        ASSERT_TRUE(page && page->started());
        x.focus(page->window());
        pump_for(300ms);
    }
    void TearDown() override {
        LiveSessionTest::TearDown();
        test::close_link(app.get(), browser, extension);
    }

    std::vector<Json> sent(std::string_view op) {
        std::vector<Json> found;
        for (const std::string& request : extension->requests_without_pings()) {
            Json message = Json::parse(request, nullptr, false);
            if (message.value("op", "") == op) {
                found.push_back(std::move(message));
            }
        }
        return found;
    }

    std::unique_ptr<test::FakeBrowser> browser;
    std::unique_ptr<test::FakeExtension> extension;
    test::XSession x;
    std::unique_ptr<test::TestApp> page;
};

TEST_F(PastedTakes, TheTakeIsJoinedToTheWordsBeforeTheCaret) {
    const std::string p = R"(<p style="margin-top:0;margin-bottom:0">)";
    const std::string reset = R"(<span style="font-weight:normal;font-style:normal;text-decoration:none">)";
    struct Case {
        std::string_view name;
        std::string before;
        std::string selected;
        std::vector<std::string> formatted;  // the service's formatting of the take, for each reading
        std::string text;                    // what is pasted
        std::string html;                    // the form the browser's field gets
    };
    const Case cases[] = {
        {"after a word, one space in front",
         "Conclusion :",
         "",
         {"Foie normal."},
         " Foie normal.",
         " Foie normal."},
        {"before a comma, none", "Le foie", "", {", sans lésion."}, ", sans lésion.", ", sans lésion."},
        {"over a selection, none",
         "Conclusion :",
         "ancien",
         {"Foie normal."},
         "Foie normal.",
         "Foie normal."},
        {"after a line feed, none", "Conclusion :\n", "", {" Foie normal. "}, "Foie normal.", "Foie normal."},
        {"a line feed in front of it, after a word: a line of its own",
         "Conclusion :",
         "",
         {" \nFoie normal."},
         "Foie normal.",
         p + reset + "\u00A0</span></p>" + reset + "Foie normal.</span>"},
        {"a line feed in front of it, already at a line's start",
         "Conclusion :\n",
         "",
         {"\nFoie normal."},
         "Foie normal.",
         "Foie normal."},
        {"two lines, as paragraphs",
         "Conclusion :",
         "",
         {"Foie normal.\nRate normale."},
         "Foie normal.\nRate normale.",
         p + reset + "Foie normal.</span></p>" + reset + "Rate normale.</span>"},
        // The document changed under both readings: the second formatting is pasted.
        {"changed twice",
         "Conclusion :",
         "",
         {"Foie normal (1).", "Foie normal (2)."},
         " Foie normal (2).",
         " Foie normal (2)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Page shown = extension->page();
        shown.before = c.before;
        shown.selected = c.selected;
        shown.after = "";
        extension->set_page(shown);
        auto calls = std::make_shared<std::atomic<std::size_t>>(0);
        test::serve_take_format(service, [calls, formatted = c.formatted](const Json&) {
            return formatted[std::min(calls->fetch_add(1), formatted.size() - 1)];
        });
        // The document moved under every reading but the last, whose take the editor refuses: pasted.
        for (std::size_t moved = 1; moved < c.formatted.size(); ++moved) {
            extension->script("insertTake", {test::Scripted::Kind::Reply,
                                             {{"result", {{"ok", false}, {"reason", "moved"}}}}});
        }
        extension->script("insertTake",
                          {test::Scripted::Kind::Reply, {{"result", {{"ok", false}, {"reason", "editor"}}}}});
        std::size_t fills = sent("fillFocused").size();
        std::size_t readings = sent("caretContext").size();
        test::LogCapture log;

        take(300ms);
        ASSERT_TRUE(pump_until([&] { return sent("fillFocused").size() > fills; }, 20s));
        Json fill = sent("fillFocused").back();
        EXPECT_EQ(fill.value("text", "?"), c.text);
        EXPECT_EQ(fill.value("html", "?"), c.html);
        EXPECT_EQ(calls->load(), c.formatted.size());
        EXPECT_EQ(sent("caretContext").size() - readings, c.formatted.size());
        EXPECT_EQ(service.last("formatRadiologyTake").json().value("before", "?"), c.before);
        std::size_t said = 0;
        for (const std::string& line : log.lines()) {
            said += line.find("le document a changé pendant la mise en forme") != std::string::npos;
        }
        EXPECT_EQ(said, c.formatted.size() - 1) << log.all();
        ASSERT_TRUE(pump_until([&] {
            auto kind = flow::phase(handle).kind;
            return kind != AgentPhase::Kind::Transcribing && kind != AgentPhase::Kind::Generating &&
                   kind != AgentPhase::Kind::Inserting;
        }));
        EXPECT_NE(flow::phase(handle).kind, AgentPhase::Kind::Failed) << flow::phase(handle).text;
        widget::set_phase(handle, AgentPhase::idle());
    }
}

class InsertionTurns : public LiveSessionTest {};

// A take into a desktop application's field is joined to the words before its caret, read through the
// accessibility tree: never glued to the word before it.
TEST_F(InsertionTurns, ATakeInADesktopFieldIsJoinedToTheWordBeforeTheCaret) {
    test::XSession x;
    test::answer_transcription(service, {.text = "Auscultation cardiaque normale."});
    test::serve_realtime_token(service, {.provider = "other"});  // heard from the recording
    auto out = home.path() / "dossier.txt";
    test::TestApp editor({"--text", "Abdomen sans particularité.", "--out", out.string()}, kAccessible);
    ASSERT_TRUE(editor.started());
    x.focus(editor.window());
    pump_for(300ms);
    test::LogCapture log;
    take(300ms);
    ASSERT_TRUE(pump_until(
        [&] { return test::read_file(out.string()).value_or("").find("Auscultation") != std::string::npos; },
        20s))
        << flow::phase(handle).text;
    EXPECT_EQ(test::read_file(out.string()).value_or(""),
              "Abdomen sans particularité. Auscultation cardiaque normale.");
    EXPECT_EQ(service.last("formatRadiologyTake").json().value("before", "?"), "Abdomen sans particularité.");
    EXPECT_TRUE(log.contains("texte lu par l'accessibilité")) << log.all();
}

// A take read through no extension (a desktop application) goes into the window its stop left in
// front, never into the one in front once it is formatted; its « Réessayer » compares that window again
// instead of taking the one in front as its own.
TEST_F(InsertionTurns, ATakeGoesOnlyIntoTheWindowItsStopLeftInFront) {
    test::XSession x;
    test::answer_transcription(service, {.text = "le foie est normal"});
    test::serve_realtime_token(service, {.provider = "other"});  // heard from the recording
    auto dictated_out = home.path() / "dictee.txt";
    auto other_out = home.path() / "autre.txt";
    test::TestApp dictated({"--out", dictated_out.string()}, kAccessible);
    test::TestApp other({"--out", other_out.string()}, kAccessible);
    ASSERT_TRUE(dictated.started() && other.started());
    x.focus(dictated.window());
    pump_for(300ms);

    // While the service formats the take, the doctor goes to another window.
    auto switch_during_format = std::make_shared<std::atomic<bool>>(true);
    const unsigned long elsewhere = other.window();
    test::serve_take_format(service, [&x, switch_during_format, elsewhere](const Json& body) {
        if (switch_during_format->load()) {
            x.focus(elsewhere);
            std::this_thread::sleep_for(300ms);
        }
        return body.value("take", "");
    });
    take(300ms);
    ASSERT_TRUE(pump_until([&] { return flow::phase(handle).shows_pending_text(); }, 20s))
        << flow::phase(handle).text;
    EXPECT_NE(flow::phase(handle).text.find("La fenêtre a changé"), std::string::npos)
        << flow::phase(handle).text;
    EXPECT_EQ(test::read_file(other_out.string()).value_or(""), "") << "nothing in the window in front";
    EXPECT_EQ(test::read_file(dictated_out.string()).value_or(""), "");
    ASSERT_TRUE(agent().retry.get().has_value()) << "the recording is kept for « Réessayer »";

    // « Réessayer » with the other window still in front: kept again, nothing written there.
    switch_during_format->store(false);
    flow::retry_transcription(handle);
    ASSERT_TRUE(pump_until([&] { return flow::phase(handle).shows_pending_text(); }, 20s));
    EXPECT_EQ(test::read_file(other_out.string()).value_or(""), "");
    ASSERT_TRUE(agent().retry.get().has_value());

    // Back in the take's window: the retry writes it there.
    x.focus(dictated.window());
    pump_for(300ms);
    flow::retry_transcription(handle);
    ASSERT_TRUE(pump_until(
        [&] {
            return test::read_file(dictated_out.string()).value_or("").find("le foie") != std::string::npos;
        },
        20s));
    EXPECT_EQ(test::read_file(other_out.string()).value_or(""), "");
}

TEST_F(InsertionTurns, TwoInsertionsAtOnceTakeTurnsOnTheClipboard) {
    test::XSession x;
    test::TestApp previous({"--own-clipboard"}, kAccessible);
    ASSERT_TRUE(previous.started());
    auto out = home.path() / "dossier.txt";
    test::TestApp editor({"--out", out.string()}, kAccessible);
    ASSERT_TRUE(editor.started());
    x.focus(editor.window());
    pump_for(500ms);

    flow::spawn_insertion(handle, flow::transcript_payload(handle, "Premier."), {.mode = "dictation"},
                          gate::at_press(handle));
    flow::spawn_insertion(handle, flow::transcript_payload(handle, "Second."), {.mode = "dictation"},
                          gate::at_press(handle));
    ASSERT_TRUE(pump_until(
        [&] {
            auto text = test::read_file(out.string()).value_or("");
            return text == "Premier. Second." || text == "Second. Premier.";
        },
        30s))
        << test::read_file(out.string()).value_or("");
    // Each paste put back what it found: the user's clipboard, never the other paste's text.
    ASSERT_TRUE(pump_until([&] {
        auto text = x.clipboard("UTF8_STRING");
        return text && text->bytes == "texte précédent";
    }));
}

// An insertion that gets no thread, and one whose turn does not come within its wait, end their
// dictation with its one line in the log, the text kept on the card.
TEST_F(InsertionTurns, AnInsertionThatNeverRunsStillLogsItsOutcome) {
    auto lines = [&] {
        std::vector<Json> out;
        std::ifstream in(home.path() / "insertions.jsonl");
        for (std::string line; std::getline(in, line);) {
            out.push_back(Json::parse(line));
        }
        return out;
    };
    {
        tasks::RefuseThreads refuse;
        flow::spawn_insertion(handle, flow::transcript_payload(handle, "Sans fil."), {.mode = "dictation"},
                              gate::at_press(handle));
    }
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0]["outcome"], "failed_not_pasted");
    EXPECT_EQ(widget::pending_text(handle), "Sans fil.");
    widget::set_phase(handle, AgentPhase::idle());

    test::XSession x;
    auto out = home.path() / "dossier.txt";
    test::TestApp editor({"--out", out.string()}, kAccessible);
    ASSERT_TRUE(editor.started());
    x.focus(editor.window());
    pump_for(500ms);
    flow::insert_timing.set({.done_shown = 50ms, .turn_wait = 0ms});
    flow::spawn_insertion(handle, flow::transcript_payload(handle, "Premier."), {.mode = "dictation"},
                          gate::at_press(handle));
    flow::spawn_insertion(handle, flow::transcript_payload(handle, "Second."), {.mode = "dictation"},
                          gate::at_press(handle));
    ASSERT_TRUE(pump_until([&] { return lines().size() == 3; }, 30s));
    pump_for(300ms);
    auto logged = lines();
    ASSERT_EQ(logged.size(), 3u) << "one line for each";
    EXPECT_EQ(logged[1]["outcome"], "failed_not_pasted") << "the one whose turn never came";
    EXPECT_EQ(logged[2]["outcome"], "inserted_verified");
}

TEST_F(InsertionTurns, AnotherWindowInFrontThanTheOneMeantKeepsTheText) {
    test::XSession x;
    auto out = home.path() / "dossier.txt";
    test::TestApp editor({"--out", out.string()}, kAccessible);
    ASSERT_TRUE(editor.started());
    x.focus(editor.window());
    pump_for(300ms);

    struct Case {
        std::string_view name;
        desktop::FrontProcess meant;
    };
    const Case cases[] = {
        {"another program", {static_cast<std::uint32_t>(getpid()), "autre"}},
        // A second window or tab strip of the same browser is another patient's page as well.
        {"another window of the same program",
         {static_cast<std::uint32_t>(editor.pid()), "desktop_test_app", editor.window() + 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        widget::set_phase(handle, AgentPhase::idle());
        WorkOwner owner = gate::owner_now(handle);
        owner.destination.window = c.meant;
        flow::spawn_insertion(handle, flow::take_payload(handle, "Le foie.", false),
                              {.mode = "radiology_live"}, owner);
        ASSERT_TRUE(pump_until([&] { return flow::phase(handle).kind == AgentPhase::Kind::Failed; }));
        EXPECT_EQ(flow::phase(handle).pending_text, "Le foie.");
        EXPECT_EQ(agent().pending_payload.get().value_or(desktop::InsertPayload{}).text, "Le foie.");
        EXPECT_EQ(test::read_file(out.string()).value_or(""), "");
    }
}
