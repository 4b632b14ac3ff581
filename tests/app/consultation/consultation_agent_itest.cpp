// A consultation in the real agent on Xvfb, signed in to the fake service: the text highlighted in the
// focused application taken by Ctrl+Alt+C as the first note of a new consultation, that note edited in
// the widget's panel through XTest, both saved to the service, and a change on the service's side read
// back by the refresh loop.
#include <gtest/gtest.h>
// gtest first: Xlib's macros would break it.
#include <X11/keysym.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/support/agent_windows.h"
#include "app/support/dictating_agent.h"
#include "peers/fake_reports.h"
#include "peers/fake_service.h"
#include "shell/support/x11_probe.h"
#include "shell/support/xdnd_source.h"

using namespace tavorin;
using namespace tavorin::test;
using namespace std::chrono_literals;
using json::Json;

namespace {

void press_note_shortcut(const XProbe& probe) {
    for (const char* key : {"Control_L", "Alt_L", "c"}) {
        probe.key(key, true);
        std::this_thread::sleep_for(20ms);
    }
    for (const char* key : {"c", "Alt_L", "Control_L"}) {
        probe.key(key, false);
        std::this_thread::sleep_for(20ms);
    }
}

// The report the service holds whose notes match.
std::optional<Json> stored_report(const FakeReports& reports,
                                  const std::function<bool(const Json& attachments)>& match) {
    for (const Json& report : reports.reports()) {
        if (report.contains("attachments") && report["attachments"].is_array() &&
            match(report["attachments"])) {
            return report;
        }
    }
    return std::nullopt;
}

// The widget grown to show its panel.
std::optional<Shown> widget_window(Display* display, pid_t agent) {
    return agent_widget(display, agent, [](const Shown& shown) { return shown.height > 120; });
}

}  // namespace

TEST(ConsultationAgent, ANoteTakenFromTheSelectionIsEditedInThePanelSavedAndReadBack) {
    FakeService service;
    FakeReports reports{service};
    sign_in_to(service);
    XSession x;
    XProbe probe;
    probe.move_pointer(5, 5);
    auto app = focused_app(x, "dossier", {"--text", "Allergie : pénicilline", "--select", "0:22"});
    DictatingAgent agent(write_take("take.wav", 1.0), &service);
    ASSERT_TRUE(agent.ready()) << agent_log();
    x.focus(app->window());

    press_note_shortcut(probe);
    ASSERT_TRUE(wait_log("consultation : note de 22 caractères, 1 au total", 30s)) << agent_log();
    std::optional<Json> saved;
    ASSERT_TRUE(eventually(
        [&] {
            saved = stored_report(reports, [](const Json& items) {
                return items.size() == 1 && items[0].value("content", "") == "Allergie : pénicilline";
            });
            return saved.has_value();
        },
        30s))
        << agent_log();
    EXPECT_FALSE(saved->contains("title")) << "a consultation started by a note has no title";
    std::string id = (*saved)["id"];

    std::optional<Shown> widget;
    ASSERT_TRUE(
        eventually([&] { return (widget = widget_window(x.display(), agent.pid())).has_value(); }, 30s));
    Screenshot shot;
    auto painted = [&] {
        shot = Screenshot(x.display(), *widget);
        return painted_page(shot, 4);
    };
    ASSERT_TRUE(eventually(painted, 30s)) << "see " << shot.save("consultation-panel.png");

    // A click on the note's card opens it as a text box with the keyboard lent to the widget; the
    // words typed and Ctrl+Enter close it. The first card sits under the panel's title line.
    std::size_t edits_seen = 0;
    for (int attempt = 0; attempt < 3 && edits_seen == 0; ++attempt) {
        probe.move_pointer(widget->x + widget->width / 3, widget->y + 73);
        std::this_thread::sleep_for(300ms);
        probe.button(1, true);
        probe.button(1, false);
        // The edit lends the keyboard: the widget comes to the front with the focus.
        if (eventually([&] { return focused_top_level(x.display()) == widget->window; }, 10s)) {
            edits_seen = 1;
        }
    }
    ASSERT_EQ(edits_seen, 1u) << "see " << shot.save("consultation-panel.png") << "\n" << agent_log();
    std::this_thread::sleep_for(500ms);
    probe.tap("End");
    for (const char* key :
         {"space", "e", "t", "space", "a", "m", "o", "x", "i", "c", "i", "l", "l", "i", "n", "e"}) {
        probe.tap(key);
    }
    probe.key("Control_L", true);
    probe.tap("Return");
    probe.key("Control_L", false);
    ASSERT_TRUE(eventually(
        [&] {
            auto report = reports.report(id);
            return report && (*report)["attachments"].size() == 1 &&
                   (*report)["attachments"][0].value("content", "") ==
                       "Allergie : pénicilline et amoxicilline";
        },
        30s))
        << "the edit is saved; see " << Screenshot(x.display(), *widget).save("consultation-edit.png") << "\n"
        << agent_log();
    EXPECT_EQ((*reports.report(id))["attachments"][0]["id"], (*saved)["attachments"][0]["id"]);
    EXPECT_TRUE(wait_log("consultation : note modifiée", 5s));

    // The service's side changes: a note added in the web app and the day's number.
    Json changed = reports.report(id).value();
    changed["dailyIndex"] = 3;
    changed["attachments"].push_back({{"id", "web-note"},
                                      {"type", "note"},
                                      {"content", "Ajoutée dans l'application"},
                                      {"createdAt", "2099-01-01T00:00:00.000Z"}});
    reports.put(changed);
    std::size_t reads = service.count("getReport");
    ASSERT_TRUE(eventually([&] { return service.count("getReport") > reads; }, 40s))
        << "the refresh loop reads the open consultation back";
    std::this_thread::sleep_for(500ms);

    // The highlighted text, no longer a note of its own, comes again: the consultation now counts the
    // service's note too.
    x.focus(app->window());
    std::this_thread::sleep_for(300ms);
    press_note_shortcut(probe);
    ASSERT_TRUE(wait_log("consultation : note de 22 caractères, 3 au total", 30s)) << agent_log();
    ASSERT_TRUE(eventually(
        [&] {
            auto report = reports.report(id);
            return report && (*report)["attachments"].size() == 3;
        },
        30s))
        << agent_log();
    Json items = (*reports.report(id))["attachments"];
    EXPECT_EQ(items[0].value("content", ""), "Allergie : pénicilline et amoxicilline");
    EXPECT_EQ(items[1].value("content", ""), "Ajoutée dans l'application");
    EXPECT_EQ(items[2].value("content", ""), "Allergie : pénicilline");
    EXPECT_EQ((*reports.report(id))["dailyIndex"], 3) << "a later save leaves what only the service holds";
    painted();
    shot.save("consultation-panel.png");
}

