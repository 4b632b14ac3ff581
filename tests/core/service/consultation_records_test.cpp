/*
 * Checks the rules that reconcile a locally kept consultation with the service's report record,
 * and the lists and labels derived from the two. A merge takes the service's copy as the base and
 * lays over it whatever the local marks say is not yet confirmed; those marks are cleared
 * separately, by comparing with what a save carried. The other tests cover removal helpers,
 * labels, the panel, history and menu lists, and small text rules. Everything works on plain
 * values in memory, so the order of the results is part of what is compared.
 */
#include "core/service/consultation_records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/text.h"

using namespace tavorin;
using namespace tavorin::consultation;
using api::Attachment;
using api::Note;
using api::ReportAudio;
using api::ReportRecord;
using tavorin::consultation::collect_report_ids;

namespace {

// The creation time is fixed, so entries made here tie on time and differ only in what a test
// sets. The role stays unset, which makes the entry a plain file and not an indication.
Attachment file(std::string id, std::string status, bool image = false) {
    Attachment a;
    a.id = std::move(id);
    a.status = std::move(status);
    a.is_image = image;
    a.created_at = "2026-03-10T07:00:00.000Z";
    return a;
}

Note note(std::string id, std::string content) {
    return Note{std::move(id), std::move(content), "2026-03-10T07:00:00.000Z"};
}

// The length in milliseconds is optional; without one the label shows no time.
ReportAudio audio(std::string id, std::optional<std::uint64_t> ms = std::nullopt) {
    return ReportAudio{ms, std::move(id), "2026-03-10T07:00:00.000Z", ""};
}

// Reduces any list whose items have an id to those ids in their order, so one comparison checks
// content, count and order together.
std::vector<std::string> ids_of(const auto& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) {
        ids.push_back(item.id);
    }
    return ids;
}

// A local record with one saved note, one edited note, one new note, one note removed locally and one
// file of each kind of status.
Consultation local_record() {
    Consultation c = Consultation::create("r1", "2026-03-10T07:00:00.000Z");
    c.created = true;
    c.title = "DUPONT Marie";
    c.daily_index = 3;
    c.notes = {note("saved", "texte enregistré"), note("edited", "texte modifié ici"),
               note("new", "note neuve")};
    // A new note is marked as changed just like an edited one. A merge tells them apart by whether
    // the service lists the id.
    c.changed_ids = {"edited", "new"};
    c.removed_ids = {"removed"};
    // The ids name the situation: "known-up" is the one upload the service already lists, and the
    // other four exist only locally.
    c.attachments = {file("up", "uploading"), file("unsent", "not_sent"), file("proc", "processing"),
                     file("fail", "failed"), file("known-up", "uploading")};
    // One waiting recording is listed by the service and the other is not, so a merge has to move
    // the first and keep the second.
    c.pending_audios = {audio("p-listed"), audio("p-waiting")};
    return c;
}

ReportRecord service_copy() {
    ReportRecord r;
    r.id = "r1";
    r.title = "DUPONT Marie";
    // The order differs from the local one, the locally removed note is still present, the edited
    // one has its old text, and one note is unknown locally. Each of these asks for a different
    // decision from the merge.
    r.notes = {note("removed", "retirée localement"), note("edited", "ancien texte"),
               note("saved", "texte enregistré"), note("theirs", "ajoutée dans l'application")};
    // This attachment shares its id with the removed note, so the local removal mark has to keep
    // it out too.
    r.attachments = {file("known-up", "processed"), file("removed", "processed")};
    r.audios = {audio("p-listed"), audio("a1", 65432)};
    return r;
}

}  // namespace

