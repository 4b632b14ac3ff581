// The real agent killed outright (SIGKILL) at a random moment of a dictation's life, in the default mode
// « Dictée » and in a template, then started again and its cards handled as a doctor does: a recording
// « Réessayer », a text « Insérer », unless the card says it may be done already (then the doctor looks
// and dismisses it when it is). The folder of unfinished work, looked at right after each kill, is what
// the next start offers: each card is the item it stands for (a text by its words, a recording by the
// order the items were made), and the item's step says what the card says (« inserting » and
// « sending »: may be done already; « recording »: partial). Over all runs every dictation stopped
// before a kill is on disk right after it or done, none killed while recording is missing from the
// folder, none is lost, and none is done twice without such a warning.
//
// Each dictation is a tone of its own pitch, so that the fake service tells them apart in whatever it is
// sent (a whole recording, a partial one, a retry) and answers with that dictation's own words; its
// report names it too. The seed is printed; TAVORIN_KILL_SEED sets it.
#include <gtest/gtest.h>
// gtest first: Xlib's macros would break it.
#include <X11/Xlib.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "app/support/agent_windows.h"
#include "app/support/dictating_agent.h"
#include "app/support/running_agent.h"
#include "core/base/base64.h"
#include "core/base/wav.h"
#include "core/storage/config.h"
#include "core/storage/files.h"
#include "core/storage/journal.h"
#include "core/storage/ledger.h"
#include "core/storage/state_file.h"
#include "peers/fake_generation.h"
#include "peers/fake_realtime.h"
#include "peers/fake_realtime_token.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "peers/fake_settings.h"
#include "peers/fake_transcription.h"
#include "shell/support/x11_probe.h"

using namespace tavorin;
using namespace std::chrono_literals;
using json::Json;
using Clock = std::chrono::steady_clock;

namespace {

// The moment of a dictation's life the kill falls in.
enum class Phase { Recording, AfterStop, Transcribing, Writing, FailureCard, Recovery };

std::string phase_name(Phase phase, bool live) {
    switch (phase) {
        case Phase::Recording:
            return "recording";
        case Phase::AfterStop:
            return "just after the stop";
        case Phase::Transcribing:
            return "transcription in flight";
        case Phase::Writing:
            return live ? "formatting and insertion" : "report generation";
        case Phase::FailureCard:
            return "failure card shown";
        case Phase::Recovery:
            return "during the recovery";
    }
    return "?";
}

struct Figures {
    int kills = 0;
    int stopped = 0;  // dictations stopped before their kill
    int unkept = 0;   // stopped before a kill, and neither on disk right after it nor done
    int lost = 0;
    int twice = 0;  // done twice, no card having warned that it may be done already
};

// The figures of every case run, printed as one table at the program's end.
std::map<std::pair<std::string, std::string>, Figures>& all_figures() {
    static std::map<std::pair<std::string, std::string>, Figures> figures;
    return figures;
}

std::string table(const std::map<std::pair<std::string, std::string>, Figures>& figures) {
    std::string out = fmt::format("{:<10} {:<26} {:>5} {:>8} {:>7} {:>5} {:>6}\n", "mode", "phase", "kills",
                                  "stopped", "unkept", "lost", "twice");
    for (const auto& [key, f] : figures) {
        out += fmt::format("{:<10} {:<26} {:>5} {:>8} {:>7} {:>5} {:>6}\n", key.first, key.second, f.kills,
                           f.stopped, f.unkept, f.lost, f.twice);
    }
    return out;
}

class PrintFigures : public ::testing::Environment {
  public:
    void TearDown() override {
        if (!all_figures().empty()) {
            std::printf(
                "\nAll kills (unkept: stopped, neither on disk right after the kill nor done; lost: stopped "
                "or partial and never done; twice: done twice without a warning)\n%s",
                table(all_figures()).c_str());
        }
    }
};
[[maybe_unused]] auto* const print_figures = ::testing::AddGlobalTestEnvironment(new PrintFigures);

unsigned seed() {
    static const unsigned value = [] {
        const char* set = std::getenv("TAVORIN_KILL_SEED");
        // One fixed series by default, so that a run of the suite is repeatable; the variable explores
        // others.
        unsigned chosen = set && *set ? static_cast<unsigned>(std::strtoul(set, nullptr, 10)) : 1u;
        std::printf("kill seed %u (TAVORIN_KILL_SEED=%u repeats this run)\n", chosen, chosen);
        return chosen;
    }();
    return value;
}

// Dictation n is a tone of 300 + 50·n Hz; its words name it.
constexpr double kBaseHz = 300;
constexpr double kStepHz = 50;

std::string words_of(int n) {
    return fmt::format("Constat {:02} noté.", n);
}
// The report the template writes of dictation n.
std::string report_of(int n) {
    return fmt::format("Rapport de la dictée {:02}.", n);
}

// The dictation a text names, by its words or its report; none when it names none.
std::optional<int> dictation_named(std::string_view text) {
    for (std::string_view mark : {"Constat ", "Rapport de la dictée "}) {
        if (std::size_t at = text.find(mark);
            at != std::string_view::npos && at + mark.size() + 2 <= text.size()) {
            std::string digits(text.substr(at + mark.size(), 2));
            if (std::isdigit(static_cast<unsigned char>(digits[0])) &&
                std::isdigit(static_cast<unsigned char>(digits[1]))) {
                return std::stoi(digits);
            }
        }
    }
    return std::nullopt;
}

// The dictation a recording is a tone of, counted by its zero crossings; none for anything else.
std::optional<int> dictation_heard(std::string_view bytes) {
    std::optional<wav::Decoded> decoded = wav::decode(bytes);
    if (!decoded || decoded->sample_rate == 0) {
        return std::nullopt;
    }
    const std::vector<float>& s = decoded->samples;
    std::size_t first = s.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::fabs(s[i]) > 0.05f) {
            first = std::min(first, i);
            last = i;
        }
    }
    if (first >= last || last - first < decoded->sample_rate / 10) {
        return std::nullopt;
    }
    int crossings = 0;
    for (std::size_t i = first + 1; i <= last; ++i) {
        crossings += (s[i - 1] < 0) != (s[i] < 0);
    }
    double hz = crossings / 2.0 / (static_cast<double>(last - first) / decoded->sample_rate);
    long n = std::lround((hz - kBaseHz) / kStepHz);
    if (n < 1 || std::fabs(hz - (kBaseHz + kStepHz * static_cast<double>(n))) > kStepHz / 4) {
        return std::nullopt;
    }
    return static_cast<int>(n);
}

