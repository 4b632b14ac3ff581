// File dialogs and file drops on a real X server: the GTK file chooser, driven in the test's own process,
// and XDND drags made by a second X client.
#include <gtest/gtest.h>
// After gtest: X11 defines macros (None, Bool) that clash with its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "shell/app.h"
#include "shell/support/file_chooser.h"
#include "shell/support/gtk_session.h"
#include "shell/support/test_assets.h"
#include "shell/support/x11_probe.h"
#include "shell/support/xdnd_source.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// An upper bound, not a delay: the waits that use it end as soon as their condition holds.
constexpr auto kWait = 20s;

// Reports its loads and any drag the page itself would see.
const char* kPage = R"html(<!DOCTYPE html><meta charset="utf-8"><body style="height:100vh"><script>
agent.invoke('loaded', { href: location.href });
for (const name of ['dragenter', 'dragover', 'drop']) {
  document.addEventListener(name, () => agent.invoke('page-drag', { name }));
}
</script>)html";

// The UI loop also runs when no App is left to run it.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // zero timeout, and it is tested once more after the last round of events.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // A null context means the default one. The call does not block and returns false when it
        // dispatched nothing; the short sleep then keeps the wait from spinning at full CPU load.
        if (!g_main_context_iteration(nullptr, FALSE)) {
            std::this_thread::sleep_for(2ms);
        }
    }
    return true;
}

// The condition is never true, so this runs the loop for the full time. It gives an unwanted
// second callback or a late message the chance to arrive before a test checks that there was none.
void settle(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

// What a dialog callback delivered. The calls are counted rather than flagged so that a second
// answer shows up, while the files are those of the latest call.
struct Chosen {
    int calls = 0;
    bool on_ui_thread = true;
    std::vector<fs::path> files;
};

// The callback holds a reference, so the Chosen must outlive it. The thread id is taken here, when
// the callback is made, which makes the test's own thread the one that counts as the UI thread.
shell::FileDialogDone record(Chosen& chosen) {
    return [&chosen, ui = std::this_thread::get_id()](std::vector<fs::path> files) {
        ++chosen.calls;
        // Once false it stays false, so a later call on the right thread cannot hide an earlier
        // one on the wrong thread.
        chosen.on_ui_thread = chosen.on_ui_thread && std::this_thread::get_id() == ui;
        chosen.files = std::move(files);
    };
}

using test::shown_chooser;

// Sorted, so that the result can be compared with a fixed list whatever order the chooser reports.
std::vector<fs::path> selected(GtkWidget* chooser) {
    std::vector<fs::path> files;
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    for (GSList* item = names; item; item = item->next) {
        files.emplace_back(static_cast<char*>(item->data));
    }
    // The caller owns both the list and its strings; the paths above hold copies, so freeing here
    // leaves them intact.
    g_slist_free_full(names, g_free);
    std::sort(files.begin(), files.end());
    return files;
}

// Zero stands for a widget that has no native window yet, as before it is realized. Callers must
// rule that out before they pass the id to X.
std::uint64_t xid_of(GtkWidget* widget) {
    GdkWindow* native = gtk_widget_get_window(widget);
    return native ? GDK_WINDOW_XID(native) : 0;
}

// The window value must match the label given in start(), since the dialog is expected to be modal
// to that window. The extensions are lower case and have no dot, yet are expected to match names
// in either case.
const shell::FileDialog kAttach{
    .title = "Ajouter à la consultation",
    .filter_name = "Documents et images",
    .extensions = {"pdf", "docx", "odt", "jpg", "jpeg", "png", "webp", "heic", "heif", "gif"},
    .multiple = true,
    .window = "widget",
};

class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = home_.path() / "documents";
        fs::create_directories(folder_);
        // The first name has spaces, accents and a percent sign, which must survive URI escaping.
        // The second has an upper-case extension, and the third has one that is not in the filter.
        for (const char* name : {"compte rendu été 100%.pdf", "scan.JPG", "notes.txt"}) {
            std::ofstream(folder_ / name) << "contenu";
        }
        assets_.add("/index.html", kPage);
    }

    // A failed build is recorded as a non-fatal failure and gives null, so each test asserts on
    // the result before using it.
    std::unique_ptr<shell::App> start(bool dialogs) {
        shell::Builder builder;
        if (dialogs) {
            builder.file_dialogs();
        }
        // Calls are recorded in order of arrival, and loads() and count() read that record. This
        // is how a test learns what the page did or saw.
        builder.commands([this](shell::App&, const shell::Call& call, const shell::Reply& reply) {
            page_calls_.push_back(call);
            reply.ok();
            return true;
        });
        auto built = builder.build(
            test::test_context(
                assets_,
                {{.label = "widget", .page = "index.html", .width = 240, .height = 160, .focusable = false}},
                "ch.tavorin.test.files"),
            {"test"});
        EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
        return built ? std::move(std::get<shell::Started>(*built).app) : nullptr;
    }

    // The widget shown at a known place with its page loaded.
    shell::Window* show_widget(shell::App& app) {
        shell::Window* window = app.window("widget");
        window->set_position({100, 100});
        window->show_no_activate();
        // The position is awaited too, because the drag tests aim at root coordinates worked out
        // from (100, 100). Exactly one load is required, so page_calls_ must hold no load from an
        // earlier App.
        bool shown = app.run_until(
            [&] {
                auto origin = window->client_origin();
                return loads() == 1 && probe_.mapped(window->native_id()) && origin && origin->x == 100 &&
                       origin->y == 100;
            },
            kWait);
        EXPECT_TRUE(shown) << "the widget is on the screen with its page";
        return window;
    }

    // The widget on the screen with the files dropped on it recorded.
    std::unique_ptr<shell::App> start_taking_drops() {
        auto app = start(true);
        if (app) {
            widget_ = show_widget(*app);
            // Each drop adds one list of paths, so drops_ shows both how many drops came and which
            // files each one brought.
            widget_->on_event([this](shell::App&, const shell::WindowEvent& event) {
                if (event.kind == shell::WindowEvent::Kind::FilesDropped) {
                    drops_.push_back(event.paths);
                }
            });
        }
        return app;
    }

    int loads() const { return count("loaded"); }
    int count(std::string_view command) const {
        return static_cast<int>(
            std::count_if(page_calls_.begin(), page_calls_.end(),
                          [&](const shell::Call& call) { return call.command == command; }));
    }

    test::TempHome home_;
    test::TestAssets assets_;
    test::XProbe probe_;
    fs::path folder_;
    std::vector<shell::Call> page_calls_;
    // Borrowed from the App that start_taking_drops() returns, so it is valid only while the test
    // keeps that App.
    shell::Window* widget_ = nullptr;
    std::vector<std::vector<std::string>> drops_;
};

