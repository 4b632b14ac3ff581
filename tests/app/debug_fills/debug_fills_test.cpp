// The debug fills against a linked fake extension and its page model, with a scripted desktop and a
// clock that moves only when the aids wait.
#include "app/debug_fills/debug_fills.h"

#include <gtest/gtest.h>

#include <functional>

#include "desktop/support/fake_backend.h"
#include "desktop/tables.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "web-bridge/bridge_file.h"
#include "web-bridge/support/linked_peer.h"
#include "support/write_keys.h"

namespace tavorin::debug_fills {
namespace {

using json::Json;
using test::PageDialog;
using test::PageField;
using namespace std::chrono_literals;

constexpr std::string_view kTestPage = "https://practice.example/patient/";

// The desktop as the click fallback sees it: the front process, the screen, and clicks that land on
// the fake extension's page.
class PageDesktop final : public desktop::Backend {
  public:
    std::optional<desktop::FrontProcess> front = desktop::FrontProcess{31, "chromium"};
    // Columns run from 0 to 1279 and rows from 0 to 799; the click cases sit on and just past
    // these edges.
    desktop::ScreenSize screen{1280, 800};
    std::vector<std::pair<int, int>> clicks;
    // Left empty, a click is just recorded. The fixture connects it to the linked page, so that a
    // click can change a field there.
    std::function<void(int, int)> on_click;