TEST(ConsultationMerge, ServiceCopyKeepsWhatIsNotConfirmed) {
    Consultation c = local_record();
    c.merge_report(service_copy());

    // Service order, the local edit at its place, the removal kept out, the new note after.
    ASSERT_EQ(ids_of(c.notes), (std::vector<std::string>{"edited", "saved", "theirs", "new"}));
    EXPECT_EQ(c.notes[0].content, "texte modifié ici");
    EXPECT_EQ(c.notes[2].content, "ajoutée dans l'application");

    // The service's attachments once (its status wins), then the uploads still under way; "processing"
    // and "failed" that the service does not list are gone.
    ASSERT_EQ(ids_of(c.attachments), (std::vector<std::string>{"known-up", "up", "unsent"}));
    EXPECT_EQ(c.attachments[0].status, "processed");

    // Audios follow the service's list. "p-listed" now appears there, so it leaves the pending
    // list and is not shown twice.
    EXPECT_EQ(ids_of(c.audios), (std::vector<std::string>{"p-listed", "a1"}));
    EXPECT_EQ(ids_of(c.pending_audios), (std::vector<std::string>{"p-waiting"}));
    EXPECT_EQ(c.changed_ids, (std::vector<std::string>{"edited", "new"})) << "a merge confirms nothing";
    // The removal mark outlives the merge. If it were dropped before a save confirmed the removal,
    // the next merge would bring the note back.
    EXPECT_EQ(c.removed_ids, (std::vector<std::string>{"removed"}));
    EXPECT_TRUE(c.created);
}