TEST_F(Files, ChosenFilesComeBackOnceAsAbsolutePathsOnTheUiThread) {
    auto app = start(true);
    ASSERT_TRUE(app);
    shell::Window* widget = show_widget(*app);
    Chosen chosen;
    app->open_files(kAttach, record(chosen));
    GtkWidget* chooser = nullptr;
    // The condition also stores the chooser it finds, so the pointer is set once the wait
    // succeeds.
    ASSERT_TRUE(app->run_until([&] { return (chooser = shown_chooser()) != nullptr; }, kWait));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Ajouter à la consultation");
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));

    // Modal to the widget, as the window manager reads it.
    std::uint64_t xid = xid_of(chooser);
    ASSERT_NE(xid, 0u);
    ASSERT_TRUE(app->run_until([&] { return probe_.mapped(xid); }, kWait));
    Window parent = 0;
    // Returns zero when the hint is missing, so the parent is compared only after it was really
    // read.
    ASSERT_TRUE(XGetTransientForHint(probe_.display(), xid, &parent));
    EXPECT_EQ(parent, widget->native_id());
    std::vector<std::string> state = probe_.atoms(xid, "_NET_WM_STATE");
    EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_MODAL"), state.end());

    // One filter, the chosen one, over the extensions in either case.
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
    ASSERT_EQ(g_slist_length(filters), 1u);
    auto* filter = GTK_FILE_FILTER(filters->data);
    // Only the list cells belong to the caller. The chooser owns the filter itself, so it can
    // still be used after this.
    g_slist_free(filters);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Documents et images");
    EXPECT_EQ(gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser)), filter);
    struct Case {
        const char* name;
        bool shown;
    };
    // The filter is asked about names alone, so the files need not exist. A bare "pdf" has no
    // extension, and in "lettre.pdf.txt" the last extension decides, so both are left out.
    for (const Case& c :
         {Case{"compte rendu été 100%.pdf", true}, Case{"SCAN.JPG", true}, Case{"photo.Heic", true},
          Case{"notes.txt", false}, Case{"pdf", false}, Case{"lettre.pdf.txt", false}}) {
        SCOPED_TRACE(c.name);
        std::string path = (folder_ / c.name).string();
        GtkFileFilterInfo info{};
        // Tells the filter which fields are filled in; the others stay null from the
        // initialisation above.
        info.contains =
            static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_FILENAME | GTK_FILE_FILTER_DISPLAY_NAME);
        info.filename = path.c_str();
        info.display_name = c.name;
        EXPECT_EQ(gtk_file_filter_filter(filter, &info), c.shown);
    }

    // Listed in sorted order, as selected() returns them; the comparison below depends on it.
    std::vector<fs::path> wanted{folder_ / "compte rendu été 100%.pdf", folder_ / "scan.JPG"};
    std::string folder = folder_.string();
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
    // The folder loads in the background; a selection made before it moved there is lost. Everything
    // the filter shows is picked, which leaves the text file out.
    ASSERT_TRUE(app->run_until(
        [&] {
            gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
            bool there = current && folder == current;
            g_free(current);
            // The selection is repeated on each round, since the folder can be current before its
            // files are listed. The wait ends when both expected files are selected and nothing
            // else is.
            if (there) {
                gtk_file_chooser_select_all(GTK_FILE_CHOOSER(chooser));
            }
            return selected(chooser) == wanted;
        },
        kWait));
    GtkWidget* open = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    ASSERT_NE(open, nullptr);
    // The underscore marks the keyboard mnemonic and is part of the label text.
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(open)), "_Ouvrir");
    gtk_button_clicked(GTK_BUTTON(open));

    ASSERT_TRUE(app->run_until([&] { return chosen.calls > 0; }, kWait));
    // The wait above stops at the first call; this leaves time for a second one to show.
    settle(200ms);
    EXPECT_EQ(chosen.calls, 1);
    EXPECT_TRUE(chosen.on_ui_thread);
    std::sort(chosen.files.begin(), chosen.files.end());
    EXPECT_EQ(chosen.files, wanted) << "plain local paths, not URIs";
    EXPECT_EQ(shown_chooser(), nullptr);
}

