/*
 * Checks where an inserted text goes: through the browser extension, by a guarded paste into the
 * window in front, or nowhere. Each test sets up a Route with a front process and the replies of
 * the bridge, calls the routing code on a Desktop built over it, then reads what the fakes
 * recorded. An insert tries the take if there is one, then the fill of the focused field, then the
 * paste, and goes on to the next step only when the last one surely wrote nothing. The later tests
 * cover the reads of the page, caret and selection, and the live take.
 */
#include "desktop/route.h"

#include <gtest/gtest.h>

#include "desktop/support/fake_backend.h"
#include "desktop/support/fake_bridge.h"
#include "support/log_capture.h"
#include "support/write_keys.h"

using namespace tavorin;
using namespace std::chrono_literals;
using desktop::BridgeError;
using desktop::FocusFill;
using desktop::TakeInsert;

namespace {

// The text may be left out: for a timeout the message shown is then derived from the kind, as the
// "timeout" case of PageUrl expects.
BridgeError error(BridgeError::Kind kind, std::string text = {}) {
    return BridgeError{kind, std::move(text)};
}

// The fakes behind one routing call. The clock is declared before the backend because members are
// built in the order of their declaration and the backend is given the clock.
struct Route {
    test::FakeClock clock;
    test::FakeBackend backend{clock};
    test::FakeBridge bridge;
    // False hands the routing code a null bridge. That differs from a bridge that is present but
    // has connected set to false, and the tests cover both.
    bool bridge_started = true;

    // A page that answers by default. Without a known page in a linked browser the destination is
    // marked unknown and nothing would be written, which would hide what most tests look at.
    Route() { bridge.url_reply = std::optional<std::string>("https://dossier.example/p"); }

    // Into what is in front at the call, as a press fixes it.
    paste::InsertReport insert(const desktop::InsertPayload& payload) {
        // The destination is taken from the same desktop just before the write, so the two agree
        // here. Tests where they must differ build the desktop themselves and pass their own
        // destination.
        desktop::Desktop desktop{backend, bridge_started ? &bridge : nullptr, clock};
        return desktop::insert(test::write_key(), desktop, payload, desktop::destination_now(desktop));
    }
    desktop::Desktop desktop() {
        // The desktop refers to the fakes of this Route, which must outlive it. Replies and front
        // process may be changed after the call and are seen by the next read; bridge_started is
        // read only here, so it has to be set before.
        return desktop::Desktop{backend, bridge_started ? &bridge : nullptr, clock};
    }
};

// The two HTML versions differ so that a test can tell which one was used: the first for an
// application, the second for a browser. The last field, the take, is left empty.
const desktop::InsertPayload kPayload{"Bonjour", "<p>app</p>", "<p>browser</p>", std::nullopt};

}  // namespace