    const desktop::AppTables& tables() const override { return desktop::linux_tables(); }
    desktop::LengthUnit length_unit() const override { return desktop::LengthUnit::CodePoint; }
    std::optional<desktop::FrontProcess> front_process() override { return front; }
    bool modifiers_held() override { return false; }
    bool keys_held(std::span<const desktop::KeyName>) override { return false; }
    void send_chord(const WriteKey&, desktop::Chord, desktop::Duration) override {}
    desktop::ScreenSize screen_size() override { return screen; }
    // Records the click before passing it on, so a test also sees clicks that hit no field.
    void click(int x, int y, desktop::Duration) override {
        clicks.emplace_back(x, y);
        if (on_click) {
            on_click(x, y);
        }
    }
    // Clipboard, selection and window calls from here on answer as a desktop that has nothing to
    // give. The tests judge the desktop by the front process, the screen and the clicks.
    std::unique_ptr<desktop::GuardedClipboard> set_guarded(std::string_view,
                                                           std::optional<std::string_view>) override {
        return nullptr;
    }
    bool set_text(std::string_view, std::optional<std::string_view>) override { return false; }
    std::optional<std::string> copy_selection(desktop::Duration, desktop::Instant) override {
        return std::nullopt;
    }
    desktop::FocusedTarget focused_target(std::uint32_t) override { return {}; }
    desktop::Selection selected_text(std::uint32_t) override { return {}; }
    std::optional<std::string> describe_front_window(const desktop::DumpLimits&) override {
        return std::nullopt;
    }
    bool launch_uri(std::string_view) override { return false; }
};

// Leaves the value empty, which is how the tests recognise a field that was not filled.
PageField page_field(std::string id, std::string label, std::string kind) {
    PageField f;
    f.id = std::move(id);
    f.label = std::move(label);
    f.kind = std::move(kind);
    return f;
}

// Such a field does not take its value from the fill request: it stays empty until a click lands
// on its screen point, and then takes click_value. The point may have fractions, as a browser
// reports it.
PageField clickable(PageField f, std::pair<double, double> screen, std::string click_value) {
    f.screen = screen;
    f.click_value = std::move(click_value);
    return f;
}

PageDialog dialog(std::string title, std::vector<PageField> fields) {
    PageDialog d;
    d.title = std::move(title);
    d.fields = std::move(fields);
    return d;
}

// A consultation page with every kind of field the fill meets, and the three dialogs.
test::Page consultation_page() {
    test::Page page;
    PageField anamnesis = page_field("anamnese", "Anamnèse", "textarea");
    anamnesis.section = "Consultation";
    // The label does not say that a time is wanted too; the placeholder does, and the test expects
    // a value in that format, day first and with hours and minutes.
    PageField date = page_field("date", "Date", "input");
    date.placeholder = "jj.mm.aaaa hh:mm";
    PageField status = page_field("status", "Status", "textarea");
    // The field takes part in the fill but its value is not confirmed, so it is reported as
    // unanswered and lowers the count of confirmed fields.
    status.unverified = true;
    PageField disabled = page_field("old", "Remarques anciennes", "textarea");
    disabled.disabled = true;
    PageField search = page_field("search", "Filtre", "input");
    search.placeholder = "Rechercher";
    // Eleven fields, of which the patient's name, the filter, the disabled field and the buttons
    // get no value. That leaves 7 in the request, and 6 confirmed once the unverified status is
    // taken off: the 6/7 of the log line.
    page.fields = {anamnesis,
                   date,
                   clickable(page_field("smoker", "Fumeur", "checkbox"), {100, 200}, "true"),
                   clickable(page_field("remarks", "Remarques", "input"), {300.4, 400}, "vu"),
                   status,
                   page_field("type", "Type", "select"),
                   page_field("diagnosis", "Diagnostic", "autocomplete"),
                   page_field("patient", "Nom du patient", "input"),
                   search,
                   disabled,
                   page_field("end", "Terminer", "buttons")};

    PageDialog allergy = dialog(
        "Allergie", {page_field("drug", "Médicament", "autocomplete"),
                     page_field("severity", "Sévérité", "radio"), page_field("note", "Note", "textarea")});
    // Appears once the dialog has been filled, so a single listing of its fields would miss it.
    allergy.revealed = {page_field("since", "1ère apparition", "input")};
    // Two fields share the label "Commentaire", so the label alone cannot choose their text. The
    // test expects the one after the cigarettes to get the text on smoking and the later one the
    // text on meals.
    PageDialog lifestyle = dialog(
        "Mode de vie",
        {page_field("cig", "Cigarettes", "checkbox"), page_field("smoke-comment", "Commentaire", "textarea"),
         page_field("no-smoke", "Ne fume pas", "checkbox"),
         page_field("diet-comment", "Commentaire", "textarea"), page_field("ok", "Valider", "buttons")});
    // The pulse label carries its unit and must still be recognised. The remark field is there to
    // show that a field without a known value stays empty.
    PageDialog vitals = dialog(
        "Constantes", {page_field("weight", "Poids", "input"), page_field("pulse", "Pouls (bpm)", "input"),
                       page_field("other", "Remarque", "input")});
    // The key is the name of the menu, which need not be the title of the dialog it opens:
    // "Allergies" opens "Allergie".
    page.dialogs = {{"Allergies", allergy}, {"Mode de vie", lifestyle}, {"Constantes", vitals}};
    return page;
}

// The marker for a missing field differs from an empty value, so a check for an untouched field
// cannot pass on a wrong id.
std::string value_of(const std::vector<PageField>& fields, std::string_view id) {
    for (const auto& f : fields) {
        if (f.id == id) {
            return f.value;
        }
    }
    return "(absent)";
}

// Runs the aids over a real bridge server, linked to a fake extension that holds a page model.
// Requests go from the aid through the server to the extension, and a click goes from the desktop
// straight to the same page. Tests then read the page, the extension's list of requests, the log
// and the clock. The peer is declared last, so it is destroyed while the server still exists; the
// temporary home comes first, so it is in place when SetUp asks for the bridge file's path.
class DebugFillTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = bridge::BridgeServer::listen(*bridge::server::bridge_file_path(), test::fast_timing());
        ASSERT_TRUE(started.has_value());
        server = std::move(*started);
        // Looks up the peer when the click comes, not now: there is none yet, and link replaces it
        // from case to case.
        desktop.on_click = [this](int x, int y) { peer->extension->click(x, y); };
    }