// The three fields follow different rules. A title that is not blank replaces the local one, a
// missing index keeps the local number, and completed can only be switched on.
TEST(ConsultationMerge, TitleDailyIndexAndCompleted) {
    struct Case {
        std::string_view name;
        std::string local_title;
        std::optional<std::uint64_t> local_index;
        bool local_completed;
        std::string report_title;
        std::optional<std::uint64_t> report_index;
        bool ready;
        std::string title;
        std::optional<std::uint64_t> index;
        bool completed;
    };
    // In the third row the local title is empty, so even the service's single space is taken: the
    // local title is protected from a blank one only when it has content.
    const Case cases[] = {
        {"a blank title keeps the local one", "Local", 3, false, "   ", std::nullopt, false, "Local", 3,
         false},
        {"a title replaces even a local one", "Local", 3, false, "Service", 4, false, "Service", 4, false},
        {"an empty local title takes a blank one", "", std::nullopt, false, " ", std::nullopt, false, " ",
         std::nullopt, false},
        {"content ready completes", "", std::nullopt, false, "", 1, true, "", 1, true},
        {"completed never goes back", "T", 2, true, "", std::nullopt, false, "T", 2, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Consultation c = Consultation::create("r", "t");
        c.title = k.local_title;
        c.daily_index = k.local_index;
        c.completed = k.local_completed;
        ReportRecord r;
        r.id = "r";
        r.title = k.report_title;
        r.daily_index = k.report_index;
        r.content_ready = k.ready;
        // The return value repeats the report's content_ready and not the merged state. In the
        // last row it is false although the consultation stays completed.
        EXPECT_EQ(c.merge_report(r), k.ready);
        EXPECT_EQ(c.title, k.title);
        EXPECT_EQ(c.daily_index, k.index);
        EXPECT_EQ(c.completed, k.completed);
    }
}

TEST(ConsultationMerge, AFailedFileStaysFailedWhileTheServiceStillReadsIt) {
    Consultation c = Consultation::create("r", "t");
    c.attachments = {file("f", "failed"), file("g", "processing")};
    ReportRecord r;
    r.id = "r";
    // "f" failed locally, "g" agrees on both sides and "h" is new. Only "f" keeps its local
    // status, because "processing" from the service is not yet an outcome and would hide the
    // failure from the user.
    r.attachments = {file("f", "processing"), file("g", "processing"), file("h", "processing")};
    c.merge_report(r);
    ASSERT_EQ(c.attachments.size(), 3u);
    EXPECT_EQ(c.attachments[0].status, "failed");
    EXPECT_EQ(c.attachments[1].status, "processing");
    // The second merge starts from the result of the first, so "f" is still marked as failed
    // locally when the finished status arrives.
    r.attachments[0].status = "processed";
    c.merge_report(r);
    EXPECT_EQ(c.attachments[0].status, "processed") << "a finished reading wins over the local failure";
}

// Built from the service alone, the consultation has no local marks. All four notes are therefore
// taken in service order, including the one that local_record would have kept out.
TEST(ConsultationMerge, FromReportExistsOnTheService) {
    ReportRecord r = service_copy();
    r.daily_index = 7;
    r.created_at = "2026-03-10T06:00:00.000Z";
    Consultation c = Consultation::from_report(r);
    EXPECT_TRUE(c.created);
    EXPECT_FALSE(c.unsaved);
    EXPECT_EQ(c.created_at, r.created_at);
    EXPECT_EQ(c.daily_index, 7u);
    EXPECT_EQ(ids_of(c.notes), (std::vector<std::string>{"removed", "edited", "saved", "theirs"}));
    EXPECT_TRUE(c.save_lock);
    EXPECT_FALSE(Consultation::create("x", "t").has_content()) << "cards are not content";
}

TEST(SaveMarks, OnlyWhatTheSaveCarriedIsCleared) {
    // "a" has been edited again since the save was sent, "b" is unchanged, and "gone" was sent but
    // no longer exists locally.
    std::vector<Note> notes = {note("a", "A v2"), note("b", "B"), note("c", "C")};
    std::vector<std::string> changed = {"a", "b", "gone", "unsent"};
    std::vector<Note> sent = {note("a", "A v1"), note("b", "B"), note("gone", "G")};
    // A mark is cleared only when the note's present content equals what was sent. "b" matches and
    // is cleared; "a" now holds v2 where v1 was sent, so clearing it would lose the second edit.
    remove_listed_ids_matched(changed, notes, sent);
    EXPECT_EQ(changed, (std::vector<std::string>{"a", "gone", "unsent"}))
        << "edited again, removed meanwhile and never sent all stay";

    std::vector<std::string> removed = {"x", "y", "z"};
    // Removal marks carry no content to compare, so each id that the save listed is simply taken
    // out.
    remove_listed_ids(removed, {"x", "z"});
    EXPECT_EQ(removed, (std::vector<std::string>{"y"}));

    // The ids only select: without ids nothing is returned, and the result follows the notes' own
    // order, not that of the ids.
    EXPECT_TRUE(map_saved_notes(notes, {}).empty());
    EXPECT_EQ(ids_of(map_saved_notes(notes, {"c", "a"})), (std::vector<std::string>{"a", "c"}))
        << "in the order of the notes";
}

TEST(Removals, EveryMatchOnlyMatches) {
    std::vector<Note> notes = {note("a", "1"), note("b", "2"), note("a", "3")};
    // Duplicates of an id are all removed, and the returned count tells the caller how many there
    // were. Zero means nothing changed.
    EXPECT_EQ(remove_entry(notes, "a"), 2u);
    EXPECT_EQ(ids_of(notes), (std::vector<std::string>{"b"}));
    EXPECT_EQ(remove_entry(notes, "A"), 0u) << "ids compare exactly";

    std::vector<std::string> ids = {"a", "b", "a"};
    EXPECT_EQ(remove_id(ids, "a"), 2u);
    EXPECT_EQ(ids, (std::vector<std::string>{"b"}));

    std::vector<DossierCard> cards(2);
    cards[0].id = "c1";
    cards[1].id = "c2";
    EXPECT_EQ(remove_card(cards, "none"), 0u);
    EXPECT_EQ(remove_card(cards, "c1"), 1u);

    // Five attachments cover the combinations. Only one with both the role "indication" and the
    // status "not_sent" is dropped; an indication already uploading stays, as does an unsent file
    // with another role or none.
    Attachment indication = file("i1", "not_sent");
    indication.role = "indication";
    Attachment sending = file("i2", "uploading");
    sending.role = "indication";
    Attachment other = file("o", "not_sent");
    other.role = "other";
    std::vector<Attachment> attachments = {indication, sending, file("plain", "not_sent"), other,
                                           file("failed", "failed")};
    EXPECT_EQ(drop_unsent_indications(attachments), 1u);
    EXPECT_EQ(ids_of(attachments), (std::vector<std::string>{"i2", "plain", "o", "failed"}));

    std::vector<Consultation> consultations = {Consultation::create("a", "t"), Consultation::create("b", "t"),
                                               Consultation::create("c", "t")};
    // An id that matches nothing, here "zz", is ignored and not counted.
    EXPECT_EQ(drop_deleted_consultations(consultations, {"a", "c", "zz"}), 2u);
    EXPECT_EQ(remove_report(consultations, "b"), 1u);
    std::vector<ReportRecord> reports(2);
    reports[0].id = "a";
    reports[1].id = "b";
    EXPECT_EQ(drop_deleted_reports(reports, {"b"}), 1u);
    EXPECT_EQ(ids_of(reports), (std::vector<std::string>{"a"}));
}

TEST(Labels, ReportAndAudio) {
    // Without a daily number the label is the generic one, whatever the title. With a number, a
    // blank title is replaced by "Rapport".
    EXPECT_EQ(report_label(std::nullopt, "DUPONT"), "Nouveau rapport");
    EXPECT_EQ(report_label(3, "   "), "#3 Rapport");
    EXPECT_EQ(report_label(3, " DUPONT "), "#3 DUPONT");
    // Zero is a valid number and not the same as a missing one. The no-break space and the em
    // space are trimmed like ordinary spaces.
    EXPECT_EQ(report_label(0, "\u00a0x\u2003"), "#0 x") << "Unicode white space";
    struct Case {
        std::optional<std::uint64_t> ms;
        std::string_view label;
    };
    // Milliseconds are cut down to whole seconds, not rounded: 59999 gives 0:59, and 65432 gives
    // 65 s, hence 1:05. Minutes do not roll over into hours, so an hour reads 60:00. A missing
    // length shows no time, while a length of 0 shows 0:00.
    const Case cases[] = {{std::nullopt, "Audio"}, {0, "Audio 0:00"},     {59999, "Audio 0:59"},
                          {61000, "Audio 1:01"},   {65432, "Audio 1:05"}, {600000, "Audio 10:00"},
                          {3600000, "Audio 60:00"}};
    for (const Case& k : cases) {
        EXPECT_EQ(audio_item_label(k.ms), k.label);
    }
}

TEST(PanelEntries, KindsNamesAndOrder) {
    Consultation c = Consultation::create("r", "t");
    c.notes = {Note{"n", "texte", "2026-03-10T07:30:00Z"}};
    c.attachments = {file("img", "uploading", true), file("pdf", "not_sent")};
    // The image, the note and the recording share one time, so the sort further down also has to
    // show how it treats ties.
    c.attachments[0].created_at = "2026-03-10T07:30:00Z";
    c.attachments[1].transcript = "lu";
    c.attachments[1].created_at = "2026-03-10T07:20:00Z";
    c.audios = {ReportAudio{61000, "a", "2026-03-10T07:30:00Z", "dicté"}};
    c.pending_audios = {ReportAudio{std::nullopt, "p", "2026-03-10T07:00:00Z", ""}};
    // Entries are gathered by kind: notes, attachments, audios, then pending audios. The sort by
    // time is a separate step, and its tie order depends on this one.
    std::vector<NoteView> entries = list_entries(c);
    ASSERT_EQ(ids_of(entries), (std::vector<std::string>{"n", "img", "pdf", "a", "p"}));
    EXPECT_EQ(entries[0],
              (NoteView{"n", "note", "texte", std::nullopt, std::nullopt, "2026-03-10T07:30:00Z"}));
    // The is_image flag decides both the kind and the name shown. The upload status is passed on
    // for files, and notes have none.
    EXPECT_EQ(entries[1], (NoteView{"img", "image", "", "Photo", "uploading", "2026-03-10T07:30:00Z"}));
    EXPECT_EQ(entries[2], (NoteView{"pdf", "file", "lu", "Fichier", "not_sent", "2026-03-10T07:20:00Z"}));
    EXPECT_EQ(entries[3].name, "Audio 1:01");
    EXPECT_EQ(entries[4].name, "Audio");
    // The sort must be stable. "n", "img" and "a" all have 07:30 and keep the order in which they
    // were gathered, after "p" at 07:00 and "pdf" at 07:20.
    sort_consultation_list(entries);
    EXPECT_EQ(ids_of(entries), (std::vector<std::string>{"p", "pdf", "n", "img", "a"}))
        << "oldest first, equal times keep notes, files, audio";

    std::vector<DossierCard> cards(3);
    cards[0].id = "mine-1";
    cards[0].consultation_id = "r";
    cards[1].id = "other";
    cards[1].consultation_id = "s";
    cards[2].id = "mine-2";
    cards[2].consultation_id = "r";
    // Cards are chosen by the consultation they belong to, not by their own id, and keep their
    // order.
    EXPECT_EQ(ids_of(collect_matching_items(cards, "r")), (std::vector<std::string>{"mine-1", "mine-2"}));
}

TEST(HistoryRows, NamesStatusSearchAndLocalRows) {
    ReportRecord listed;
    listed.id = "r7";
    listed.title = "Genou";
    listed.daily_index = 7;
    listed.status = "pending";
    listed.created_at = "2026-03-10T08:00:00.000Z";
    listed.notes = {note("n", "gonarthrose")};
    ReportRecord bare;
    // A report with no title, number or notes and a status the code has no special word for, to
    // show what is left when the usual sources are missing.
    bare.id = "bare";
    bare.status = "strange";
    bare.created_at = "2026-03-10T06:00:00.000Z";
    bare.attachments = {file("f", "processed")};
    bare.attachments[0].transcript = "lu";
    bare.audios = {ReportAudio{std::nullopt, "a", "t", "dicté"}};

    Consultation written = Consultation::create("r7", "x");
    written.completed = true;
    written.title = "Genou droit";
    written.daily_index = 7;
    // Has no counterpart among the reports, so it can appear only where local rows are added.
    Consultation started = Consultation::create("new", "2026-03-10T09:00:00.000Z");
    started.title = "Martin";
    started.notes = {note("m", "note locale")};

    // history_items gives one row for each report, in the order received. The started consultation
    // is not among them.
    auto items = history_items({listed, bare}, {written, started}, std::string("r7"));
    ASSERT_EQ(items.size(), 2u);
    // The search text joins the report's title, its number and its notes. It says "Genou" and not
    // "Genou droit", because the local title affects only the name.
    EXPECT_EQ(items[0], (HistoryItem{"r7", "#7 Genou droit", "2026-03-10T08:00:00.000Z", "completed", true,
                                     "Genou #7 gonarthrose"}))
        << "name and status from the local record, search from the report";
    // An unfamiliar status is passed through unchanged. With no title or notes, the search text
    // consists of the transcripts of the file and the recording.
    EXPECT_EQ(items[1], (HistoryItem{"bare", "Nouveau rapport", "2026-03-10T06:00:00.000Z", "strange", false,
                                     "lu dicté"}));

    // history_rows adds consultations that no report matches and sorts the result, so the 09:00
    // local one comes before the reports of 08:00 and 06:00.
    auto rows = history_rows({listed, bare}, {written, started}, std::string("new"));
    ASSERT_EQ(ids_of(rows), (std::vector<std::string>{"new", "r7", "bare"})) << "newest first";
    // The row is called "Nouveau rapport" although the consultation has a title, because it has no
    // daily number yet. The title can still be found through the search text.
    EXPECT_EQ(rows[0], (HistoryItem{"new", "Nouveau rapport", "2026-03-10T09:00:00.000Z", "pending", true,
                                    "Martin note locale"}));
    EXPECT_FALSE(rows[1].current);
    EXPECT_TRUE(history_rows({listed}, {}, std::nullopt)[0].current == false);

    // Only strings of length zero are dropped; one made of a space stays.
    EXPECT_EQ(present_strings({"a", "", " ", "b"}), (std::vector<std::string>{"a", " ", "b"}));
}

TEST(HistoryRows, StableNewestFirstByText) {
    std::vector<HistoryItem> items = {{"a", "", "2026-03-10T08:00:00Z", "", false, ""},
                                      {"b", "", "2026-03-10T08:00:00.500Z", "", false, ""},
                                      {"c", "", "2026-03-10T08:00:00Z", "", false, ""},
                                      {"d", "", "2026-03-10T08", "", false, ""}};
    // "a" and "c" have equal times and keep their given order, so the sort has to be stable. "d"
    // is a prefix of the others, therefore the smallest, and ends up last.
    sort_history_items(items);
    // '.' sorts before 'Z' byte by byte, and a prefix sorts before what it begins.
    EXPECT_EQ(ids_of(items), (std::vector<std::string>{"a", "c", "b", "d"}));
}

TEST(ConsultationMenu, RowsCountsAndWrittenReports) {
    ReportRecord one;
    one.id = "one";
    one.title = "Service";
    one.daily_index = 1;
    one.created_at = "2026-03-10T08:00:00Z";
    one.notes = {note("a", "a")};
    ReportRecord two;
    two.id = "two";
    two.created_at = "2026-03-10T09:00:00Z";
    two.notes = {note("a", "a"), note("b", "b")};
    two.attachments = {file("f", "processed")};
    two.content_ready = true;
    Consultation local = Consultation::create("one", "t");
    local.title = "Titre local";
    local.completed = true;
    // Four notes against one in the report, so the count shown reveals which side it was taken
    // from.
    local.notes = {note("1", ""), note("2", ""), note("3", ""), note("4", "")};

    // The wording of a row is supplied by the caller. This one joins its four arguments with bars,
    // which makes each visible in a single comparison.
    auto label = [](const std::string& l, const std::string& created, std::size_t count, bool written) {
        return fmt::format("{}|{}|{}|{}", l, created, count, written);
    };
    auto rows = menu_entries({one, two}, {local}, label);
    ASSERT_EQ(rows.size(), 2u);
    // The count 4 comes from the local notes and "written" from the local completed flag, while
    // the title stays the report's "Service".
    EXPECT_EQ(rows[0].label, "#1 Service|2026-03-10T08:00:00Z|4|true") << "the report's own label";
    // Without a local record everything comes from the report: 2 notes and 1 file make 3, and
    // content_ready makes it written.
    EXPECT_EQ(rows[1].label, "Nouveau rapport|2026-03-10T09:00:00Z|3|true");
    sort_menu_items(rows);
    EXPECT_EQ(ids_of(rows), (std::vector<std::string>{"two", "one"}));

    ReportRecord plain;
    plain.id = "plain";
    std::vector<ReportRecord> reports = {one, two, plain};
    // A report is flagged when its own content is ready or its local record is completed; "plain"
    // has neither. The result holds pointers into the vector passed in, so that vector must
    // outlive it and must not be resized meanwhile.
    auto flagged = flagged_reports(reports, {local});
    ASSERT_EQ(flagged.size(), 2u);
    EXPECT_EQ(flagged[0], &reports[0]);
    EXPECT_EQ(flagged[1], &reports[1]);
}

TEST(SmallRules, ReportIdsRetentionAddressAndTakeChars) {
    // Entries that are not strings are skipped one by one. If reportIds is missing or is not an
    // array, the result is empty and not an error.
    EXPECT_EQ(collect_report_ids(json::Json::parse(R"({"reportIds": [1, "a", null, "b"]})")),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(collect_report_ids(json::Json::parse(R"({"reportIds": "a"})")).empty());
    EXPECT_TRUE(collect_report_ids(json::Json::parse(R"({})")).empty());

    // The longer period, 720 hours or 30 days, applies only when the part after the at sign equals
    // the given domain, compared without regard to case. A domain that merely ends the same way
    // gets 168 hours, or 7 days, as does a missing address.
    EXPECT_EQ(retention_hours("dr.martin@Tavorin.CH", "tavorin.ch"), 720u);
    EXPECT_EQ(retention_hours("dr.martin@other.ch", "tavorin.ch"), 168u);
    EXPECT_EQ(retention_hours("x@notavorin.ch", "tavorin.ch"), 168u) << "the whole domain after the at sign";
    EXPECT_EQ(retention_hours(std::nullopt, "tavorin.ch"), 168u);

    EXPECT_EQ(web_app_address("https://app.tavorin.ch/app//", "3f2a-b"),
              "https://app.tavorin.ch/app/reports/3f2a-b");
    // The id is escaped as a single path segment, so a slash, question mark or hash in it cannot
    // alter the address. é becomes its two UTF-8 bytes, and dots stay as they are.
    EXPECT_EQ(web_app_address("https://app.tavorin.ch/app", "a/../b?c#d é"),
              "https://app.tavorin.ch/app/reports/a%2F..%2Fb%3Fc%23d%20%C3%A9");

    // Counts characters and not bytes: three accented letters take 6 bytes. A text shorter than
    // the limit is returned whole.
    EXPECT_EQ(text::take_chars("éèàbc", 3), "éèà");
    EXPECT_EQ(text::take_chars("éèàbc", 3).size(), 6u);
    EXPECT_EQ(text::take_chars("0123456789", 26), "0123456789");
    EXPECT_EQ(text::take_chars("abc", 0), "");
    EXPECT_EQ(text::take_chars("a😀b", 2), "a😀") << "a four-byte character is never split";
}

TEST(SelectionText, LinesTrimmedAtTheEndBlankOnesDroppedAndCut) {
    struct Case {
        const char* name;
        std::string text;
        std::string cleaned;
    };
    // Each line loses the white space at its end and is dropped if nothing remains. That also
    // disposes of the \r of a Windows break, since \n alone separates lines. Indentation is kept
    // because it can carry meaning in the copied text.
    const Case cases[] = {
        {"windows breaks, blank lines, trailing spaces",
         "Allergie : pénicilline  \r\n\r\n   \r\n  Traitement : aucun\t\r\n",
         "Allergie : pénicilline\n  Traitement : aucun"},
        {"leading indentation stays", "  a\n    b", "  a\n    b"},
        {"a lone \\r inside a line is white space only at its end", "a\rb\r\n", "a\rb"},
        {"unicode white space at the end", "Note\u00a0\u2003\nfin", "Note\nfin"},
        {"only white space", " \r\n\t\n\u00a0", ""},
        {"no final break", "seule ligne", "seule ligne"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_selection(c.text), c.cleaned);
    }
    // Gives the same cleaned lines as a list, without joining them.
    EXPECT_EQ(selection_lines("a \r\n\r\nb\n"), (std::vector<std::string>{"a", "b"}));

    // 30,000 accented letters become a note of their first 20,000 characters (40,000 bytes).
    std::string long_text;
    for (int i = 0; i < 30000; ++i) {
        long_text += "é";
    }
    std::string kept = clean_selection(long_text);
    EXPECT_EQ(kept.size(), 40000u);
    // The limit applies to the joined text: a, b, the break and c make 4, and d is cut.
    EXPECT_EQ(clean_selection("ab\ncd", 4), "ab\nc") << "the line break counts as a character";
}

TEST(Indication, OnlyAUsableRequestDocumentCounts) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::optional<std::string>, std::string>> items;  // role, status
        bool usable;
    };
    // An indication counts as usable unless its status is "failed" or "not_sent". An upload still
    // under way is enough, a file without the role never counts, and one usable entry suffices
    // beside a failed one.
    const Case cases[] = {
        {"none", {}, false},
        {"a failed one", {{"indication", "failed"}}, false},
        {"an unsent one", {{"indication", "not_sent"}}, false},
        {"uploading", {{"indication", "uploading"}}, true},
        {"as the service reports it", {{"indication", "processed"}}, true},
        {"a plain file", {{std::nullopt, "processed"}}, false},
        {"a failed one beside a sent one", {{"indication", "failed"}, {"indication", "processing"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Consultation consultation = Consultation::create("r", "t");
        for (const auto& [role, status] : c.items) {
            Attachment item = file("a", status);
            item.role = role;
            consultation.attachments.push_back(item);
        }
        EXPECT_EQ(has_indication(consultation), c.usable);
    }
}
