// The dictation flow inside a real shell application on Xvfb: the gesture by phase, the template
// recording from the microphone to the service and back, its time limit, Escape, the failures that keep
// the dictation, the background jobs and the chosen report, and the template refresh.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/agent/agent.h"
#include "app/dictation/audio_input.h"
#include "app/dictation/flow.h"
#include "app/dictation/modes.h"
#include "app/exam/exam.h"
#include "app/ledger/edited_text.h"
#include "app/ledger/ledger.h"
#include "app/login_update/login.h"
#include "app/main/app_menu.h"
#include "app/main/ending.h"
#include "app/main/start.h"
#include "app/owner/gate.h"
#include "app/record/dictation_record.h"
#include "app/support/agent_harness.h"
#include "app/widget/widget.h"
#include "core/base/base64.h"
#include "core/base/wav.h"
#include "core/report/templates.h"
#include "core/service/report_ops.h"
#include "core/storage/files.h"
#include "core/storage/journal.h"
#include "peers/fake_generation.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "peers/fake_settings.h"
#include "peers/fake_transcription.h"
#include "shell/app.h"
#include "shell/support/gtk_session.h"
#include "shell/support/test_assets.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/report_writes.h"
#include "support/riff.h"
#include "support/temp_home.h"

// Last: Xlib's macros would break the headers above.
#include "desktop/support/test_app.h"

using namespace tavorin;
using namespace std::chrono_literals;
using json::Json;
using Clock = std::chrono::steady_clock;

namespace {

// The next exam shown, as an accepted change of the extension makes it: another exam, a new generation.
void show_next_exam(const shell::AppHandle& app) {
    ExamEvents& events = app.state<ExamEvents>();
    {
        OpenExam& open = app.state<OpenExam>();
        std::lock_guard lock(open.mutex);
        open.exam = AnnouncedExam{.exam_key = "exa:" + std::to_string(events.generation.load() + 1),
                                  .exam = "Examen suivant"};
    }
    ++events.generation;
}

// A microphone that hears a steady tone: 16 kHz mono blocks of 20 ms, as long as its stream plays; with
// `fails_after`, its sound server goes away that long into each recording; `mute`, its stream plays and
// gives no sample.
class ToneMicrophone : public audio_input::Host {
  public:
    bool present = true;
    bool mute = false;
    std::optional<std::chrono::milliseconds> fails_after;
    // How long the next streams take to stop: a sound server that hangs at the end of a recording.
    std::atomic<std::chrono::milliseconds> stop_delay{0ms};

    std::unique_ptr<audio_input::InputDevice> default_input_device() override {
        if (!present) {
            return nullptr;
        }
        return std::make_unique<Device>(Script{fails_after, stop_delay.load(), mute});
    }

  private:
    struct Script {
        std::optional<std::chrono::milliseconds> fails_after;
        std::chrono::milliseconds stop_delay{0};
        bool mute = false;
    };
    class Stream : public audio_input::InputStream {
      public:
        Stream(audio_input::DataCallback on_data, audio_input::ErrorCallback on_error, Script script)
            : on_data_(std::move(on_data)), on_error_(std::move(on_error)), script_(script) {}
        ~Stream() override {
            thread_ = {};
            std::this_thread::sleep_for(script_.stop_delay);
        }
        std::expected<void, std::string> play() override {
            thread_ = std::jthread([this](std::stop_token stop) {
                std::vector<std::int16_t> block(320);
                for (std::size_t i = 0; i < block.size(); ++i) {
                    block[i] = static_cast<std::int16_t>(i % 40 < 20 ? 6000 : -6000);
                }
                auto next = Clock::now();
                const auto fails_at =
                    script_.fails_after ? std::optional(next + *script_.fails_after) : std::nullopt;
                while (!stop.stop_requested()) {
                    if (fails_at && Clock::now() >= *fails_at) {
                        on_error_("Connection terminated");
                        return;
                    }
                    if (!script_.mute) {
                        on_data_({reinterpret_cast<const std::byte*>(block.data()), block.size() * 2});
                    }
                    next += 20ms;
                    std::this_thread::sleep_until(next);
                }
            });
            return {};
        }

      private:
        audio_input::DataCallback on_data_;
        audio_input::ErrorCallback on_error_;
        Script script_;
        std::jthread thread_;
    };
    class Device : public audio_input::InputDevice {
      public:
        explicit Device(Script script) : script_(script) {}
        std::expected<audio_input::StreamFormat, std::string> default_input_format() override {
            return audio_input::StreamFormat{16000, 1, audio_input::SampleFormat::I16, "s16le"};
        }
        std::expected<std::unique_ptr<audio_input::InputStream>, std::string> build_input_stream(
            const audio_input::StreamConfig&, audio_input::SampleFormat, audio_input::DataCallback on_data,
            audio_input::ErrorCallback on_error) override {
            return std::make_unique<Stream>(std::move(on_data), std::move(on_error), script_);
        }

      private:
        Script script_;
    };
};

// The open consultation as the flow sees it, with what the flow told it.
struct FakeConsultation {
    std::mutex mutex;
    std::optional<std::string> open;
    bool exists = false;
    std::vector<api::Note> notes;
    bool opens_on_start = true;  // a recording with none open starts one
    bool radiology = false;
    std::optional<ReportTemplate> exam_template;
    std::vector<std::string> audio_added, written, dismissed, notices, results;
    std::vector<std::string> cards_added;  // "title: text"
    int cards = 0;
    // Runs as a context is asked for, before it is read: the doctor acting at that very moment.
    std::function<void()> on_context;

    template <typename F>
    auto with(F f) {
        std::lock_guard lock(mutex);
        return f(*this);
    }
    void before_context() {
        if (auto hook = with([](auto& s) { return s.on_context; })) {
            hook();
        }
    }

    static flow::Consultations ports(std::shared_ptr<FakeConsultation> self) {
        flow::Consultations c;
        c.current_id = [self](const shell::AppHandle&) { return self->with([](auto& s) { return s.open; }); };
        c.current_context = [self](const shell::AppHandle&) {
            self->before_context();
            return self->with([](auto& s) -> std::optional<ConsultationContext> {
                if (!s.open) {
                    return std::nullopt;
                }
                return ConsultationContext{*s.open, s.exists, s.notes};
            });
        };
        // Only the open consultation is listed here.
        c.context_of = [self](const shell::AppHandle&, const std::string& id) {
            self->before_context();
            return self->with([&](auto& s) -> std::optional<ConsultationContext> {
                if (s.open != id) {
                    return std::nullopt;
                }
                return ConsultationContext{id, s.exists, s.notes};
            });
        };
        c.start = [self](const shell::AppHandle&, const std::string&) {
            return self->with([](auto& s) {
                if (s.opens_on_start) {
                    s.open = "c-started";
                }
                return std::string("c-started");
            });
        };
        c.ensure_exam_consultation = [](const shell::AppHandle&) {};
        c.leave_another_exam = [](const shell::AppHandle&) {};
        c.add_audio = [self](const shell::AppHandle&, const std::string& id, const api::AudioTake&,
                             const std::string&) {
            self->with([&](auto& s) { s.audio_added.push_back(id); });
        };
        c.report_written = [self](const shell::AppHandle&, const std::string& id) {
            self->with([&](auto& s) { s.written.push_back(id); });
        };
        c.has_content = [](const shell::AppHandle&, const std::string&) { return true; };
        c.commit_note_edit = [](const shell::AppHandle&) {};
        c.add_card = [self](const shell::AppHandle&, const std::string&, const std::string& title,
                            const std::string& text, bool, bool) {
            return self->with([&](auto& s) {
                s.cards_added.push_back(title + ": " + text);
                return "card-" + std::to_string(++s.cards);
            });
        };
        c.dismiss_card = [self](const shell::AppHandle&, const std::string& id) {
            self->with([&](auto& s) { s.dismissed.push_back(id); });
        };
        c.show_result_card = [self](const shell::AppHandle&, const std::string&, const std::string& title,
                                    const std::string& message) {
            self->with([&](auto& s) { s.results.push_back(title + ": " + message); });
        };
        c.notify = [self](const shell::AppHandle&, const std::string& message) {
            self->with([&](auto& s) { s.notices.push_back(message); });
        };
        c.is_radiology_account = [self](const shell::AppHandle&) {
            return self->with([](auto& s) { return s.radiology; });
        };
        c.exam_template = [self](const shell::AppHandle&) {
            return self->with([](auto& s) { return s.exam_template; });
        };
        return c;
    }
};

ReportTemplate consultation_template() {
    ReportTemplate t;
    t.id = "tpl-consult";
    t.name = "Consultation";
    t.prompt = "Rédige la consultation";
    return t;
}

class Flow : public ::testing::Test {
  protected:
    test::TempHome home;
    test::FakeService service;
    test::FakeReports store{service};
    test::FakeGeneration generation{service, store};
    test::TestAssets assets;
    std::shared_ptr<ToneMicrophone> microphone = std::make_shared<ToneMicrophone>();
    std::shared_ptr<FakeConsultation> consultation = std::make_shared<FakeConsultation>();
    std::unique_ptr<shell::App> app;
    shell::AppHandle handle;

    void SetUp() override {
        sign_in(true);
        test::answer_transcription(service, {.text = "Le patient va bien."});
        generation.after_process({{{"status", "completed"}, {"content", "## Rapport\nLe patient va bien."}}});
        flow::Timing timing;
        timing.watchdog_tick = 20ms;
        timing.poll_interval = 5ms;
        timing.held_poll = 20ms;
        flow::timing.set(timing);
        flow::set_capture(recorder::Options{microphone, recorder::Timing{}});
        flow::set_consultations(FakeConsultation::ports(consultation));
        ledger::set_limits({});
        ASSERT_NO_FATAL_FAILURE(build_app());
    }

    void build_app() {
        auto built = test::build_flow_app(assets, home.path() / "insertions.jsonl", "flow",
                                          [this](shell::Builder& builder) { return prepare(builder); });
        ASSERT_TRUE(built.has_value()) << (built ? "" : built.error());
        app = std::move(*built);
        handle = app->handle();
    }

    // The agent ended as a quit ends it, and started again: what its ledger held is offered again.
    void end_and_start_again() {
        ledger::keep_all();
        agent().held_failures.lock()->waiting.clear();
        pump_until([] { return tasks::drain(0ms); }, 20s);
        app.reset();
        handle = shell::AppHandle();  // the last hold of the old agent's state
        ledger::set_limits({});       // a new process
        ASSERT_NO_FATAL_FAILURE(build_app());
        ledger::offer_again(handle);
    }

    std::vector<ledger::Item> ledger_items() { return ledger::store()->load().items; }

    void TearDown() override {
        if (app) {
            agent().held_failures.lock()->waiting.clear();
            // What the test started ends before the next one changes the wiring.
            pump_until([] { return tasks::drain(0ms); }, 20s);
        }
        flow::set_consultations(flow::Consultations::real());
        flow::set_capture({});
        flow::timing.set({});
    }

    // The windows of the application, and what else the build needs (a page, its commands).
    virtual std::vector<shell::WindowConfig> prepare(shell::Builder&) { return {}; }

    void sign_in(bool signed_in, std::optional<std::string> account = std::nullopt) {
        Json config = {{"transcriber", "tavorin"},
                       {"apiUrl", service.transcription_url()},
                       {"apiBaseUrl", service.base_url()},
                       {"textField", "transcript"}};
        if (signed_in) {
            config["apiToken"] = std::string(test::FakeService::token);
        }
        if (account) {
            config["account"] = *account;
        }
        auto path = config::path().value();
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << config.dump();
    }

    Agent& agent() { return handle.state<Agent>(); }

    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return app->run_until(done, limit);
    }
    void pump_for(std::chrono::milliseconds duration) {
        (void)app->run_until([] { return false; }, duration);  // only the wait counts
    }
    AgentPhase::Kind phase_kind() { return flow::phase(handle).kind; }
    bool wait_phase(AgentPhase::Kind kind, std::chrono::milliseconds limit = 10s) {
        return pump_until([&] { return phase_kind() == kind; }, limit);
    }

    void use_template() {
        TemplateList list;
        list.templates = {consultation_template()};
        agent().templates.set(list);
        agent().mode.set(Mode::from_template(consultation_template()));
    }

    // One second of a raw dictation, from the transcription on, with these settings.
    // A raw dictation made in the consultation `consultation`.
    // A dictation at the cursor into `consultation`, made under `account` (by default the one of
    // `settings`, whose client sends it).
    void dictate_raw(const config::AgentConfig& settings, std::string consultation,
                     std::optional<std::string> account = std::nullopt) {
        auto client = flow::service_client(settings);
        ASSERT_TRUE(client);
        flow::dictation_pipeline(
            handle, settings, *client,
            flow::PipelineInput{
                .wav = test::pcm16_wav(1, 16000, std::vector<std::int16_t>(16000, 0)),
                .record_ms = 1000,
                .mode = Mode::dictation(),
                .owner = WorkOwner{.account = account ? account : config::account_of(settings),
                                   .consultation = std::move(consultation)}});
    }

    // Consultation "c-1" open, or none, and none opened by a recording's start.
    void open_consultation_or_none(bool in_consultation) {
        consultation->with([&](auto& s) {
            s.open = in_consultation ? std::optional<std::string>("c-1") : std::nullopt;
            s.opens_on_start = false;
        });
    }

    // A template recording of about `length`.
    void record(std::chrono::milliseconds length) {
        flow::toggle_dictation(handle);
        ASSERT_EQ(phase_kind(), AgentPhase::Kind::Recording);
        pump_for(length);
        flow::toggle_dictation(handle);
    }

    // A template recording into the open consultation, stopped once signed out.
    void stop_signed_out() {
        use_template();
        consultation->open = "c-1";
        flow::toggle_dictation(handle);
        pump_for(300ms);
        sign_in(false);
        flow::toggle_dictation(handle);
    }

    // A template recording into the open consultation, its transcription sent: the widget is free while
    // the job runs.
    void dictate_in_the_background() {
        use_template();
        consultation->open = "c-1";
        record(300ms);
        ASSERT_TRUE(pump_until([&] { return service.count("transcription") == 1; }));
        ASSERT_EQ(phase_kind(), AgentPhase::Kind::Idle);
    }

    // A recording kept for « Réessayer », and no run left under way.
    bool kept_and_done() {
        bool kept = agent().retry.lock()->has_value();
        return kept && flow::unfinished(handle).jobs.empty();
    }

    std::vector<Json> outcomes() {
        std::vector<Json> lines;
        std::ifstream in(home.path() / "insertions.jsonl");
        for (std::string line; std::getline(in, line);) {
            lines.push_back(Json::parse(line));
        }
        return lines;
    }
    bool wait_outcome(std::string_view outcome) {
        return pump_until([&] {
            auto lines = outcomes();
            return !lines.empty() && lines.back()["outcome"] == outcome;
        });
    }
};

std::string audio_of(const test::RecordedRequest& request) {
    return base64::decode(request.json()["audioBase64"].get<std::string>()).value_or("");
}

}  // namespace

TEST_F(Flow, TheGestureActsByPhase) {
    use_template();
    consultation->open = "c-1";
    enum class Effect { Nothing, Records, Stops, InlineRecording, Inserts };
    struct Case {
        std::string_view name;
        AgentPhase phase;
        std::optional<InlineStatus> inline_status;
        bool keyboard = false;
        Effect effect;
    };
    const Case cases[] = {
        {"idle", AgentPhase::idle(), std::nullopt, false, Effect::Records},
        {"done", AgentPhase::done("Inséré"), std::nullopt, false, Effect::Records},
        {"notice", AgentPhase::notice("x"), std::nullopt, false, Effect::Records},
        {"exam", AgentPhase::exam("IRM", "genou"), std::nullopt, false, Effect::Records},
        {"failed without text", AgentPhase::failed("échec"), std::nullopt, false, Effect::Records},
        {"an inline failure does not block", AgentPhase::idle(), InlineStatus::failed("x"), false,
         Effect::Records},
        {"transcribing", AgentPhase::transcribing("Tavorin"), std::nullopt, false, Effect::Nothing},
        {"generating", AgentPhase::generating("Consultation"), std::nullopt, false, Effect::Nothing},
        {"loading", AgentPhase::loading("Dernier rapport…"), std::nullopt, false, Effect::Nothing},
        {"inserting", AgentPhase::inserting(), std::nullopt, false, Effect::Nothing},
        {"inline transcription runs", AgentPhase::idle(), InlineStatus::transcribing(), false,
         Effect::Nothing},
        {"kept text, typing in the widget", AgentPhase::failed("échec", "texte gardé"), std::nullopt, true,
         Effect::InlineRecording},
        {"kept text", AgentPhase::failed("échec", "texte gardé"), std::nullopt, false, Effect::Inserts},
        {"recording", AgentPhase::idle(), std::nullopt, false, Effect::Stops},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        widget::set_phase(handle, c.phase);
        agent().inline_status.set(c.inline_status);
        keyboard_granted = c.keyboard;
        if (c.effect == Effect::Stops) {
            flow::toggle_dictation(handle);
            ASSERT_EQ(phase_kind(), AgentPhase::Kind::Recording);
        }
        std::uint64_t revision = agent().revision.load();
        flow::toggle_dictation(handle);
        keyboard_granted = false;
        switch (c.effect) {
            case Effect::Nothing:
                EXPECT_EQ(flow::phase(handle), c.phase);
                EXPECT_EQ(agent().revision.load(), revision);
                EXPECT_FALSE(agent().recorder.lock()->has_value());
                break;
            case Effect::Records:
                EXPECT_EQ(phase_kind(), AgentPhase::Kind::Recording);
                EXPECT_TRUE(agent().recorder.lock()->has_value());
                EXPECT_EQ(flow::recording_mode(handle), Mode::from_template(consultation_template()));
                flow::cancel(handle);
                EXPECT_EQ(phase_kind(), AgentPhase::Kind::Idle);
                EXPECT_FALSE(agent().recorder.lock()->has_value());
                break;
            case Effect::Stops:
                // A job of the open consultation frees the widget at once.
                EXPECT_EQ(phase_kind(), AgentPhase::Kind::Idle);
                EXPECT_FALSE(flow::recording_mode(handle));
                EXPECT_TRUE(pump_until(
                    [&] { return consultation->with([](auto& s) { return !s.written.empty(); }); }));
                break;
            case Effect::InlineRecording:
                EXPECT_EQ(flow::phase(handle), c.phase) << "the card stays";
                ASSERT_TRUE(flow::inline_status(handle));
                EXPECT_EQ(flow::inline_status(handle)->phase, InlineStatus::Phase::Recording);
                flow::cancel(handle);
                EXPECT_FALSE(flow::inline_status(handle));
                EXPECT_FALSE(agent().recorder.lock()->has_value());
                break;
            case Effect::Inserts:
                EXPECT_NE(phase_kind(), AgentPhase::Kind::Recording);
                EXPECT_FALSE(agent().recorder.lock()->has_value());
                EXPECT_TRUE(pump_until([&] { return phase_kind() != AgentPhase::Kind::Inserting; }, 20s));
                break;
        }
        agent().inline_status.set(std::nullopt);
    }
}

TEST_F(Flow, NotSignedInTheGestureShowsTheSignInInProgress) {
    sign_in(false);
    use_template();
    agent().pending_sign_in.set(auth::PendingSignIn{});
    flow::toggle_dictation(handle);
    EXPECT_EQ(phase_kind(), AgentPhase::Kind::SigningIn);
    EXPECT_FALSE(agent().recorder.lock()->has_value());
    EXPECT_EQ(service.count("transcription"), 0u);
}