    // Gives the test a new page and a new extension, so the list of requests starts empty and a
    // test can link once per case. It returns after the server reports the connection, so the aid
    // finds the extension there from its first look.
    void link(test::Page page) {
        // The previous host must be unlisted first, or the next request probes both with a ping.
        peer.reset();
        ASSERT_TRUE(test::eventually([&] { return server->connection_count() == 0; }));
        peer = test::link_peer(*server, std::move(page));
        ASSERT_TRUE(peer);
        ASSERT_TRUE(test::eventually([&] { return server->is_connected(); }));
    }

    // The bridge, desktop and settings are passed as functions, so a change a test makes to the
    // fixture after this call is still seen. The result is a copy, on which a test can replace
    // single parts.
    FillContext context() {
        FillContext c;
        c.bridge = [this] { return server; };
        c.backend = [this] { return &desktop; };
        c.clock = &clock;
        c.settings = [this] { return settings; };
        c.test_page = std::string(kTestPage);
        return c;
    }

    // Pings are left out because the link sends them at times of its own, and the tests compare
    // the whole sequence. A request without an op shows up as an empty name.
    std::vector<std::string> ops() const {
        std::vector<std::string> names;
        for (const auto& request : peer->extension->requests_without_pings()) {
            names.push_back(json::parse_or_null(request).value("op", ""));
        }
        return names;
    }
    std::size_t count(std::string_view op) const {
        auto names = ops();
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), op));
    }
    // Counts the four requests that change the page or open something on it. Listing or reading
    // fields and asking for the address do not count, as an aid may do these before it decides to
    // stop.
    bool wrote_anything() const {
        return count("fillFields") + count("openMenu") + count("submitDialog") + count("addBlock") > 0;
    }

    test::TempHome home;
    test::LogCapture logs;
    test::FakeClock clock;
    PageDesktop desktop;
    config::AgentConfig settings;
    std::shared_ptr<bridge::BridgeServer> server;
    std::unique_ptr<test::LinkedPeer> peer;
};