TEST_F(Files, DialogClosedWithoutAChoiceGivesNoFilesOnce) {
    // Sent by a window manager when the user closes the dialog from its frame.
    auto close_from_frame = [this](std::unique_ptr<shell::App>&, GtkWidget* chooser) {
        Display* display = probe_.display();
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = xid_of(chooser);
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server sends the event to the client that created the
        // window, here the test's own GTK connection.
        XSendEvent(display, xid_of(chooser), False, NoEventMask, &event);
        // Xlib buffers requests, so without the flush the message could sit in this connection
        // while the test waits for its effect.
        XFlush(display);
    };
    struct Case {
        const char* name;
        // Takes the owning pointer by reference so that a case can destroy the App itself, as the
        // last one does.
        std::function<void(std::unique_ptr<shell::App>&, GtkWidget*)> close;
    };
    for (const Case& c : {
             Case{"the cancel button",
                  [](std::unique_ptr<shell::App>&, GtkWidget*chooser) {
                      GtkWidget* cancel =
                          gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
                      ASSERT_NE(cancel, nullptr);
                      EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(cancel)), "_Annuler");
                      gtk_button_clicked(GTK_BUTTON(cancel));
                  }},
             Case{"closed from its frame", close_from_frame},
             Case{"the agent ends with the dialog open",
                  [](std::unique_ptr<shell::App>&app, GtkWidget*) { app.reset(); }},
         }) {
        SCOPED_TRACE(c.name);
        // Each pass starts a new App, and show_widget() waits for a load count of exactly one. A
        // load left from the previous pass would make it two.
        page_calls_.clear();
        auto app = start(true);
        ASSERT_TRUE(app);
        show_widget(*app);
        Chosen chosen;
        app->open_files(kAttach, record(chosen));
        GtkWidget* chooser = nullptr;
        ASSERT_TRUE(app->run_until([&] { return (chooser = shown_chooser()) != nullptr; }, kWait));
        // A file picked but not confirmed does not count.
        std::string file = (folder_ / "scan.JPG").string();
        gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), file.c_str());
        ASSERT_TRUE(
            app->run_until([&] { return xid_of(chooser) != 0 && probe_.mapped(xid_of(chooser)); }, kWait));
        c.close(app, chooser);
        // The last case has already destroyed the App, so its run_until() cannot be used here and
        // the loop is run directly.
        ASSERT_TRUE(pump_until([&] { return chosen.calls > 0; }, kWait));
        settle(200ms);
        EXPECT_EQ(chosen.calls, 1);
        EXPECT_TRUE(chosen.on_ui_thread);
        EXPECT_TRUE(chosen.files.empty());
        EXPECT_EQ(shown_chooser(), nullptr);
    }
}

TEST_F(Files, WithoutTheDialogServiceNoDialogOpensAndNoFilesCome) {
    auto app = start(false);
    ASSERT_TRUE(app);
    Chosen chosen;
    app->open_files(kAttach, record(chosen));
    // No condition is awaited: the answer has to come within this time, and the same pause would
    // reveal a dialog or a second answer.
    settle(200ms);
    EXPECT_EQ(chosen.calls, 1);
    EXPECT_TRUE(chosen.files.empty());
    EXPECT_EQ(shown_chooser(), nullptr);
}