TEST(ConsultationAgent, AFileDroppedOnTheWidgetReachesTheServiceAndIsRead) {
    FakeService service;
    FakeReports reports{service};
    read_attachments_on_request(service, reports, "Ordonnance : ibuprofène 400 mg");
    sign_in_to(service);
    XSession x;
    XProbe probe;
    probe.move_pointer(5, 5);
    std::filesystem::path file = std::filesystem::path(std::getenv("HOME")) / "ordonnance.pdf";
    std::ofstream(file, std::ios::binary) << "%PDF-1.7 ordonnance";
    DictatingAgent agent(write_take("take.wav", 1.0), &service);
    ASSERT_TRUE(agent.ready()) << agent_log();
    std::optional<Shown> pill;
    ASSERT_TRUE(eventually([&] { return (pill = drawn_widget(x.display(), agent.pid())).has_value(); }, 60s))
        << agent_log();

    // A file manager's drag: over the widget, then dropped.
    XdndSource source("file://" + file.string() + "\r\n");
    ASSERT_TRUE(source.connected());
    source.enter(pill->window, pill->x + pill->width / 2, pill->y + pill->height / 2);
    ASSERT_TRUE(eventually(
        [&] {
            source.pump();
            return source.status().has_value();
        },
        30s));
    EXPECT_TRUE(source.status()->accepted);
    source.drop();
    ASSERT_TRUE(eventually(
        [&] {
            source.pump();
            return source.finished().has_value();
        },
        30s));

    // A consultation is started for it; the file is uploaded, listed, read, and read back.
    ASSERT_TRUE(wait_log("consultation : fichier de 19 octets", 30s)) << agent_log();
    std::optional<Json> listed;
    ASSERT_TRUE(eventually(
        [&] {
            listed = stored_report(reports, [](const Json& items) {
                return items.size() == 1 && items[0].value("status", "") == "processed";
            });
            return listed.has_value();
        },
        30s))
        << agent_log();
    const Json& item = (*listed)["attachments"][0];
    EXPECT_EQ(item["filename"], "ordonnance.pdf");
    EXPECT_EQ(item["mimeType"], "application/pdf");
    EXPECT_EQ(item["type"], "file");
    ASSERT_EQ(reports.uploads().size(), 1u);
    EXPECT_EQ(reports.uploads().begin()->second.bytes, "%PDF-1.7 ordonnance");
    EXPECT_EQ(service.last("processAttachment").json()["attachmentId"], item["id"]);
    // The fake marks the file read while it answers processAttachment; the read back comes after.
    EXPECT_TRUE(eventually([&] { return service.count("getReport") >= 2u; }, 30s))
        << "the send reads the list, then the consultation is read back";
}