TEST_F(DebugFillTest, FillTestFillsEveryKindOfFieldThenTheThreeDialogs) {
    link(consultation_page());
    fill_test(context());

    test::Page page = peer->extension->page();
    EXPECT_TRUE(value_of(page.fields, "anamnese").starts_with("Patient de 40 ans, fumeur actif"));
    EXPECT_EQ(value_of(page.fields, "date"), "27.10.2026 08:30");
    EXPECT_EQ(value_of(page.fields, "smoker"), "true");  // by the click
    EXPECT_EQ(value_of(page.fields, "remarks"), "vu");   // by the click
    EXPECT_EQ(value_of(page.fields, "diagnosis"), "mar");
    // Left empty for different reasons: the patient's name, the search filter, a disabled field
    // and a group of buttons.
    for (std::string_view untouched : {"patient", "search", "old", "end"}) {
        EXPECT_EQ(value_of(page.fields, untouched), "") << untouched;
    }
    // The point 300.4 is rounded to 300, and the clicks come in the order of the fields on the
    // page.
    EXPECT_EQ(desktop.clicks, (std::vector<std::pair<int, int>>{{100, 200}, {300, 400}}));
    EXPECT_TRUE(logs.contains("remplissage test : ✓ textarea « Anamnèse » (Consultation) — confirmé"));
    EXPECT_TRUE(logs.contains("remplissage test : ✓ checkbox « Fumeur » () — confirmé"));
    EXPECT_TRUE(logs.contains("remplissage test : ✗ textarea « Status » () — sans réponse"));
    EXPECT_TRUE(
        logs.contains("remplissage test : 6/7 champs confirmés, 2 clics du bureau, 0 ms (11 champs vus)"));

    // The allergy's choice revealed a field, filled in the second pass.
    const auto& allergy = page.dialogs.at("Allergies").fields;
    EXPECT_EQ(value_of(allergy, "drug"), "amoxi");
    EXPECT_EQ(value_of(allergy, "severity"), "Moyenne");
    EXPECT_EQ(value_of(allergy, "since"), "03.2019");
    const auto& lifestyle = page.dialogs.at("Mode de vie").fields;
    EXPECT_EQ(value_of(lifestyle, "cig"), "true");
    EXPECT_TRUE(value_of(lifestyle, "smoke-comment").starts_with("Deux tentatives de sevrage"));
    EXPECT_TRUE(value_of(lifestyle, "diet-comment").starts_with("Repas souvent pris"));
    EXPECT_EQ(value_of(lifestyle, "ok"), "");
    const auto& vitals = page.dialogs.at("Constantes").fields;
    EXPECT_EQ(value_of(vitals, "weight"), "80");
    EXPECT_EQ(value_of(vitals, "pulse"), "84");
    EXPECT_EQ(value_of(vitals, "other"), "");
    // Submitted in the order in which the aid takes the menus, not just present.
    EXPECT_EQ(page.submitted, (std::vector<std::string>{"Allergies", "Mode de vie", "Constantes"}));
    EXPECT_TRUE(logs.contains("menu « Allergies » : « Allergie » ouvert"));
    EXPECT_TRUE(logs.contains("menu « Allergies » : ✓ « 1ère apparition »"));
    EXPECT_TRUE(
        logs.contains("remplissage test : terminé en 0 ms (allergie ✓, mode de vie ✓, constantes ✓)"));
    // The clock moves when an aid waits, so zero means that no step had to wait. It is also why
    // the log lines above can be compared with a fixed 0 ms.
    EXPECT_EQ(clock.elapsed(), 0ms);

    // Page fill as one request, each field by its mode.
    auto requests = peer->extension->requests_without_pings();
    // Finds the first such request, which is the page's own, since the dialogs are filled after
    // the page.
    auto fill = std::find_if(requests.begin(), requests.end(), [](const std::string& r) {
        return json::parse_or_null(r).value("op", "") == "fillFields";
    });
    ASSERT_NE(fill, requests.end());
    Json fields = json::parse_or_null(*fill)["fields"];
    ASSERT_EQ(fields.size(), 7u);
    // The request keeps the page's order without the skipped fields, so the checkbox is at index 2
    // and the select at index 5. A checkbox is set by choosing a value, while the select takes its
    // first option and sends no text.
    EXPECT_EQ(fields[2], Json::parse(R"({"id":"smoker","mode":"choose","text":"true"})"));
    EXPECT_EQ(fields[5], Json::parse(R"({"id":"type","mode":"first","text":""})"));
    EXPECT_EQ(json::parse_or_null(*fill)["scope"], "page");
}