// ---- drops ---------------------------------------------------------------------------------

std::string folder_uri(const fs::path& folder) {
    gchar* escaped = g_uri_escape_string(folder.c_str(), "/", FALSE);
    std::string uri = std::string("file://") + escaped;
    g_free(escaped);
    return uri;
}

// Runs the loop and the drag source until the condition holds.
bool drag_until(shell::App& app, test::XdndSource& source, const std::function<bool()>& done) {
    return app.run_until(
        [&] {
            // The source lives on the same thread as the window it drags to, so both sides must
            // get turns for their messages to be answered.
            source.pump();
            return done();
        },
        kWait);
}

TEST_F(Files, DroppedFilesReachTheWindowHandlerAsLocalPathsInOrder) {
    auto app = start_taking_drops();
    ASSERT_TRUE(app);
    EXPECT_EQ(page_calls_.at(0).args["href"], "tavorin://localhost/index.html");

    std::string folder = folder_uri(folder_);
    test::XdndSource source(folder +
                            "/compte%20rendu%20%C3%A9t%C3%A9%20100%25.pdf\r\n"
                            "http://example.com/dossier.pdf\r\n"
                            "file://autre-poste/partage/irm.pdf\r\n"
                            "file://localhost" +
                            folder.substr(7) + "/scan.JPG\r\n");
    ASSERT_TRUE(source.connected());
    Window target = widget_->native_id();
    EXPECT_GE(source.aware_version(target), 5);

    // Root coordinates: the window's origin (100, 100) plus (120, 80), the middle of its 240 by
    // 160 area, which gives (220, 180).
    source.enter(target, 100 + 120, 100 + 80);
    ASSERT_TRUE(drag_until(*app, source, [&] { return source.status().has_value(); }));
    EXPECT_TRUE(source.status()->accepted);
    EXPECT_EQ(source.status()->action, "XdndActionCopy") << "never a move: the source would delete the file";
    settle(100ms);
    source.pump();
    EXPECT_TRUE(drops_.empty()) << "passing over the window is no drop";

    source.drop();
    // Waits for both the reply to the source and the call to the handler, so the test does not
    // depend on which comes first.
    ASSERT_TRUE(drag_until(*app, source, [&] { return source.finished().has_value() && !drops_.empty(); }));
    EXPECT_TRUE(source.finished()->accepted);
    EXPECT_EQ(source.data_requests(), 1);
    // Compared without sorting, because the paths must keep the order of the URI list.
    EXPECT_EQ(drops_,
              (std::vector<std::vector<std::string>>{
                  {(folder_ / "compte rendu été 100%.pdf").string(), (folder_ / "scan.JPG").string()}}));

    // The files went to the handler, not into the page, which stays where it was.
    settle(300ms);
    EXPECT_EQ(count("page-drag"), 0);
    EXPECT_EQ(loads(), 1);
    EXPECT_EQ(drops_.size(), 1u);
}

TEST_F(Files, DragsThatBringNoLocalFileHandNothingOver) {
    auto app = start_taking_drops();
    ASSERT_TRUE(app);
    std::string file_list = folder_uri(folder_) + "/scan.JPG\r\n";
    struct Case {
        const char* name;
        std::string uris;
        bool drop;
    };
    // Both cases share one App and one window, and nothing is reset between them, so the drop list
    // must stay empty and the load count at one throughout.
    for (const Case& c : {
             Case{"dragged over and away again", file_list, false},
             Case{"only a link and a file of another computer",
                  "http://example.com/scan.jpg\r\nfile://autre-poste/partage/scan.jpg\r\n", true},
         }) {
        SCOPED_TRACE(c.name);
        test::XdndSource source(c.uris);
        ASSERT_TRUE(source.connected());
        source.enter(widget_->native_id(), 150, 150);
        // A status is expected in both cases, even for a list with no usable file, since its
        // contents are not read before the drop.
        ASSERT_TRUE(drag_until(*app, source, [&] { return source.status().has_value(); }));
        if (c.drop) {
            source.drop();
            // The source must still be told that the drop is over, even though no file was taken
            // from it.
            ASSERT_TRUE(drag_until(*app, source, [&] { return source.finished().has_value(); }));
        } else {
            source.leave();
        }
        settle(200ms);
        source.pump();
        EXPECT_TRUE(drops_.empty());
        EXPECT_EQ(source.data_requests(), c.drop ? 1 : 0) << "hovering reads nothing";
        EXPECT_EQ(loads(), 1);
    }
}

}  // namespace
