// The panel and history payloads built from a consultation state, against the page's fixtures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/consultation/consultation.h"

using namespace tavorin;
using api::Attachment;
using api::Note;
using api::ReportAudio;
using api::ReportRecord;

namespace {

// Reads one named member of a JSON fixture under TAVORIN_SOURCE_DIR. Failures are recorded with
// EXPECT because the function returns a value, which ASSERT does not allow. It therefore carries
// on with "." as the root, and after a failed parse returns an empty JSON value.
json::OrderedJson fixture_member(std::string_view name, std::string_view member) {
    const char* source = std::getenv("TAVORIN_SOURCE_DIR");
    EXPECT_NE(source, nullptr) << "TAVORIN_SOURCE_DIR is not set";
    std::ifstream in(
        std::filesystem::path(source ? source : ".") / "tests/fixtures/views" / fmt::format("{}.json", name),
        std::ios::binary);
    // A file that did not open leaves this text empty, so a missing fixture shows up as a failed
    // parse below.
    std::ostringstream bytes;
    bytes << in.rdbuf();
    auto parsed = json::parse_strict_ordered(bytes.str());
    EXPECT_TRUE(parsed.has_value());
    return parsed ? (*parsed)[std::string(member)] : json::OrderedJson();
}

// The fixtures list their rows in no particular order; the views sort them.
void sort_rows(json::OrderedJson& rows, bool newest_first) {
    std::vector<json::OrderedJson> list(rows.begin(), rows.end());
    // The times are compared as plain strings, which gives time order only while the rows share
    // one ISO layout and zone. The sort is stable, so rows with equal times keep their fixture
    // order.
    std::stable_sort(list.begin(), list.end(), [&](const auto& a, const auto& b) {
        auto ka = a["createdAt"].template get<std::string>();
        auto kb = b["createdAt"].template get<std::string>();
        return newest_first ? ka > kb : ka < kb;
    });
    rows = json::OrderedJson(list);
}

Attachment item(std::string id, bool image, std::string status, std::string transcript, std::string at) {
    Attachment a;
    a.id = std::move(id);
    a.is_image = image;
    a.status = std::move(status);
    a.transcript = std::move(transcript);
    a.created_at = std::move(at);
    return a;
}

Consultation local(std::string id, std::optional<std::uint64_t> index, std::string title, bool completed) {
    Consultation c = Consultation::create(std::move(id), "2026-03-10T00:00:00.000Z");
    c.daily_index = index;
    c.title = std::move(title);
    c.completed = completed;
    c.created = true;
    return c;
}

// An empty note_text gives a report with no notes at all, not one note with empty text.
ReportRecord report(std::string id, std::string at, std::string status, std::string note_text) {
    ReportRecord r;
    r.id = std::move(id);
    r.created_at = std::move(at);
    r.status = std::move(status);
    if (!note_text.empty()) {
        r.notes = {Note{"n", std::move(note_text), "t"}};
    }
    return r;
}

}  // namespace