TEST_F(Flow, TemplateDictationIntoTheOpenConsultation) {
    struct Case {
        std::string_view name;
        bool keep_audio;
        bool upload_fails;
    };
    const Case cases[] = {
        {"audio kept", true, false},
        {"upload failed", true, true},
        {"audio not kept", false, false},
    };
    use_template();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_requests();
        consultation->with([](auto& s) {
            s.open = "c-1";
            s.exists = false;
            s.notes = {api::Note{"n-1", "Allergie à la pénicilline", "2026-01-01T10:00:00.000Z"}};
            s.written.clear();
            s.audio_added.clear();
        });
        Json config = Json::parse(files::read(config::path().value()).value());
        config["keepAudio"] = c.keep_audio;
        std::ofstream(config::path().value()) << config.dump();
        if (c.upload_fails) {
            service.script_once("getUploadUrl",
                                test::FakeReply::json({{"message", "stockage indisponible"}}, 500));
        }

        Clock::time_point started = Clock::now();
        record(600ms);
        std::uint64_t held = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
        EXPECT_EQ(phase_kind(), AgentPhase::Kind::Idle) << "the widget is free while the report is written";
        ASSERT_TRUE(
            pump_until([&] { return consultation->with([](auto& s) { return !s.written.empty(); }); }));
        EXPECT_TRUE(pump_until([&] { return !agent().running_jobs_per_report.lock()->contains("c-1"); }))
            << "the job ended";
        EXPECT_EQ(flow::running_jobs(handle, "c-1"), 0u);
        EXPECT_EQ(consultation->with([](auto& s) { return s.audio_added; }), std::vector<std::string>{"c-1"});

        // The service heard the recording: a 16 kHz mono WAV as long as the recording, with the token.
        auto heard = service.last("transcription");
        EXPECT_EQ(heard.header("Authorization"), "Bearer " + std::string(test::FakeService::token));
        EXPECT_EQ(test::transcription_body_problem(heard.json()), std::nullopt);
        std::string wav = audio_of(heard);
        ASSERT_GT(wav.size(), 44u);
        double seconds = static_cast<double>(wav.size() - 44) / 32000.0;
        EXPECT_GT(seconds, 0.4);
        EXPECT_LE(seconds * 1000, static_cast<double>(held) + 300);

        Json created = service.requests_for("setReport").front().json();
        EXPECT_EQ(created["reportId"], "c-1");
        ASSERT_TRUE(created["attachments"].is_array());
        EXPECT_EQ(created["attachments"][0]["content"], "Allergie à la pénicilline");
        EXPECT_EQ(service.last("processReport").json()["templateKey"], "tpl-consult");
        std::size_t audio_records = service.count("setReportAudio");
        if (c.keep_audio && !c.upload_fails) {
            ASSERT_EQ(audio_records, 1u);
            EXPECT_EQ(service.last("setReportAudio")
                          .json()["audio"]["storagePath"]
                          .get<std::string>()
                          .rfind("reports/c-1/audios/", 0),
                      0u);
        } else {
            EXPECT_EQ(audio_records, 0u) << "no audio record for audio that was never stored";
            EXPECT_EQ(created["attachments"].size(), 2u) << "the transcript as a note instead";
        }
        EXPECT_EQ(service.count("getUploadUrl"), c.keep_audio ? 1u : 0u);
        EXPECT_EQ(phase_kind(), AgentPhase::Kind::Idle) << "nothing inserted for this account";
    }
}

TEST_F(Flow, TheRecordingKeepsTheModeItStartedIn) {
    use_template();
    consultation->open = "c-1";
    flow::toggle_dictation(handle);
    ASSERT_EQ(phase_kind(), AgentPhase::Kind::Recording);
    agent().mode.set(Mode::dictation());
    pump_for(300ms);
    flow::toggle_dictation(handle);
    ASSERT_TRUE(pump_until([&] { return service.count("processReport") == 1; }));
    EXPECT_EQ(service.last("processReport").json()["templateKey"], "tpl-consult");
    EXPECT_TRUE(pump_until([&] { return consultation->with([](auto& s) { return !s.written.empty(); }); }));
}

TEST_F(Flow, TheWatchdogStopsAtTheLimitWithoutThePauses) {
    flow::Timing timing = flow::timing.get();
    timing.recording_limit = 500ms;
    flow::timing.set(timing);
    use_template();
    consultation->open = "c-1";
    Clock::time_point started = Clock::now();
    flow::toggle_dictation(handle);
    flow::toggle_pause(handle);
    EXPECT_TRUE(agent().pause.get().paused());
    pump_for(800ms);
    EXPECT_EQ(phase_kind(), AgentPhase::Kind::Recording) << "paused time does not count";
    flow::toggle_pause(handle);
    // Stopped: the limit's notice shows for a while after it.
    ASSERT_TRUE(pump_until([&] { return phase_kind() != AgentPhase::Kind::Recording; }, 5s));
    auto stopped_after = Clock::now() - started;
    EXPECT_GE(stopped_after, 1300ms);
    EXPECT_LT(stopped_after, 2500ms);
    ASSERT_TRUE(pump_until([&] { return service.count("transcription") == 1; }));
    double seconds = static_cast<double>(audio_of(service.last("transcription")).size() - 44) / 32000.0;
    EXPECT_GT(seconds, 0.35);
    EXPECT_LT(seconds, 0.9) << "the paused audio was dropped";
}

TEST_F(Flow, EscapeCancelsWithTheRecordedTime) {
    use_template();
    consultation->open = "c-1";
    flow::toggle_dictation(handle);
    pump_for(300ms);
    flow::toggle_pause(handle);
    pump_for(400ms);
    flow::cancel(handle);
    EXPECT_EQ(phase_kind(), AgentPhase::Kind::Idle);
    EXPECT_FALSE(agent().recorder.lock()->has_value());
    ASSERT_TRUE(wait_outcome("cancelled"));
    Json line = outcomes().back();
    EXPECT_EQ(line["mode"], "tpl-consult");
    EXPECT_GE(line["recordMs"].get<std::uint64_t>(), 250u);
    EXPECT_LT(line["recordMs"].get<std::uint64_t>(), 600u) << "the pause is not recorded time";
    pump_for(200ms);
    EXPECT_EQ(service.count("transcription"), 0u);
    flow::cancel(handle);
    EXPECT_EQ(outcomes().size(), 1u) << "Escape outside a recording does nothing";
}

// A folder where insertions.jsonl goes: every outcome is lost, the widget says so once when free, and
// dictation goes on.
TEST_F(Flow, AnOutcomeRecordThatCannotBeWrittenIsSaidOnceWhenTheWidgetIsFree) {
    test::LogCapture log;
    std::filesystem::create_directory(home.path() / "insertions.jsonl");
    use_template();
    consultation->open = "c-1";
    for (int take = 0; take < 2; ++take) {
        SCOPED_TRACE(take);
        flow::toggle_dictation(handle);
        ASSERT_EQ(phase_kind(), AgentPhase::Kind::Recording) << "dictation goes on";
        pump_for(200ms);
        flow::cancel(handle);
        if (take == 0) {
            ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
            EXPECT_EQ(flow::phase(handle).text,
                      "Journal des insertions non écrit : vos dictées continuent sans lui.");
            widget::set_phase(handle, AgentPhase::idle());  // the card closed
        }
        ASSERT_TRUE(wait_phase(AgentPhase::Kind::Idle));
    }
    pump_for(200ms);
    EXPECT_EQ(phase_kind(), AgentPhase::Kind::Idle) << "said once a session";
    EXPECT_TRUE(log.contains("[WARN] insertion log: not written, said on the widget once")) << log.all();
}

TEST_F(Flow, AFailedTranscriptionIsKeptForRetry) {
    use_template();
    consultation->open = "c-1";
    test::answer_transcription(service, {.status = 500});
    record(400ms);
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
    AgentPhase failed = flow::phase(handle);
    EXPECT_EQ(failed.text.rfind("Transcription échouée : ", 0), 0u) << failed.text;
    EXPECT_NE(failed.text.find("L'enregistrement est conservé : « Réessayer »."), std::string::npos);
    EXPECT_FALSE(failed.pending_text);
    ASSERT_TRUE(agent().retry.lock()->has_value());
    EXPECT_TRUE(wait_outcome("failed_transcription"));
    std::string first_audio = audio_of(service.last("transcription"));

    test::answer_transcription(service, {.text = "Le patient va bien."});
    flow::retry_transcription(handle);
    EXPECT_FALSE(agent().retry.lock()->has_value());
    ASSERT_TRUE(pump_until([&] { return consultation->with([](auto& s) { return !s.written.empty(); }); }));
    EXPECT_EQ(audio_of(service.last("transcription")), first_audio) << "the same recording sent again";
    EXPECT_EQ(service.count("getUploadUrl"), 1u) << "the stored audio is not uploaded again";
    EXPECT_EQ(service.count("setReportAudio"), 1u);
    EXPECT_TRUE(consultation->with([](auto& s) { return s.audio_added.empty(); })) << "no job on a retry";
    EXPECT_TRUE(wait_phase(AgentPhase::Kind::Idle)) << "a retry into the consultation frees the widget";
}

// The service's failure is told by its kind and what to do, never by its status, the operation or the
// service's own English words; « Réessayer » that fails again says it is the second failure.
TEST_F(Flow, AFailedTranscriptionSaysTheKindOfFailureAndWhenItFailsAgain) {
    use_template();
    consultation->open = "c-1";
    test::answer_transcription(service, {.status = 500});
    record(300ms);
    ASSERT_TRUE(pump_until([&] { return kept_and_done(); }));
    const std::string first = flow::phase(handle).text;
    EXPECT_EQ(first,
              "Transcription échouée : le service Tavorin a rencontré une erreur, réessayez dans un moment. "
              "L'enregistrement est conservé : « Réessayer ».");
    for (std::string_view technical : {"HTTP", "500", "transcription :", "transcription failed"}) {
        EXPECT_EQ(first.find(technical), std::string::npos) << technical;
    }

    test::answer_transcription(service, {.status = 503});
    const std::size_t sent = service.count("transcription");
    flow::retry_transcription(handle);
    ASSERT_TRUE(pump_until([&] { return service.count("transcription") > sent && kept_and_done(); }));
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
    EXPECT_EQ(flow::phase(handle).text,
              "Transcription échouée : 2e échec de suite, le service Tavorin est surchargé, réessayez dans "
              "quelques minutes. L'enregistrement est conservé : « Réessayer ».");
}

// The recording stopped at its limit says so, and the doctor's press that comes just after, meant as
// the stop, starts no recording; a press after that moment does.
TEST_F(Flow, AStopAtTheLimitIsSaidAndThePressJustAfterStartsNothing) {
    flow::Timing timing = flow::timing.get();
    timing.watchdog_tick = 50ms;
    timing.recording_limit = 1000ms;
    timing.limit_press_grace = 1500ms;
    flow::timing.set(timing);
    use_template();
    consultation->open = "c-1";
    flow::toggle_dictation(handle);
    ASSERT_EQ(phase_kind(), AgentPhase::Kind::Recording);
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Notice, 5s));
    EXPECT_EQ(flow::phase(handle).text,
              "Enregistrement arrêté : durée maximale de 1 s atteinte. La dictée est envoyée.");

    flow::toggle_dictation(handle);
    pump_for(200ms);
    EXPECT_NE(phase_kind(), AgentPhase::Kind::Recording) << "the late stop starts nothing";
    EXPECT_FALSE(agent().active_recording.get().has_value());
    ASSERT_TRUE(pump_until([&] { return service.count("transcription") == 1; }));

    pump_for(1500ms);
    flow::toggle_dictation(handle);
    EXPECT_EQ(phase_kind(), AgentPhase::Kind::Recording) << "past the moment, a press starts a recording";
    flow::cancel(handle);
}

// The sound server gone mid-recording, with a consultation open and with none: the widget leaves
// « Écoute » on its own, nothing is sent or written as a dictation, and what was heard waits on its card
// for « Réessayer », which sends it.
TEST_F(Flow, AStreamErrorEndsTheRecordingAndKeepsWhatWasHeardAsPartial) {
    use_template();
    microphone->fails_after = 300ms;
    for (bool in_consultation : {true, false}) {
        SCOPED_TRACE(in_consultation ? "in a consultation" : "a report of its own");
        open_consultation_or_none(in_consultation);
        std::size_t lines_before = outcomes().size();
        flow::toggle_dictation(handle);
        ASSERT_EQ(phase_kind(), AgentPhase::Kind::Recording);
        ASSERT_TRUE(pump_until([&] { return agent().retry.lock()->has_value(); }, 5s))
            << "the recording ended with its stream";
        ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
        EXPECT_EQ(flow::phase(handle).text,
                  "Micro interrompu pendant l'enregistrement : Connection terminated. Enregistrement partiel "
                  "conservé : « Réessayer ».");
        std::string kept = agent().retry.lock()->value().wav;
        double seconds = static_cast<double>(kept.size() - 44) / 32000.0;
        EXPECT_GT(seconds, 0.2);
        EXPECT_LT(seconds, 0.5) << "only what came before the error";
        pump_for(100ms);
        EXPECT_EQ(service.count("transcription"), 0u) << "a partial recording is not sent as a dictation";
        EXPECT_EQ(service.count("setReport"), 0u);
        auto lines = outcomes();
        ASSERT_EQ(lines.size(), lines_before + 1);
        EXPECT_EQ(lines.back()["outcome"], "failed_microphone");

        flow::retry_transcription(handle);
        ASSERT_TRUE(pump_until([&] { return service.count("transcription") == 1; }));
        EXPECT_EQ(audio_of(service.last("transcription")), kept) << "« Réessayer » sends what was heard";
        ASSERT_TRUE(pump_until([&] {
            return flow::unfinished(handle).jobs.empty() &&
                   (flow::phase(handle).is_free() || flow::phase(handle).shows_pending_text());
        }));
        pump_until([] { return tasks::drain(0ms); }, 10s);
        widget::set_phase(handle, AgentPhase::idle());
        service.clear_requests();
    }
}

// A recording without a sample, with a consultation open and with none: nothing is sent, its card says
// the take is lost, nothing waits for « Réessayer », and its record's item goes with that outcome.
TEST_F(Flow, ARecordingWithoutASampleIsNeverSent) {
    use_template();
    microphone->mute = true;
    for (bool in_consultation : {true, false}) {
        SCOPED_TRACE(in_consultation ? "in a consultation" : "a report of its own");
        open_consultation_or_none(in_consultation);
        std::size_t lines_before = outcomes().size();
        record(300ms);
        ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
        EXPECT_EQ(flow::phase(handle).text,
                  "Prise perdue : aucun son reçu du micro. Rien n'a été enregistré, dictez-la à nouveau.");
        pump_until([] { return tasks::drain(0ms); }, 10s);
        EXPECT_EQ(service.count("transcription"), 0u);
        EXPECT_EQ(service.count("getUploadUrl"), 0u);
        EXPECT_EQ(service.count("setReport"), 0u);
        EXPECT_EQ(service.count("processReport"), 0u);
        EXPECT_FALSE(agent().retry.lock()->has_value()) << "nothing to try again";
        auto lines = outcomes();
        ASSERT_EQ(lines.size(), lines_before + 1);
        EXPECT_EQ(lines.back()["outcome"], "failed_microphone");
        EXPECT_TRUE(pump_until([&] { return ledger_items().empty(); })) << "its record ended with it";
        widget::set_phase(handle, AgentPhase::idle());
        service.clear_requests();
    }
}

// Signed out while the stream fails: the recording is kept for after the sign-in, and its card still says
// that it is partial.
TEST_F(Flow, AStreamErrorWhileSignedOutKeepsTheRecordingAsPartial) {
    use_template();
    consultation->open = "c-1";
    microphone->fails_after = 300ms;
    flow::toggle_dictation(handle);
    ASSERT_EQ(phase_kind(), AgentPhase::Kind::Recording);
    sign_in(false);
    ASSERT_TRUE(pump_until([&] { return agent().retry.lock()->has_value(); }, 5s));
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
    EXPECT_EQ(flow::phase(handle).text,
              "Micro interrompu pendant l'enregistrement : Connection terminated. Enregistrement partiel "
              "conservé : « Réessayer ».");
    EXPECT_EQ(outcomes().back()["outcome"], "failed_microphone");
}

// A recording longer than one transcription request takes (about 250 s at the service's 10 MiB, here a
// limit of a few kilobytes) goes in parts, whose texts make the dictation; nothing waits on a card for a
// « Réessayer » that no retry could send.
TEST_F(Flow, ARecordingLongerThanOneRequestIsSentInParts) {
    flow::Timing timing = flow::timing.get();
    timing.transcription.max_body = 8000;  // about 0.18 s of audio per request
    timing.transcription.quiet_search = 50ms;
    flow::timing.set(timing);
    use_template();
    consultation->open = "c-1";
    record(600ms);
    ASSERT_TRUE(pump_until([&] { return consultation->with([](auto& s) { return !s.written.empty(); }); }));
    auto requests = service.requests_for("transcription");
    ASSERT_GE(requests.size(), 3u);
    std::size_t audio = 0;
    for (const auto& request : requests) {
        EXPECT_LE(request.body.size(), 8000u);
        audio += audio_of(request).size() - 44;
    }
    EXPECT_GT(static_cast<double>(audio) / 32000.0, 0.5) << "every part of the recording was sent";
    EXPECT_FALSE(agent().retry.lock()->has_value());
    bool joined = false;
    for (const auto& request : service.requests_for("setReportAudio")) {
        joined |= request.body.find("Le patient va bien. Le patient va bien.") != std::string::npos;
    }
    EXPECT_TRUE(joined) << "the parts' texts make the dictation";
}

TEST_F(Flow, AReplyOverItsBoundIsAFailedTranscriptionAndKeepsTheRecording) {
    use_template();
    consultation->open = "c-1";
    std::string padding(api::reply_limits::transcription, ' ');
    service.script("transcription", test::FakeReply::text(R"({"transcript":"Bonjour")" + padding + "}", 200,
                                                          "application/json"));
    record(400ms);
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
    AgentPhase failed = flow::phase(handle);
    EXPECT_NE(failed.text.find("L'enregistrement est conservé : « Réessayer »."), std::string::npos);
    EXPECT_TRUE(pump_until([&] { return kept_and_done(); }));
    EXPECT_TRUE(consultation->with([](auto& s) { return s.written.empty(); }));
}

// Another doctor signed in on the same workstation: a recording kept for « Réessayer » under the first
// account is never sent with the second one's session; it waits on its card until its own account is
// back.
TEST_F(Flow, AKeptRecordingIsRetriedOnlyUnderItsOwnAccount) {
    use_template();
    consultation->open = "c-1";
    test::answer_transcription(service, {.status = 500});
    record(300ms);
    ASSERT_TRUE(pump_until([&] { return kept_and_done(); }));
    const std::string wav = agent().retry.get()->wav;
    const std::size_t sent = service.count("transcription");
    test::answer_transcription(service, {.text = "Le patient va bien."});

    sign_in(true, "autre.medecin@cabinet.ch");
    flow::retry_transcription(handle);
    pump_for(300ms);
    EXPECT_EQ(service.count("transcription"), sent) << "nothing sent with another account's session";
    ASSERT_TRUE(agent().retry.lock()->has_value());
    EXPECT_EQ(agent().retry.get()->wav, wav);
    EXPECT_EQ(phase_kind(), AgentPhase::Kind::Failed);
    EXPECT_TRUE(flow::phase(handle).text.starts_with("Le compte Tavorin a changé depuis la dictée."))
        << flow::phase(handle).text;

    sign_in(true);
    flow::retry_transcription(handle);
    ASSERT_TRUE(pump_until([&] { return service.count("transcription") == sent + 1; }));
    EXPECT_EQ(audio_of(service.last("transcription")), wav);
}