std::filesystem::path tone_file(int n) {
    return std::filesystem::path(std::getenv("HOME")) / fmt::format("dictation-{:02}.wav", n);
}

void write_tone(int n, double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    double hz = kBaseHz + kStepHz * n;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000));
    }
    std::ofstream(tone_file(n), std::ios::binary | std::ios::trunc) << wav::encode(samples, 16000);
}

std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// What the fake service does with the dictations it is sent: held, refused or answered with the words
// of the dictation it hears. Shared with the service's threads.
struct Script {
    std::mutex mutex;
    bool hold_transcription = false;
    bool hold_format = false;
    bool hold_final = false;
    std::set<int> refused;   // transcriptions answered with a 500
    std::set<int> no_final;  // takes the live session sends no final for
    int current = 0;         // the dictation being recorded, whose take the live session hears
    std::vector<int> heard;  // the dictations transcribed, in order

    bool holding(bool Script::*gate) {
        std::lock_guard lock(mutex);
        return this->*gate;
    }
};

// An item of the folder of unfinished work as a kill left it: what the next start offers.
struct KeptItem {
    std::string id;
    std::string kind;  // "recording" or "text"; anything else is no card
    std::string step;
    std::string text;
    std::optional<int> dictation;  // whose words (a text) or tone (a recording, or its journal) it holds
    bool offered = false;          // a card of the next start stood for it
    // A text with no consultation: « Insérer » names where it would go, and a second one writes there.
    bool asks_where = false;

    // What its card says: « … peut-être déjà inséré(e) / envoyée … ».
    bool warns() const {
        return (kind == "text" && step == "inserting") || (kind == "recording" && step == "sending");
    }
    // « Enregistrement partiel »: its audio in the journal beside it.
    bool partial() const { return kind == "recording" && step == "recording"; }
    std::string shown() const {
        return fmt::format(
            "{} {} at « {} »{}", kind, id, step,
            dictation ? fmt::format(" (dictation {:02})", *dictation) : std::string(" (none heard)"));
    }
};

// The folder read as the agent is dead: each item's record, and the dictation it holds.
std::vector<KeptItem> folder_now() {
    const std::filesystem::path dir = ledger::default_dir().value();
    ledger::Store folder(dir, {});
    std::vector<KeptItem> kept;
    for (const ledger::Listed& listed : folder.list().items) {
        KeptItem item{.id = listed.id,
                      .kind = json::string_or(listed.record, "kind"),
                      .step = json::string_or(listed.record, "step")};
        if (item.kind == "text") {
            item.text = json::string_or(listed.record, "text");
            const json::Json* owner = json::member(listed.record, "owner");
            item.asks_where =
                !owner || !owner->is_object() || json::string_or(*owner, "consultation").empty();
            item.dictation = dictation_named(item.text);
        } else if (item.kind == "recording" && item.partial()) {
            if (std::optional<std::string> pcm = ledger::read_journal(dir, item.id)) {
                item.dictation = dictation_heard(wav::from_pcm16(*pcm));
            }
        } else if (item.kind == "recording") {
            if (std::optional<ledger::Item> whole = folder.read(item.id)) {
                item.dictation = dictation_heard(whole->audio);
            }
        }
        kept.push_back(std::move(item));
    }
    return kept;
}