// The open record stands second in its list, and the card that belongs to it stands second too. A
// view that took the first entry instead of matching ids would not equal the fixture.
TEST(ConsultationViews, PanelAsThePageReadsIt) {
    ConsultationState state;
    Consultation c = local("r3", 3, "DUPONT Marie", true);
    c.notes = {
        Note{"n-note", "Allergie :   pénicilline.\nTraitement   en cours : aucun.", "2026-03-10T07:30:00Z"}};
    // The note, audio, attachments and card run from 07:30 to 07:55 with no two times equal, so an
    // ordering by time has no ties to settle.
    c.attachments = {item("n-photo", true, "processed", "Ordonnance du Dr Martin : ibuprofène 400 mg",
                          "2026-03-10T07:45:00Z"),
                     item("n-file", false, "uploading", "", "2026-03-10T07:50:00Z")};
    c.pending_audios = {
        ReportAudio{65432, "n-audio", "2026-03-10T07:40:00Z",
                    "::center Compte rendu\nLe patient signale une **douleur** ++vive++ au genou."}};
    state.consultations = {local("other", 1, "Autre", false), c};
    state.open = "r3";
    DossierCard card;
    // The cast assigns only the PendingCard part of the card; the consultation it belongs to is
    // set separately below.
    static_cast<PendingCard&>(card) = {"c-report", "report", "Rapport",    "Rédaction…",
                                       true,       true,     std::nullopt, "2026-03-10T07:55:00Z"};
    card.consultation_id = "r3";
    // Copied once the card is complete, so the two differ only in id and owning consultation.
    DossierCard hidden = card;
    hidden.id = "c-other";
    hidden.consultation_id = "other";
    state.cards = {hidden, card};

    json::OrderedJson expected = fixture_member("consultation", "consultation");
    sort_rows(expected["notes"], false);
    auto view = consultation::panel_of(state, 1);
    ASSERT_TRUE(view.has_value());
    // Both sides are compared as serialised text, so one difference in a value is enough to fail.
    EXPECT_EQ(payload_text(to_json(*view)), payload_text(expected));

    // The flag is inverted on its way out: a folded dossier gives expanded as false.
    state.dossier_folded = true;
    state.editing_note = "n-note";
    view = consultation::panel_of(state, 0);
    EXPECT_FALSE(view->expanded);
    EXPECT_EQ(view->editing, "n-note");
    state.open = "gone";
    EXPECT_FALSE(consultation::panel_of(state, 0).has_value()) << "an open id that names no record";
    state.open.reset();
    EXPECT_FALSE(consultation::panel_of(state, 0).has_value());
}

// Reports and consultations are joined by id: the report brings the time, status and note, the
// consultation the title and daily index. The titles include a single space and one with markup
// characters, so the fixture also pins how those come out.
TEST(ConsultationViews, HistoryAsThePageReadsIt) {
    ConsultationState state;
    ReportRecord old = report("r-old", "2026-03-03T06:00:00.000Z", "failed", "");
    state.reports = {
        report("r-tomorrow", "2026-03-11T07:30:00.000Z", "pending", ""),
        report("r-today-1", "2026-03-10T06:45:00.000Z", "pending", "gonarthrose genou droit"),
        report("r-today-2", "2026-03-10T06:05:00.000Z", "pending", "contrôle tension"), old,
        report("r-yesterday", "2026-03-09T15:20:00.000Z", "processing", "échographie abdominale")};
    state.consultations = {local("r-tomorrow", 1, "MÜLLER Jürg", false),
                           local("r-today-1", 2, "Lefèvre Hélène", true),
                           local("r-today-2", 1, "BERNARD Paul", false), local("r-old", 4, " ", false),
                           local("r-yesterday", 5, "<b>Dupond</b> & fils", false)};
    state.open = "r-today-1";
    // Reports exist and a consultation is open here, so only the closed history can account for
    // the empty result.
    EXPECT_FALSE(consultation::history_of(state, 168).has_value()) << "closed: no history at all";

    state.history_open = true;
    json::OrderedJson expected = fixture_member("history", "history");
    // Newest first, which for the times above means r-tomorrow, r-today-1 (06:45), r-today-2
    // (06:05), r-yesterday, then r-old.
    sort_rows(expected["items"], true);
    auto view = consultation::history_of(state, 168);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(payload_text(to_json(*view)), payload_text(expected));
}

// The titles the practice system's insertion names as not filled: written but not verified counts too.
TEST(ConsultationViews, UnverifiedSectionsAreNamedInOrder) {
    std::vector<bridge::SectionWrite> results = {{"Anamnèse", std::nullopt, true, true},
                                                 {"Status", "délai dépassé", true, false},
                                                 {"Diagnostic", std::nullopt, false, false},
                                                 {"Procédé", std::nullopt, true, true}};
    // The names come back in input order. Status was written and Diagnostic was not, yet both are
    // listed.
    EXPECT_EQ(consultation::unmarked_pairs(results), (std::vector<std::string>{"Status", "Diagnostic"}));
    // Only verified changes: Status keeps its error text and Diagnostic its other false flag, yet
    // the list becomes empty. Verification alone decides whether a title is named.
    results[1].verified = results[2].verified = true;
    EXPECT_TRUE(consultation::unmarked_pairs(results).empty());
}