// Two doctors on one workstation. What the first keeps (a refused recording on its card, a text in the
// queue) stays on disk when it signs out; it is offered again only when that account signs in again, at
// a sign-in or at a start, and once: what a card or the queue holds already is not offered twice.
TEST_F(Flow, ASignedOutAccountsKeptWorkWaitsOnDiskForItsNextSignIn) {
    const std::string first = "premier.medecin@cabinet.ch";
    const std::string second = "autre.medecin@cabinet.ch";
    sign_in(true, first);
    use_template();
    consultation->open = "c-1";
    test::answer_transcription(service, {.status = 500});
    record(300ms);
    ASSERT_TRUE(pump_until([&] { return kept_and_done(); }));
    const std::string wav = agent().retry.get()->wav;
    HeldFailure text{"Aucun champ texte actif", "Le compte rendu"};
    text.owner = gate::owner_now(handle);
    ASSERT_FALSE(flow::hold_failure(handle, std::move(text))) << "the card shows the recording";
    ASSERT_EQ(ledger_items().size(), 2u);
    // What this run holds of the folder's work: on the card, and waiting in the queue.
    auto held = [&] {
        std::size_t count = agent().held_failures.lock()->waiting.size();
        count += agent().retry.lock()->has_value() ? 1 : 0;
        count += agent().card_text_ledger.get() ? 1 : 0;
        return count;
    };

    login::end_account_work(handle, config::load_sealed());
    sign_in(false);
    EXPECT_EQ(held(), 0u);
    EXPECT_EQ(ledger_items().size(), 2u) << "let go for now, not done with";

    sign_in(true, second);
    ledger::offer_for_account(handle);
    pump_for(100ms);
    EXPECT_EQ(held(), 0u) << "nothing of another account";

    sign_in(true, first);
    ledger::offer_for_account(handle);
    ASSERT_TRUE(pump_until([&] { return held() == 2; }));
    ledger::offer_for_account(handle);
    pump_for(100ms);
    EXPECT_EQ(held(), 2u) << "a second sign-in offers nothing twice";

    sign_in(true, second);
    ASSERT_NO_FATAL_FAILURE(end_and_start_again());
    pump_for(100ms);
    EXPECT_EQ(held(), 0u) << "at a start, only the account signed in";
    EXPECT_EQ(ledger_items().size(), 2u);

    sign_in(true, first);
    ledger::offer_for_account(handle);
    ASSERT_TRUE(pump_until([&] { return held() == 2; }));
    ASSERT_TRUE(agent().retry.lock()->has_value());
    EXPECT_EQ(agent().retry.get()->wav, wav);
}

TEST_F(Flow, NotSignedInAtStopKeepsTheRecording) {
    stop_signed_out();
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
    EXPECT_EQ(flow::phase(handle).text, "Non connecté à Tavorin : clic droit › Se connecter…");
    ASSERT_TRUE(agent().retry.lock()->has_value());

    flow::retry_transcription(handle);
    EXPECT_EQ(phase_kind(), AgentPhase::Kind::Failed);
    EXPECT_TRUE(agent().retry.lock()->has_value()) << "still kept after a retry while signed out";

    sign_in(true);
    flow::retry_transcription(handle);
    ASSERT_TRUE(pump_until([&] { return service.count("transcription") == 1; }));
    EXPECT_GT(audio_of(service.last("transcription")).size(), 44u + 6000u);
    // Never stored before: the retry keeps the audio as a first run does.
    ASSERT_TRUE(pump_until([&] { return service.count("setReportAudio") == 1; }))
        << service.count("getUploadUrl") << " upload(s)";
    EXPECT_EQ(service.count("getUploadUrl"), 1u);
    EXPECT_EQ(service.last("setReportAudio")
                  .json()["audio"]["storagePath"]
                  .get<std::string>()
                  .rfind("reports/c-1/", 0),
              0u);
}

// Signed out at stop, then « Se connecter… »: the gesture while the browser's answer is awaited shows
// the sign-in, and the recording the card kept comes back with it.
TEST_F(Flow, TheGestureDuringASignInKeepsTheRecording) {
    stop_signed_out();
    ASSERT_TRUE(pump_until([&] { return agent().retry.lock()->has_value(); }));
    const std::string wav = agent().retry.get()->wav;

    agent().pending_sign_in.set(auth::PendingSignIn{});
    flow::toggle_dictation(handle);
    EXPECT_EQ(phase_kind(), AgentPhase::Kind::SigningIn);
    EXPECT_FALSE(agent().recorder.lock()->has_value());
    ASSERT_TRUE(pump_until([&] { return agent().retry.lock()->has_value(); }, 3s)) << "the recording is lost";
    EXPECT_EQ(agent().retry.get()->wav, wav);
    EXPECT_EQ(flow::phase(handle).text, std::string(flow::kNotSignedIn));
    agent().pending_sign_in.set(std::nullopt);
}

// A microphone that fails over a card with « Réessayer »: its failure stays until it is dismissed, then
// the kept card comes back.
TEST_F(Flow, AMicrophoneFailureOverAKeptCardShowsThenGivesWay) {
    use_template();
    consultation->open = "c-1";
    test::answer_transcription(service, {.status = 500});
    record(300ms);
    ASSERT_TRUE(pump_until([&] { return agent().retry.lock()->has_value(); }));
    const AgentPhase kept_card = flow::phase(handle);
    const std::string wav = agent().retry.get()->wav;

    microphone->present = false;
    flow::toggle_dictation(handle);
    const AgentPhase microphone_failed = flow::phase(handle);
    ASSERT_EQ(microphone_failed.kind, AgentPhase::Kind::Failed);
    EXPECT_NE(microphone_failed, kept_card);
    pump_for(flow::timing.get().held_poll * 10);
    EXPECT_EQ(flow::phase(handle), microphone_failed) << "the microphone's failure stays";
    EXPECT_EQ(agent().held_failures.lock()->waiting.size(), 1u);

    ASSERT_TRUE(widget::set_phase_if(handle, microphone_failed, AgentPhase::idle()));
    ASSERT_TRUE(pump_until([&] { return agent().retry.lock()->has_value(); }, 3s));
    EXPECT_EQ(flow::phase(handle), kept_card);
    EXPECT_EQ(agent().retry.get()->wav, wav);
}

// A run whose stop gave the widget back (its consultation's panel follows it) fails at the microphone
// while the next dictation records: its failure waits for the widget instead of replacing « Écoute ».
TEST_F(Flow, AnEarlierRunsMicrophoneFailureNeverReplacesTheNextRecording) {
    use_template();
    consultation->open = "c-1";
    flow::set_capture(recorder::Options{microphone, recorder::Timing{.finish_wait = 100ms}});
    microphone->stop_delay = 1s;
    record(300ms);
    ASSERT_EQ(phase_kind(), AgentPhase::Kind::Idle);
    microphone->stop_delay = 0ms;
    flow::toggle_dictation(handle);
    const AgentPhase recording = flow::phase(handle);
    ASSERT_EQ(recording.kind, AgentPhase::Kind::Recording);

    ASSERT_TRUE(wait_outcome("failed_microphone"));
    pump_for(flow::timing.get().held_poll * 5);
    EXPECT_EQ(flow::phase(handle), recording);
    EXPECT_EQ(agent().held_failures.lock()->waiting.size(), 1u) << "the failure waits its turn";

    flow::cancel(handle);
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed, 3s));
    EXPECT_EQ(flow::phase(handle).text, "enregistrement interrompu");
}

// A system that gives no thread: whatever was dictated ends as a shown failure, the recording kept.
TEST_F(Flow, AThreadThatCannotStartLosesNothing) {
    use_template();
    consultation->open = "c-1";
    const std::string later(flow::kTryAgainLater);
    {
        tasks::RefuseThreads refuse;
        flow::toggle_dictation(handle);
        EXPECT_EQ(flow::phase(handle), AgentPhase::failed("Micro indisponible")) << "no capture thread";
        EXPECT_TRUE(wait_outcome("failed_microphone"));
        EXPECT_FALSE(agent().recorder.lock()->has_value());
    }
    widget::set_phase(handle, AgentPhase::idle());
    flow::toggle_dictation(handle);
    pump_for(300ms);
    {
        tasks::RefuseThreads refuse;
        flow::toggle_dictation(handle);
        EXPECT_EQ(flow::phase(handle).text, later);
        EXPECT_EQ(flow::running_jobs(handle, "c-1"), 0u) << "the job went with the refused thread";
        ASSERT_TRUE(agent().retry.lock()->has_value());
        EXPECT_TRUE(wait_outcome("failed_transcription"));

        // « Réessayer » refused as well: the same recording is shown again, still kept.
        flow::retry_transcription(handle);
        EXPECT_EQ(flow::phase(handle).text, later);
        ASSERT_TRUE(agent().retry.lock()->has_value());
    }
    flow::retry_transcription(handle);
    ASSERT_TRUE(pump_until([&] { return service.count("transcription") == 1; }));
    EXPECT_GT(audio_of(service.last("transcription")).size(), 44u + 6000u) << "the whole recording sent";
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Idle));
    pump_until([] { return tasks::drain(0ms); }, 20s);

    // Signed out at stop and no thread: the sign-in card, with the recording.
    flow::toggle_dictation(handle);
    pump_for(300ms);
    sign_in(false);
    {
        tasks::RefuseThreads refuse;
        flow::toggle_dictation(handle);
    }
    EXPECT_EQ(flow::phase(handle).text, "Non connecté à Tavorin : clic droit › Se connecter…");
    EXPECT_TRUE(agent().retry.lock()->has_value());
    sign_in(true);

    // What shows progress never stays: the last report, a rewrite's or a normal exam's card.
    agent().retry.set(std::nullopt);
    widget::set_phase(handle, AgentPhase::idle());
    {
        tasks::RefuseThreads refuse;
        flow::insert_last_report(handle, std::nullopt, gate::at_press(handle));
        EXPECT_EQ(flow::phase(handle),
                  AgentPhase::failed("Dernier rapport impossible pour le moment : réessayez."));
        widget::set_phase(handle, AgentPhase::idle());
        flow::generate_report(handle);
        EXPECT_EQ(flow::running_jobs(handle, "c-1"), 0u);
        flow::write_normal_exam(handle, std::nullopt);
    }
    EXPECT_EQ(consultation->with([](auto& s) { return s.dismissed; }),
              (std::vector<std::string>{"card-1", "card-2"}));
    EXPECT_EQ(consultation->with([](auto& s) { return s.notices; }),
              (std::vector<std::string>{"Rédaction impossible pour le moment : réessayez.",
                                        "Examen normal impossible pour le moment : réessayez."}));

    // The box's own dictation: a failure under the box, the microphone let go.
    widget::set_phase(handle, AgentPhase::failed("échec", "texte gardé"));
    flow::start_inline(handle);
    pump_for(200ms);
    {
        tasks::RefuseThreads refuse;
        flow::stop_inline(handle);
    }
    auto status = flow::inline_status(handle);
    ASSERT_TRUE(status && status->phase == InlineStatus::Phase::Failed);
    EXPECT_EQ(status->message, "Transcription échouée : le système n'a pas pu la lancer");
    EXPECT_FALSE(agent().recorder.lock()->has_value());
    EXPECT_EQ(widget::pending_text(handle), "texte gardé");
}

TEST_F(Flow, BackgroundFailuresWaitTheirTurn) {
    use_template();
    consultation->open = "c-1";
    test::answer_transcription(service, {.status = 500});
    record(300ms);
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
    auto first = agent().retry.get();
    ASSERT_TRUE(first);

    // A second failure while the first card waits for « Réessayer »: it does not replace it.
    record(700ms);
    ASSERT_TRUE(pump_until([&] { return service.count("transcription") == 2; }));
    pump_for(300ms);
    EXPECT_EQ(agent().retry.get()->wav, first->wav);
    EXPECT_EQ(agent().held_failures.lock()->waiting.size(), 1u);
    // The watch of the held ones never takes one off the queue to try it: at every moment both
    // recordings are counted, for the end of the session.
    {
        flow::Timing fast = flow::timing.get();
        fast.held_poll = 1ms;
        flow::timing.set(fast);
        int uncounted = 0;
        for (auto until = std::chrono::steady_clock::now() + 300ms;
             std::chrono::steady_clock::now() < until;) {
            uncounted += flow::unfinished(handle).kept_recordings == 2 ? 0 : 1;
        }
        fast.held_poll = 20ms;
        flow::timing.set(fast);
        EXPECT_EQ(uncounted, 0);
    }

    // Dismissed: the second one shows.
    widget::set_phase(handle, AgentPhase::idle());
    ASSERT_TRUE(pump_until([&] { return agent().retry.lock()->has_value(); }, 3s));
    EXPECT_EQ(phase_kind(), AgentPhase::Kind::Failed);
    EXPECT_GT(agent().retry.get()->wav.size(), first->wav.size());

    // A recording started over a card with « Réessayer » does not lose that recording either.
    flow::toggle_dictation(handle);
    ASSERT_EQ(phase_kind(), AgentPhase::Kind::Recording);
    flow::cancel(handle);
    ASSERT_TRUE(pump_until([&] { return agent().retry.lock()->has_value(); }, 3s));
    EXPECT_GT(agent().retry.get()->wav.size(), first->wav.size());
}

// A phase change and a card shown by another thread in the same instant: the card keeps what it
// offers (its recording, its report, its text's forms) whichever comes first.
TEST_F(Flow, APhaseChangeNeverStripsACardShownInTheSameInstant) {
    const AgentPhase done = AgentPhase::done("Inséré");
    const HeldFailure failure{"échec", std::nullopt, "c-1",
                              KeptRecording{"RIFF", "c-1", api::AudioTake::create(100), std::nullopt, 100,
                                            Mode::from_template(consultation_template())},
                              desktop::InsertPayload{"texte", "<p>texte</p>"}};
    struct Case {
        std::string_view name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"the done time ends",
         [&] {
             (void)widget::set_phase_if(handle, done, AgentPhase::idle()); /* the case checks the phase */
         }},
        {"another phase", [&] { widget::set_phase(handle, AgentPhase::notice("Tavorin")); }},
    };
    // Rounds meet twice each: on a loaded machine every meeting waits for a turn of the scheduler, so
    // the rounds also stop at a time limit, to keep the program within its own.
    constexpr int kRounds = 20000;
    constexpr auto kLimit = 20s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::barrier together(2);
        std::atomic<bool> more{true};
        std::jthread other([&] {
            while (true) {
                together.arrive_and_wait();
                if (!more) {
                    return;
                }
                c.change();
                together.arrive_and_wait();
            }
        });
        const auto until = std::chrono::steady_clock::now() + kLimit;
        int stripped = 0;
        int rounds = 0;
        for (; rounds < kRounds && std::chrono::steady_clock::now() < until; ++rounds) {
            widget::set_phase(handle, done);
            together.arrive_and_wait();
            (void)flow::show_kept(handle, failure, flow::kWhenFree);  // raced: either may win
            together.arrive_and_wait();
            if (phase_kind() == AgentPhase::Kind::Failed &&
                (!agent().retry.lock()->has_value() || !agent().card_report_id.lock()->has_value() ||
                 !agent().pending_payload.lock()->has_value())) {
                ++stripped;
            }
        }
        more = false;
        together.arrive_and_wait();
        other.join();
        EXPECT_EQ(stripped, 0) << "of " << rounds << " rounds";
        pump_for(50ms);
    }
    widget::set_phase(handle, AgentPhase::idle());
}

// The menu's quit while a dictation of the open consultation is still transcribed: the widget says the
// agent waits, and the loop ends once the report is written.
TEST_F(Flow, QuitWaitsForTheDictationUnderWay) {
    main::ending::timing.set({.quit_wait = 20s, .session_wait = 20s, .poll = 20ms});
    test::HeldTranscription held(service);
    ASSERT_NO_FATAL_FAILURE(dictate_in_the_background());

    test::LogCapture log;
    // Picked inside the loop, as the menu does.
    std::optional<AgentPhase> shown;
    ASSERT_TRUE(handle.post([&](shell::App& ui) {
        main::on_menu_event(ui, "quit");
        shown = flow::phase(handle);
    }));
    std::jthread answer([&] {
        std::this_thread::sleep_for(300ms);
        held.release();
    });
    EXPECT_EQ(app->run(), 0);
    EXPECT_EQ(shown, AgentPhase::loading("Fermeture après les dictées en cours…"));
    EXPECT_EQ(consultation->with([](auto& s) { return s.written; }), std::vector<std::string>{"c-1"})
        << "the report was written before the end\n"
        << log.all();
    EXPECT_FALSE(log.contains("not finished")) << log.all();
    main::ending::timing.set({});
}

// Past its wait the quit ends anyway, with what it leaves said in agent.log.
TEST_F(Flow, QuitPastItsWaitSaysWhatIsLeft) {
    main::ending::timing.set({.quit_wait = 300ms, .session_wait = 20s, .poll = 20ms});
    test::HeldTranscription held(service);
    ASSERT_NO_FATAL_FAILURE(dictate_in_the_background());

    test::LogCapture log;
    const Clock::time_point asked = Clock::now();
    ASSERT_TRUE(handle.post([](shell::App& ui) { main::on_menu_event(ui, "quit"); }));
    EXPECT_EQ(app->run(), 0);
    EXPECT_GE(Clock::now() - asked, 300ms);
    EXPECT_TRUE(log.contains("[WARN] quit: dictations not finished in Tavorin, report c-1")) << log.all();
    held.release();
    main::ending::timing.set({});
}