// The widget's card as a doctor sees it, and the item of the folder it stands for.
struct Card {
    test::Shown window;
    test::CardButtons buttons;
    std::string text;          // what « Copier » put on the clipboard, for a card with a text
    KeptItem* item = nullptr;  // none: no item of the folder looked at after the kill
    bool warns() const { return item && item->warns(); }
    std::optional<int> dictation() const { return item ? item->dictation : dictation_named(text); }
};

class KillAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        rng_.seed(seed() + static_cast<unsigned>(std::hash<std::string>{}(
                               ::testing::UnitTest::GetInstance()->current_test_info()->name())));
        std::filesystem::remove_all(ledger::default_dir().value());
        test::sign_in_to(service_);
        settings_.set_settings({{"consultationLanguage", "fr"}});
        settings_.set_prompts(json::Json::array({test::FakeSettings::prompt("tpl-consult", "Consultation")}));
        generation_.after_process({{{"status", "completed"}, {"content", "**Examen** : rapport écrit."}}});
        serve_transcription();
        serve_live_session();
        editor_name_ =
            fmt::format("dossier-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        editor_ = test::focused_app(x_, editor_name_);
        use_mode("dictation");
    }

    void TearDown() override {
        release_all();
        if (agent_) {
            ::kill(agent_->pid(), SIGKILL);
            (void)agent_->wait_exit(30s);  // killed: reaped if it can be
            agent_.reset();
        }
        std::filesystem::remove_all(ledger::default_dir().value());
    }

    // The mode the next start takes: « Dictée » unless a template is asked for (the cases of this
    // program share their state folder).
    void use_mode(std::string_view mode) {
        auto state = config::path()->parent_path() / "state.json";
        std::ofstream(state) << fmt::format(R"({{"autostart":false,"mode":"{}","welcome":true}})", mode);
    }
    void use_template() {
        template_ = true;
        use_mode("tpl-consult");
    }
    std::string mode_name() const { return template_ ? "Consultation" : "Dictée"; }

    // The transcription answers the words of the dictation it hears, unless the script holds or
    // refuses it.
    void serve_transcription() {
        service_.on("transcription", [script = script_](const test::RecordedRequest& request) {
            if (auto problem = test::transcription_body_problem(request.json())) {
                return test::FakeReply::json({{"message", *problem}}, 400);
            }
            std::string audio = base64::decode(request.json()["audioBase64"].get<std::string>()).value_or("");
            std::optional<int> n = dictation_heard(audio);
            for (auto until = Clock::now() + 90s;
                 script->holding(&Script::hold_transcription) && Clock::now() < until;) {
                std::this_thread::sleep_for(20ms);
            }
            std::lock_guard lock(script->mutex);
            if (!n || script->refused.contains(*n)) {
                return test::FakeReply::json({{"message", "transcription failed"}}, 500);
            }
            script->heard.push_back(*n);
            return test::FakeReply::json({{"transcript", words_of(*n)}});
        });
        test::serve_take_format(service_,
                                [script = script_](const json::Json& body) -> std::optional<std::string> {
                                    for (auto until = Clock::now() + 90s;
                                         script->holding(&Script::hold_format) && Clock::now() < until;) {
                                        std::this_thread::sleep_for(20ms);
                                    }
                                    return body.value("take", "");
                                });
    }

    // The live session hears every take of a connection and sends, after each take's end, the words of
    // the dictation being recorded, unless the script holds them back or has none for it.
    void serve_live_session() {
        std::vector<test::RealtimeStep> steps = test::RealtimeStep::ready();
        for (int take = 0; take < 40; ++take) {
            steps.push_back(test::RealtimeStep::await_text("activityEnd"));
            steps.push_back(test::RealtimeStep::send_when([script = script_]() -> std::optional<std::string> {
                std::lock_guard lock(script->mutex);
                if (script->hold_final) {
                    return std::nullopt;
                }
                if (script->no_final.contains(script->current)) {
                    return R"({"serverContent":{"turnComplete":true}})";
                }
                return Json{
                    {"serverContent", {{"inputTranscription", {{"text", words_of(script->current)}}}}}}
                    .dump();
            }));
        }
        realtime_.set_script(std::move(steps));
        test::serve_realtime_token(service_, {.ws_url = realtime_.url()});
    }

    void release_all() {
        std::lock_guard lock(script_->mutex);
        script_->hold_transcription = script_->hold_format = script_->hold_final = false;
        script_->refused.clear();
        script_->no_final.clear();
        generation_.process_reply(test::FakeReply::json(json::Json::object()));
    }

    std::size_t log_size() const { return test::agent_log().size(); }
    bool logged_since(std::size_t from, std::string_view needle, std::chrono::milliseconds limit) const {
        return test::eventually([&] { return test::agent_log().find(needle, from) != std::string::npos; },
                                limit);
    }
    std::chrono::milliseconds random_ms(int from, int to) {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(from, to)(rng_));
    }

    // The agent started with the next dictations' tones as its test audio, ready for a press, and the
    // editor in front.
    void start_agent() {
        std::string audio;
        for (int n = next_; n < next_ + 10; ++n) {
            write_tone(n, 1.6);
            audio += (audio.empty() ? "" : ";") + tone_file(n).string();
        }
        picked_ = next_;
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // GTK and WebKit keep process-wide caches
        setenv("TAVORIN_AGENT_TEST_AUDIO", audio.c_str(), 1);
        std::size_t from = log_size();
        std::size_t asked = service_.count("getUserSettings");
        agent_ = std::make_unique<test::RunningAgent>();
        ASSERT_TRUE(logged_since(from, "] start: ", 90s)) << test::agent_log().substr(from);
        ASSERT_TRUE(test::eventually([&] { return service_.count("getUserSettings") > asked; }, 60s))
            << test::agent_log().substr(from);
        if (template_) {
            ASSERT_TRUE(logged_since(from, "mode tpl-consult", 30s)) << test::agent_log().substr(from);
        }
        // The folder's items are offered on a task of their own, after the start: under load, seconds
        // later. A recovery judged before that would call the agent at rest with its cards still to come.
        // Only waited for: whether each is offered is judged after the recovery.
        bool owed = std::ranges::any_of(folder_, [](const KeptItem& item) {
            return item.dictation && (item.kind == "recording" || item.kind == "text");
        });
        if (owed) {
            (void)logged_since(from, "unfinished work", 60s);
        }
        std::this_thread::sleep_for(1s);  // the shortcuts' grab is in place once the set-up asked
        x_.focus(editor_->window());
    }

    void kill_agent() {
        ASSERT_EQ(::kill(agent_->pid(), SIGKILL), 0);
        ASSERT_TRUE(agent_->wait_exit(30s).has_value());
        agent_.reset();
    }

    // Ctrl+Alt+D, and the recording of the next tone begun; that dictation's number, none when the
    // press started none.
    std::optional<int> start_dictation() {
        int n = picked_;
        {
            std::lock_guard lock(script_->mutex);
            script_->current = n;
        }
        std::size_t from = log_size();
        test::press_dictation_shortcut(x_.display());
        if (!logged_since(from, "audio de test : " + tone_file(n).string(), 30s)) {
            ADD_FAILURE() << "the press started no recording of dictation " << n << "\n"
                          << test::agent_log().substr(from);
            return std::nullopt;
        }
        ++picked_;
        next_ = std::max(next_, picked_);
        return n;
    }

    // The card the widget shows now, painted and with its buttons drawn; none when it shows none.
    std::optional<Card> shown_card() {
        std::optional<test::Shown> window = test::drawn_card(x_.display(), agent_->pid());
        if (!window) {
            return std::nullopt;
        }
        test::CardButtons buttons = test::card_buttons(test::Screenshot(x_.display(), *window));
        if (!buttons.close || (!buttons.insert && !buttons.retry)) {
            return std::nullopt;
        }
        return Card{.window = *window, .buttons = buttons};
    }

    // The card read as a doctor reads it: its text copied with « Copier », and the item of the folder
    // it offers: a text's by its words, a recording's the oldest not offered yet (the start offers the
    // folder's items oldest first, one card after the other).
    void read(Card& card) {
        if (card.buttons.copy) {
            for (int attempt = 0; attempt < 3 && card.text.empty(); ++attempt) {
                test::click(probe_, card.window, *card.buttons.copy);
                test::eventually(
                    [&] {
                        auto copied = x_.clipboard("UTF8_STRING");
                        card.text = copied ? copied->bytes : std::string();
                        return dictation_named(card.text).has_value();
                    },
                    5s);
            }
        }
        for (KeptItem& item : folder_) {
            if (item.offered) {
                continue;
            }
            bool same =
                card.buttons.copy ? item.kind == "text" && item.text == card.text : item.kind == "recording";
            if (same) {
                item.offered = true;
                card.item = &item;
                break;
            }
        }
        // A card keeping a text and its recording: both items.
        for (KeptItem& item : folder_) {
            if (card.item && card.buttons.copy && card.buttons.retry && !item.offered &&
                item.kind == "recording" && item.dictation == card.item->dictation) {
                item.offered = true;
                break;
            }
        }
    }

    // How often each dictation is done: its words in the editor; in a template also its audio in the
    // reports the service holds and its report in the editor, whichever is more.
    std::map<int, std::size_t> done_counts() {
        std::map<int, std::size_t> counts;
        std::string editor = test::app_text(editor_name_);
        std::vector<Json> reports = template_ ? store_.reports() : std::vector<Json>{};
        for (const auto& [n, _] : dictations_) {
            std::size_t in_editor = occurrences(editor, words_of(n));
            if (!template_) {
                counts[n] = in_editor;
                continue;
            }
            std::size_t in_reports = 0;
            for (const Json& report : reports) {
                if (const Json* audios = json::member(report, "audios"); audios && audios->is_array()) {
                    for (const Json& audio : *audios) {
                        in_reports +=
                            json::string_or(audio, "transcript").find(words_of(n)) != std::string::npos;
                    }
                }
            }
            counts[n] = std::max({in_editor, in_reports, occurrences(editor, report_of(n))});
        }
        return counts;
    }

    // What a card warned may be done already, done again by the doctor's click on it: those times do
    // not count as done twice unwarned.
    void note_done(const std::map<int, std::size_t>& before, const Card& card) {
        if (!card.warns() || !card.dictation()) {
            return;
        }
        int n = *card.dictation();
        std::size_t was = before.contains(n) ? before.at(n) : 0;
        if (std::size_t now = done_counts()[n]; now > std::max<std::size_t>(was, 1)) {
            dictations_[n].warned_again += static_cast<int>(now - std::max<std::size_t>(was, 1));
        }
    }

    // The report the template writes next is dictation n's.
    void report_next(int n) {
        generation_.after_process({{{"status", "completed"}, {"content", "**Examen** : " + report_of(n)}}});
    }

    // The cards handled one after the other as a doctor does, until the widget has shown none for a
    // while and nothing the agent sends changes any more. With `kill_after_click`, the agent is killed
    // instead right after the doctor's first click on a card: false then.
    bool recover(bool kill_after_click = false) {
        auto traffic = [&] {
            return service_.count("transcription") + service_.count("processReport") +
                   service_.count("setReportAudio") + service_.count("setReport") +
                   service_.count("formatRadiologyTake") + test::insertion_lines().size() +
                   test::app_text(editor_name_).size();
        };
        auto quiet_since = Clock::now();
        std::size_t last_traffic = traffic();
        for (auto until = Clock::now() + 150s; Clock::now() < until;) {
            std::optional<Card> card = shown_card();
            if (!card) {
                if (std::optional<test::Shown> unread = test::drawn_card(x_.display(), agent_->pid());
                    unread && unread_saved_ < 6) {
                    std::printf("a card whose buttons were not found: %s\n",
                                test::Screenshot(x_.display(), *unread)
                                    .save(fmt::format("kill-card-unread-{}.png", unread_saved_++))
                                    .c_str());
                }
                if (std::size_t now = traffic(); now != last_traffic) {
                    last_traffic = now;
                    quiet_since = Clock::now();
                }
                if (Clock::now() - quiet_since > 4s) {
                    return true;
                }
                std::this_thread::sleep_for(200ms);
                continue;
            }
            // A card just drawn may still be filled in: read once it stands.
            std::this_thread::sleep_for(500ms);
            if (!(card = shown_card())) {
                continue;
            }
            if (!screenshot_saved_) {
                screenshot_saved_ = true;
                std::printf("a card after the restart: %s\n",
                            test::Screenshot(x_.display(), card->window).save("kill-card.png").c_str());
            }
            read(*card);
            std::map<int, std::size_t> before = done_counts();
            std::optional<int> n = card->dictation();
            const test::CardButton& primary =
                card->buttons.insert ? *card->buttons.insert : *card->buttons.retry;
            // It may be done already: the doctor looks, and does it only when it is not there.
            bool done_already = card->warns() && n && before[*n] > 0;
            const test::CardButton& click = done_already ? *card->buttons.close : primary;
            if (template_ && n && &click == &*card->buttons.retry) {
                report_next(*n);
            }
            actions_.push_back(fmt::format(
                "card of {}{} text « {} » → {}",
                card->item ? card->item->shown() : "this run (no item of the folder after the kill)",
                card->warns() ? " (may be done already)" : "", card->text,
                done_already                                               ? "Fermer"
                : card->buttons.insert && &click == &*card->buttons.insert ? "Insérer"
                                                                           : "Réessayer"));
            std::printf("%s\n", actions_.back().c_str());
            x_.focus(editor_->window());
            std::this_thread::sleep_for(300ms);
            test::click(probe_, card->window, click);
            if (card->item && card->item->asks_where && &click == &*card->buttons.insert) {
                // The card now says where the text would go: the doctor confirms it.
                std::this_thread::sleep_for(700ms);
                test::click(probe_, card->window, click);
            }
            if (kill_after_click) {
                std::this_thread::sleep_for(random_ms(0, 800));
                return false;
            }
            // The click taken: this card goes (another may come in its place).
            bool taken = test::eventually(
                [&] {
                    std::optional<Card> now = shown_card();
                    return !now || now->window.window != card->window.window || traffic() != last_traffic;
                },
                20s);
            if (!taken) {
                test::click(probe_, card->window, click);  // a click the page did not listen to yet
            }
            // What the click set on its way done, before the next card is judged.
            test::eventually([&] { return shown_card().has_value() || traffic() != last_traffic; }, 30s);
            std::this_thread::sleep_for(2s);
            note_done(before, *card);
            last_traffic = traffic();
            quiet_since = Clock::now();
        }
        ADD_FAILURE() << "the recovery never came to rest\n" << test::agent_log();
        return true;
    }

    // Killed: the folder looked at before anything starts again. Every dictation owed (stopped, or
    // kept partial by an earlier kill) and not done is on disk; one killed while it recorded is there
    // as a partial recording of its own audio.
    void after_kill(std::optional<int> recording) {
        std::this_thread::sleep_for(300ms);  // what the service was sent before the kill, answered
        folder_ = folder_now();
        std::map<int, std::size_t> counts = done_counts();
        std::string listed;
        for (const KeptItem& item : folder_) {
            listed += "  " + item.shown() + "\n";
        }
        actions_.push_back(fmt::format("killed; the folder holds:\n{}", listed));
        std::printf("%s\n", actions_.back().c_str());
        auto kept = [&](int n, bool partial) {
            return std::ranges::any_of(folder_, [&](const KeptItem& item) {
                return item.dictation == n && (!partial || item.partial());
            });
        };
        for (auto& [n, d] : dictations_) {
            if (recording == n) {
                d.partial = kept(n, true);
                EXPECT_TRUE(d.partial)
                    << "dictation " << n << " killed while it recorded is not in the folder:\n"
                    << listed;
            } else if ((d.stopped || d.partial) && counts[n] == 0 && !kept(n, false)) {
                ++d.unkept;
                ADD_FAILURE() << "dictation " << n << " (" << phase_name(d.phase, !template_)
                              << ") is neither done nor on disk right after the kill:\n"
                              << listed << test::agent_log();
            }
        }
    }

    // The agent started again after a kill, its cards handled; killed again right after a click on a
    // card when `kill_in_recovery`, as life does.
    void restart_and_recover(bool kill_in_recovery) {
        for (int again = 0;; ++again) {
            ASSERT_NO_FATAL_FAILURE(start_agent());
            if (recover(kill_in_recovery && again == 0)) {
                break;
            }
            ASSERT_NO_FATAL_FAILURE(kill_agent());
            ++figures(Phase::Recovery).kills;
            after_kill(std::nullopt);
        }
        // Every item the folder held is offered, but a recording cut before any of its audio was kept.
        for (const KeptItem& item : folder_) {
            if (item.dictation && (item.kind == "text" || item.kind == "recording")) {
                EXPECT_TRUE(item.offered) << item.shown() << " was never offered on a card";
            }
        }
    }

    Figures& figures(Phase phase) { return figures_[phase_name(phase, !template_)]; }

    // One dictation, the agent killed in `phase` of its life (none: not killed), started again and
    // recovered.
    void dictate_and_kill(std::optional<Phase> killed_in, bool kill_in_recovery = false) {
        const Phase phase = killed_in.value_or(Phase::AfterStop);
        SCOPED_TRACE(killed_in ? phase_name(phase, !template_) : "not killed");
        ASSERT_TRUE(test::eventually([&] { return !shown_card(); }, 30s)) << "a card is still shown";
        x_.focus(editor_->window());
        {
            std::lock_guard lock(script_->mutex);
            script_->hold_transcription = killed_in == Phase::Transcribing;
            script_->hold_final = killed_in == Phase::Transcribing;
            script_->hold_format = killed_in == Phase::Writing;
        }
        if (killed_in == Phase::Writing && template_) {
            generation_.process_reply(
                test::FakeReply{.status = 200, .body = "{}", .delay = std::chrono::milliseconds(4000)});
        }
        std::size_t from = log_size();
        std::size_t transcriptions = service_.count("transcription");
        std::size_t formats = service_.count("formatRadiologyTake");
        std::size_t lines = test::insertion_lines().size();
        if (template_) {
            report_next(picked_);
        }
        std::optional<int> started = start_dictation();
        ASSERT_TRUE(started.has_value());
        const int n = *started;
        Dictation& dictation = dictations_[n];
        dictation.phase = phase;
        if (phase == Phase::FailureCard) {
            std::lock_guard lock(script_->mutex);
            script_->refused.insert(n);
            script_->no_final.insert(n);
        }
        std::this_thread::sleep_for(killed_in == Phase::Recording ? random_ms(400, 1300) : 1300ms);
        if (killed_in != Phase::Recording) {
            test::press_dictation_shortcut(x_.display());
            dictation.stopped = true;
        }
        if (!killed_in) {
            // Done once, as the counting sees it.
            ASSERT_TRUE(test::eventually([&] { return done_counts()[n] == 1; }, 60s))
                << "done " << done_counts()[n] << "×\n"
                << test::agent_log().substr(from);
            std::this_thread::sleep_for(2s);
            EXPECT_EQ(done_counts()[n], 1u) << test::agent_log().substr(from);
            dictations_.erase(n);
            return;
        }
        switch (phase) {
            case Phase::Recording:
            case Phase::Recovery:
                break;
            case Phase::AfterStop:
                std::this_thread::sleep_for(random_ms(0, 400));
                break;
            case Phase::Transcribing:
                if (template_) {
                    ASSERT_TRUE(test::eventually(
                        [&] { return service_.count("transcription") > transcriptions; }, 60s))
                        << test::agent_log().substr(from);
                    std::this_thread::sleep_for(random_ms(0, 800));
                } else {
                    // The live session's final held, then the recording's transcription behind it.
                    ASSERT_TRUE(realtime_.wait_for(
                        [&](const test::RealtimeRecord& r) {
                            return occurrences(fmt::format("{}", fmt::join(r.texts(), "\n")), "activityEnd") >
                                   activity_ends_;
                        },
                        60s))
                        << test::agent_log().substr(from);
                    std::this_thread::sleep_for(random_ms(0, 3000));
                }
                break;
            case Phase::Writing:
                if (template_) {
                    ASSERT_TRUE(test::eventually(
                        [&] { return service_.count("transcription") > transcriptions; }, 60s))
                        << test::agent_log().substr(from);
                    std::this_thread::sleep_for(random_ms(0, 2500));
                } else {
                    ASSERT_TRUE(test::eventually(
                        [&] { return service_.count("formatRadiologyTake") > formats; }, 60s))
                        << test::agent_log().substr(from);
                    std::this_thread::sleep_for(random_ms(0, 300));
                    if (std::uniform_int_distribution<int>(0, 1)(rng_) == 1) {
                        std::lock_guard lock(script_->mutex);
                        script_->hold_format = false;  // killed on the way to the paste instead
                    }
                    std::this_thread::sleep_for(random_ms(0, 600));
                }
                break;
            case Phase::FailureCard:
                ASSERT_TRUE(test::eventually(
                    [&] {
                        auto all = test::insertion_lines();
                        return all.size() > lines &&
                               all.back().find("\"outcome\":\"failed_transcription\"") != std::string::npos;
                    },
                    60s))
                    << test::agent_log().substr(from);
                // A run in the background holds its card until the widget is free (its « done » strip, a
                // notice): it comes then.
                ASSERT_TRUE(test::eventually([&] { return shown_card().has_value(); }, 60s))
                    << test::agent_log().substr(from);
                std::this_thread::sleep_for(random_ms(0, 1000));
                break;
        }
        ASSERT_NO_FATAL_FAILURE(kill_agent());
        ++figures(phase).kills;
        release_all();
        after_kill(phase == Phase::Recording ? std::optional<int>(n) : std::nullopt);
        activity_ends_ =
            occurrences(fmt::format("{}", fmt::join(realtime_.record().texts(), "\n")), "activityEnd");
        ASSERT_NO_FATAL_FAILURE(restart_and_recover(kill_in_recovery));
    }

    // The figures of this case by phase, checked and printed.
    void check_all() {
        std::map<int, std::size_t> counts = done_counts();
        std::string report;
        for (auto& [n, d] : dictations_) {
            Figures& f = figures(d.phase);
            f.stopped += d.stopped;
            f.unkept += d.unkept;
            bool lost = (d.stopped || d.partial) && counts[n] == 0;
            f.lost += lost;
            // Every time past the first is unwarned unless a warned card's click made it.
            const int unwarned_again = counts[n] > 1 ? static_cast<int>(counts[n]) - 1 - d.warned_again : 0;
            f.twice += unwarned_again > 0;
            report +=
                fmt::format("dictation {:02} « {} » {}{}: done {}×{}{}\n", n, words_of(n),
                            phase_name(d.phase, !template_), d.partial ? " (kept partial)" : "", counts[n],
                            lost ? ", LOST" : "", unwarned_again > 0 ? ", DONE TWICE without a warning" : "");
            EXPECT_FALSE(lost) << "dictation " << n << " (killed " << phase_name(d.phase, !template_)
                               << ") is not done";
            EXPECT_LE(unwarned_again, 0)
                << "dictation " << n << " (killed " << phase_name(d.phase, !template_)
                << ") was done twice without a warning";
        }
        std::string printed = table([&] {
            std::map<std::pair<std::string, std::string>, Figures> mine;
            for (const auto& [phase, f] : figures_) {
                mine[{mode_name(), phase}] = f;
                Figures& total = all_figures()[{mode_name(), phase}];
                total.kills += f.kills;
                total.stopped += f.stopped;
                total.unkept += f.unkept;
                total.lost += f.lost;
                total.twice += f.twice;
            }
            return mine;
        }());
        std::string log;
        for (const std::string& action : actions_) {
            log += action + "\n";
        }
        std::printf("the doctor's clicks:\n%s%s%s", log.c_str(), report.c_str(), printed.c_str());
        if (HasFailure()) {
            std::printf("the editor holds: %s\nagent.log:\n%s\n", test::app_text(editor_name_).c_str(),
                        test::agent_log().c_str());
        }
    }

    // A dictation not killed, done once as counted, with `control`; then each of `phases` once and `extra`
    // more drawn from them, the agent killed again in the recovery after the first failure card's kill.
    void run_series(std::vector<Phase> phases, int extra, bool control = false) {
        std::printf("%s: kill seed %u\n", mode_name().c_str(), seed());
        for (int i = 0; i < extra; ++i) {
            phases.push_back(phases[std::uniform_int_distribution<std::size_t>(0, phases.size() - 1)(rng_)]);
        }
        ASSERT_NO_FATAL_FAILURE(start_agent());
        if (control) {
            ASSERT_NO_FATAL_FAILURE(dictate_and_kill(std::nullopt));
        }
        bool killed_in_recovery = false;
        for (Phase phase : phases) {
            bool in_recovery = phase == Phase::FailureCard && !killed_in_recovery;
            killed_in_recovery = killed_in_recovery || in_recovery;
            dictate_and_kill(phase, in_recovery);
            if (HasFatalFailure()) {
                break;
            }
        }
        check_all();
    }

    struct Dictation {
        Phase phase = Phase::Recording;
        bool stopped = false;
        bool partial = false;  // killed while it recorded, and kept as a partial recording
        int unkept = 0;        // kills after which it was neither done nor on disk
        int warned_again = 0;  // times done again through a card that warned it may be done already
    };

    test::FakeService service_;
    test::FakeReports store_{service_};
    test::FakeGeneration generation_{service_, store_};
    test::FakeSettings settings_{service_};
    test::FakeRealtime realtime_;
    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    test::XSession x_;
    test::XProbe probe_;
    std::unique_ptr<test::TestApp> editor_;
    std::string editor_name_;
    std::unique_ptr<test::RunningAgent> agent_;
    bool template_ = false;
    int next_ = 1;    // the first dictation no agent has recorded yet
    int picked_ = 1;  // the dictation the next recording of this agent takes
    std::size_t activity_ends_ = 0;
    std::mt19937 rng_;
    std::map<int, Dictation> dictations_;
    std::map<std::string, Figures> figures_;
    std::vector<std::string> actions_;
    std::vector<KeptItem> folder_;  // as the last kill left it
    bool screenshot_saved_ = false;
    int unread_saved_ = 0;
};

}  // namespace

// A template dictation killed after its stop: on its way to the service, transcribed, while its report
// is written, or with its failure card shown.
TEST_F(KillAgent, ATemplateDictationKilledAfterItsStopIsNeitherLostNorDoneTwice) {
    use_template();
    run_series({Phase::AfterStop, Phase::Transcribing, Phase::Writing, Phase::FailureCard}, 0, true);
}

// A template recording killed while it still records comes back as a partial recording.
TEST_F(KillAgent, ATemplateRecordingKilledWhileItRecordsIsOfferedAgainAsPartial) {
    use_template();
    run_series({Phase::Recording}, 1);
}

// A take of « Dictée » killed after its stop: just after it, while its words are transcribed, while it
// is formatted and pasted, or with its failure card shown.
TEST_F(KillAgent, ADictationKilledAfterItsStopIsNeitherLostNorDoneTwice) {
    run_series({Phase::AfterStop, Phase::Transcribing, Phase::Writing, Phase::FailureCard}, 0, true);
}

// A take of « Dictée » killed while it still records comes back as a partial recording.
TEST_F(KillAgent, ADictationKilledWhileItRecordsIsOfferedAgainAsPartial) {
    run_series({Phase::Recording}, 1);
}
