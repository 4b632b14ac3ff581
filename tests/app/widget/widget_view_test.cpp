/*
 * Works through how one ViewState becomes what the widget page shows, with the numbers a change of
 * layout would shift. Most tests start from idle_state or in_phase, set the few fields that matter
 * and read the panels, labels, seconds and sizes that build_view gives; window_size then turns
 * such a view into the window's size. Chip width, menu height and placement are also called
 * directly. The time is part of the state, so no result depends on when the tests run. The last
 * test turns a named state into JSON for each stored page fixture and compares the bytes, so a
 * change to the view or its JSON shows there too.
 */
#include "app/widget/widget_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "app/dictation/modes.h"

using namespace tavorin;
using namespace tavorin::widget;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far enough from the clock's zero that a test can go back 80 seconds and still have a positive
// time. Being fixed, it makes the elapsed seconds exact.
const Clock::time_point kNow = Clock::time_point{} + 10000s;

// Only the id and the name are set; the other fields keep their defaults.
ReportTemplate make_template(std::string id, std::string name) {
    ReportTemplate t;
    t.id = std::move(id);
    t.name = std::move(name);
    return t;
}

// Each mode made here has the id "tpl", so two of them differ by name alone, which is what the
// label and the chip's width depend on.
Mode template_mode(std::string name) {
    return Mode::from_template(make_template("tpl", std::move(name)));
}

// The base of the other states: idle, with no panel, no consultation and no live text. A test then
// sets only what it is about.
ViewState idle_state() {
    ViewState state;
    state.revision = 1;
    state.now = kNow;
    return state;
}

// Sets the phase alone. For a recording, recording_mode stays unset, so the view offers no pause
// button until a test sets that mode as well.
ViewState in_phase(AgentPhase phase) {
    ViewState state = idle_state();
    state.phase = std::move(phase);
    return state;
}

// Filled by position: the two empty optionals are the caption and the processing status, which the
// consultation fixture sets to values such as "Photo" and "processed".
NoteView note(std::string id) {
    return {std::move(id), "note", "texte", std::nullopt, std::nullopt, "2026-03-10T07:30:00Z"};
}

PendingCard card(std::string id) {
    return {std::move(id), "report", "Rapport",    "Rédaction…",
            true,          true,     std::nullopt, "2026-03-10T07:55:00Z"};
}

// The ids run n0, n1… and c0, c1…, so a test can name the note being edited. Notes, cards and
// audios each count as rows of the panel: consultation(2, 1, 1) has four. The audios are a bare
// number, with no entries behind them.
ConsultationView consultation(std::size_t notes, std::size_t cards, std::uint64_t audios,
                              bool expanded = true) {
    ConsultationView view{"#3 DUPONT Marie", false, false, {}, std::nullopt, expanded, audios, {}};
    for (std::size_t i = 0; i < notes; ++i) {
        view.notes.push_back(note("n" + std::to_string(i)));
    }
    for (std::size_t i = 0; i < cards; ++i) {
        view.pending.push_back(card("c" + std::to_string(i)));
    }
    return view;
}

PopMenu menu_of(std::initializer_list<MenuEntry> entries) {
    return {"Modèle de rapport", entries};
}

// A plain entry when sub is empty. With a sub the entry differs in value, which is how the menu
// tests tell a fresh menu from an old one.
MenuEntry item(std::optional<std::string> sub = std::nullopt) {
    return {"item", "mode:x", "Modèle", std::move(sub), false, true};
}

// -- Sizes --------------------------------------------------------------------------------------

TEST(ChipWidth, EstimateFromTheLabelOrTheMeasurementOfTheSameChipText) {
    using Measured = std::optional<std::pair<std::string, double>>;
    // The measurement is a pair, the text that was measured and its width, because a width is of
    // use only while the chip still shows that same text.
    struct Case {
        std::string_view name;
        std::string label;
        Measured measured;
        double width;
    };
    // The estimate is 7.8 per character plus 28, held between 60 and 220. "Dictée ▾" has 8
    // characters: 62.4 + 28 = 90.4. "Échographie ▾" has 13 characters but 16 bytes in UTF-8, so
    // counting bytes would give 152.8 instead of 129.4. An empty label leaves the space and the
    // arrow, 43.6, raised to 60; thirty letters make 277.6, cut to 220. A measured width goes
    // through the same two limits.
    const Case cases[] = {
        {"Dictée estimated", "Dictée", std::nullopt, 90.4},
        {"scalars counted, not bytes", "Échographie", std::nullopt, 13 * 7.8 + 28},
        {"long template capped", std::string(30, 'a'), std::nullopt, 220},
        {"empty label raised", "", std::nullopt, 60},
        {"measured for this chip", "Dictée", Measured{{"Dictée ▾", 97.25}}, 97.25},
        {"measured for the previous label", "Lettre de sortie", Measured{{"Dictée ▾", 97.25}}, 18 * 7.8 + 28},
        {"measured without the arrow is another text", "Dictée", Measured{{"Dictée", 97.25}}, 90.4},
        {"small measurement raised", "Dictée", Measured{{"Dictée ▾", 10}}, 60},
        {"large measurement cut", "Dictée", Measured{{"Dictée ▾", 500}}, 220},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The chip's whole text, arrow included, comes first and the bare label second; the
        // measured text has to equal the first. The comparison allows for rounding in the last
        // digits, as 7.8 has no exact binary form.
        EXPECT_DOUBLE_EQ(chip_width(c.label + " ▾", c.label, c.measured), c.width);
    }
}