// Every run the agent's end must wait for is a job of its report until its last write: a « Réessayer »
// into the consultation, a dictation written in front with no consultation, the raw save queued after
// the transcript was inserted, and the save of a card's text the doctor inserted with « Insérer ».
TEST_F(Flow, EveryDictationUnderWayIsAJobUntilItsLastWrite) {
    enum class Run { RetryIntoTheConsultation, InFront, RawSaveAfterTheInsert, CardTextAfterInsert };
    struct Case {
        std::string_view name;
        Run run;
        std::optional<std::string> report;  // none: a report of its own
    };
    const Case cases[] = {
        {"a « Réessayer » into the consultation", Run::RetryIntoTheConsultation, "c-1"},
        {"a dictation with no consultation", Run::InFront, std::nullopt},
        {"the raw save after the insertion", Run::RawSaveAfterTheInsert, "c-2"},
        {"the save of a card's text after « Insérer »", Run::CardTextAfterInsert, "c-3"},
    };
    use_template();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's insertion thread counts until its last step, after its card shows.
        ASSERT_TRUE(pump_until(
            [&] {
                return phase_kind() != AgentPhase::Kind::Inserting && tasks::drain(0ms) &&
                       !flow::unfinished(handle).running();
            },
            20s));
        widget::set_phase(handle, AgentPhase::idle());
        ASSERT_TRUE(flow::unfinished(handle).empty());
        service.clear_requests();
        std::optional<test::HeldTranscription> held;
        auto read_held = std::make_shared<std::atomic<bool>>(false);
        // The report's reads wait until released, then find no report.
        auto hold_report_reads = [&] {
            read_held->store(true);
            service.on("getReport", [read_held](const test::RecordedRequest&) {
                test::eventually([&] { return !read_held->load(); }, 20s);
                return test::FakeReply::json({{"message", "rapport introuvable"}}, 404);
            });
        };
        switch (c.run) {
            case Run::RetryIntoTheConsultation:
                consultation->with([](auto& s) { s.open = "c-1"; });
                test::answer_transcription(service, {.status = 500});
                record(300ms);
                ASSERT_TRUE(pump_until([&] { return kept_and_done(); }));
                held.emplace(service);
                flow::retry_transcription(handle);
                break;
            case Run::InFront:
                consultation->with([](auto& s) {
                    s.open.reset();
                    s.opens_on_start = false;
                });
                held.emplace(service);
                record(300ms);
                break;
            case Run::RawSaveAfterTheInsert:
                // The raw save's first call, the read of the report, held as the transcription is.
                hold_report_reads();
                consultation->with([](auto& s) { s.open = "c-2"; });
                test::answer_transcription(service, {.text = "Le patient va bien."});
                dictate_raw(config::load(), "c-2");
                ASSERT_TRUE(pump_until([&] { return service.count("getReport") == 1; }));
                break;
            case Run::CardTextAfterInsert:
                // The save's first call, the read of the report it must not write over, held.
                hold_report_reads();
                flow::after_manual_insert(
                    handle,
                    WorkOwner{.account = config::account_of(config::load_sealed()), .consultation = "c-3"},
                    "c-3", "Texte corrigé par le médecin", std::nullopt);
                ASSERT_TRUE(pump_until([&] { return service.count("getReport") == 1; }));
                break;
        }
        pump_for(200ms);
        std::map<std::string, std::uint64_t> jobs = flow::unfinished(handle).jobs;
        ASSERT_EQ(jobs.size(), 1u) << "the agent's end would not wait for it";
        if (c.report) {
            EXPECT_EQ(jobs.begin()->first, *c.report);
        } else {
            EXPECT_FALSE(jobs.begin()->first.starts_with("c-")) << "no consultation's report";
        }
        EXPECT_EQ(flow::running_jobs(handle, jobs.begin()->first), 0u) << "no panel lists it as waiting";
        std::size_t writes = service.count("setReport");
        held.reset();
        read_held->store(false);
        EXPECT_TRUE(pump_until([&] { return flow::unfinished(handle).jobs.empty(); }, 20s));
        EXPECT_GT(service.count("setReport"), writes) << "it ended with its write";
    }
}

// The menu's quit while a « Réessayer » into the consultation is still transcribed: the loop ends once
// the retried report is written.
// An end during a recording stops it as the doctor's stop does: within the end's wait the recording
// is sent and written; past it, the recording is on disk for the next start and said so, in agent.log
// and on the widget.
TEST_F(Flow, AnEndDuringARecordingSendsItOrLeavesItOnDisk) {
    struct Case {
        std::string_view name;
        std::chrono::milliseconds wait;
        bool answered;
    };
    for (const Case& c : {Case{"within the wait", 20s, true}, Case{"past the wait", 300ms, false}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(ledger::store()->dir());
        main::ending::timing.set(
            {.quit_wait = c.wait, .session_wait = 20s, .poll = 20ms, .left_shown = 50ms});
        use_template();
        consultation->open = "c-1";
        consultation->with([](auto& s) { s.written.clear(); });
        std::optional<test::HeldTranscription> held;
        if (!c.answered) {
            held.emplace(service);
        }
        std::size_t heard = service.count("transcription");
        flow::toggle_dictation(handle);
        ASSERT_EQ(phase_kind(), AgentPhase::Kind::Recording);
        pump_for(300ms);

        test::LogCapture log;
        ASSERT_TRUE(handle.post([](shell::App& ui) { main::on_menu_event(ui, "quit"); }));
        EXPECT_EQ(app->run(), 0);
        EXPECT_TRUE(log.contains("quit: the recording under way is stopped and sent")) << log.all();
        EXPECT_EQ(service.count("transcription"), heard + 1) << log.all();
        if (c.answered) {
            EXPECT_EQ(consultation->with([](auto& s) { return s.written; }), std::vector<std::string>{"c-1"});
            EXPECT_TRUE(ledger_items().empty());
        } else {
            std::vector<ledger::Item> left = ledger_items();
            ASSERT_EQ(left.size(), 1u) << log.all();
            EXPECT_EQ(left[0].record["owner"]["consultation"], "c-1");
            EXPECT_EQ(audio_of(service.last("transcription")), left[0].audio);
            EXPECT_TRUE(log.contains("quit: 1 item(s) of unfinished work kept on disk")) << log.all();
            EXPECT_EQ(flow::phase(handle),
                      AgentPhase::loading("Fermeture : 1 élément(s) gardé(s) pour le prochain démarrage."));
            held->release();
        }
        // The next case in a fresh agent.
        ledger::keep_all();
        pump_until([] { return tasks::drain(0ms); }, 20s);
        app.reset();
        handle = shell::AppHandle();
        ledger::set_limits({});
        ASSERT_NO_FATAL_FAILURE(build_app());
    }
    main::ending::timing.set({});
}

// A card that keeps a text when the agent quits: nothing runs, the quit ends at once, and the text is on
// disk, said in agent.log and on the widget.
TEST_F(Flow, AQuitWithAKeptTextSaysItIsKept) {
    main::ending::timing.set({.quit_wait = 20s, .session_wait = 20s, .poll = 20ms, .left_shown = 50ms});
    ASSERT_TRUE(flow::show_kept(handle, HeldFailure{"Aucun champ texte actif", "Le compte rendu"}, false));
    test::LogCapture log;
    ASSERT_TRUE(handle.post([](shell::App& ui) { main::on_menu_event(ui, "quit"); }));
    EXPECT_EQ(app->run(), 0);
    EXPECT_TRUE(log.contains("quit: 1 kept text(s) not inserted")) << log.all();
    EXPECT_TRUE(log.contains("quit: 1 item(s) of unfinished work kept on disk")) << log.all();
    std::vector<ledger::Item> left = ledger_items();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].record["text"], "Le compte rendu");
    EXPECT_EQ(flow::phase(handle),
              AgentPhase::loading("Fermeture : 1 élément(s) gardé(s) pour le prochain démarrage."));
    main::ending::timing.set({});
}

TEST_F(Flow, QuitWaitsForAReessayerUnderWay) {
    main::ending::timing.set({.quit_wait = 20s, .session_wait = 20s, .poll = 20ms});
    use_template();
    consultation->open = "c-1";
    test::answer_transcription(service, {.status = 500});
    record(300ms);
    ASSERT_TRUE(pump_until([&] { return kept_and_done(); }));
    test::HeldTranscription held(service);
    flow::retry_transcription(handle);
    ASSERT_TRUE(pump_until([&] { return service.count("transcription") == 2; }));

    test::LogCapture log;
    ASSERT_TRUE(handle.post([](shell::App& ui) { main::on_menu_event(ui, "quit"); }));
    std::jthread answer([&] {
        std::this_thread::sleep_for(300ms);
        held.release();
    });
    EXPECT_EQ(app->run(), 0);
    EXPECT_EQ(consultation->with([](auto& s) { return s.written; }), std::vector<std::string>{"c-1"})
        << "the retried report was written before the end\n"
        << log.all();
    EXPECT_FALSE(log.contains("not finished")) << log.all();
    main::ending::timing.set({});
}

// A refused recording and a text kept by a failed report, each on disk the moment its card shows,
// offered again after the end with its own road: « Réessayer » into its consultation with the same
// samples, « Insérer » through the gate. Its file goes once that road has written it.
TEST_F(Flow, WhatACardKeepsIsOnDiskAndOfferedAgainAtTheNextStart) {
    use_template();
    consultation->open = "c-1";
    test::answer_transcription(service, {.status = 500});
    record(400ms);
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
    ASSERT_TRUE(agent().retry.lock()->has_value());
    std::string first_audio = audio_of(service.last("transcription"));
    std::vector<ledger::Item> kept = ledger_items();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].audio, first_audio);
    EXPECT_EQ(kept[0].record["owner"]["consultation"], "c-1");

    ASSERT_NO_FATAL_FAILURE(end_and_start_again());
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
    EXPECT_EQ(flow::phase(handle).text, "Dictée gardée à la fermeture de l'agent : « Réessayer ».");
    std::optional<KeptRecording> offered = agent().retry.get();
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->mode, Mode::from_template(consultation_template()));
    EXPECT_EQ(offered->owner.consultation, "c-1");
    offered.reset();  // a copy holds its file as the card does

    consultation->open = "c-2";  // another patient in front by now
    test::answer_transcription(service, {.text = "Le patient va bien."});
    flow::retry_transcription(handle);
    ASSERT_TRUE(pump_until([&] { return service.count("processReport") == 1; }));
    EXPECT_EQ(audio_of(service.last("transcription")), first_audio) << "the same recording sent again";
    EXPECT_EQ(service.last("processReport").json()["reportId"], "c-1") << "into its own consultation";
    EXPECT_TRUE(pump_until([&] { return ledger_items().empty(); })) << "sent: its file goes";
}

TEST_F(Flow, AKeptTextIsOnDiskAndOfferedAgainAtTheNextStart) {
    use_template();
    consultation->opens_on_start = false;
    generation.process_reply(test::FakeReply::json({{"message", "modèle indisponible"}}, 500));
    record(300ms);
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed, 15s));
    std::vector<ledger::Item> kept;
    ASSERT_TRUE(pump_until([&] {
        kept = ledger_items();
        return kept.size() == 1 && kept[0].record["kind"] == "text";
    })) << "the recording's item goes once its words are kept as a text";
    EXPECT_EQ(kept[0].record["text"], "Le patient va bien.");

    ASSERT_NO_FATAL_FAILURE(end_and_start_again());
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
    AgentPhase offered = flow::phase(handle);
    EXPECT_EQ(offered.pending_text, "Le patient va bien.");
    EXPECT_EQ(offered.text.rfind("Texte", 0), 0u) << offered.text;
    EXPECT_EQ(agent().card_owner.get()->consultation, std::nullopt);
    // Dismissed by the doctor: done with, it leaves the folder.
    widget::set_phase(handle, AgentPhase::idle());
    EXPECT_TRUE(ledger_items().empty());
}

// The normal exam is on disk from its press: a kill before its report comes leaves a card at the next
// start that says the report may be written already, never a second report asked without a word.
TEST_F(Flow, ANormalExamCutBeforeItsReportComesIsOfferedAsMaybeWritten) {
    use_template();
    consultation->open = "c-1";
    std::shared_ptr<tasks::FifoLock> lock = flow::report_lock(handle, "c-1");
    std::optional<tasks::FifoLock::Guard> dictation = lock->lock_for(1s);
    ASSERT_TRUE(dictation);
    flow::write_normal_exam(handle, std::nullopt);
    ASSERT_TRUE(test::eventually([&] { return lock->waiting() == 1; }, 5s));
    std::vector<ledger::Item> kept = ledger_items();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].record["kind"], "request");
    EXPECT_EQ(kept[0].record["step"], "sending");
    EXPECT_EQ(kept[0].record["owner"]["consultation"], "c-1");
    // What a kill now would leave.
    const std::filesystem::path file = ledger::store()->dir() / (kept[0].id + ".item");
    std::optional<std::string> cut = files::read(file);
    ASSERT_TRUE(cut);

    dictation.reset();
    ASSERT_TRUE(pump_until([&] { return service.count("processReport") == 1; }));
    ASSERT_TRUE(pump_until(
        [&] { return phase_kind() != AgentPhase::Kind::Inserting && flow::unfinished(handle).jobs.empty(); },
        20s));
    widget::set_phase(handle, AgentPhase::idle());
    ASSERT_TRUE(pump_until([&] { return ledger_items().empty(); })) << "written and done with: it goes";

    ASSERT_TRUE(files::write_atomic(file, *cut));
    service.clear_requests();
    ASSERT_NO_FATAL_FAILURE(end_and_start_again());
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
    EXPECT_EQ(flow::phase(handle).text,
              "Examen normal peut-être déjà rédigé : vérifiez le rapport avant de le redemander.");
    pump_for(300ms);
    EXPECT_EQ(service.count("processReport"), 0u) << "never asked again by itself";
    EXPECT_EQ(ledger_items().size(), 1u) << "held by its card";
    widget::set_phase(handle, AgentPhase::idle());
    EXPECT_TRUE(ledger_items().empty()) << "dismissed: done with";
}

// A template recording is on disk from the press, its audio as it is captured: a kill while the doctor
// still speaks leaves it to the next start, offered as partial, and « Réessayer » sends those samples
// into its own consultation.
TEST_F(Flow, ARecordingCutWhileItWasRecordedComesBackPartial) {
    record::journal_timing.set({.sync_every = 20ms});
    use_template();
    consultation->open = "c-1";
    flow::toggle_dictation(handle);
    ASSERT_EQ(phase_kind(), AgentPhase::Kind::Recording);
    std::vector<ledger::Item> under_way = ledger_items();
    ASSERT_EQ(under_way.size(), 1u) << "on disk from the press";
    EXPECT_EQ(under_way[0].record["step"], "recording");
    EXPECT_EQ(under_way[0].record["owner"]["consultation"], "c-1");
    EXPECT_EQ(under_way[0].record["mode"]["id"], "tpl-consult");
    const std::filesystem::path dir = ledger::store()->dir();
    const std::string id = under_way[0].id;
    ASSERT_TRUE(pump_until([&] {
        std::error_code error;
        return std::filesystem::file_size(ledger::journal_path(dir, id), error) >= 16000;  // half a second
    })) << "the audio is on disk while it is recorded";

    // What a kill leaves: from here nothing is written or removed.
    ledger::keep_all();
    flow::cancel(handle);
    std::optional<std::string> pcm = ledger::read_journal(dir, id);
    ASSERT_TRUE(pcm);
    ASSERT_NO_FATAL_FAILURE(end_and_start_again());
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
    EXPECT_EQ(flow::phase(handle).text.rfind("Enregistrement partiel", 0), 0u) << flow::phase(handle).text;
    std::optional<KeptRecording> offered = agent().retry.get();
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->wav, wav::from_pcm16(*pcm));
    EXPECT_EQ(offered->owner.consultation, "c-1");
    offered.reset();
    EXPECT_FALSE(std::filesystem::exists(ledger::journal_path(dir, id))) << "the item holds the audio now";

    flow::retry_transcription(handle);
    ASSERT_TRUE(pump_until([&] { return service.count("processReport") == 1; })) << flow::phase(handle).text;
    EXPECT_EQ(audio_of(service.last("transcription")), wav::from_pcm16(*pcm));
    EXPECT_EQ(service.last("processReport").json()["reportId"], "c-1");
    EXPECT_TRUE(pump_until([&] { return ledger_items().empty(); })) << "sent: its file goes";
    record::journal_timing.set({});
}

// A card that keeps a take's text and its recording (the page changed under it) is one item: the next
// start offers one card with both, never a text card and a recording card that would each do it.
TEST_F(Flow, ACardsTextAndRecordingAreOneItemAndComeBackAsOneCard) {
    const std::string wav = test::pcm16_wav(1, 16000, std::vector<std::int16_t>(1600, 7));
    HeldFailure card{.message = "La page a changé : rien n'a été écrit.",
                     .pending_text = "Foie normal.",
                     .kept = KeptRecording{.wav = wav,
                                           .report_id = "r-1",
                                           .record_ms = 100,
                                           .mode = Mode::dictation(),
                                           .owner = WorkOwner{.account = ledger::account_now()}},
                     .owner = WorkOwner{.account = ledger::account_now()}};
    ASSERT_TRUE(flow::show_kept(handle, card, flow::kShowAtOnce));
    std::vector<ledger::Item> kept = ledger_items();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].record["kind"], "text");
    EXPECT_EQ(kept[0].audio, wav);

    ASSERT_NO_FATAL_FAILURE(end_and_start_again());
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
    EXPECT_EQ(flow::phase(handle).pending_text, "Foie normal.");
    std::optional<KeptRecording> retry = agent().retry.get();
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->wav, wav);
    EXPECT_EQ(retry->report_id, "r-1");
    EXPECT_EQ(retry->ledger, agent().card_text_ledger.get()) << "one item, held by both";
    retry.reset();
    pump_for(200ms);
    EXPECT_TRUE(agent().held_failures.lock()->waiting.empty()) << "no second card";
    widget::set_phase(handle, AgentPhase::idle());
    EXPECT_TRUE(pump_until([&] { return ledger_items().empty(); })) << "done with: its one file goes";
}

// A kept text's item says where it was going: the application, the window's title or the page, and the
// time of the act. Its card at the next start names it, and an edit on that card, another window in
// front by then, keeps it. An item of an earlier version, which says nothing of it, comes back as ever.
TEST_F(Flow, AKeptTextSaysWhereItWasGoingAtTheNextStart) {
    struct Case {
        std::string_view name;
        std::optional<desktop::FrontProcess> window;
        std::optional<std::string> page;
        std::string label;
        std::string_view where;  // how the card names it; empty: the card of an older item
    };
    const Case cases[] = {
        {"a window with its title", desktop::FrontProcess{41, "gedit", 410, "Lettre DUPONT"}, std::nullopt,
         "", "dans « Lettre DUPONT »"},
        {"a page, in a window with no title", desktop::FrontProcess{42, "chrome", 420, ""},
         "https://dossier.example/p/42", "Mme Martin", "dans « https://dossier.example/p/42 »"},
        {"an older run's item", std::nullopt, std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WorkOwner owner{.account = ledger::account_now(),
                              .label = c.label,
                              .destination = {.window = c.window, .page_url = c.page, .page_read = true}};
        {
            LedgerHold entry = ledger::new_entry(RecordStep::Transcribed);
            ASSERT_TRUE(ledger::write_text(*entry,
                                           HeldFailure{.pending_text = "Le patient va bien.", .owner = owner},
                                           RecordStep::Transcribed));
            entry->keep_for_later();  // as a kill leaves it
        }
        std::vector<ledger::Item> kept = ledger_items();
        ASSERT_EQ(kept.size(), 1u);
        const Json written = kept[0].record["owner"];
        std::string at;
        if (c.window) {
            ASSERT_TRUE(written.contains("destination")) << written.dump();
            const Json& destination = written["destination"];
            EXPECT_EQ(destination["app"], c.window->exe);
            EXPECT_EQ(destination["title"], c.window->title);
            EXPECT_EQ(destination["page"], c.page ? Json(*c.page) : Json(nullptr));
            at = destination["at"].get<std::string>();
            ASSERT_EQ(at.size(), 19u) << at;
        } else {
            EXPECT_FALSE(written.contains("destination")) << written.dump();
        }

        ASSERT_NO_FATAL_FAILURE(end_and_start_again());
        ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
        const std::string label = c.label.empty() ? "" : " pour " + c.label;
        const std::string where =
            c.where.empty() ? "" : fmt::format(" (dicté à {} {})", at.substr(11, 5), c.where);
        EXPECT_EQ(flow::phase(handle).text, "Texte" + label + " gardé à la fermeture de l'agent" + where +
                                                " : « Copier » ou « Insérer ».");

        LedgerHold card_item = agent().card_text_ledger.get();
        ASSERT_TRUE(card_item);
        const WorkOwner now{.account = ledger::account_now(),
                            .destination = {.window = desktop::FrontProcess{43, "xterm", 430, "Terminal"}}};
        ASSERT_TRUE(ledger::rewrite_text(
            *card_item, HeldFailure{.pending_text = "Le patient va très bien.", .owner = now}));
        card_item.reset();
        kept = ledger_items();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].record["text"], "Le patient va très bien.");
        EXPECT_EQ(kept[0].record["owner"].value("destination", Json()), written.value("destination", Json()))
            << "where it was going, not where the focus is now";
        widget::set_phase(handle, AgentPhase::idle());
        ASSERT_TRUE(pump_until([&] { return ledger_items().empty(); }));
    }
}