TEST_F(DebugFillTest, ClickFallbackOnlyOnTheScreenWhileAChromiumBrowserIsInFront) {
    struct Case {
        std::string_view name;
        std::pair<double, double> point;
        std::optional<desktop::FrontProcess> front;
        bool with_desktop;
        std::vector<std::pair<int, int>> clicks;
    };
    const desktop::FrontProcess chromium{31, "chromium"};
    // The point is rounded before it is compared with the screen: 1279.4 becomes 1279, the last
    // column, while 1279.5 becomes 1280, the first one outside. Row 800 is likewise one past the
    // last.
    const Case cases[] = {
        {"on the screen", {1279.4, 0}, chromium, true, {{1279, 0}}},
        {"left of the screen", {-3, 10}, chromium, true, {}},
        {"below the screen", {10, 800}, chromium, true, {}},
        {"rounds off the screen", {1279.5, 10}, chromium, true, {}},
        {"another application in front", {10, 10}, desktop::FrontProcess{32, "gedit"}, true, {}},
        {"nothing in front", {10, 10}, std::nullopt, true, {}},
        {"no desktop", {10, 10}, chromium, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Page page;
        page.fields = {clickable(page_field("smoker", "Fumeur", "checkbox"), c.point, "true")};
        link(page);
        desktop.front = c.front;
        // The desktop is shared by all cases, so the clicks of the case before have to go.
        desktop.clicks.clear();
        FillContext fill = context();
        if (!c.with_desktop) {
            fill.backend = [] { return nullptr; };
        }
        test::LogCapture case_logs;
        fill_test(fill);
        EXPECT_EQ(desktop.clicks, c.clicks);
        bool clicked = !c.clicks.empty();
        EXPECT_EQ(value_of(peer->extension->page().fields, "smoker"), clicked ? "true" : "");
        // Without a click there is nothing to read back.
        EXPECT_EQ(count("readFields"), clicked ? 1u : 0u);
        // The field was part of the fill in each case, so the total stays 1 and the click alone
        // decides whether it is confirmed.
        EXPECT_TRUE(case_logs.contains(clicked ? "1/1 champs confirmés, 1 clics du bureau"
                                               : "0/1 champs confirmés, 0 clics du bureau"))
            << case_logs.all();
    }
}

TEST_F(DebugFillTest, DialogOutcomes) {
    struct Case {
        std::string_view name;
        PageDialog dialog;
        std::optional<test::Scripted> fill_reply;
        bool filled;
        std::vector<std::string> ops;
        std::string line;
    };
    PageDialog revealing = dialog("Allergie", {page_field("drug", "Médicament", "autocomplete")});
    revealing.revealed = {page_field("note", "Note", "textarea")};
    PageDialog refusing = dialog("Allergie", {page_field("drug", "Médicament", "autocomplete")});
    refusing.missing = {"Réaction", "Sévérité"};
    PageDialog no_button = dialog("Allergie", {});
    no_button.open_error = "no-menu-button";
    PageField unverified = page_field("note", "Note", "textarea");
    unverified.unverified = true;
    // After a fill the dialog is listed again, and fields that were not there before are filled in
    // a second pass, which leads to the submit without a third listing. An unconfirmed field stops
    // the aid before the submit, whereas a refused validation means that the submit was sent and
    // turned down. A dialog in which no field gets a value is submitted without a fill request.
    const Case cases[] = {
        {"a revealed field in the second pass",
         revealing,
         std::nullopt,
         true,
         {"pageUrl", "openMenu", "listFields", "fillFields", "listFields", "fillFields", "submitDialog"},
         "menu « Allergies » : Valider ✓ en 0 ms"},
        {"validation refused",
         refusing,
         std::nullopt,
         false,
         {"pageUrl", "openMenu", "listFields", "fillFields", "listFields", "submitDialog"},
         "menu « Allergies » : Valider refusé (missing), manque : Réaction, Sévérité"},
        {"menu not opened",
         no_button,
         std::nullopt,
         false,
         {"pageUrl", "openMenu"},
         "menu « Allergies » : non ouvert (no-menu-button : « Allergie »)"},
        {"a field not confirmed",
         dialog("Allergie", {page_field("drug", "Médicament", "autocomplete"), unverified}),
         std::nullopt,
         false,
         {"pageUrl", "openMenu", "listFields", "fillFields", "listFields"},
         "menu « Allergies » : un champ n'est pas confirmé, menu laissé ouvert sans Valider"},
        {"no field gets a value",
         dialog("Allergie", {page_field("ok", "Valider", "buttons")}),
         std::nullopt,
         true,
         {"pageUrl", "openMenu", "listFields", "submitDialog"},
         "menu « Allergies » : Valider ✓"},
        {"fill refused",
         dialog("Allergie", {page_field("drug", "Médicament", "autocomplete")}),
         test::Scripted{test::Scripted::Kind::Reply, Json{{"ok", false}, {"error", "busy"}}},
         false,
         {"pageUrl", "openMenu", "listFields", "fillFields"},
         "menu « Allergies » : remplissage busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Page page;
        page.dialogs = {{"Allergies", c.dialog}};
        link(page);
        // Scripted after the link, because the script belongs to the extension that link has just
        // created.
        if (c.fill_reply) {
            peer->extension->script("fillFields", *c.fill_reply);
        }
        test::LogCapture case_logs;
        // Calls the step for one menu directly, so neither a page fill nor the other dialogs add
        // requests to the sequence compared next.
        EXPECT_EQ(fill_section(context(), *server, "Allergies", allergy_value), c.filled);
        EXPECT_EQ(ops(), c.ops);
        EXPECT_TRUE(case_logs.contains(c.line)) << case_logs.all();
        // Checks the page as well as the return value: a refused submit is among the requests but
        // leaves nothing submitted.
        EXPECT_EQ(peer->extension->page().submitted.size(), c.filled ? 1u : 0u);
    }
}

TEST_F(DebugFillTest, NothingIsWrittenOutsideTheNamedTestPage) {
    using Aid = void (*)(const FillContext&);
    struct Case {
        std::string_view name;
        Aid aid;
        std::string page_url;
        std::optional<std::string> named;
        std::string line;
    };
    // The cases fall into two groups: no usable address is named, so the aid does not start, or
    // the tab in front is not on the named page. An address without its scheme belongs to the
    // first group.
    const Case cases[] = {
        {"fill: another site", fill_test, "https://practice.example.org/patient/7", std::string(kTestPage),
         "remplissage test : l'onglet actif n'est pas la page de test nommée par TAVORIN_FILL_PAGE"},
        {"fill: no test page named", fill_test, "https://practice.example/patient/7", std::nullopt,
         "remplissage test non lancé : TAVORIN_FILL_PAGE ne nomme aucune adresse"},
        {"fill: a named page that is no web address", fill_test, "https://practice.example/patient/7",
         "practice.example", "remplissage test non lancé"},
        {"allergy: another page", allergy_test, "https://practice.example/agenda", std::string(kTestPage),
         "menu « Allergies » : l'onglet actif n'est pas la page de test"},
        {"allergy: no test page named", allergy_test, "https://practice.example/patient/7", std::nullopt,
         "allergie test non lancé : TAVORIN_FILL_PAGE"},
        {"axenita: no test page named", axenita_write_test, "https://practice.example/patient/7",
         std::nullopt, "Axenita non lancé : TAVORIN_FILL_PAGE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Page page = consultation_page();
        page.url = c.page_url;
        link(page);
        FillContext fill = context();
        fill.test_page = c.named;
        // Reading the settings is the first step towards a patient's report, so doing it here
        // fails the case even if nothing is written afterwards.
        fill.settings = [] {
            ADD_FAILURE() << "the report of a patient is read before the test page was named";
            return config::AgentConfig{};
        };
        test::LogCapture case_logs;
        c.aid(fill);
        EXPECT_FALSE(wrote_anything()) << ::testing::PrintToString(ops());
        EXPECT_TRUE(case_logs.contains(c.line)) << case_logs.all();
        EXPECT_TRUE(peer->extension->page().submitted.empty());
    }
}

TEST_F(DebugFillTest, WaitsForTheExtensionAHundredAndTwentyTimes) {
    struct Case {
        std::string_view name;
        void (*aid)(const FillContext&);
        std::string line;
    };
    const Case cases[] = {
        {"fill", fill_test, "remplissage test non lancé : l'extension n'est pas reliée"},
        {"allergy", allergy_test, "allergie test non lancé : l'extension n'est pas reliée"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A clock of its own for each case, so the elapsed time starts from zero.
        test::FakeClock waited;
        FillContext fill = context();
        fill.clock = &waited;
        fill.bridge = [] { return nullptr; };  // the bridge did not start
        test::LogCapture case_logs;
        c.aid(fill);
        // 120 looks, 500 ms apart, make 60 s on the fake clock, so the test itself does not take a
        // minute.
        EXPECT_EQ(waited.elapsed(), 60s);
        EXPECT_TRUE(case_logs.contains(c.line)) << case_logs.all();
    }
}

TEST_F(DebugFillTest, PageWithoutFillableFieldIsLookedAtOnceASecond) {
    test::Page page;
    page.fields = {page_field("patient", "Patient", "input"), page_field("end", "Terminer", "buttons")};
    link(page);
    FillContext fill = context();
    // Three looks keep the expected numbers small: with one second of waiting after each, the
    // clock must stand at 3 s.
    fill.timing.attempts = 3;
    fill_test(fill);
    EXPECT_EQ(clock.elapsed(), 3s);
    EXPECT_EQ(count("listFields"), 3u);
    EXPECT_EQ(count("fillFields"), 0u);
    auto lines = logs.lines();
    // Matches the end of the line, so whatever the log puts in front does not matter. Both fields
    // count as seen although neither can be filled, and the line is expected once per look.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) {
                          return l.ends_with("remplissage test : aucun champ dans l'onglet actif (2 vus)");
                      }),
        3);
    EXPECT_TRUE(logs.contains("remplissage test non lancé : l'extension n'est pas reliée"));
}

TEST_F(DebugFillTest, PageFillErrorEndsBeforeTheDialogs) {
    link(consultation_page());
    // The whole page goes out as one request, so this single refusal fails the page fill, and no
    // menu may be opened after it.
    peer->extension->script("fillFields",
                            {test::Scripted::Kind::Reply, Json{{"ok", false}, {"error", "gone"}}});
    fill_test(context());
    EXPECT_TRUE(logs.contains("remplissage test : gone après 0 ms"));
    EXPECT_EQ(count("openMenu"), 0u);
}

// Adds a signed-in account and a stored report, so the aid can go the whole way: fetch the
// report's sections, match them to titles through the settings and write them into the page.
class AxenitaWriteTest : public DebugFillTest {
  protected:
    void SetUp() override {
        // The base class starts the bridge server and connects the clicks; without this call link
        // would have no server to work with.
        DebugFillTest::SetUp();
        sign_in();
        reports.put(Json{{"id", "r1"},
                         {"createdAt", "2024-03-05T10:00:00.000Z"},
                         {"status", "completed"},
                         {"content", "x"}});
        reports.set_sections("r1", Json::parse(R"({"sections":[{"key":"diagnosis","text":"Grippe"},
                                                              {"key":"plan","text":"Repos"}]})"));
    }
    // Kept apart from SetUp because a test that signs out has to sign in again for its next case.
    // The titles map each section key to the heading on the page, so the key "diagnosis" goes to
    // the field "Diagnostic".
    void sign_in() {
        settings.transcriber = "tavorin";
        settings.api_token = std::string(test::FakeService::token);
        settings.api_url = service.transcription_url();
        settings.api_base_url = service.base_url();
        settings.axenita_titles = {{"diagnosis", "Diagnostic"}, {"plan", "Plan"}};
    }
    // Has a block for the diagnosis but none for the plan, so one section finds its field and the
    // other needs a new block.
    test::Page page_with_diagnosis() {
        test::Page page;
        page.blocks = {"Diagnostic"};
        page.fields = {page_field("d", "Diagnostic", "textarea")};
        return page;
    }

    test::FakeService service;
    test::FakeReports reports{service};
};