TEST(InsertRoute, ChoosesBetweenTheExtensionAndThePaste) {
    struct Case {
        std::string_view name;
        std::string_view front;
        bool started, connected;
        std::optional<std::string> take;
        std::expected<TakeInsert, BridgeError> take_reply;
        std::expected<FocusFill, BridgeError> fill_reply;
        // The requests the bridge received, in order. This shows that a step was skipped, or that
        // the route stopped after a doubtful reply, even when the report would look the same.
        std::vector<std::string> calls;
        bool pasted;
        std::optional<std::string> pasted_html;
        // False with nothing pasted means that the extension may have written the text but did not
        // confirm it. The insert is still reported, without a second attempt.
        bool verified;
        std::int64_t delta;
    };
    const FocusFill filled{FocusFill::Kind::Filled, true, 12};
    const FocusFill none{FocusFill::Kind::NoField};
    const TakeInsert ok{TakeInsert::Kind::Inserted, ""};
    // What follows a failed step depends on what it says about the page. NotConnected and Rejected
    // mean that nothing was written: the take gives way to the fill, and the fill to the paste.
    // Timeout, Disconnected and Protocol leave that open, so the route stops there, unverified.
    // For a take that the editor failed, "no-editor" goes on to the fill, while "mismatch" stops.
    // For example a take refused with "unknown-op" gives the calls insertTake then fillFocused,
    // and ends verified with the delta of 12 from the fill.
    const Case cases[] = {
        {"chrome, connected, no take: filled",
         "chrome",
         true,
         true,
         std::nullopt,
         ok,
         filled,
         {"fillFocused"},
         false,
         {},
         true,
         12},
        {"no focused field in the page: pasted with the browser HTML",
         "chrome",
         true,
         true,
         std::nullopt,
         ok,
         none,
         {"fillFocused"},
         true,
         "<p>browser</p>",
         false,
         0},
        {"bridge started, no extension: pasted",
         "msedge",
         true,
         false,
         std::nullopt,
         ok,
         filled,
         {},
         true,
         "<p>browser</p>",
         false,
         0},
        {"bridge not started: pasted",
         "chromium",
         false,
         false,
         std::nullopt,
         ok,
         filled,
         {},
         true,
         "<p>browser</p>",
         false,
         0},
        {"firefox: never the extension, browser HTML",
         "firefox",
         true,
         true,
         std::nullopt,
         ok,
         filled,
         {},
         true,
         "<p>browser</p>",
         false,
         0},
        {"an editor: the application HTML",
         "gedit",
         true,
         true,
         std::nullopt,
         ok,
         filled,
         {},
         true,
         "<p>app</p>",
         false,
         0},
        {"take inserted",
         "chrome",
         true,
         true,
         "**take**",
         ok,
         filled,
         {"insertTake **take**"},
         false,
         {},
         true,
         0},
        {"take mismatch: unverified, no fill",
         "chrome",
         true,
         true,
         "**take**",
         TakeInsert{TakeInsert::Kind::Failed, "mismatch"},
         filled,
         {"insertTake **take**"},
         false,
         {},
         false,
         0},
        {"take refused otherwise: fill",
         "chrome",
         true,
         true,
         "**take**",
         TakeInsert{TakeInsert::Kind::Failed, "no-editor"},
         filled,
         {"insertTake **take**", "fillFocused"},
         false,
         {},
         true,
         12},
        {"take times out: unverified, no fill, nothing pasted",
         "chrome",
         true,
         true,
         "**take**",
         std::unexpected(error(BridgeError::Kind::Timeout)),
         filled,
         {"insertTake **take**"},
         false,
         {},
         false,
         0},
        {"take disconnected: unverified, no fill, nothing pasted",
         "chrome",
         true,
         true,
         "**take**",
         std::unexpected(error(BridgeError::Kind::Disconnected)),
         std::unexpected(error(BridgeError::Kind::NotConnected)),
         {"insertTake **take**"},
         false,
         {},
         false,
         0},
        {"take protocol error: unverified, no fill, nothing pasted",
         "chrome",
         true,
         true,
         "**take**",
         std::unexpected(error(BridgeError::Kind::Protocol, "missing status")),
         filled,
         {"insertTake **take**"},
         false,
         {},
         false,
         0},
        {"take not connected: fill",
         "chrome",
         true,
         true,
         "**take**",
         std::unexpected(error(BridgeError::Kind::NotConnected)),
         filled,
         {"insertTake **take**", "fillFocused"},
         false,
         {},
         true,
         12},
        {"take refused by the extension: fill",
         "chrome",
         true,
         true,
         "**take**",
         std::unexpected(error(BridgeError::Kind::Rejected, "unknown-op")),
         filled,
         {"insertTake **take**", "fillFocused"},
         false,
         {},
         true,
         12},
        {"fill times out: unverified, nothing pasted",
         "chrome",
         true,
         true,
         std::nullopt,
         ok,
         std::unexpected(error(BridgeError::Kind::Timeout)),
         {"fillFocused"},
         false,
         {},
         false,
         0},
        {"fill disconnected: unverified, nothing pasted",
         "chrome",
         true,
         true,
         std::nullopt,
         ok,
         std::unexpected(error(BridgeError::Kind::Disconnected)),
         {"fillFocused"},
         false,
         {},
         false,
         0},
        {"fill protocol error: unverified, nothing pasted",
         "chrome",
         true,
         true,
         std::nullopt,
         ok,
         std::unexpected(error(BridgeError::Kind::Protocol, "missing status")),
         {"fillFocused"},
         false,
         {},
         false,
         0},
        {"fill not connected: pasted",
         "chrome",
         true,
         true,
         std::nullopt,
         ok,
         std::unexpected(error(BridgeError::Kind::NotConnected)),
         {"fillFocused"},
         true,
         "<p>browser</p>",
         false,
         0},
        {"fill refused by the extension: pasted",
         "chrome",
         true,
         true,
         std::nullopt,
         ok,
         std::unexpected(error(BridgeError::Kind::Rejected, "readonly")),
         {"fillFocused"},
         true,
         "<p>browser</p>",
         false,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Route route;
        route.backend.front = desktop::FrontProcess{9, std::string(c.front)};
        route.bridge_started = c.started;
        route.bridge.connected = c.connected;
        route.bridge.take_reply = c.take_reply;
        route.bridge.fill_reply = c.fill_reply;
        // A copy for each case, since kPayload is shared by the tests and only the take changes.
        desktop::InsertPayload payload = kPayload;
        payload.take_markdown = c.take;
        paste::InsertReport report = route.insert(payload);
        EXPECT_EQ(route.bridge.calls, c.calls);
        // The backend has a guarded text only if the paste was used, so this tells the two ways
        // apart.
        EXPECT_EQ(route.backend.guarded_text.has_value(), c.pasted);
        if (c.pasted) {
            EXPECT_EQ(route.backend.guarded_text, "Bonjour");
            EXPECT_EQ(route.backend.guarded_html, c.pasted_html);
            // The checks below describe a write through the extension, so a pasted case ends here.
            continue;
        }
        // The kind stays Inserted even for a doubtful write; the doubt is carried by verified and
        // by the outcome name.
        EXPECT_EQ(report.kind, paste::InsertKind::Inserted);
        EXPECT_EQ(report.verify_method, "web_extension");
        EXPECT_EQ(report.length_check, paste::LengthCheck::Measured);
        EXPECT_EQ(report.verified, c.verified);
        EXPECT_EQ(report.length_delta, c.delta);
        EXPECT_EQ(report.target_exe, std::string(c.front));
        // A write through the extension goes without the clipboard and without a key press, so the
        // fields that describe a paste stay empty.
        EXPECT_FALSE(report.clipboard_read_ms);
        EXPECT_FALSE(report.paste_key);
        EXPECT_FALSE(report.clipboard_restored);
        EXPECT_EQ(report.outcome_name(), c.verified ? "inserted_verified" : "pasted_unconfirmed");
    }
}

TEST(InsertRoute, FillSendsThePlainTextAndTheBrowserHtml) {
    Route route;
    route.backend.front = desktop::FrontProcess{9, "chrome"};
    // The payload has no take, so the fill is the first request. It must carry the browser HTML
    // and not the one meant for applications.
    route.insert(kPayload);
    EXPECT_EQ(route.bridge.filled_text, "Bonjour");
    EXPECT_EQ(route.bridge.filled_html, "<p>browser</p>");
}

// The extension is linked and the page is known, yet an empty text skips it. The paste is still
// made, with an empty string and not with no text at all.
TEST(InsertRoute, EmptyTextIsPastedEvenInABrowser) {
    Route route;
    route.backend.front = desktop::FrontProcess{9, "chrome"};
    route.insert({"", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_TRUE(route.bridge.calls.empty());
    EXPECT_EQ(route.backend.guarded_text, "");
}

TEST(InsertRoute, NoForegroundApplicationReceivesNothing) {
    Route route;
    route.backend.front = std::nullopt;
    // With nothing in front the result is the same as for a window that changed: no request to the
    // bridge and no paste, although the bridge would have answered.
    EXPECT_EQ(route.insert(kPayload).kind, paste::InsertKind::WindowMoved);
    EXPECT_TRUE(route.bridge.calls.empty());
    EXPECT_FALSE(route.backend.guarded_text);
}

// The text goes only where the press left the doctor: another window or another page in front by the
// time of the write receives nothing, and a page changed during the write of an extension that let it
// through leaves it linked to no page and said to be maybe in the other page.
TEST(InsertRoute, WritesOnlyIntoTheDestination) {
    // The last number tells the windows of one process apart: process 9 with 901 is another window
    // of the same browser and must be refused like another program.
    const desktop::FrontProcess browser{9, "chrome", 900};
    const desktop::Destination page_a{browser, "https://ris.example/a", true};
    struct Case {
        std::string_view name;
        desktop::FrontProcess front;
        std::string page_now;
        std::optional<std::string> page_after_write;  // the page once the fill answered
        paste::InsertKind kind;
        bool filled;
        bool verified;
        // The page the text is linked to afterwards. It is set only when the page was the same
        // before and after the write.
        std::optional<std::string> written_page;
    };
    const Case cases[] = {
        {"its window and page", browser, "https://ris.example/a", std::nullopt, paste::InsertKind::Inserted,
         true, true, "https://ris.example/a"},
        {"another page in the window", browser, "https://ris.example/b", std::nullopt,
         paste::InsertKind::WindowMoved, false, false, std::nullopt},
        {"another window of the browser",
         {9, "chrome", 901},
         "https://ris.example/a",
         std::nullopt,
         paste::InsertKind::WindowMoved,
         false,
         false,
         std::nullopt},
        {"another program",
         {7, "gedit", 700},
         "https://ris.example/a",
         std::nullopt,
         paste::InsertKind::WindowMoved,
         false,
         false,
         std::nullopt},
        {"the page changed during the write", browser, "https://ris.example/a", "https://ris.example/b",
         paste::InsertKind::MaybeElsewhere, true, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Route route;
        route.backend.front = c.front;
        route.bridge.url_reply = std::optional<std::string>(c.page_now);
        route.bridge.fill_reply = FocusFill{FocusFill::Kind::Filled, true, 7};
        // The page is read once before the write and again after it. The first read still gives
        // the expected page, so the fill goes through; the swap made during that read shows only
        // in the second, which turns the result into MaybeElsewhere. Reads are counted so that the
        // swap happens once.
        int reads = 0;
        route.bridge.on_page_read = [&] {
            if (++reads == 1 && c.page_after_write) {
                route.bridge.url_reply = std::optional<std::string>(*c.page_after_write);
            }
        };
        desktop::Desktop desktop = route.desktop();
        // The destination is page_a in every case, while the front and the page now shown vary:
        // this stands for a change between the press and the write.
        paste::InsertReport report = desktop::insert(test::write_key(), desktop, kPayload, page_a);
        EXPECT_EQ(report.kind, c.kind);
        EXPECT_EQ(route.bridge.filled_text.has_value(), c.filled);
        EXPECT_FALSE(route.backend.guarded_text) << "never pasted instead";
        EXPECT_EQ(report.verified, c.verified);
        // After a page change during the write this is empty even though the fill answered Filled,
        // because the text can no longer be tied to one page.
        EXPECT_EQ(report.written_page, c.written_page);
    }
}

// Every write names the page it expects, and a page showing another refuses it in the same round trip:
// nothing is written there, and the field in front, another page's, gets no paste either.
TEST(InsertRoute, ThePageRefusesAWriteMeantForAnother) {
    const desktop::FrontProcess browser{9, "chrome", 900};
    const desktop::Destination page_a{browser, "https://ris.example/a", true};
    // Text, no application HTML, the browser HTML and a take, so that the first request is
    // insertTake.
    const desktop::InsertPayload take{"Bonjour", std::nullopt, "<p>browser</p>", "**Bonjour**"};
    struct Case {
        std::string_view name;
        desktop::InsertPayload payload;
        std::expected<TakeInsert, BridgeError> take_reply;
        std::expected<FocusFill, BridgeError> fill_reply;
        std::vector<std::string> calls;
    };
    // The refusal arrives in two forms: a take that Failed with "moved", or a fill Rejected with
    // "moved". Both must end the insert, unlike other refusals, which pass to the next step. In
    // the first case the fill would succeed if it were asked, so a wrong fallback shows in the
    // calls.
    const Case cases[] = {
        {"the take",
         take,
         TakeInsert{TakeInsert::Kind::Failed, "moved"},
         FocusFill{FocusFill::Kind::Filled},
         {"insertTake **Bonjour**"}},
        {"the focused fill",
         kPayload,
         TakeInsert{},
         std::unexpected(error(BridgeError::Kind::Rejected, "moved")),
         {"fillFocused"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Route route;
        route.backend.front = browser;
        route.bridge.url_reply = std::optional<std::string>("https://ris.example/a");
        route.bridge.take_reply = c.take_reply;
        route.bridge.fill_reply = c.fill_reply;
        desktop::Desktop desktop = route.desktop();
        paste::InsertReport report = desktop::insert(test::write_key(), desktop, c.payload, page_a);
        EXPECT_EQ(report.kind, paste::InsertKind::WindowMoved);
        EXPECT_EQ(route.bridge.calls, c.calls) << "no fill after the refused take";
        // One expected page for each request sent: the page of the destination travels with the
        // write, and the page itself can compare it.
        EXPECT_EQ(route.bridge.expected_pages,
                  std::vector<std::string>(c.calls.size(), "https://ris.example/a"));
        EXPECT_FALSE(route.backend.guarded_text) << "no paste";
        EXPECT_EQ(route.bridge.page_reads, 1)
            << "one look at the page before the write, no second round trip";
    }
}

TEST(InsertRoute, APageNeverFixedIsNotWrittenThroughTheExtension) {
    Route route;
    route.backend.front = desktop::FrontProcess{9, "chrome", 900};
    desktop::Desktop desktop = route.desktop();
    // No page was fixed, which is not the same as a page that could not be told. The extension is
    // left out because it would have no page to name, but the window is known and still matches,
    // so the paste is allowed.
    desktop::insert(test::write_key(), desktop, kPayload, desktop::Destination{route.backend.front, std::nullopt, true});
    EXPECT_TRUE(route.bridge.calls.empty()) << "no page write without a page";
    EXPECT_EQ(route.backend.guarded_text, "Bonjour") << "pasted into its window";
}

// A linked browser in front that does not say which page has the focus is no place at all: neither the
// extension nor the paste writes there, so a text never lands in whatever tab that window shows.
TEST(InsertRoute, AnUnknownPageTakesNothing) {
    Route route;
    route.backend.front = desktop::FrontProcess{9, "chrome", 900};
    // The browser is linked but does not say which page it shows, at the moment the destination is
    // fixed.
    route.bridge.url_reply = std::unexpected(error(BridgeError::Kind::Timeout));
    // A fill would succeed if it were sent, so an empty filled_text proves that it was not asked
    // for.
    route.bridge.fill_reply = FocusFill{FocusFill::Kind::Filled, true, 7};
    desktop::Desktop desktop = route.desktop();
    desktop::Destination destination = desktop::destination_now(desktop);
    EXPECT_TRUE(destination.page_unknown);
    route.bridge.url_reply = std::optional<std::string>("https://ris.example/b");  // answering again
    // The page answers again by now, but the destination keeps what was known when it was fixed. A
    // later answer must not be adopted, since it may come from another tab.
    paste::InsertReport report = desktop::insert(test::write_key(), desktop, kPayload, destination);
    EXPECT_EQ(report.kind, paste::InsertKind::WindowMoved);
    EXPECT_FALSE(route.bridge.filled_text) << "no page write";
    EXPECT_FALSE(route.backend.guarded_text) << "no paste";
}

TEST(BrowserReads, PageUrl) {
    using Kind = desktop::PageUrlStatus::Kind;
    struct Case {
        std::string_view name, front;
        bool started, connected;
        // Three outcomes: a page address, an answer without an address, or an error of the bridge.
        std::expected<std::optional<std::string>, BridgeError> reply;
        Kind kind;
        std::string text;
        // A browser that is linked but gives no address, or fails to answer, is unknown. One that
        // is not linked, or whose extension does not know the request, is not: it can still be
        // pasted into like any other window.
        bool unknown;  // as a destination: no page, nothing written there
    } cases[] = {
        {"url", "chrome", true, true, std::optional<std::string>("https://pacs/exam/1"), Kind::Url,
         "https://pacs/exam/1", false},
        {"no url", "chrome", true, true, std::optional<std::string>(), Kind::NoUrl, "", true},
        {"not a browser", "gedit", true, true, std::optional<std::string>("x"), Kind::NoUrl, "", false},
        {"no bridge", "chrome", false, false, std::optional<std::string>("x"), Kind::NotLinked, "", false},
        {"not connected", "chrome", true, false, std::optional<std::string>("x"), Kind::NotLinked, "", false},
        {"disconnected", "chrome", true, true, std::unexpected(error(BridgeError::Kind::Disconnected)),
         Kind::NotLinked, "", false},
        {"old extension", "chrome", true, true,
         std::unexpected(error(BridgeError::Kind::Rejected, "unknown-op")), Kind::OldExtension, "", false},
        {"other refusal", "chrome", true, true, std::unexpected(error(BridgeError::Kind::Rejected, "busy")),
         Kind::Failed, "busy", true},
        {"timeout", "chrome", true, true, std::unexpected(error(BridgeError::Kind::Timeout)), Kind::Failed,
         "the browser extension did not answer in time", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Route route;
        route.backend.front = desktop::FrontProcess{9, std::string(c.front)};
        route.bridge_started = c.started;
        route.bridge.connected = c.connected;
        route.bridge.url_reply = c.reply;
        auto d = route.desktop();
        desktop::PageUrlStatus status = desktop::front_page_url(d);
        EXPECT_EQ(status.kind, c.kind);
        EXPECT_EQ(status.text, c.text);
        // The destination is built from the same front and replies as the status above, so both
        // views of one answer are checked together. For example "busy" gives Failed with that text
        // and an unknown page, while "unknown-op" gives OldExtension and a page that is not
        // unknown.
        EXPECT_EQ(desktop::destination_now(d).page_unknown, c.unknown);
    }
}

TEST(BrowserReads, CaretAndSelectionNeedAChromiumBrowserInFront) {
    Route route;
    route.backend.front = desktop::FrontProcess{9, "chrome"};
    route.bridge.caret_reply = std::optional<desktop::BrowserCaret>({"avant", "sel", "après"});
    route.bridge.selection_reply = std::optional<std::string>("  texte choisi ");
    auto d = route.desktop();
    auto caret = desktop::browser_caret(d, 2000, 600);
    ASSERT_TRUE(caret);
    EXPECT_EQ(caret->before, "avant");
    // The blanks around the selection are kept: the read returns the text as the bridge gave it.
    EXPECT_EQ(desktop::browser_selection(d), "  texte choisi ");
    EXPECT_EQ(route.bridge.calls, (std::vector<std::string>{"caretContext 2000 600", "selection"}));

    // A bridge error becomes an empty answer in both reads; the caller does not learn which error
    // it was.
    route.bridge.caret_reply = std::unexpected(error(BridgeError::Kind::Timeout));
    route.bridge.selection_reply = std::unexpected(error(BridgeError::Kind::Protocol, "bad"));
    EXPECT_FALSE(desktop::browser_caret(d, 2000, 600));
    EXPECT_FALSE(desktop::browser_selection(d));

    route.backend.front = desktop::FrontProcess{9, "firefox"};
    // The calls made so far are cleared, so that the last check covers Firefox alone: the bridge
    // must not even be asked, although it is connected.
    route.bridge.calls.clear();
    EXPECT_FALSE(desktop::browser_caret(d, 2000, 600));
    EXPECT_FALSE(desktop::browser_selection(d));
    EXPECT_TRUE(route.bridge.calls.empty());
}

TEST(BrowserReads, LiveTakeAnswersOnlyInsertedOrMoved) {
    using Kind = desktop::TakeInsert::Kind;
    Route route;
    route.backend.front = desktop::FrontProcess{9, "gedit"};  // the live take does not look at the front
    auto d = route.desktop();
    desktop::BrowserCaret caret{"a", "b", "c"};

    route.backend.front = desktop::FrontProcess{9, "chrome"};
    // Fixed while the default page of Route is shown. The same destination serves all the calls
    // below, including the one made after the page has changed.
    const desktop::Destination here = desktop::destination_now(d);
    route.bridge.live_reply = desktop::TakeInsert{Kind::Moved, ""};
    auto take = desktop::insert_live_take(test::write_key(), d, "md", caret, 2000, 600, here);
    ASSERT_TRUE(take);
    EXPECT_EQ(take->kind, Kind::Moved);
    // The caret's three parts are sent with the take, followed by the two numbers in the order
    // they were passed.
    EXPECT_EQ(route.bridge.calls.back(), "insertTake md a|b|c 2000 600");

    test::LogCapture log;
    route.bridge.live_reply = desktop::TakeInsert{Kind::Failed, "readonly"};
    // An answer from the editor that it could not write gives no take, and the reason goes to the
    // log in place of the caller.
    EXPECT_FALSE(desktop::insert_live_take(test::write_key(), d, "md", caret, 2000, 600, here));
    EXPECT_TRUE(log.contains("radiologie en direct : écriture par l'éditeur impossible (readonly), collage"));
    route.bridge.live_reply = std::unexpected(error(BridgeError::Kind::Disconnected));
    EXPECT_FALSE(desktop::insert_live_take(test::write_key(), d, "md", caret, 2000, 600, here));
    EXPECT_TRUE(log.contains(
        "radiologie en direct : extension injoignable (the browser extension disconnected), collage"));

    // Another page in front than the take's: not sent at all.
    route.bridge.calls.clear();
    // The destination still names the earlier page, so the mismatch is found before anything is
    // sent and the list of calls stays empty.
    route.bridge.url_reply = std::optional<std::string>("https://ris.example/other");
    EXPECT_FALSE(desktop::insert_live_take(test::write_key(), d, "md", caret, 2000, 600, here));
    EXPECT_TRUE(route.bridge.calls.empty());

    route.bridge.connected = false;
    route.bridge.calls.clear();
    EXPECT_FALSE(desktop::insert_live_take(test::write_key(), d, "md", caret, 2000, 600, here));
    EXPECT_TRUE(route.bridge.calls.empty());
}