// Work the agent ended while it was being pasted or sent for its report is offered saying it may be
// done already; the dictation gesture on such a card starts a new dictation instead of doing it again.
TEST_F(Flow, WorkCutOnItsWayMayBeDoneAlreadyAndTheGestureNeverRedoesIt) {
    struct Case {
        std::string_view name;
        bool text;
        std::string_view card;
    };
    for (const Case& c :
         {Case{"about to be pasted", true, "Texte peut-être déjà inséré : vérifiez le document."},
          Case{"about to be sent", false, "Dictée peut-être déjà envoyée :"}}) {
        SCOPED_TRACE(c.name);
        use_template();
        consultation->open = "c-1";
        WorkOwner owner{.account = ledger::account_now(), .consultation = "c-1"};
        {
            LedgerHold entry = ledger::new_entry(RecordStep::Transcribed);
            bool written =
                c.text ? ledger::write_text(
                             *entry, HeldFailure{.pending_text = "Le patient va bien.", .owner = owner},
                             RecordStep::Inserting)
                       : ledger::write_recording(
                             *entry,
                             KeptRecording{.wav = test::pcm16_wav(1, 16000, {1, 2, 3, 4}),
                                           .report_id = "c-1",
                                           .record_ms = 1000,
                                           .mode = Mode::from_template(consultation_template()),
                                           .owner = owner},
                             RecordStep::Sending);
            ASSERT_TRUE(written);
            entry->keep_for_later();  // as a kill leaves it
        }
        ASSERT_NO_FATAL_FAILURE(end_and_start_again());
        use_template();
        ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
        EXPECT_EQ(flow::phase(handle).text.rfind(c.card, 0), 0u) << flow::phase(handle).text;

        flow::toggle_dictation(handle);
        EXPECT_EQ(phase_kind(), AgentPhase::Kind::Recording)
            << "a new dictation, not the kept work again: " << flow::phase(handle).text;
        flow::cancel(handle);
        pump_for(100ms);
        std::string outcomes = test::read_file((home.path() / "insertions.jsonl").string()).value_or("");
        EXPECT_EQ(outcomes.find(R"("mode":"manual")"), std::string::npos) << "nothing inserted: " << outcomes;
        EXPECT_EQ(service.count("processReport"), 0u) << "nothing sent";
        EXPECT_EQ(ledger_items().size(), 1u) << "the card waits with its item";
        agent().held_failures.lock()->waiting.clear();
        widget::set_phase(handle, AgentPhase::idle());
        ASSERT_TRUE(pump_until([&] { return ledger_items().empty(); }));
    }
}

// The doctor edits a kept report on its card, key by key: its item on disk follows, so a kill right
// after the edit leaves the text as edited (without the report's forms, which no longer match), and the
// next start offers that text.
TEST_F(Flow, AKeptTextIsOnDiskAsTheDoctorEditedIt) {
    ledger::edit_timing.set({.settle = 20ms});
    desktop::InsertPayload report = flow::report_payload(handle, "## Conclusion\nExamen **normal**.");
    ASSERT_TRUE(flow::show_kept(
        handle, HeldFailure{"Aucun champ texte actif.", report.text, "r-1", std::nullopt, report}, false));
    std::vector<ledger::Item> kept = ledger_items();
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_TRUE(kept[0].record.contains("payload"));
    const std::string edited = report.text + " Revu le 12.";
    for (std::size_t typed = report.text.size() + 1; typed <= edited.size(); ++typed) {
        widget::edit_pending(handle, agent().revision.load(), edited.substr(0, typed));
        pump_for(2ms);
    }
    // What a kill -9 leaves now: the card's own item, as edited.
    std::vector<ledger::Item> left;
    EXPECT_TRUE(pump_until([&] {
        left = ledger_items();
        return left.size() == 1 && left[0].record["text"] == edited;
    })) << (left.empty() ? "" : left[0].record.dump());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, kept[0].id);
    EXPECT_FALSE(left[0].record.contains("payload")) << "the report's forms are not the edited text";
    EXPECT_EQ(left[0].record["reportId"], "r-1");

    ASSERT_NO_FATAL_FAILURE(end_and_start_again());
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
    EXPECT_EQ(flow::phase(handle).pending_text, edited);
    EXPECT_EQ(flow::pending_payload(handle)->html, flow::transcript_payload(handle, edited).html);
    ledger::edit_timing.set({});
}

// A folder at its limit refuses the item: the card says the work is in memory only, and keeps it.
TEST_F(Flow, AFullLedgerIsSaidOnTheCard) {
    ledger::set_limits({.items = 0, .bytes = 1 << 30});
    use_template();
    consultation->open = "c-1";
    test::answer_transcription(service, {.status = 500});
    record(300ms);
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
    std::string text = flow::phase(handle).text;
    EXPECT_NE(text.find(ledger::kFolderFull), std::string::npos) << text;
    EXPECT_TRUE(agent().retry.lock()->has_value()) << "kept in memory all the same";
    EXPECT_TRUE(ledger_items().empty());
}

// A recording whose upload failed beside a written dictation stays on disk, and the refresh loop's next
// pass sends it to its report.
TEST_F(Flow, AFailedUploadIsKeptAndSentAgain) {
    use_template();
    consultation->open = "c-1";
    service.script_once("getUploadUrl", test::FakeReply::json({{"message", "indisponible"}}, 503));
    record(300ms);
    ASSERT_TRUE(pump_until([&] { return consultation->with([](auto& s) { return !s.written.empty(); }); }));
    std::vector<ledger::Item> kept;
    ASSERT_TRUE(pump_until([&] { return (kept = ledger::named_of_kind("upload")).size() == 1; }));
    EXPECT_EQ(kept[0].record["reportId"], "c-1");
    EXPECT_EQ(kept[0].audio, audio_of(service.last("transcription"))) << "the recording as it was heard";
    std::size_t linked = service.count("setReportAudio");

    flow::send_kept_uploads(handle);
    ASSERT_TRUE(pump_until([&] { return service.count("setReportAudio") == linked + 1; }));
    EXPECT_TRUE(pump_until([&] { return ledger::named_of_kind("upload").empty(); })) << "sent: its item goes";
}

TEST_F(Flow, AFailedGenerationKeepsTheTranscript) {
    use_template();
    consultation->opens_on_start = false;  // no consultation: the dictation is written in front
    generation.process_reply(test::FakeReply::json({{"message", "modèle indisponible"}}, 500));
    record(300ms);
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed, 15s));
    AgentPhase failed = flow::phase(handle);
    EXPECT_EQ(failed.text.rfind("Rédaction « Consultation » échouée : ", 0), 0u) << failed.text;
    EXPECT_EQ(failed.pending_text, "Le patient va bien.");
    auto note = agent().card_report_id.get();
    ASSERT_TRUE(note);
    EXPECT_EQ(service.last("processReport").json()["reportId"], *note);
    EXPECT_TRUE(wait_outcome("failed_generation"));
}

TEST_F(Flow, ARawDictationNeverReplacesTheReportsText) {
    store.put({{"id", "c-2"}, {"status", "completed"}, {"content", "Rapport rédigé"}});
    consultation->with([](auto& s) {
        s.open = "c-2";
        s.exists = true;
    });
    dictate_raw(config::load(), "c-2");
    ASSERT_TRUE(pump_until([&] { return service.count("setReportAudio") == 1; }));
    pump_for(200ms);
    auto report = store.report("c-2");
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["content"], "Rapport rédigé");
}

TEST_F(Flow, ARawDictationWritesNothingOverAReportItCouldNotRead) {
    store.put({{"id", "c-3"}, {"status", "completed"}, {"content", "Rapport rédigé"}});
    consultation->with([](auto& s) { s.open = "c-3"; });  // not known to exist yet
    test::LogCapture log;
    service.script_once("getReport", test::FakeReply::json(Json::object()));
    auto settings = config::load();
    settings.keep_audio = false;
    dictate_raw(settings, "c-3");
    ASSERT_TRUE(pump_until([&] { return log.contains("dictation not recorded in Tavorin"); })) << log.all();
    EXPECT_TRUE(log.contains("dictation not recorded in Tavorin: getReport : rapport illisible"))
        << log.all();
    EXPECT_EQ(service.count("setReport"), 0u);
    EXPECT_EQ((*store.report("c-3"))["content"], "Rapport rédigé");
}

// Another doctor signed in before the words came: they are never written into the report with the
// second one's session.
TEST_F(Flow, ARawDictationIsNeverWrittenWithAnotherAccountsSession) {
    store.put({{"id", "c-4"}, {"status", "completed"}});
    consultation->with([](auto& s) { s.open = "c-4"; });
    const std::optional<std::string> first = config::account_of(config::load_sealed());
    sign_in(true, "autre.medecin@cabinet.ch");
    test::LogCapture log;
    dictate_raw(config::load(), "c-4", first);
    ASSERT_TRUE(pump_until([&] { return log.contains("dictation not recorded in Tavorin"); })) << log.all();
    EXPECT_TRUE(log.contains("compte changé depuis la dictée")) << log.all();
    pump_for(200ms);
    EXPECT_EQ(service.count("setReport"), 0u);
    EXPECT_EQ(service.count("getUploadUrl"), 0u) << "its audio goes nowhere either";
}

TEST_F(Flow, ANormalExamWaitsForTheReportsLock) {
    consultation->with([](auto& s) {
        s.open = "c-6";
        s.exists = true;
    });
    store.put({{"id", "c-6"}, {"content", "Anamnèse."}});
    widget::set_phase(handle, AgentPhase::recording(Clock::now()));  // the report waits on a card
    std::shared_ptr<tasks::FifoLock> lock = flow::report_lock(handle, "c-6");
    std::optional<tasks::FifoLock::Guard> dictation = lock->lock_for(1s);
    ASSERT_TRUE(dictation);
    std::thread exam([&] {
        WorkOwner owner = gate::at_press(handle);
        owner.consultation = "c-6";
        flow::normal_exam_report(handle, "card-1", consultation_template(), owner);
    });
    EXPECT_TRUE(test::eventually([&] { return lock->waiting() == 1; }, 5s)) << "the exam waits its turn";
    EXPECT_EQ(service.count("processReport"), 0u);
    EXPECT_EQ(service.count("setReport"), 0u);
    dictation.reset();
    exam.join();
    EXPECT_EQ(service.count("processReport"), 1u);
}

TEST_F(Flow, SavesOfOneReportRunInOrder) {
    std::mutex mutex;
    std::vector<int> order;
    flow::queue_report_save(handle, "r-1", [&] {
        std::this_thread::sleep_for(300ms);
        std::lock_guard lock(mutex);
        order.push_back(1);
    });
    flow::queue_report_save(handle, "r-1", [&] {
        std::lock_guard lock(mutex);
        order.push_back(2);
    });
    flow::queue_report_save(handle, "r-2", [&] {
        std::lock_guard lock(mutex);
        order.push_back(9);
    });
    flow::queue_report_save(handle, "r-1", [&] {
        std::lock_guard lock(mutex);
        order.push_back(3);
    });
    ASSERT_TRUE(pump_until([&] {
        std::lock_guard lock(mutex);
        return order.size() == 4;
    }));
    EXPECT_EQ(order, (std::vector<int>{9, 1, 2, 3})) << "another report does not wait";
}

TEST_F(Flow, JobsCountTheirSettledFlagsAndInsertTheChosenReport) {
    store.put({{"id", "r-1"}, {"status", "completed"}, {"content", "Rapport un"}});
    {
        auto first = std::make_optional(flow::register_job(handle, "r-1"));
        auto second = std::make_optional(flow::register_job(handle, "r-1"));
        EXPECT_EQ(flow::running_jobs(handle, "r-1"), 2u);
        second->settle();
        EXPECT_EQ(flow::running_jobs(handle, "r-1"), 1u) << "a settled job does not wait";
        EXPECT_FALSE(flow::choose_report(handle, "r-other", gate::at_press(handle)))
            << "no job: inserted at once by the caller";
        EXPECT_FALSE(flow::report_chosen(handle));
        EXPECT_TRUE(flow::choose_report(handle, "r-1", gate::at_press(handle)));
        EXPECT_TRUE(flow::report_chosen(handle));
        flow::job_wrote(handle, "r-1");
        first.reset();
        EXPECT_TRUE(flow::report_chosen(handle)) << "one job still runs";
        EXPECT_EQ(phase_kind(), AgentPhase::Kind::Idle);
        EXPECT_EQ(flow::running_jobs(handle, "r-1"), 0u);
        second.reset();
    }
    EXPECT_FALSE(flow::report_chosen(handle));
    ASSERT_TRUE(pump_until([&] { return service.count("getReport") == 1; }));
    EXPECT_EQ(service.last("getReport").json()["reportId"], "r-1");

    // A chosen report whose jobs all failed holds no new text: it is not inserted.
    pump_until(
        [&] {
            auto kind = phase_kind();
            return kind != AgentPhase::Kind::Loading && kind != AgentPhase::Kind::Inserting;
        },
        20s);
    widget::set_phase(handle, AgentPhase::idle());
    service.clear_requests();
    {
        auto job = flow::register_job(handle, "r-2");
        EXPECT_TRUE(flow::choose_report(handle, "r-2", gate::at_press(handle)));
    }
    EXPECT_FALSE(flow::report_chosen(handle));
    EXPECT_EQ(phase_kind(), AgentPhase::Kind::Idle);
    pump_for(200ms);
    EXPECT_EQ(service.count("getReport"), 0u);
}

TEST_F(Flow, TheLastReportIsInsertedOncePerPress) {
    store.put(
        {{"id", "r-1"}, {"status", "completed"}, {"content", "Rapport un"}, {"createdAt", "2026-01-02"}});
    widget::set_phase(handle, AgentPhase::signing_in());
    flow::insert_last_report(handle, std::nullopt, gate::at_press(handle));
    EXPECT_EQ(phase_kind(), AgentPhase::Kind::SigningIn) << "no insertion while signing in";

    widget::set_phase(handle, AgentPhase::idle());
    flow::insert_last_report(handle, std::nullopt, gate::at_press(handle));
    AgentPhase taken = flow::phase(handle);
    flow::insert_last_report(handle, std::nullopt, gate::at_press(handle));
    // Loading the last report, or already past it: its search may end before this line.
    EXPECT_NE(taken.kind, AgentPhase::Kind::Idle) << "the press was taken";
    ASSERT_TRUE(pump_until([&] { return phase_kind() != AgentPhase::Kind::Loading; }));
    pump_for(200ms);
    EXPECT_EQ(service.count("getReports"), 1u);
}

TEST_F(Flow, ANormalExamWrittenDuringADictationWaitsForTheWidget) {
    Clock::time_point since = Clock::now();
    widget::set_phase(handle, AgentPhase::recording(since));
    flow::normal_exam_report(handle, "card-1", consultation_template(), gate::at_press(handle));
    EXPECT_EQ(flow::phase(handle), AgentPhase::recording(since)) << "nothing pasted during the dictation";
    EXPECT_EQ(service.last("processReport").json()["normalExam"], true);
    EXPECT_EQ(consultation->with([](auto& s) { return s.dismissed; }), std::vector<std::string>{"card-1"});
    EXPECT_EQ(agent().held_failures.lock()->waiting.size(), 1u);

    widget::set_phase(handle, AgentPhase::idle());
    ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed, 3s));
    EXPECT_EQ(widget::pending_text(handle), "Rapport\nLe patient va bien.");
    auto payload = flow::pending_payload(handle);
    ASSERT_TRUE(payload);
    EXPECT_TRUE(payload->html && payload->html->find("Rapport") != std::string::npos)
        << "the report's own HTML is kept";
}

// Another template chosen for the open consultation: its report is written again, behind the dictation
// still writing it, into that consultation even once another patient's is open.
TEST_F(Flow, TheReportIsWrittenAgainIntoItsOwnConsultationWithTheTemplateChosen) {
    struct Case {
        std::string_view name;
        std::optional<test::FakeReply> prompt;   // the answer to the template's setReport
        std::optional<test::FakeReply> process;  // processReport's
        bool written;
    };
    const Case cases[] = {
        {"written", std::nullopt, std::nullopt, true},
        {"the template refused", test::FakeReply::json({{"message", "modèle refusé"}}, 500), std::nullopt,
         false},
        {"the generation failed", std::nullopt,
         test::FakeReply::json({{"message", "modèle indisponible"}}, 500), false},
    };
    use_template();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_requests();
        consultation->with([](auto& s) {
            s.open = "c-1";
            s.written.clear();
            s.dismissed.clear();
            s.results.clear();
            s.cards_added.clear();
            s.cards = 0;
        });
        store.put({{"id", "c-1"}, {"status", "completed"}, {"content", "Anamnèse."}});
        generation.process_reply(c.process.value_or(test::FakeReply::json(Json::object())));
        if (c.prompt) {
            service.script_once("setReport", *c.prompt);
        }
        std::size_t lines = outcomes().size();
        test::LogCapture log;
        std::shared_ptr<tasks::FifoLock> lock = flow::report_lock(handle, "c-1");
        std::optional<tasks::FifoLock::Guard> dictation = lock->lock_for(1s);
        ASSERT_TRUE(dictation);

        flow::generate_report(handle);
        EXPECT_EQ(consultation->with([](auto& s) { return s.cards_added; }),
                  std::vector<std::string>{"Rapport: Rédaction · Consultation"});
        EXPECT_TRUE(agent().running_jobs_per_report.lock()->contains("c-1")) << "a job of the consultation";
        EXPECT_EQ(flow::running_jobs(handle, "c-1"), 0u) << "its card shows it, not the panel";
        ASSERT_TRUE(test::eventually([&] { return lock->waiting() == 1; }, 5s)) << "it waits its turn";
        EXPECT_EQ(service.count("setReport"), 0u);
        consultation->with([](auto& s) { s.open = "c-2"; });
        dictation.reset();
        ASSERT_TRUE(pump_until([&] { return !agent().running_jobs_per_report.lock()->contains("c-1"); }));

        std::vector<test::RecordedRequest> sets = service.requests_for("setReport");
        ASSERT_FALSE(sets.empty());
        EXPECT_EQ(sets[0].json(), Json({{"reportId", "c-1"}, {"reportPrompts", {"Rédige la consultation"}}}));
        EXPECT_EQ(service.count("processReport"), c.prompt ? 0u : 1u);
        for (const auto& request : service.requests()) {
            EXPECT_NE(request.json().value("reportId", ""), "c-2") << request.operation;
        }
        EXPECT_EQ(consultation->with([](auto& s) { return s.dismissed; }),
                  std::vector<std::string>{"card-1"});
        EXPECT_EQ(consultation->with([](auto& s) { return s.written; }),
                  c.written ? std::vector<std::string>{"c-1"} : std::vector<std::string>{});
        std::vector<std::string> results = consultation->with([](auto& s) { return s.results; });
        if (c.written) {
            EXPECT_TRUE(results.empty());
        } else {
            EXPECT_EQ(results, std::vector<std::string>{"Rapport: Rédaction « Consultation » échouée"});
            EXPECT_TRUE(log.contains("rapport non réécrit avec « Consultation » : ")) << log.all();
        }
        EXPECT_EQ(outcomes().size(), lines) << "a rewrite inserts nothing";
    }
}