// The bar is the chip + 8 + 42 for each button + 34 + 22, and at least 300. With the history
// button alone: 207.4 + 8 + 42 + 34 + 22 = 313.4. The dossier, audio and pause buttons add 42
// each, up to 439.4.
TEST(BarSize, WidthCountsTheChipAndEachButton) {
    // "Consultation générale": chip 207.4, so every button shows in the width.
    struct Case {
        std::string_view name;
        bool consultation_open;
        bool exam_button;
        bool recording;
        double width;
    };
    const Case cases[] = {
        {"history only", false, false, false, 313.4},
        {"with the dossier", true, false, false, 355.4},
        {"dossier and audio", true, true, false, 397.4},
        {"dossier, audio and pause", true, true, true, 439.4},
        {"pause while recording a template", false, false, true, 355.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewState state = c.recording ? in_phase(AgentPhase::recording(kNow)) : idle_state();
        state.mode = template_mode("Consultation générale");
        // The pause button depends on the mode the recording started in, so without this line the
        // two recording cases would come out 42 too narrow.
        if (c.recording) {
            state.recording_mode = state.mode;
        }
        state.exam_button = c.exam_button;
        if (c.consultation_open) {
            // Folded on purpose: the dossier button is there as soon as a consultation is open,
            // whether or not its rows show.
            state.consultation = consultation(1, 0, 0, false);
        }
        WidgetView view = build_view(state);
        EXPECT_DOUBLE_EQ(view.pill_width, c.width);
        EXPECT_EQ(view.pill_height, 94);
    }

    // A short chip with one button stays at the bar's minimum; no pause button in a cursor mode.
    ViewState dictation = in_phase(AgentPhase::recording(kNow));
    // The sum is 90.4 + 8 + 42 + 34 + 22 = 196.4, raised to the minimum of 300.
    EXPECT_EQ(build_view(dictation).pill_width, 300);
    dictation.mode = Mode::radiology_live();
    dictation.exam_button = true;
    dictation.consultation = consultation(1, 0, 0, false);
    // A pause button counted here by mistake would make 322.4, above the minimum, so this case
    // would notice it.
    EXPECT_EQ(build_view(dictation).pill_width, 300);  // 90.4 + 8 + 126 + 34 = 258.4, + 22 = 280.4
}

// A measurement can arrive for a label that has since changed. The 90 measured for "Dictée ▾" is
// passed over and the estimate of 207.4 used; taking it would give 196 and so the minimum of 300.
// Once the text matches, the measured 215 replaces the estimate.
TEST(BarSize, MeasuredChipOnlyForTheCurrentLabel) {
    ViewState state = idle_state();
    state.mode = template_mode("Consultation générale");
    state.measured_chip = {{"Dictée ▾", 90}};
    EXPECT_DOUBLE_EQ(build_view(state).pill_width, 313.4);
    state.measured_chip = {{"Consultation générale ▾", 215}};
    EXPECT_DOUBLE_EQ(build_view(state).pill_width, 321);  // 215 + 8 + 42 + 34 + 22
}

// The phase picks a card of fixed size in place of the bar. A failure grows from 132 to 300 only
// when it carries a text to keep; an exam card has a text too and stays at 132.
TEST(CardSize, FailedAndExamCards) {
    struct Case {
        std::string_view name;
        AgentPhase phase;
        double width, height;
    };
    const Case cases[] = {
        {"failed with text", AgentPhase::failed("x", "texte"), 400, 300},
        {"failed without text", AgentPhase::failed("x"), 400, 132},
        {"exam", AgentPhase::exam("IRM", "texte"), 400, 132},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewState state = in_phase(c.phase);
        state.mode = template_mode(std::string(40, 'x'));  // no bar, so no chip in the width
        WidgetView view = build_view(state);
        EXPECT_EQ(view.pill_width, c.width);
        EXPECT_EQ(view.pill_height, c.height);
    }
}

// One plain item gives 98 and nine would give 466, so each adds 46 to a base of 52. The empty
// menu's 58 does not follow from that base and is checked by itself.
TEST(MenuHeight, RowsByKindCappedAt440) {
    EXPECT_EQ(menu_height(PopMenu{}), 58);
    // One entry of each kind, and an item with and without a sub. Past the base of 52 and the
    // plain item's 46, the other four share 145; a change to the height of one kind moves the
    // total.
    PopMenu mixed = menu_of({{"header", std::nullopt, "Modes", std::nullopt, false, false},
                             {"action", "refresh", "Actualiser", std::nullopt, false, true},
                             {"separator", std::nullopt, "", std::nullopt, false, true},
                             item(),
                             item("Mise en forme : IRM")});
    EXPECT_EQ(menu_height(mixed), 243);
    PopMenu nine;
    for (int i = 0; i < 9; ++i) {
        nine.entries.push_back(item());
    }
    EXPECT_EQ(menu_height(nine), 440);  // 466 uncapped
    PopMenu one{"t", {item()}};
    EXPECT_EQ(menu_height(one), 98);
}

// With at least one row the panel is 52 + 52 for each row, and it stops growing at four rows: 104,
// 156, then 260 for four as for nine. A note open for editing adds 114 on top, even at that limit:
// 260 + 114 = 374.
TEST(PanelHeight, ConsultationRowsPageAudioAndReports) {
    struct Case {
        std::string_view name;
        ConsultationView consultation;
        bool recording;
        double height;
    };
    // The id has to be one that consultation() made: "n0" is its first note.
    ConsultationView editing_one = consultation(1, 0, 0);
    editing_one.editing = "n0";
    ConsultationView editing_four = consultation(2, 1, 1);
    editing_four.editing = "n1";
    const Case cases[] = {
        {"only the running recording", consultation(0, 0, 0), true, 104},
        {"one note", consultation(1, 0, 0), false, 104},
        {"two rows", consultation(0, 1, 1), false, 156},
        {"four rows", consultation(2, 1, 1), false, 260},
        {"nine rows", consultation(4, 3, 1), true, 260},
        {"one row with a note open", editing_one, false, 218},
        {"four rows with a note open", editing_four, false, 374},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The running recording takes a row of its own: with no note, card or audio the panel
        // still has one row, and the nine rows below are 4 + 3 + 1 and this one.
        ViewState state = c.recording ? in_phase(AgentPhase::recording(kNow)) : idle_state();
        state.consultation = c.consultation;
        WidgetView view = build_view(state);
        // Stops at once if another panel took the consultation's place, since the height compared
        // next would then be that panel's.
        ASSERT_TRUE(view.consultation);
        EXPECT_EQ(view.panel_height, c.height);
    }

    // The page audio panel has a height for each of its kinds: 142 for "found", even with an empty
    // list, and 94 for "loading".
    ViewState audio = idle_state();
    audio.page_audio = PageAudioView{"found", std::nullopt, {}};
    EXPECT_EQ(build_view(audio).panel_height, 142);
    audio.page_audio = PageAudioView{"loading", std::nullopt, {}};
    EXPECT_EQ(build_view(audio).panel_height, 94);
    audio.history = HistoryView{};
    EXPECT_EQ(build_view(audio).panel_height, 440);  // both shown: the reports panel's height
    EXPECT_EQ(build_view(idle_state()).panel_height, 0);
}

// The window is the bar or card plus 8 of margin in each direction. A status strip adds 42 to the
// height, and a panel adds its own height and a gap of 6. Idle: 94 + 8 = 102; busy, done, notice
// or live text: 94 + 42 + 8 = 144.
TEST(WindowSize, StatusStripPanelAndMargin) {
    struct Case {
        std::string_view name;
        ViewState state;
        Size size;
    };
    ViewState live = in_phase(AgentPhase::recording(kNow));
    // The strip comes with the live text. A recording without any adds none, as the heights in
    // AnOpenConsultationAlwaysShowsItsHeader show.
    live.live_text = "Pas de lésion";
    ViewState card_over_panel = in_phase(AgentPhase::exam("IRM", "texte"));
    card_over_panel.consultation = consultation(1, 0, 0);
    ViewState menu = idle_state();
    // Both fields are needed: open_menu says that the menu is open, and mode_menu builds the one
    // that is shown and measured.
    menu.open_menu = PopMenu{};
    menu.mode_menu = [] { return PopMenu{}; };
    const Case cases[] = {
        {"busy", in_phase(AgentPhase::transcribing("Tavorin")), {308, 144}},
        {"done", in_phase(AgentPhase::done("ok")), {308, 144}},
        {"notice", in_phase(AgentPhase::notice("ok")), {308, 144}},
        {"idle", idle_state(), {308, 102}},
        {"live take", live, {308, 144}},
        {"failed with text", in_phase(AgentPhase::failed("x", "texte")), {408, 308}},
        {"exam card over the consultation", card_over_panel, {408, 132 + 104 + 6 + 8}},
        {"empty menu", menu, {308, 94 + 58 + 6 + 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(window_size(build_view(c.state)), c.size);
    }
    // A narrow view under a panel takes the panel's width.
    WidgetView narrow = build_view(card_over_panel);
    // The width is put in by hand. The window is then 300 for the panel plus 8 of margin, not 128,
    // which would cut the panel off.
    narrow.pill_width = 120;
    EXPECT_EQ(window_size(narrow).width, 308);
}

// -- Placement ----------------------------------------------------------------------------------

TEST(Placement, DefaultAnchorFromThePrimaryWorkArea) {
    // The work area is in physical pixels and the anchor in logical ones: the area's bottom-right
    // corner is divided by the scale, then 20 is taken off each way. 1920 / 1.5 - 20 = 1260, and
    // 1040 / 1.5 - 20 = 673.33.
    Point anchor = default_anchor(Rect{0, 0, 1920, 1040}, 1.5);
    EXPECT_DOUBLE_EQ(anchor.x, 1260);
    EXPECT_DOUBLE_EQ(anchor.y, 1040 / 1.5 - 20);
    EXPECT_NEAR(anchor.y, 673.3333, 1e-4);
    // The area's origin counts: 1920 + 2560 - 20 = 4460. Leaving it out would put the widget on
    // the monitor to the left.
    EXPECT_EQ(default_anchor(Rect{1920, 0, 2560, 1400}, 1.0), (Point{4460, 1380}));
    // A scale that is absent or zero counts as 1, so nothing is divided by zero.
    EXPECT_EQ(default_anchor(Rect{0, 0, 1280, 800}, std::nullopt), (Point{1260, 780}));
    EXPECT_EQ(default_anchor(Rect{0, 0, 1280, 800}, 0.0), (Point{1260, 780}));
    // With no work area the anchor is a fixed point, and the scale of 2 does not change it. It may
    // lie off a small screen; window_position brings it back in, as the 1280x800 case below shows.
    EXPECT_EQ(default_anchor(std::nullopt, 2.0), (Point{1400, 860}));
}

// The anchor is the window's bottom-right corner, so the position is the anchor less the size:
// 1000 - 316 = 684 and 700 - 110 = 590. If that leaves the work area, it is moved to the nearest
// position inside.
TEST(Placement, AnchorIsClampedSoTheWholeWindowIsInTheWorkArea) {
    const Size size{316, 110};
    struct Case {
        std::string_view name;
        Point anchor;
        std::optional<Rect> area;
        Point position;
    };
    // The right and bottom limits come from the area's far edges: 1280 - 316 = 964 and 800 - 110 =
    // 690. The left and top limits are the area's own origin, 1280 and 40 for the second monitor,
    // not zero. When the window is too large for both, the far edges win: 200 - 316 = -116 and 100
    // - 110 = -10, which cuts off the top left and keeps the bar at the bottom right.
    const Case cases[] = {
        {"inside: bottom-right on the anchor", {1000, 700}, Rect{0, 0, 1280, 800}, {684, 590}},
        {"no work area known: as stored", {3000, 2000}, std::nullopt, {2684, 1890}},
        {"fallback anchor on a 1280x800 screen", {1400, 860}, Rect{0, 0, 1280, 800}, {964, 690}},
        {"left on a screen that has since shrunk", {2540, 1420}, Rect{0, 0, 1280, 800}, {964, 690}},
        {"too far up and left", {100, 50}, Rect{0, 0, 1280, 800}, {0, 0}},
        {"work area not at the origin", {10, 10}, Rect{1280, 40, 1920, 1000}, {1280, 40}},
        {"window larger than the area keeps the bar on screen",
         {500, 300},
         Rect{0, 0, 200, 100},
         {-116, -10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(window_position(c.anchor, size, c.area), c.position);
    }
}

TEST(Placement, TheMonitorOfAStoredAnchorIsTheOneUnderTheWindowsLastPixel) {
    // A window flush with the right edge of a monitor 1920 pixels wide is on that monitor, not on the
    // one whose first column is 1920.
    EXPECT_EQ(anchor_pixel({1920, 1080}, 1.0), (Point{1919, 1079}));
    // The pixel is taken off after scaling: 1280 × 1.5 - 1 = 1919. Taken off before, it would give
    // 1279 × 1.5 = 1918.5, which is no whole pixel.
    EXPECT_EQ(anchor_pixel({1280, 720}, 1.5), (Point{1919, 1079}));
    EXPECT_EQ(anchor_pixel({1000, 600}, std::nullopt), (Point{999, 599}));
}

// The way back from a window's place to a stored anchor. The position and the size are both
// physical, so they are added first and then divided: (1000 + 450) / 1.5 = 966.67 and (600 + 150)
// / 1.5 = 500.
TEST(Placement, AnchorStoredFromAMove) {
    Point anchor = anchor_from_move({1000, 600}, Size{450, 150}, 1.5);
    EXPECT_NEAR(anchor.x, 966.67, 0.005);
    EXPECT_DOUBLE_EQ(anchor.y, 500);
    // With the size unknown, the top-left corner alone is scaled and stands in for the anchor.
    EXPECT_EQ(anchor_from_move({1000, 600}, std::nullopt, 2.0), (Point{500, 300}));
    EXPECT_EQ(anchor_from_move({1000, 600}, Size{450, 150}, std::nullopt), (Point{1450, 750}));
    // A negative scale is treated as 1, like an absent one; dividing by it would put the anchor at
    // negative coordinates.
    EXPECT_EQ(anchor_from_move({1000, 600}, Size{450, 150}, -1.0), (Point{1450, 750}));
    EXPECT_EQ(to_logical(Rect{0, 0, 1920, 1200}, 1.5), (Rect{0, 0, 1280, 800}));
}

// -- View rules ---------------------------------------------------------------------------------

enum class Panel { None, Menu, Reports, PageAudio, Consultation, ReportsAndPageAudio };

// Names the panel a view carries by counting the optionals that are set; !! makes each of them 0
// or 1.
Panel shown(const WidgetView& view) {
    int count = !!view.menu + !!view.history + !!view.page_audio + !!view.consultation;
    if (count == 0) {
        return Panel::None;
    }
    if (count == 2 && view.history && view.page_audio) {
        return Panel::ReportsAndPageAudio;
    }
    // Reports with page audio is the one pair allowed, and it has returned above. Another
    // combination fails here, but the function still has to return a value, which is why this is
    // an EXPECT and not an ASSERT.
    EXPECT_EQ(count, 1);
    if (view.menu) {
        return Panel::Menu;
    }
    if (view.history) {
        return Panel::Reports;
    }
    return view.page_audio ? Panel::PageAudio : Panel::Consultation;
}

TEST(ViewRules, PanelPrecedence) {
    struct Case {
        std::string_view name;
        AgentPhase phase;
        // What the state holds, not what is shown: several can be set at once, and panel says
        // which of them wins.
        bool menu, reports, page_audio, consultation;
        Panel panel;
    };
    // In order: an open menu wins, but only when idle; then reports and page audio, side by side
    // if both are there; the consultation comes last. Reports need a phase that is idle, done or
    // notice, and drop out in the others tried here. A failure leaves out page audio and the
    // consultation as well, so nothing shows.
    const Case cases[] = {
        {"a menu hides every other panel", AgentPhase::idle(), true, true, true, true, Panel::Menu},
        {"reports and page audio together", AgentPhase::idle(), false, true, true, true,
         Panel::ReportsAndPageAudio},
        {"reports hide the consultation", AgentPhase::done("ok"), false, true, false, true, Panel::Reports},
        {"page audio hides the consultation", AgentPhase::idle(), false, false, true, true, Panel::PageAudio},
        {"consultation alone", AgentPhase::idle(), false, false, false, true, Panel::Consultation},
        {"failed drops page audio and consultation", AgentPhase::failed("x"), false, false, true, true,
         Panel::None},
        {"failed still shows no menu", AgentPhase::failed("x"), true, false, false, false, Panel::None},
        {"reports in a notice", AgentPhase::notice("ok"), false, true, false, false, Panel::Reports},
        {"no reports while recording, the consultation instead", AgentPhase::recording(kNow), false, true,
         false, true, Panel::Consultation},
        {"no reports while transcribing", AgentPhase::transcribing("x"), false, true, false, false,
         Panel::None},
        {"no reports on an exam card", AgentPhase::exam("t", "x"), false, true, false, false, Panel::None},
        {"no reports while signing in", AgentPhase::signing_in(), false, true, false, false, Panel::None},
        {"menu kept closed while recording: page audio shows", AgentPhase::recording(kNow), true, false, true,
         false, Panel::PageAudio},
        {"exam card with page audio", AgentPhase::exam("t", "x"), false, false, true, false,
         Panel::PageAudio},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewState state = in_phase(c.phase);
        if (c.menu) {
            // mode_menu is left unset here and the menu still shows, so the view does not need a
            // builder to show an open menu.
            state.open_menu = menu_of({item()});
        }
        if (c.reports) {
            state.history = HistoryView{{}, 168};
        }
        if (c.page_audio) {
            state.page_audio = PageAudioView{"found", std::nullopt, {}};
        }
        if (c.consultation) {
            state.consultation = consultation(2, 0, 0);
        }
        WidgetView view = build_view(state);
        EXPECT_EQ(shown(view), c.panel);
        // The dossier summary follows the open consultation, shown or not.
        EXPECT_EQ(view.dossier.has_value(), c.consultation);
    }
}

// The menu held in open_menu may be out of date, so an idle view takes the one mode_menu builds at
// that moment. The counter shows the cost as well: one build for the view that shows the menu,
// none for the three that do not.
TEST(ViewRules, OpenMenuIsTheModeMenuBuiltNowInIdleAndHiddenOtherwise) {
    int builds = 0;
    PopMenu fresh = menu_of({item("nouveau")});
    ViewState state = idle_state();
    state.open_menu = menu_of({item("périmé")});
    // Holds builds and fresh by reference, so both have to outlive the state's use of it.
    state.mode_menu = [&] {
        ++builds;
        return fresh;
    };
    EXPECT_EQ(build_view(state).menu, fresh);
    EXPECT_EQ(builds, 1);

    state.phase = AgentPhase::recording(kNow);
    EXPECT_EQ(build_view(state).menu, std::nullopt);
    state.phase = AgentPhase::done("ok");
    EXPECT_EQ(build_view(state).menu, std::nullopt);
    state.phase = AgentPhase::idle();
    state.open_menu.reset();
    EXPECT_EQ(build_view(state).menu, std::nullopt);
    EXPECT_EQ(builds, 1);  // no menu is built for a closed or hidden one
}

TEST(ViewRules, AnOpenConsultationAlwaysShowsItsHeader) {
    // Empty or folded, the panel is its header, which says whose consultation is open; the running
    // recording counts as a row.
    struct Case {
        std::string_view name;
        ConsultationView consultation;
        bool recording;
        double panel_height;
    };
    // Folded, the panel is 50 whatever it holds and whether or not a recording runs. Expanded and
    // empty it is 50 too, and the running recording then gives it one row: 104.
    const Case cases[] = {
        {"empty", consultation(0, 0, 0), false, 50},
        {"empty while recording", consultation(0, 0, 0), true, 104},
        {"folded", consultation(3, 2, 4, false), false, 50},
        {"folded while recording", consultation(3, 2, 4, false), true, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewState state = c.recording ? in_phase(AgentPhase::recording(kNow)) : idle_state();
        state.consultation = c.consultation;
        WidgetView view = build_view(state);
        // The consultation goes into the view whole even when folded; only the height tells the
        // two apart.
        EXPECT_EQ(view.consultation, state.consultation);
        EXPECT_EQ(view.panel_height, c.panel_height);
        EXPECT_EQ(window_size(view).height, 94 + c.panel_height + 6 + 8);
        // The dossier button counts the notes alone.
        EXPECT_EQ(view.dossier,
                  (DossierView{"#3 DUPONT Marie", c.consultation.notes.size(), c.consultation.expanded}));
    }
}

TEST(ViewRules, LiveTextOnlyWhileRecording) {
    ViewState state = in_phase(AgentPhase::recording(kNow));
    state.live_text = "Pas de lésion";
    EXPECT_EQ(build_view(state).live_text, "Pas de lésion");
    // The text stays in the state while the phase changes, as it does when a take ends, so it is
    // build_view that has to leave it out.
    for (AgentPhase other :
         {AgentPhase::done("ok"), AgentPhase::transcribing("direct"), AgentPhase::idle()}) {
        SCOPED_TRACE(other.log_name());
        state.phase = other;
        EXPECT_EQ(build_view(state).live_text, std::nullopt);
    }
}

// Three things have to hold together: the phase is a failure, it carries no text, and a retry is
// waiting. Each step below breaks one of them.
TEST(ViewRules, RetryOnlyOnAFailureWithoutText) {
    ViewState state = in_phase(AgentPhase::failed("HTTP 503"));
    state.retry_waiting = true;
    EXPECT_TRUE(build_view(state).retry);
    state.phase = AgentPhase::failed("HTTP 503", "texte");
    EXPECT_FALSE(build_view(state).retry);
    state.phase = AgentPhase::idle();
    EXPECT_FALSE(build_view(state).retry);
    state.phase = AgentPhase::failed("HTTP 503");
    state.retry_waiting = false;
    EXPECT_FALSE(build_view(state).retry);
}

TEST(RecordingTime, PausesExcludedAndNeverNegative) {
    struct Case {
        std::string_view name;
        // The start of the recording. pause holds the start of a pause still running, if there is
        // one, and the total of those already ended.
        Clock::time_point since;
        PauseRecord pause;
        std::optional<std::uint64_t> seconds;
        bool paused;
    };
    // Seconds are now - start - ended pauses - the running pause, rounded down. Ended: 80 - 14.5 =
    // 65.5, so 65. In progress: 80 - 5 - 10 = 65. Pauses longer than the recording give 3 - 5 - 2
    // = -4, shown as 0; the result is unsigned, so a negative value let through would become a
    // huge one. A pause that begins a second after the clock reading counts as zero long, giving 7
    // and not 8.
    const Case cases[] = {
        {"no pause, fraction dropped", kNow - 12900ms, {}, 12, false},
        {"ended pauses", kNow - 80s, {std::nullopt, 14500ms}, 65, false},
        {"a pause in progress", kNow - 80s, {kNow - 10s, 5s}, 65, true},
        {"pauses longer than the recording", kNow - 3s, {kNow - 2s, 5s}, 0, true},
        {"start later than the clock reading", kNow + 5s, {}, 0, false},
        {"pause begun after the clock reading", kNow - 7s, {kNow + 1s, 0s}, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewState state = in_phase(AgentPhase::recording(c.since));
        state.mode = template_mode("Lettre");
        state.recording_mode = state.mode;
        state.pause = c.pause;
        WidgetView view = build_view(state);
        EXPECT_EQ(view.recording_seconds, c.seconds);
        EXPECT_EQ(view.paused, c.paused);
        EXPECT_TRUE(view.pausable);
    }

    // Outside a recording the pause state is not shown.
    ViewState done = in_phase(AgentPhase::done("ok"));
    done.mode = template_mode("Lettre");
    done.pause = {kNow - 1s, 1s};
    WidgetView view = build_view(done);
    EXPECT_EQ(view.recording_seconds, std::nullopt);
    EXPECT_FALSE(view.paused);
    EXPECT_FALSE(view.pausable);
    // A recording whose starting mode is not known has no pause button.
    EXPECT_FALSE(build_view(in_phase(AgentPhase::recording(kNow))).pausable);

    // The mode changed during the recording (an exam, a template refresh): the pause button follows the
    // mode the recording started in, as the pause itself does.
    struct ModeCase {
        std::string_view name;
        Mode now, recorded;
        bool pausable;
    };
    const ModeCase changed[] = {
        {"a template recording, the mode now a cursor one", Mode::dictation(), template_mode("Lettre"), true},
        {"a cursor recording, the mode now a template", template_mode("Lettre"), Mode::dictation(), false},
    };
    for (const ModeCase& c : changed) {
        SCOPED_TRACE(c.name);
        ViewState state = in_phase(AgentPhase::recording(kNow - 5s));
        state.mode = c.now;
        state.recording_mode = c.recorded;
        EXPECT_EQ(build_view(state).pausable, c.pausable);
    }
    // The bar makes room for the pause button by the same rule: "Consultation générale" shown, one
    // button of 42 px more for a template recording.
    ViewState bar = in_phase(AgentPhase::recording(kNow - 5s));
    bar.mode = template_mode("Consultation générale");
    // The name on the chip stays the same in both checks, so the 42 between them can come only
    // from the mode the recording started in.
    bar.recording_mode = Mode::dictation();
    EXPECT_DOUBLE_EQ(build_view(bar).pill_width, 313.4);
    bar.recording_mode = bar.mode;
    EXPECT_DOUBLE_EQ(build_view(bar).pill_width, 355.4);
}

// Both cursor modes share one label, while a template gives its own name. The view adds the space
// and the arrow, and that longer text is the one a chip measurement has to match.
TEST(ViewRules, ModeLabel) {
    EXPECT_EQ(mode_label(Mode::dictation()), "Dictée");
    EXPECT_EQ(mode_label(Mode::radiology_live()), "Dictée");
    EXPECT_EQ(mode_label(template_mode("Lettre de sortie")), "Lettre de sortie");
    ViewState state = idle_state();
    state.mode = template_mode("Lettre de sortie");
    EXPECT_EQ(build_view(state).mode_label, "Lettre de sortie ▾");
}

// JSON can write neither infinity nor NaN, so such a number has to become null or the page could
// not parse the payload. The expected text also fixes that the three sizes close the object and
// that a whole number is written as 94.0.
TEST(ViewJson, NonFiniteSizesAreNull) {
    WidgetView view = build_view(idle_state());
    view.pill_width = std::numeric_limits<double>::infinity();
    view.panel_height = std::nan("");
    std::string text = to_json_text(view);
    EXPECT_NE(text.find(R"("pillWidth":null,"pillHeight":94.0,"panelHeight":null})"), std::string::npos)
        << text;
}

// -- The page's fixtures --------------------------------------------------------------------------

// A state for every view the widget page is tested with; each must give its fixture byte for byte.
std::map<std::string, ViewState> fixture_states() {
    // Each key is the name of a fixture file without its extension. A view added here needs its
    // file, and a file needs its key, or EveryFixtureIsTheViewOfAState fails.
    std::map<std::string, ViewState> states;

    states["idle"] = idle_state();

    ViewState busy = in_phase(AgentPhase::transcribing("Tavorin"));
    busy.revision = 3;
    states["busy"] = busy;

    ViewState done = in_phase(AgentPhase::done("Texte inséré"));
    done.revision = 4;
    done.live_text = "un texte resté de la prise";  // not shown outside a recording
    states["done"] = done;

    ViewState notice = in_phase(AgentPhase::notice("Texte surligné ajouté en note"));
    notice.revision = 5;
    states["notice"] = notice;

    ViewState exam = in_phase(AgentPhase::exam(
        "IRM du genou droit",
        "Modèle : IRM genou · Indication : gonalgie droite après une chute, recherche de lésion méniscale"));
    exam.revision = 9;
    exam.exam_button = true;
    exam.history = HistoryView{{}, 168};  // no reports panel on a card
    states["exam"] = exam;

    ViewState failed_retry = in_phase(AgentPhase::failed("transcription : HTTP 503 — service indisponible"));
    // A failure without a text and with a retry waiting: the one fixture state here in which the
    // retry is offered.
    failed_retry.revision = 8;
    failed_retry.retry_waiting = true;
    states["failed-retry"] = failed_retry;

    ViewState failed_text = in_phase(AgentPhase::failed(
        "Le champ cible n'a pas accepté le texte : copiez-le ou insérez-le à nouveau.",
        "Patiente de 54 ans, vue pour douleurs du genou droit depuis trois semaines.\nPas de traumatisme."));
    failed_text.revision = 7;
    failed_text.retry_waiting = true;  // a pending text never offers the retry
    // A failure shows no page audio, so the panel has to be absent from this fixture.
    failed_text.page_audio = PageAudioView{"found", std::nullopt, {}};
    states["failed-text"] = failed_text;

    // The sign-in address no browser opened: a text to copy, never to insert.
    ViewState failed_address = in_phase(AgentPhase::to_copy(
        "Aucun navigateur ne s'est ouvert : copiez l'adresse ci-dessous dans votre navigateur.",
        "https://app.tavorin.example/connexion?code=8f3a"));
    failed_address.revision = 3;
    failed_address.retry_waiting = true;  // nor the retry
    states["failed-address"] = failed_address;

    ViewState consult = idle_state();
    // One note of each kind, with markup, runs of spaces, a line break and an empty text still
    // uploading. Their times are out of order, and the view keeps the order given. Four notes, one
    // card and one audio make six rows, so the panel is at its limit of 260.
    consult.consultation = ConsultationView{
        "#3 DUPONT Marie",
        false,
        true,
        {{"n-audio", "audio", "::center Compte rendu\nLe patient signale une **douleur** ++vive++ au genou.",
          "Audio 1:05", std::nullopt, "2026-03-10T07:40:00Z"},
         {"n-note", "note", "Allergie :   pénicilline.\nTraitement   en cours : aucun.", std::nullopt,
          std::nullopt, "2026-03-10T07:30:00Z"},
         {"n-photo", "image", "Ordonnance du Dr Martin : ibuprofène 400 mg", "Photo", "processed",
          "2026-03-10T07:45:00Z"},
         {"n-file", "file", "", "Fichier", "uploading", "2026-03-10T07:50:00Z"}},
        std::nullopt,
        true,
        1,
        {{"c-report", "report", "Rapport", "Rédaction…", true, true, std::nullopt, "2026-03-10T07:55:00Z"}}};
    states["consultation"] = consult;

    ViewState history = idle_state();
    // Hidden behind the reports, but the view still has to carry the dossier summary: this label
    // and one note.
    history.consultation = consultation(1, 0, 0, false);
    history.consultation->label = "#2 Lefèvre Hélène";
    // The reports are not in order of time, their statuses differ and one label holds characters
    // that mean something in HTML, so the page has such cases to deal with.
    history.history = HistoryView{
        {{"r-tomorrow", "#1 MÜLLER Jürg", "2026-03-11T07:30:00.000Z", "pending", false, ""},
         {"r-today-1", "#2 Lefèvre Hélène", "2026-03-10T06:45:00.000Z", "completed", true,
          "gonarthrose genou droit"},
         {"r-today-2", "#1 BERNARD Paul", "2026-03-10T06:05:00.000Z", "pending", false, "contrôle tension"},
         {"r-old", "#4 Rapport", "2026-03-03T06:00:00.000Z", "failed", false, ""},
         {"r-yesterday", "#5 <b>Dupond</b> & fils", "2026-03-09T15:20:00.000Z", "processing", false,
          "échographie abdominale"}},
        168};
    states["history"] = history;

    // The mode menu as the modes module builds it for a signed-in general account.
    TemplateList templates;
    templates.templates = {make_template("tpl-general", "Consultation générale"),
                           make_template("tpl-letter", "Lettre de sortie")};
    ViewState menu = idle_state();
    menu.mode = Mode::from_template(templates.templates[0]);
    // A different title from the one modes::menu gives: had the old menu been used, the fixture
    // would not match.
    menu.open_menu = PopMenu{"menu ouvert plus tôt", {}};
    // The list is captured by copy. The function runs only when the test builds the view, after
    // fixture_states has returned and its local list is gone.
    menu.mode_menu = [templates] { return modes::menu(templates, {"tpl-general", true, std::nullopt}); };
    // The open menu hides this panel, so the fixture must not hold it.
    menu.page_audio = PageAudioView{"found", std::nullopt, {}};
    states["menu"] = menu;

    ViewState audio_message = idle_state();
    audio_message.exam_button = true;
    audio_message.page_audio = PageAudioView{"message", "Aucun audio disponible pour cette page", {}};
    states["page-audio-message"] = audio_message;

    ViewState audio = idle_state();
    audio.exam_button = true;
    // One report with two recordings, the second lacking the value that the first gives as 1000,
    // so the fixture covers both forms.
    audio.page_audio =
        PageAudioView{"found",
                      std::nullopt,
                      {{"rep-1",
                        "IRM du genou droit",
                        "2026-03-10T07:12:00Z",
                        {{"a-1", "2026-03-10T07:12:00Z", 1000, "https://storage.test/a-1.wav"},
                         {"a-2", "2026-03-10T07:14:00Z", std::nullopt, "https://storage.test/a-2.wav"}}}}};
    states["page-audio"] = audio;

    // 12.7 seconds, shown as 12. The mode is a cursor one, so the fixture has no pause button.
    ViewState live = in_phase(AgentPhase::recording(kNow - 12700ms));
    live.mode = Mode::radiology_live();
    live.revision = 2;
    live.exam_button = true;
    // The spaces at both ends are deliberate: the fixture settles how they come out. The two
    // pieces are one string.
    live.live_text =
        "  Pas de lésion osseuse focale visible. Les parties molles sont sans particularité, ni épanchement. "
        " ";
    states["recording-live"] = live;

    // 79.9 - 14.5 = 65.4, shown as 65 seconds. The pause has ended, so the view is pausable but
    // not paused, and the bar is 355.4 wide for its two buttons.
    ViewState recording = in_phase(AgentPhase::recording(kNow - 79900ms));
    recording.mode = template_mode("Consultation générale");
    recording.recording_mode = recording.mode;
    recording.revision = 2;
    recording.pause = {std::nullopt, 14500ms};
    states["recording"] = recording;

    return states;
}

// Read in binary so that no line end is converted, as the comparison is byte for byte. A file that
// cannot be opened gives an empty string, which then fails the comparison.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Goes from the files to the states, then compares the counts. File names are unique and each has
// found its state, so equal counts mean that no state is without a file.
TEST(ViewFixtures, EveryFixtureIsTheViewOfAState) {
    const char* source = std::getenv("TAVORIN_SOURCE_DIR");
    // Stops before the path is built: making one from a null pointer is undefined.
    ASSERT_NE(source, nullptr) << "TAVORIN_SOURCE_DIR is not set";
    const std::filesystem::path dir = std::filesystem::path(source) / "tests/fixtures/views";
    auto states = fixture_states();
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".json") {
            continue;
        }
        ++files;
        const std::string name = entry.path().stem().string();
        SCOPED_TRACE(name);
        auto state = states.find(name);
        // An ASSERT, because the state is dereferenced below; a file without a state therefore
        // ends the test and the files after it are not compared.
        ASSERT_NE(state, states.end()) << "no state gives the fixture " << name;
        std::string expected = read_file(entry.path());
        // The files end with one line feed; the payload has none.
        if (!expected.empty() && expected.back() == '\n') {
            // Takes off one line feed only, so a second one at the end of a file still shows as a
            // difference.
            expected.pop_back();
        }
        EXPECT_EQ(to_json_text(build_view(state->second)), expected);
    }
    EXPECT_EQ(files, states.size()) << "a state has lost its fixture";
}

}  // namespace