TEST_F(AxenitaWriteTest, WritesEachSectionIntoItsTitledField) {
    link(page_with_diagnosis());
    axenita_write_test(context());
    test::Page page = peer->extension->page();
    EXPECT_EQ(value_of(page.fields, "d"), "Grippe");
    // The block that was missing is added after the existing one. The page model gives its field
    // the id block-2, which the next check uses.
    EXPECT_EQ(page.blocks, (std::vector<std::string>{"Diagnostic", "Plan"}));
    EXPECT_EQ(value_of(page.fields, "block-2"), "Repos");
    EXPECT_TRUE(logs.contains("Axenita : « Diagnostic » écrit et vérifié"));
    EXPECT_TRUE(logs.contains("Axenita : « Plan » ajouté, écrit et vérifié"));
    EXPECT_TRUE(logs.contains("Axenita : 2/2 titres écrits en 0 ms"));
}

TEST_F(AxenitaWriteTest, FailuresEndTheAid) {
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
        std::string page_url;
        std::string line;
    };
    const std::string on_test_page = std::string(kTestPage) + "7";
    // In this order: what a case changes in the service stays for the cases after it.
    const Case cases[] = {
        {"another page", [] {}, "https://practice.example/agenda",
         "Axenita : l'onglet actif n'est pas la page de test"},
        {"not signed in", [this] { settings.api_token.reset(); }, on_test_page,
         "Axenita : pas de connexion à Tavorin ("},
        {"no section", [this] { reports.set_sections("r1", Json::parse(R"({"sections":[]})")); },
         on_test_page, "Axenita : le rapport n'a aucune section à écrire"},
        {"service error", [this] { service.script("axenita/reportSections", test::FakeReply::empty(502)); },
         on_test_page, "Axenita : rapport non découpé (axenita/reportSections : HTTP 502)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Page page = page_with_diagnosis();
        page.url = c.page_url;
        link(page);
        // Restores the token that the "not signed in" case removes. It has to run before arrange,
        // or it would undo what that case sets up.
        sign_in();
        c.arrange();
        test::LogCapture case_logs;
        axenita_write_test(context());
        EXPECT_TRUE(case_logs.contains(c.line)) << case_logs.all();
        // Each failure must be noticed before the first write, so the page may not be left with a
        // part of the report.
        EXPECT_FALSE(wrote_anything()) << ::testing::PrintToString(ops());
        EXPECT_EQ(value_of(peer->extension->page().fields, "d"), "");
    }
}