// A normal exam asked for in a consultation is a job of that consultation's report while it is written,
// goes into that report, and into the record in front only while that consultation and the exam are still the
// ones shown; else it waits on a card.
TEST_F(Flow, ANormalExamIsInsertedOnlyWhileItsConsultationAndExamAreShown) {
    enum class Change { Nothing, AnotherAsItStarts, AnotherMeanwhile, LeftMeanwhile, ExamMeanwhile };
    struct Case {
        std::string_view name;
        Change change;
    };
    const Case cases[] = {
        {"nothing changes", Change::Nothing},
        {"another consultation opened as it starts", Change::AnotherAsItStarts},
        {"another consultation opened while it is written", Change::AnotherMeanwhile},
        {"the consultation left while it is written", Change::LeftMeanwhile},
        {"the next exam shown while it is written", Change::ExamMeanwhile},
    };
    use_template();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pump_until([&] { return phase_kind() != AgentPhase::Kind::Inserting; }, 20s));
        widget::set_phase(handle, AgentPhase::idle());
        service.clear_requests();
        consultation->with([&](auto& s) {
            s.open = "c-1";
            s.exists = true;
            s.written.clear();
            s.dismissed.clear();
            s.on_context = nullptr;
            if (c.change == Change::AnotherAsItStarts) {
                s.on_context = [weak = std::weak_ptr(consultation)] {
                    if (auto self = weak.lock()) {
                        self->with([](auto& t) { t.open = "c-2"; });
                    }
                };
            }
        });
        std::size_t lines = outcomes().size();
        std::shared_ptr<tasks::FifoLock> lock = flow::report_lock(handle, "c-1");
        std::optional<tasks::FifoLock::Guard> dictation = lock->lock_for(1s);
        ASSERT_TRUE(dictation);

        flow::write_normal_exam(handle, std::nullopt);
        ASSERT_TRUE(test::eventually([&] { return lock->waiting() == 1; }, 5s)) << "written into c-1";
        // Under way, a job of that report: the agent's end waits for it.
        std::map<std::string, std::uint64_t> jobs = flow::unfinished(handle).jobs;
        EXPECT_EQ(jobs, (std::map<std::string, std::uint64_t>{{"c-1", 1}}))
            << "the agent's end would not wait for it";
        switch (c.change) {
            case Change::Nothing:
            case Change::AnotherAsItStarts:
                break;
            case Change::AnotherMeanwhile:
                consultation->with([](auto& s) { s.open = "c-2"; });
                break;
            case Change::LeftMeanwhile:
                consultation->with([](auto& s) { s.open.reset(); });
                break;
            case Change::ExamMeanwhile:
                show_next_exam(handle);
                break;
        }
        dictation.reset();
        ASSERT_TRUE(
            pump_until([&] { return !consultation->with([](auto& s) { return s.dismissed.empty(); }); }));

        EXPECT_EQ(service.last("processReport").json()["reportId"], "c-1");
        EXPECT_EQ(service.last("processReport").json()["normalExam"], true);
        EXPECT_EQ(consultation->with([](auto& s) { return s.written; }), std::vector<std::string>{"c-1"});
        for (const auto& request : service.requests()) {
            EXPECT_NE(request.json().value("reportId", ""), "c-2") << request.operation;
        }
        if (c.change == Change::Nothing) {
            ASSERT_TRUE(pump_until([&] { return outcomes().size() > lines; }, 20s)) << "inserted in front";
            EXPECT_EQ(outcomes().back()["mode"], "tpl-consult");
            continue;
        }
        ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
        EXPECT_EQ(flow::phase(handle).text,
                  "La consultation a changé pendant la rédaction. Texte gardé : cliquez dans le champ, puis "
                  "« Insérer ».");
        EXPECT_EQ(widget::pending_text(handle), "Rapport\nLe patient va bien.");
        pump_for(200ms);
        EXPECT_EQ(outcomes().size(), lines) << "nothing inserted into the record in front";
    }
}

TEST_F(Flow, AKeptTextKeepsItsReportFormsOnlyWhileItIsUnchanged) {
    TemplateList list;
    list.font.family = "Arial";
    agent().templates.set(list);
    const std::string report = "## Conclusion\nExamen **normal**.";
    struct Case {
        std::string_view name;
        std::optional<std::string> edit;
        bool report_forms;
    };
    const Case cases[] = {
        {"unchanged", std::nullopt, true},
        {"edited to the same text", "Conclusion\nExamen normal.", true},
        {"edited", "Examen normal, revu.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop::InsertPayload kept = flow::report_payload(handle, report);
        ASSERT_EQ(kept.text, "Conclusion\nExamen normal.");
        ASSERT_TRUE(flow::show_kept(
            handle, HeldFailure{"Aucun champ texte actif.", kept.text, "r-1", std::nullopt, kept}, false));
        if (c.edit) {
            widget::edit_pending(handle, agent().revision.load(), *c.edit);
        }
        auto payload = flow::pending_payload(handle);
        ASSERT_TRUE(payload);
        desktop::InsertPayload expected =
            c.report_forms ? kept : flow::transcript_payload(handle, c.edit.value_or(kept.text));
        EXPECT_EQ(payload->text, expected.text);
        EXPECT_EQ(payload->html, expected.html);
        EXPECT_EQ(payload->browser_html, expected.browser_html);
        EXPECT_EQ(payload->take_markdown, expected.take_markdown);
        EXPECT_NE(payload->html->find("Arial"), std::string::npos) << "in the report font either way";
    }
    widget::set_phase(handle, AgentPhase::idle());
    EXPECT_FALSE(flow::pending_payload(handle)) << "no kept text, nothing to insert";
}

TEST_F(Flow, InlineDictationGoesToTheCardItWasMadeFor) {
    widget::set_phase(handle, AgentPhase::failed("échec", "texte gardé"));
    keyboard_granted = true;
    flow::toggle_dictation(handle);
    keyboard_granted = false;
    ASSERT_EQ(flow::inline_status(handle)->phase, InlineStatus::Phase::Recording);
    pump_for(300ms);
    flow::toggle_dictation(handle);
    EXPECT_EQ(flow::inline_status(handle)->phase, InlineStatus::Phase::Transcribing);
    flow::toggle_dictation(handle);
    EXPECT_EQ(flow::inline_status(handle)->phase, InlineStatus::Phase::Transcribing) << "the gesture waits";
    ASSERT_TRUE(pump_until([&] { return !flow::inline_status(handle); }));
    EXPECT_EQ(phase_kind(), AgentPhase::Kind::Failed) << "the card stays";

    // A failure is shown under the box; the next gesture starts again.
    test::answer_transcription(service, {.status = 503});
    flow::start_inline(handle);
    pump_for(200ms);
    flow::stop_inline(handle);
    ASSERT_TRUE(pump_until([&] {
        auto status = flow::inline_status(handle);
        return status && status->phase == InlineStatus::Phase::Failed;
    }));
    EXPECT_EQ(flow::inline_status(handle)->message->rfind("Transcription échouée : ", 0), 0u);
    // Its recording is not lost: on disk, it waits for « Réessayer » until the card with the box is done.
    ASSERT_TRUE(pump_until([&] { return agent().held_failures.lock()->waiting.size() == 1; }));
    HeldFailure held = agent().held_failures.lock()->waiting.front();
    EXPECT_EQ(held.message.rfind("Dictée dans le champ non transcrite (", 0), 0u) << held.message;
    ASSERT_TRUE(held.kept && held.kept->ledger);
    EXPECT_EQ(held.kept->mode, Mode::dictation());
    std::vector<ledger::Item> kept = ledger_items();
    auto on_disk = std::find_if(kept.begin(), kept.end(),
                                [&](const ledger::Item& item) { return item.id == held.kept->ledger->id(); });
    ASSERT_NE(on_disk, kept.end());
    EXPECT_EQ(on_disk->audio, held.kept->wav);
    EXPECT_EQ(audio_of(service.last("transcription")), held.kept->wav) << "the recording the service refused";
    agent().held_failures.lock()->waiting.clear();

    // Another card meanwhile: the outcome is dropped and the status goes with the box.
    test::answer_transcription(service, {.text = "trop tard", .delay = 400ms});
    flow::start_inline(handle);
    pump_for(200ms);
    flow::stop_inline(handle);
    widget::set_phase(handle, AgentPhase::failed("autre", "autre texte"));
    ASSERT_TRUE(pump_until([&] { return !flow::inline_status(handle); }));
    EXPECT_EQ(widget::pending_text(handle), "autre texte");

    // Left running, it stops at the limit.
    flow::Timing timing = flow::timing.get();
    timing.inline_limit = 300ms;
    flow::timing.set(timing);
    test::answer_transcription(service, {.text = "fin"});
    flow::start_inline(handle);
    ASSERT_TRUE(pump_until([&] { return !flow::inline_status(handle); }, 5s));
    EXPECT_FALSE(agent().recorder.lock()->has_value());
}

// The template refresh: the newest one wins, and only for the account that is still signed in.
class Refresh : public Flow {
  protected:
    test::FakeSettings settings{service};
};

TEST_F(Refresh, TheNewestRefreshWins) {
    settings.set_settings({{"consultationLanguage", "de"}, {"fontFamily", "Arial"}});
    settings.set_prompts(Json::array({test::FakeSettings::prompt("tpl-a", "Ancien")}));
    settings.delay_next_prompts(600ms);
    modes::refresh_templates(handle);
    ASSERT_TRUE(pump_until([&] { return service.count("getReportPrompts") == 1; }));
    settings.set_prompts(Json::array({test::FakeSettings::prompt("tpl-b", "Nouveau")}));
    modes::refresh_templates(handle);
    ASSERT_TRUE(pump_until([&] { return !agent().templates.lock()->templates.empty(); }));
    pump_for(900ms);
    TemplateList held = agent().templates.get();
    ASSERT_EQ(held.templates.size(), 1u);
    EXPECT_EQ(held.templates[0].id, "tpl-b") << "the slower, older answer is dropped";
    EXPECT_EQ(held.language, "de");
    EXPECT_EQ(held.font.family, "Arial");
    auto cached = templates::load_cache(templates::cache_path().value());
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->templates[0].id, "tpl-b");
    EXPECT_EQ(service.last("getReportPrompts").json(),
              Json({{"includeAllTemplates", true}, {"consultationLanguage", "de"}}));
}

TEST_F(Refresh, ASignOutMeanwhileBringsNoTemplatesBack) {
    settings.set_prompts(Json::array({test::FakeSettings::prompt("tpl-a", "Compte parti")}));
    settings.delay_next_prompts(500ms);
    modes::refresh_templates(handle);
    ASSERT_TRUE(pump_until([&] { return service.count("getReportPrompts") == 1; }));
    sign_in(false);
    pump_for(900ms);
    EXPECT_TRUE(agent().templates.lock()->templates.empty());
    EXPECT_FALSE(std::filesystem::exists(templates::cache_path().value())) << "nor cached for the next start";

    // Signed out with a cache on disk: the cache shows, then the empty list replaces it.
    TemplateList cached;
    cached.templates = {consultation_template()};
    ASSERT_TRUE(templates::save_cache(templates::cache_path().value(), cached));
    modes::refresh_templates(handle);
    EXPECT_TRUE(agent().templates.lock()->templates.empty());
    EXPECT_EQ(flow::current_mode(handle), Mode::dictation());
}

TEST_F(Refresh, AnEmptyListFromTheServiceKeepsTheHeldOne) {
    use_template();
    settings.set_prompts(Json::array());
    modes::refresh_templates(handle);
    ASSERT_TRUE(pump_until([&] { return service.count("getReportPrompts") == 1; }));
    pump_for(300ms);
    EXPECT_EQ(agent().templates.lock()->templates.size(), 1u);
    EXPECT_EQ(flow::current_mode(handle), Mode::from_template(consultation_template()));
}

// What the flow inserts goes into a test application in front.
class InFront : public Flow {
  protected:
    test::XSession x;

    void SetUp() override {
        Flow::SetUp();
        flow::insert_timing.set({.done_shown = 50ms, .turn_wait = 20s});
    }
    void TearDown() override {
        wait_phase(AgentPhase::Kind::Idle, 5s);
        flow::insert_timing.set({});
        Flow::TearDown();
    }
};

// A kept text inserted by hand into the focused application: the report on the service then holds what
// was really inserted, written after the draft save of it that was still running.
class ManualInsertion : public InFront {
  protected:
    std::vector<std::string> contents_sent(std::string_view report_id) {
        std::vector<std::string> contents;
        for (const auto& request : service.requests_for("setReport")) {
            Json body = request.json();
            if (body.value("reportId", "") == report_id && body.contains("content")) {
                contents.push_back(body["content"].get<std::string>());
            }
        }
        return contents;
    }
};

// A generation ended by a failed poll while the service went on and wrote the report: « Insérer » on
// the card of its transcript reads the report first, and the transcript goes beside the written report
// as a note instead of over it. A report still holding no text takes it as its content.
TEST_F(ManualInsertion, TheTranscriptOfAFailedGenerationNeverReplacesTheReportTheServiceWrote) {
    struct Case {
        std::string_view name;
        std::string report_id;
        std::optional<std::string> content;  // on the service when « Insérer » is pressed
        bool becomes_content;
    };
    const Case cases[] = {
        {"written by the service meanwhile", "r-written", "## Rapport\nRédigé par Tavorin.", false},
        {"still without a text", "r-empty", std::nullopt, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_requests();
        auto out = home.path() / ("generation" + std::to_string(++n) + ".txt");
        test::TestApp target({"--out", out.string()}, {"NO_AT_BRIDGE=0"});
        ASSERT_TRUE(target.started());
        x.focus(target.window());
        pump_for(300ms);
        Json report = {{"id", c.report_id}, {"status", "completed"}};
        if (c.content) {
            report["content"] = *c.content;
        }
        store.put(report);
        (void)flow::show_kept(handle,  // at once: always shown
                              HeldFailure{.message = "Rédaction « Consultation » échouée : délai dépassé. "
                                                     "Transcription conservée ci-dessous.",
                                          .pending_text = "Le patient va bien.",
                                          .report_id = c.report_id},
                              flow::kShowAtOnce);
        flow::insert_pending(handle);
        ASSERT_TRUE(pump_until([&] { return test::read_file(out.string()) == "Le patient va bien."; }));
        ASSERT_TRUE(pump_until([&] { return service.count("setReport") > 0; }));
        ASSERT_TRUE(pump_until([] { return tasks::drain(0ms); }, 10s));
        Json stored = *store.report(c.report_id);
        if (c.becomes_content) {
            EXPECT_EQ(stored["content"], "Le patient va bien.");
        } else {
            EXPECT_TRUE(contents_sent(c.report_id).empty()) << "nothing written over the report";
            EXPECT_EQ(stored["content"], *c.content);
            EXPECT_NE(stored.dump().find("Le patient va bien."), std::string::npos)
                << "the transcript kept beside it: " << stored.dump();
        }
        widget::set_phase(handle, AgentPhase::idle());
    }
}

TEST_F(ManualInsertion, TheInsertedTextBecomesTheReportsContentAfterItsDraft) {
    struct Case {
        std::string_view name;
        std::optional<std::string> report_id;
        bool ignores_paste;
        bool inserted;
        bool saved;
    };
    const Case cases[] = {
        {"inserted", "r-7", false, true, true},
        {"not taken by the application", "r-8", true, false, false},
        {"no report behind the text", std::nullopt, false, true, false},
    };
    auto settings = config::load();
    auto client = flow::service_client(settings);
    ASSERT_TRUE(client);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_requests();
        auto out = home.path() / ("dossier" + std::to_string(++n) + ".txt");
        std::vector<std::string> args = {"--out", out.string()};
        if (c.ignores_paste) {
            args.push_back("--ignore-paste");
        }
        // The application keeps its accessibility, which the verification reads.
        test::TestApp target(args, {"NO_AT_BRIDGE=0"});
        ASSERT_TRUE(target.started());
        x.focus(target.window());
        pump_for(300ms);
        std::string report_id = c.report_id.value_or("r-none");
        store.put({{"id", report_id}, {"status", "completed"}, {"content", "Brouillon"}});

        // The draft save of that report is still on its way when the user inserts the corrected text.
        flow::queue_report_save(handle, report_id, [client = *client, report_id] {
            std::this_thread::sleep_for(500ms);
            (void)api::set_report_content(test::into(client, report_id),
                                          "Le patient va bien (brut).");  // the save's outcome is checked
        });
        // The card shows the draft, which the user corrects.
        (void)flow::show_kept(handle,  // at once: always shown
                              HeldFailure{.message = "Aucun champ texte actif.",
                                          .pending_text = "Le patient va bien (brut).",
                                          .report_id = c.report_id},
                              flow::kShowAtOnce);
        agent().edited_text.set("Le patient va bien, corrigé.");
        flow::insert_pending(handle);
        std::size_t lines = outcomes().size();
        ASSERT_TRUE(pump_until([&] { return outcomes().size() > lines; }));
        Json line = outcomes().back();
        EXPECT_EQ(line["mode"], "manual");
        // Whether the application could be read back does not matter here, only that the text went in.
        if (c.inserted) {
            EXPECT_TRUE(line["outcome"] == "inserted_verified" || line["outcome"] == "inserted_unverified")
                << line.dump();
        } else {
            EXPECT_EQ(line["outcome"], "failed_not_pasted");
        }

        ASSERT_TRUE(pump_until([&] { return !contents_sent(report_id).empty(); }));
        pump_for(400ms);
        std::vector<std::string> expected = {"Le patient va bien (brut)."};
        if (c.saved) {
            ASSERT_TRUE(pump_until([&] { return contents_sent(report_id).size() == 2; }));
            expected.push_back("Le patient va bien, corrigé.");
            EXPECT_EQ(test::read_file(out.string()), "Le patient va bien, corrigé.");
        }
        EXPECT_EQ(contents_sent(report_id), expected);
        EXPECT_EQ((*store.report(report_id))["content"], expected.back()) << "the last one written stays";
        widget::set_phase(handle, AgentPhase::idle());
        ASSERT_TRUE(pump_until([] { return tasks::drain(0ms); }, 10s));
    }
}

// One application in front for the whole test, with its accessibility, which the verification reads.
class AtTheCursor : public InFront {
  protected:
    std::filesystem::path out;
    std::unique_ptr<test::TestApp> target;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(InFront::SetUp());
        out = home.path() / "dossier.txt";
        target = std::make_unique<test::TestApp>(std::vector<std::string>{"--out", out.string()},
                                                 std::vector<std::string>{"NO_AT_BRIDGE=0"});
        ASSERT_TRUE(target->started());
        x.focus(target->window());
        pump_for(300ms);
    }
    std::string inserted() { return test::read_file(out.string()).value_or(""); }
};

TEST_F(AtTheCursor, ATemplateDictationWithNoConsultationIsWrittenAsAReportOfItsOwnAndInserted) {
    use_template();
    consultation->opens_on_start = false;
    std::size_t lines = outcomes().size();
    std::optional<test::HeldTranscription> held;
    held.emplace(service);
    record(400ms);
    EXPECT_EQ(flow::phase(handle), AgentPhase::transcribing("Tavorin"));
    ASSERT_TRUE(pump_until([&] { return service.count("transcription") == 1; }));
    // Its own report, fixed as it stopped; held here while the report is written.
    std::map<std::string, std::uint64_t> jobs = flow::unfinished(handle).jobs;
    ASSERT_EQ(jobs.size(), 1u);
    const std::string report_id = jobs.begin()->first;
    std::optional<tasks::FifoLock::Guard> turn = flow::report_lock(handle, report_id)->lock_for(1s);
    ASSERT_TRUE(turn);
    held.reset();
    EXPECT_TRUE(pump_until([&] { return flow::phase(handle) == AgentPhase::generating("Consultation"); }));
    turn.reset();

    ASSERT_TRUE(pump_until([&] { return outcomes().size() > lines; }, 30s));
    Json line = outcomes().back();
    EXPECT_EQ(line["outcome"], "inserted_verified") << line.dump();
    EXPECT_EQ(line["mode"], "tpl-consult");
    EXPECT_TRUE(line["transcribeMs"].is_number() && line["generateMs"].is_number()) << line.dump();
    EXPECT_EQ(inserted(), "Rapport\nLe patient va bien.");
    Json created = service.requests_for("setReport").front().json();
    EXPECT_EQ(created["reportId"], report_id);
    EXPECT_EQ(created["title"], "Agent desktop · Consultation");
    EXPECT_EQ(service.last("processReport").json()["reportId"], report_id);
    EXPECT_TRUE(consultation->with([](auto& s) { return s.written.empty() && s.audio_added.empty(); }))
        << "no consultation's report";
}

// « Insérer » on a kept card: the text is on disk at every moment, the card's item let go only once the
// insertion's own is written (a kill in between would lose the doctor's only copy).
TEST_F(AtTheCursor, TheTextOfACardBeingInsertedIsOnDiskThroughout) {
    using FileClock = std::filesystem::file_time_type::clock;
    std::filesystem::remove_all(ledger::store()->dir());
    x.focus(target->window());
    ASSERT_TRUE(
        flow::show_kept(handle, HeldFailure{"Aucun champ texte actif.", "Cheville : entorse."}, false));
    ASSERT_EQ(ledger_items().size(), 1u);
    const std::size_t lines = outcomes().size();
    // The folder empties once the outcome is written; emptied before that, it held no copy for a while.
    std::atomic<bool> sampling{true};
    std::optional<FileClock::time_point> first_empty;
    const std::filesystem::path dir = ledger::store()->dir();
    std::jthread sampler([&] {
        // One look after sampling stops: the folder is empty by then, and that look sees it.
        for (bool last = false; !first_empty && !last;) {
            last = !sampling.load();
            std::error_code ec;
            if (std::filesystem::is_empty(dir, ec) && !ec) {
                first_empty = FileClock::now();
            }
        }
    });
    flow::insert_pending(handle);
    ASSERT_TRUE(pump_until([&] { return outcomes().size() == lines + 1 && ledger_items().empty(); }));
    sampling = false;
    sampler.join();
    EXPECT_EQ(inserted(), "Cheville : entorse.");
    ASSERT_TRUE(first_empty.has_value());
    EXPECT_GE(*first_empty, std::filesystem::last_write_time(home.path() / "insertions.jsonl"))
        << "the folder held no copy of the text while it was being inserted";
}

// The last report: the newest finished one with a text among the first five the service lists, read
// one by one where the list has no text; a chosen one read alone.
// The doctor's « Insérer » still pasting (a modifier held up the paste) when the agent is asked to end:
// within its wait the end lets the paste finish, its outcome line written first; past it, the end says
// what it leaves, the text is on disk and the next start offers it again.
TEST_F(AtTheCursor, AnEndWhileTheInsertionPastesWaitsForIt) {
    struct Case {
        std::string_view name;
        bool quit;  // else the session's end (SIGTERM)
        std::chrono::milliseconds wait;
    };
    const std::string text = "Genou droit : pas d'épanchement.";
    for (const Case& c :
         {Case{"quit within its wait", true, 20s}, Case{"session end past its wait", false, 200ms}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(ledger::store()->dir());
        main::ending::timing.set({.quit_wait = c.quit ? c.wait : 20s,
                                  .session_wait = c.quit ? 20s : c.wait,
                                  .poll = 20ms,
                                  .left_shown = 50ms});
        x.focus(target->window());
        ASSERT_TRUE(flow::show_kept(handle, HeldFailure{"Aucun champ texte actif.", text}, false));
        std::size_t lines = outcomes().size();
        x.hold_ctrl(true);  // the paste waits for the modifiers to be up
        flow::insert_pending(handle);
        ASSERT_TRUE(pump_until(
            [&] { return agent().insertions_under_way.load() == 1 && ledger_items().size() == 1; }));

        test::LogCapture log;
        std::jthread hand;
        if (c.quit) {
            hand = std::jthread([&] {
                std::this_thread::sleep_for(400ms);
                x.hold_ctrl(false);
            });
        }
        ASSERT_TRUE(handle.post([quit = c.quit](shell::App& ui) {
            if (quit) {
                main::on_menu_event(ui, "quit");
            } else {
                main::ending::session_end(ui.handle());
            }
        }));
        EXPECT_EQ(app->run(), 0);
        if (c.quit) {
            ASSERT_EQ(outcomes().size(), lines + 1) << "its outcome line before the end\n" << log.all();
            EXPECT_EQ(outcomes().back()["outcome"], "inserted_verified");
            EXPECT_EQ(inserted(), text);
            EXPECT_FALSE(log.contains("insertion(s) under way")) << log.all();
            EXPECT_TRUE(ledger_items().empty()) << "inserted: the text is owed no more";
            hand.join();
            std::filesystem::remove(out);
            ASSERT_NO_FATAL_FAILURE(end_and_start_again());
            continue;
        }
        EXPECT_TRUE(log.contains("[WARN] session end: 1 insertion(s) under way, their outcome not known"))
            << log.all();
        EXPECT_TRUE(log.contains("session end: 1 item(s) of unfinished work kept on disk")) << log.all();
        std::vector<ledger::Item> left = ledger_items();
        ASSERT_EQ(left.size(), 1u) << log.all();
        EXPECT_EQ(left[0].record["text"], text);
        // This process goes on pasting; a real end has left it by now, its text on disk.
        x.hold_ctrl(false);
        ASSERT_TRUE(pump_until([&] { return agent().insertions_under_way.load() == 0; }));
        ASSERT_NO_FATAL_FAILURE(end_and_start_again());
        ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
        EXPECT_EQ(flow::phase(handle).pending_text, text);
        widget::set_phase(handle, AgentPhase::idle());
    }
    main::ending::timing.set({});
}

TEST_F(AtTheCursor, TheLastReportIsTheNewestFinishedOneWithATextAmongTheFirstFive) {
    auto listed = [](std::string id, std::string created, Json more = Json::object()) {
        Json report = {{"createdAt", std::move(created)}};
        if (!id.empty()) {
            report["id"] = std::move(id);
        }
        report.update(more);
        return report;
    };
    const test::FakeReply failed = test::FakeReply::json({{"message", "panne"}}, 500);
    struct Case {
        std::string_view name;
        std::optional<std::string> chosen;
        test::FakeReply list;                          // getReports
        std::map<std::string, test::FakeReply> reads;  // getReport, a report without text elsewhere
        std::vector<std::string> read_ids;             // the getReport calls, in order
        std::optional<std::string> found;              // the report inserted
        std::string shown;                             // its text, or the failure
    };
    Json six = Json::array();
    for (int i = 1; i <= 6; ++i) {
        six.push_back(listed("r-" + std::to_string(i), "2026-01-0" + std::to_string(i)));
    }
    const Case cases[] = {
        {"the newest finished one carries its text",
         std::nullopt,
         test::FakeReply::json(
             {{"reports",
               {listed("r-old", "2026-01-01", {{"content", "Ancien."}}),
                listed("r-new", "2026-01-02", {{"status", "completed"}, {"content", "Nouveau."}}),
                listed("r-draft", "2026-01-03", {{"status", "processing"}, {"content", "Brouillon."}}),
                listed("r-gone", "2026-01-04", {{"content", "Supprimé."}, {"deletedAt", "2026-01-05"}})}}}),
         {},
         {},
         "r-new",
         "Nouveau."},
        {"one with neither id nor text is passed over, one without status read",
         std::nullopt,
         test::FakeReply::json({{"reports", {listed("", "2026-01-03"), listed("r-1", "2026-01-02")}}}),
         {{"r-1", test::FakeReply::json({{"report", {{"id", "r-1"}, {"content", "Lu à part."}}}})}},
         {"r-1"},
         "r-1",
         "Lu à part."},
        {"five without a text: the sixth is never read",
         std::nullopt,
         test::FakeReply::json({{"reports", six}}),
         {{"r-1", test::FakeReply::json({{"report", {{"id", "r-1"}, {"content", "Trop ancien."}}}})}},
         {"r-6", "r-5", "r-4", "r-3", "r-2"},
         std::nullopt,
         "Aucun rapport terminé sur ce compte"},
        {"a failed read ends the search",
         std::nullopt,
         test::FakeReply::json({{"reports",
                                 {listed("r-3", "2026-01-03"), listed("r-2", "2026-01-02"),
                                  listed("r-1", "2026-01-01", {{"content", "Plus ancien."}})}}}),
         {{"r-2", failed}},
         {"r-3", "r-2"},
         std::nullopt,
         "Dernier rapport indisponible : le service Tavorin a rencontré une erreur, réessayez dans un "
         "moment"},
        {"no list in the reply",
         std::nullopt,
         test::FakeReply::json({{"other", 1}}),
         {},
         {},
         std::nullopt,
         "Aucun rapport terminé sur ce compte"},
        {"the list fails",
         std::nullopt,
         failed,
         {},
         {},
         std::nullopt,
         "Dernier rapport indisponible : le service Tavorin a rencontré une erreur, réessayez dans un "
         "moment"},
        {"the chosen one deleted meanwhile",
         "r-9",
         failed,
         {{"r-9",
           test::FakeReply::json({{"report", {{"id", "r-9"}, {"content", "x"}, {"deletedAt", "2026"}}}})}},
         {"r-9"},
         std::nullopt,
         "Ce rapport est vide ou n'est pas encore rédigé"},
        {"the chosen one cannot be read",
         "r-9",
         failed,
         {{"r-9", failed}},
         {"r-9"},
         std::nullopt,
         "Rapport indisponible : le service Tavorin a rencontré une erreur, réessayez dans un moment"},
    };
    auto client = flow::service_client(config::load());
    ASSERT_TRUE(client);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wait_phase(AgentPhase::Kind::Idle, 10s));
        service.clear_requests();
        service.script("getReports", c.list);
        service.on("getReport", [reads = c.reads](const test::RecordedRequest& request) {
            std::string id = request.json().value("reportId", "");
            auto found = reads.find(id);
            return found != reads.end() ? found->second : test::FakeReply::json({{"report", {{"id", id}}}});
        });
        std::size_t lines = outcomes().size();
        std::string before = inserted();

        flow::last_report(handle, *client, c.chosen, c.chosen ? "Rapport" : "Dernier rapport",
                          gate::at_press(handle));
        std::vector<std::string> read_ids;
        for (const auto& request : service.requests_for("getReport")) {
            read_ids.push_back(request.json().value("reportId", ""));
        }
        EXPECT_EQ(read_ids, c.read_ids);
        EXPECT_EQ(service.count("getReports"), c.chosen ? 0u : 1u);
        if (c.found) {
            ASSERT_TRUE(pump_until([&] { return outcomes().size() > lines; }, 30s));
            EXPECT_EQ(outcomes().back()["outcome"], "inserted_verified");
            EXPECT_EQ(outcomes().back()["mode"], "last_report");
            // Joined to the sentence before it in the field.
            EXPECT_EQ(inserted(), (before.empty() ? "" : before + " ") + c.shown);
            ASSERT_TRUE(pump_until([&] { return service.count("setReport") == 1; }));
            EXPECT_EQ(service.last("setReport").json(),
                      Json({{"reportId", *c.found}, {"viewedByUser", true}}))
                << "marked as asked for from the agent";
            continue;
        }
        EXPECT_EQ(flow::phase(handle), AgentPhase::failed(c.shown));
        ASSERT_EQ(outcomes().size(), lines + 1);
        EXPECT_EQ(outcomes().back()["outcome"], "failed_last_report");
        EXPECT_EQ(outcomes().back()["mode"], c.chosen ? "report" : "last_report");
        EXPECT_EQ(service.count("setReport"), 0u);
        EXPECT_EQ(inserted(), before);
        widget::set_phase(handle, AgentPhase::idle());
    }
}

// The failure card's « Réessayer » as the page presses it, through the agent's command table.
const char* kRetryPage = R"html(<!DOCTYPE html><meta charset="utf-8"><script>
const wait = (ms) => new Promise((r) => setTimeout(r, ms));
(async () => {
  const seen = [];
  try {
    await agent.invoke('toggle_recording', {});
    await wait(400);
    await agent.invoke('toggle_recording', {});
    let view = null;
    for (let i = 0; i < 200; i++) {
      view = await agent.invoke('current_view', {});
      if (view.retry) break;
      await wait(50);
    }
    seen.push(view.phase, view.retry);
    await agent.invoke('retry_transcription', {});
    seen.push((await agent.invoke('current_view', {})).retry);
  } catch (error) {
    seen.push(String(error));
  }
  await agent.invoke('test_report', { seen });
})();
</script>)html";

class RetryByThePage : public Flow {
  protected:
    std::mutex mutex;
    std::optional<Json> seen;

    std::vector<shell::WindowConfig> prepare(shell::Builder& builder) override {
        assets.add("/retry.html", kRetryPage);
        builder.commands([this](shell::App& ui, const shell::Call& call, const shell::Reply& reply) {
            if (call.command == "test_report") {
                std::lock_guard lock(mutex);
                seen = call.args["seen"];
                reply.ok();
                return true;
            }
            return main::invoke_handler(ui, call, reply);
        });
        return {{.label = "widget", .page = "retry.html", .width = 300, .height = 100}};
    }
};

TEST_F(RetryByThePage, AFailedTranscriptionThenReessayer) {
    use_template();
    consultation->open = "c-1";
    service.script_once("transcription", test::FakeReply::json({{"message", "transcription failed"}}, 500));
    ASSERT_TRUE(pump_until(
        [&] {
            std::lock_guard lock(mutex);
            return seen.has_value();
        },
        30s));
    EXPECT_EQ(*seen, Json::array({"failed", true, false})) << *seen;
    ASSERT_TRUE(pump_until([&] { return consultation->with([](auto& s) { return !s.written.empty(); }); }));
    auto heard = service.requests_for("transcription");
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(audio_of(heard[1]), audio_of(heard[0])) << "the kept recording, sent again";
    EXPECT_EQ(service.count("processReport"), 1u);
    EXPECT_TRUE(wait_phase(AgentPhase::Kind::Idle));
}

// The widget's text box as its page hears the inline dictation: every "inline" and "inline_text" event.
const char* kInlinePage = R"html(<!DOCTYPE html><meta charset="utf-8"><script>
agent.listen('inline', (s) => agent.invoke('test_heard', { event: 'inline', value: s }));
agent.listen('inline_text', (t) => agent.invoke('test_heard', { event: 'inline_text', value: t }));
agent.invoke('test_heard', { event: 'loaded', value: null });
</script>)html";

class InlineByThePage : public Flow {
  protected:
    std::mutex mutex;
    std::vector<Json> heard;  // {event, value}, in the order the page heard them

    std::vector<shell::WindowConfig> prepare(shell::Builder& builder) override {
        assets.add("/inline.html", kInlinePage);
        builder.commands([this](shell::App& ui, const shell::Call& call, const shell::Reply& reply) {
            if (call.command == "test_heard") {
                std::lock_guard lock(mutex);
                heard.push_back(Json::array({call.args["event"], call.args["value"]}));
                reply.ok();
                return true;
            }
            return main::invoke_handler(ui, call, reply);
        });
        return {{.label = "widget", .page = "inline.html", .width = 300, .height = 100}};
    }
    std::vector<Json> events() {
        std::lock_guard lock(mutex);
        return heard;
    }
};

// The sound server gone during a dictation into the box: the recording ends on its own, what was heard
// goes into the box, and the status under it says that the text stops where the microphone did.
TEST_F(InlineByThePage, AStreamErrorEndsTheRecordingAndMarksItsTextPartial) {
    ASSERT_TRUE(pump_until([&] { return !events().empty(); }, 20s)) << "the page is loaded";
    microphone->fails_after = 300ms;
    test::answer_transcription(service, {.text = "Le début."});
    widget::set_phase(handle, AgentPhase::failed("échec", "texte gardé"));
    flow::start_inline(handle);
    // Well before the box's limit of 300 s: at the next tick of its time-out thread.
    ASSERT_TRUE(pump_until([&] {
        auto status = flow::inline_status(handle);
        return status && status->phase == InlineStatus::Phase::Failed;
    })) << "the recording ended with its stream; status "
        << (flow::inline_status(handle) ? static_cast<int>(flow::inline_status(handle)->phase) : -1);
    const std::string partial =
        "Micro interrompu pendant l'enregistrement : Connection terminated. Texte partiel inséré : vérifiez "
        "la "
        "fin.";
    EXPECT_EQ(flow::inline_status(handle)->message, partial);
    EXPECT_FALSE(agent().recorder.lock()->has_value()) << "the microphone is let go";
    ASSERT_EQ(service.count("transcription"), 1u);
    double seconds = static_cast<double>(audio_of(service.last("transcription")).size() - 44) / 32000.0;
    EXPECT_GT(seconds, 0.2);
    EXPECT_LT(seconds, 0.5) << "only what came before the error";
    EXPECT_EQ(phase_kind(), AgentPhase::Kind::Failed);
    EXPECT_EQ(widget::pending_text(handle), "texte gardé") << "the card stays";

    ASSERT_TRUE(pump_until([&] { return events().back()[0] == "inline_text"; }));
    std::vector<Json> seen = events();
    EXPECT_EQ(seen.back()[1], "Le début.") << "what was heard goes into the box";
    const Json& before = seen[seen.size() - 2];
    ASSERT_EQ(before[0], "inline");
    EXPECT_EQ(before[1]["phase"], "failed") << "the page never hears the text as a whole one";
    EXPECT_EQ(before[1]["message"], partial);
}

// The card with the box replaced while its dictation is transcribed: the text is not for the card shown
// now, nor lost. It waits on a card of its own, and on disk, as every dictation's text does.
TEST_F(InlineByThePage, ATranscriptArrivingAfterItsBoxWasClosedWaitsOnACardOfItsOwn) {
    ASSERT_TRUE(pump_until([&] { return !events().empty(); }, 20s)) << "the page is loaded";
    test::answer_transcription(service, {.text = "Souffle systolique.", .delay = 600ms});
    widget::set_phase(handle, AgentPhase::failed("échec", "texte gardé"));
    flow::start_inline(handle);
    pump_for(300ms);
    flow::stop_inline(handle);
    ASSERT_TRUE(pump_until([&] { return service.count("transcription") == 1; }));
    widget::set_phase(handle, AgentPhase::idle());  // the doctor closes the card meanwhile

    ASSERT_TRUE(pump_until([&] { return widget::pending_text(handle) == "Souffle systolique."; }, 20s))
        << "phase " << static_cast<int>(phase_kind());
    EXPECT_EQ(
        flow::phase(handle).text,
        "Dictée dans le champ du texte gardé, transcrite après sa fermeture : « Copier » ou « Insérer ».");
    EXPECT_FALSE(flow::inline_status(handle).has_value()) << "no status under a box that is gone";
    std::vector<ledger::Item> items = ledger_items();
    ASSERT_EQ(items.size(), 1u) << "the dictation's own item, now its text";
    EXPECT_EQ(items[0].record["kind"], "text");
    EXPECT_EQ(items[0].record["text"], "Souffle systolique.");
    for (const Json& seen : events()) {
        EXPECT_NE(seen[0], "inline_text") << "never into a box that is not the one it was dictated in";
    }
}