TEST_F(DebugFillTest, SetUpStepStartsTheChosenAidWithTheNamedPage) {
    link(consultation_page());
    // The transparent comparison lets the lookup search by string_view without building a string
    // for each name.
    std::map<std::string, std::string, std::less<>> environment = {
        {"TAVORIN_TEST_ALLERGY", "1"},
        {"TAVORIN_FILL_DEMO", ""},
        {"TAVORIN_FILL_PAGE", std::string(kTestPage)}};
    // Keeps a variable that is set but empty apart from one that is not set: the first gives an
    // empty string, the second nullopt.
    auto lookup = [&](std::string_view name) -> std::optional<std::string> {
        auto found = environment.find(name);
        return found != environment.end() ? std::optional(found->second) : std::nullopt;
    };
    FillContext fill = context();
    fill.test_page.reset();  // read from the environment
    auto task = start_debug_fill(lookup, fill);
    ASSERT_TRUE(task);
    ASSERT_TRUE(task->wait_for(10s));
    // The page fill ran (an empty TAVORIN_FILL_DEMO counts), not the allergy aid alone.
    auto requests = peer->extension->requests_without_pings();
    // A listing with the scope "page" belongs to the page fill, so it shows which aid was started
    // when both variables are set.
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& r) {
        Json request = json::parse_or_null(r);
        return request.value("op", "") == "listFields" && request.value("scope", "") == "page";
    }));
    // The page fill goes through three dialogs, while the allergy aid alone would submit one at
    // most.
    EXPECT_EQ(peer->extension->page().submitted.size(), 3u);

    // The context here still names a test page, so this shows that a named page alone does not
    // start an aid; one of the variables that choose an aid must be set.
    environment.clear();
    EXPECT_FALSE(start_debug_fill(lookup, context()));
}

}  // namespace
}  // namespace tavorin::debug_fills