// A dictation and the agent's own consultations: the doctor moves on to another consultation, or to
// none, while the dictation is on its way. It stays with the consultation it was made in.
class DictationOwner : public Flow {
  protected:
    void SetUp() override {
        Flow::SetUp();
        flow::set_consultations(flow::Consultations::real());
        store.put(dupont());
        agent().consultation.lock()->reports = {*api::ReportRecord::from_json(*store.report("c-1"))};
    }

    static Json dupont() {
        return {{"id", "c-1"},
                {"title", "Consultation Dupont"},
                {"createdAt", "2026-03-10T06:00:00.000Z"},
                {"attachments",
                 {{{"id", "n-1"},
                   {"type", "note"},
                   {"content", "Allergie à la pénicilline"},
                   {"createdAt", "2026-03-10T06:00:00.000Z"}},
                  {{"id", "f-1"},
                   {"type", "file"},
                   {"filename", "bilan.pdf"},
                   {"mimeType", "application/pdf"},
                   {"status", "processed"},
                   {"createdAt", "2026-03-10T06:01:00.000Z"}}}}};
    }

    void use_template_of(bool radiologist) {
        use_template();
        auto templates = agent().templates.lock();
        templates->specialty = radiologist ? "radiology" : "cardiology";
        templates->exam_features = radiologist;  // a practice whose reports are inserted as written
    }

    // What the service holds of the consultation: its own title, date, note and file, whatever the
    // dictation added beside them.
    void expect_dupont_kept() {
        auto report = store.report("c-1");
        ASSERT_TRUE(report);
        EXPECT_EQ((*report)["title"], "Consultation Dupont");
        EXPECT_EQ((*report)["createdAt"], "2026-03-10T06:00:00.000Z");
        std::vector<std::string> ids;
        for (const Json& item : (*report)["attachments"]) {
            ids.push_back(item.value("id", ""));
        }
        EXPECT_NE(std::ranges::find(ids, "n-1"), ids.end()) << report->dump();
        EXPECT_NE(std::ranges::find(ids, "f-1"), ids.end()) << report->dump();
    }

    // Only that consultation's own save reached its report: no dictation, no template.
    void expect_untouched(const std::string& id) {
        for (const auto& request : service.requests()) {
            Json body = request.json();
            if (body.is_object() && body.value("reportId", "") == id) {
                EXPECT_FALSE(body.contains("reportPrompts")) << body.dump();
                EXPECT_FALSE(body.contains("content")) << body.dump();
                EXPECT_FALSE(body.contains("audio")) << body.dump();
            }
        }
    }

    std::vector<Json> outcomes_after(std::size_t lines) {
        std::vector<Json> all = outcomes();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(lines, all.size())), all.end()};
    }

    bool written(const std::string& id) {
        auto state = agent().consultation.lock();
        const Consultation* found = state->find(id);
        return found && found->completed;
    }
};

TEST_F(DictationOwner, ATemplateDictationGoesToTheConsultationItWasMadeIn) {
    struct Case {
        std::string_view name;
        bool another;  // else none
    };
    const Case cases[] = {
        {"another consultation opened right after the stop", true},
        {"the consultation left right after the stop", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        use_template_of(false);
        ASSERT_TRUE(consultation::open(handle, "c-1"));
        ASSERT_TRUE(pump_until([] { return tasks::drain(0ms); }, 20s));
        agent().consultation.lock()->find("c-1")->completed = false;
        service.clear_requests();
        std::size_t lines = outcomes().size();

        record(400ms);
        // At once, on the UI thread, before the dictation's run reads anything.
        std::optional<std::string> other;
        if (c.another) {
            other = consultation::start(handle, "Martin");
        } else {
            consultation::leave(handle);
        }
        bool generating = false;
        ASSERT_TRUE(pump_until(
            [&] {
                generating = generating || phase_kind() == AgentPhase::Kind::Generating;
                return written("c-1") || (service.count("processReport") > 0 && tasks::drain(0ms));
            },
            20s));
        ASSERT_TRUE(pump_until([] { return tasks::drain(0ms); }, 20s));

        ASSERT_EQ(service.count("processReport"), 1u);
        EXPECT_EQ(service.last("processReport").json()["reportId"], "c-1");
        EXPECT_TRUE(written("c-1"));
        EXPECT_FALSE(generating) << "a background run shows nothing";
        EXPECT_EQ(phase_kind(), AgentPhase::Kind::Idle);
        EXPECT_TRUE(outcomes_after(lines).empty()) << "nothing inserted";
        expect_dupont_kept();
        ASSERT_EQ(service.count("setReportAudio"), 1u);
        EXPECT_EQ(service.last("setReportAudio").json()["reportId"], "c-1");
        if (other) {
            expect_untouched(*other);
            EXPECT_TRUE(agent().consultation.get().find(*other)->pending_audios.empty())
                << "nor listed there";
        }
        consultation::leave(handle);
    }
}

TEST_F(DictationOwner, ReessayerAfterLeavingWritesIntoTheConsultationsOwnReport) {
    enum class Then { Left, Another, OpenAgain };
    struct Case {
        std::string_view name;
        Then then;
        bool radiologist;
        bool inserted;
    };
    const Case cases[] = {
        {"left", Then::Left, false, false},
        {"another consultation open", Then::Another, false, false},
        {"left, radiologist", Then::Left, true, false},
        {"another consultation open, radiologist", Then::Another, true, false},
        {"open again, radiologist", Then::OpenAgain, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.put(dupont());
        use_template_of(c.radiologist);
        ASSERT_TRUE(consultation::open(handle, "c-1"));
        ASSERT_TRUE(pump_until([] { return tasks::drain(0ms); }, 20s));
        service.clear_requests();
        service.script_once("transcription",
                            test::FakeReply::json({{"message", "transcription failed"}}, 500));
        record(300ms);
        ASSERT_TRUE(pump_until([&] { return agent().retry.lock()->has_value(); }));
        ASSERT_EQ(phase_kind(), AgentPhase::Kind::Failed);

        std::optional<std::string> other;
        switch (c.then) {
            case Then::Left:
                consultation::leave(handle);
                break;
            case Then::Another:
                other = consultation::start(handle, "Martin");
                break;
            case Then::OpenAgain:
                consultation::leave(handle);
                ASSERT_TRUE(consultation::open(handle, "c-1"));
                break;
        }
        ASSERT_TRUE(pump_until([] { return tasks::drain(0ms); }, 20s));
        std::size_t lines = outcomes().size();
        flow::retry_transcription(handle);
        ASSERT_TRUE(pump_until([&] { return service.count("processReport") == 1; }, 20s));
        if (c.inserted) {
            ASSERT_TRUE(pump_until([&] { return !outcomes_after(lines).empty(); }, 30s));
        }
        ASSERT_TRUE(pump_until([] { return tasks::drain(0ms); }, 30s));
        ASSERT_TRUE(pump_until(
            [&] {
                auto kind = phase_kind();
                return kind != AgentPhase::Kind::Loading && kind != AgentPhase::Kind::Inserting;
            },
            30s));

        EXPECT_EQ(service.last("processReport").json()["reportId"], "c-1");
        expect_dupont_kept();
        std::vector<Json> inserted = outcomes_after(lines);
        if (c.inserted) {
            ASSERT_EQ(inserted.size(), 1u);
            EXPECT_EQ(inserted[0]["mode"], "report") << inserted[0].dump();
        } else {
            EXPECT_TRUE(inserted.empty()) << (inserted.empty() ? "" : inserted[0].dump());
        }
        if (other) {
            expect_untouched(*other);
        }
        widget::set_phase(handle, AgentPhase::idle());
        consultation::leave(handle);
    }
}

// Work that waited (a report chosen while written, a kept text, a radiologist's report finished in the
// background) is written only while what it was made for is in front: the consultation, the exam and
// the window of its press. Otherwise nothing is written and the text stays on its card.
TEST_F(AtTheCursor, WaitingWorkIsWrittenOnlyWhereItsOwnerIsInFront) {
    const std::string report = "## Rapport\nLe patient A va bien.";
    const std::string plain = "Rapport\nLe patient A va bien.";
    enum class Switch { Nothing, Consultation, Exam, Window };
    enum class Road { ChosenWhileWritten, InsertPressOnCard, GestureOnCard, BackgroundReport };
    struct Case {
        std::string_view name;
        Road road;
        Switch doctor;
        bool written;
    };
    const Case cases[] = {
        {"chosen while written, still in front", Road::ChosenWhileWritten, Switch::Nothing, true},
        {"chosen while written, patient B opened", Road::ChosenWhileWritten, Switch::Consultation, false},
        {"chosen while written, another window in front", Road::ChosenWhileWritten, Switch::Window, false},
        {"« Insérer » on the card, still in front", Road::InsertPressOnCard, Switch::Nothing, true},
        {"« Insérer » on the card, patient B opened", Road::InsertPressOnCard, Switch::Consultation, false},
        {"« Insérer » on the card, the next exam shown", Road::InsertPressOnCard, Switch::Exam, false},
        {"the gesture on the card, patient B opened", Road::GestureOnCard, Switch::Consultation, false},
        {"a background report, still in front", Road::BackgroundReport, Switch::Nothing, true},
        {"a background report, another window in front", Road::BackgroundReport, Switch::Window, false},
        {"a background report, patient B opened", Road::BackgroundReport, Switch::Consultation, false},
    };
    use_template();  // the gesture's new dictation records from the test's microphone
    test::TestApp other({"--out", (home.path() / "autre.txt").string()}, {"NO_AT_BRIDGE=0"});
    ASSERT_TRUE(other.started());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        x.focus(target->window());
        pump_for(200ms);
        widget::set_phase(handle, AgentPhase::idle());
        consultation->with([](auto& s) { s.open = "c-a"; });
        store.put({{"id", "c-a"}, {"status", "completed"}, {"content", report}});
        const std::string before = inserted();
        const std::size_t lines = outcomes().size();

        WorkOwner owner = gate::at_press(handle);  // the doctor's press, on patient A in the editor
        std::optional<flow::JobHandle> job;
        switch (c.road) {
            case Road::ChosenWhileWritten:
                job.emplace(flow::register_job(handle, "c-a"));
                flow::press_insert_report(handle, "c-a");
                ASSERT_TRUE(pump_until([&] { return flow::report_chosen(handle); }));
                break;
            case Road::InsertPressOnCard:
            case Road::GestureOnCard:
                ASSERT_TRUE(flow::show_kept(
                    handle,
                    HeldFailure{.message = "Aucun champ texte actif.", .pending_text = plain, .owner = owner},
                    false));
                break;
            case Road::BackgroundReport:
                break;
        }

        switch (c.doctor) {
            case Switch::Nothing:
                break;
            case Switch::Consultation:
                consultation->with([](auto& s) { s.open = "c-b"; });
                break;
            case Switch::Exam:
                show_next_exam(handle);
                break;
            case Switch::Window:
                x.focus(other.window());
                pump_for(200ms);
                break;
        }

        switch (c.road) {
            case Road::ChosenWhileWritten:
                flow::job_wrote(handle, "c-a");
                job.reset();  // the job ends: the chosen report goes in now, or stays on a card
                break;
            case Road::InsertPressOnCard:
                flow::insert_pending(handle);
                break;
            case Road::GestureOnCard:
                flow::toggle_dictation(handle);
                break;
            case Road::BackgroundReport:
                flow::insert_last_report(handle, "c-a", owner);
                break;
        }

        if (c.written) {
            ASSERT_TRUE(pump_until([&] { return inserted() != before; }, 20s));
            // A report of several lines begins on a line of its own after the text before it.
            EXPECT_EQ(inserted(), before.empty() ? plain : before + "\n" + plain);
            ASSERT_TRUE(wait_phase(AgentPhase::Kind::Idle, 5s));
            continue;
        }
        if (c.road == Road::GestureOnCard) {
            // A new dictation for what is in front; the card waits, with its text and its owner.
            ASSERT_TRUE(wait_phase(AgentPhase::Kind::Recording, 5s));
            auto held = agent().held_failures.lock();
            ASSERT_EQ(held->waiting.size(), 1u);
            EXPECT_EQ(held->waiting.front().pending_text, plain);
            EXPECT_EQ(held->waiting.front().owner->consultation, "c-a");
        } else if (c.road == Road::InsertPressOnCard) {
            pump_for(500ms);
            EXPECT_EQ(flow::phase(handle).pending_text, plain) << "the card keeps its text";
            auto status = flow::inline_status(handle);
            ASSERT_TRUE(status && status->message);
            EXPECT_EQ(outcomes().size(), lines) << "nothing was tried";
        } else {
            ASSERT_TRUE(pump_until([&] { return flow::phase(handle).shows_pending_text(); }, 20s));
            EXPECT_EQ(flow::phase(handle).pending_text, plain);
            EXPECT_EQ(agent().card_owner.get().value_or(WorkOwner{}).consultation, "c-a");
            ASSERT_GT(outcomes().size(), lines);
            EXPECT_EQ(outcomes().back()["outcome"], "failed_not_pasted");
        }
        EXPECT_EQ(inserted(), before) << "nothing written into the record in front";
        EXPECT_EQ(test::read_file((home.path() / "autre.txt").string()).value_or(""), "");
        if (c.road == Road::GestureOnCard) {
            flow::cancel(handle);
            agent().held_failures.lock()->waiting.clear();
        }
        flow::set_inline_status(handle, std::nullopt);
    }
}

// Ctrl+Alt+R while the open consultation's report is still being written chooses that report, as the
// button does: the previous patient's finished report is never fetched and inserted.
TEST_F(AtTheCursor, TheReportShortcutWaitsForTheOpenConsultationsReport) {
    store.put({{"id", "r-previous"},
               {"status", "completed"},
               {"content", "Patient précédent."},
               {"createdAt", "2026-01-02"}});
    consultation->with([](auto& s) { s.open = "c-a"; });
    std::optional<flow::JobHandle> job(flow::register_job(handle, "c-a"));
    const std::string before = inserted();
    flow::press_insert_report(handle, std::nullopt);
    EXPECT_TRUE(pump_until([&] { return flow::report_chosen(handle); }));
    pump_for(500ms);
    EXPECT_EQ(service.count("getReports"), 0u);
    EXPECT_EQ(inserted(), before);
    job.reset();  // no job wrote it: nothing is inserted
    pump_for(300ms);
    EXPECT_EQ(inserted(), before);
}

// With no job of it running, the shortcut inserts that consultation's report all the same: the account's
// newest finished one is another patient's, never written into the record in front.
TEST_F(AtTheCursor, TheReportShortcutInsertsTheOpenConsultationsOwnReport) {
    store.put({{"id", "r-previous"},
               {"status", "completed"},
               {"content", "Patient précédent."},
               {"createdAt", "2026-01-02"}});
    store.put({{"id", "c-a"},
               {"status", "completed"},
               {"content", "Compte rendu de A."},
               {"createdAt", "2026-01-01"}});
    consultation->with([](auto& s) { s.open = "c-a"; });
    const std::string before = inserted();
    flow::press_insert_report(handle, std::nullopt);
    ASSERT_TRUE(pump_until([&] { return inserted() != before; }, 20s)) << flow::phase(handle).text;
    EXPECT_NE(inserted().find("Compte rendu de A."), std::string::npos) << inserted();
    EXPECT_EQ(inserted().find("Patient précédent."), std::string::npos);
    EXPECT_EQ(service.count("getReports"), 0u);
    ASSERT_TRUE(pump_until([&] { return !outcomes().empty(); }));
    EXPECT_EQ(outcomes().back()["mode"], "last_report") << "the shortcut's own line";
}

// A text kept with no consultation names nothing the gate could compare: at the next start its card says
// where it was going, and « Insérer » writes only where the doctor confirms it, the window in front at
// one click and still in front at the next. With its consultation, the gate compares that, as before.
TEST_F(InFront, ATextKeptWithNoConsultationGoesOnlyWhereTheDoctorConfirms) {
    struct Case {
        std::string_view name;
        std::optional<std::string> consultation;
    };
    int n = 0;
    for (const Case& c : {Case{"no consultation", std::nullopt}, Case{"its consultation open", "c-1"}}) {
        SCOPED_TRACE(c.name);
        ++n;
        consultation->with([&](auto& s) { s.open = c.consultation; });
        const auto letter_out = home.path() / fmt::format("lettre{}.txt", n);
        const auto notes_out = home.path() / fmt::format("notes{}.txt", n);
        test::TestApp letter({"--title", "Lettre DUPONT", "--out", letter_out.string()}, {"NO_AT_BRIDGE=0"});
        test::TestApp notes({"--title", "Notes", "--out", notes_out.string()}, {"NO_AT_BRIDGE=0"});
        ASSERT_TRUE(letter.started() && notes.started());
        auto bring = [&](const test::TestApp& target, std::string_view title) {
            x.focus(target.window());
            ASSERT_TRUE(pump_until([&] {
                auto front = gate::at_press(handle).destination.window;
                return front && front->title == title;
            }));
            pump_for(300ms);
        };
        auto holds_text = [](const std::filesystem::path& out) {
            return test::read_file(out.string()) == "Le patient va bien.";
        };
        ASSERT_NO_FATAL_FAILURE(bring(letter, "Lettre DUPONT"));
        {
            // The stop's window, read from the display as a dictation's stop reads it.
            WorkOwner owner = gate::at_press(handle);
            owner.consultation = c.consultation;
            LedgerHold entry = ledger::new_entry(RecordStep::Transcribed);
            ASSERT_TRUE(ledger::write_text(*entry,
                                           HeldFailure{.pending_text = "Le patient va bien.", .owner = owner},
                                           RecordStep::Transcribed));
            entry->keep_for_later();  // as a kill leaves it
        }
        ASSERT_NO_FATAL_FAILURE(end_and_start_again());
        ASSERT_TRUE(wait_phase(AgentPhase::Kind::Failed));
        EXPECT_NE(flow::phase(handle).text.find("dans « Lettre DUPONT »"), std::string::npos)
            << flow::phase(handle).text;

        ASSERT_NO_FATAL_FAILURE(bring(notes, "Notes"));
        flow::insert_pending(handle);
        if (c.consultation) {
            EXPECT_TRUE(pump_until([&] { return holds_text(notes_out); })) << flow::phase(handle).text;
        } else {
            pump_for(500ms);
            EXPECT_FALSE(holds_text(notes_out)) << "nothing written before the doctor confirms";
            ASSERT_TRUE(flow::inline_status(handle));
            EXPECT_EQ(
                flow::inline_status(handle)->message,
                "Le texte ira dans « Notes » : « Insérer » pour confirmer, sinon cliquez dans le bon champ.");
            EXPECT_EQ(flow::phase(handle).pending_text, "Le patient va bien.") << "still on its card";

            // The doctor goes back to the letter: the next click names it, and writes nothing either.
            ASSERT_NO_FATAL_FAILURE(bring(letter, "Lettre DUPONT"));
            flow::insert_pending(handle);
            pump_for(500ms);
            EXPECT_FALSE(holds_text(letter_out));
            ASSERT_TRUE(flow::inline_status(handle));
            EXPECT_NE(flow::inline_status(handle)->message->find("« Lettre DUPONT »"), std::string::npos);

            flow::insert_pending(handle);
            EXPECT_TRUE(pump_until([&] { return holds_text(letter_out); })) << "the confirming click writes";
            EXPECT_FALSE(holds_text(notes_out));
        }
        EXPECT_TRUE(pump_until([&] { return ledger_items().empty(); })) << "inserted: its item goes";
        ASSERT_TRUE(wait_phase(AgentPhase::Kind::Idle, 5s));
    }
}
