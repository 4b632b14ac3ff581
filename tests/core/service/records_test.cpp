/*
 * Exercises the records exchanged with the service: reading a report, picking its text, writing
 * notes, attachments and audio takes, merging notes into raw attachment items, and deriving
 * storage paths and MIME types. Reading is lenient: a report must be an object with a text id,
 * while a wrong optional field falls back to a default or to nothing, and a list item without an
 * id is skipped. Merging works on JSON items, and those it neither replaces nor removes come
 * through unchanged.
 */
#include "core/service/records.h"

#include <gtest/gtest.h>

#include <set>

using namespace tavorin;
using namespace tavorin::api;
using json::Json;

TEST(ReportRecord, ReadsWhatTheServiceSends) {
    struct Case {
        std::string_view name;
        Json report;
        std::function<void(const std::optional<ReportRecord>&)> check;
    };
    // Status falls back to "pending" when missing or not text, yet an empty string is kept. A
    // daily index of 7.5, -1 or "7" is left empty without losing the record. content_ready needs
    // both the completed status and some text: two blanks are not enough, whereas an empty first
    // document followed by "texte" is.
    const std::vector<Case> cases = {
        {"numeric id", {{"id", 7}}, [](const auto& r) { EXPECT_FALSE(r); }},
        {"not an object", Json::array({1}), [](const auto& r) { EXPECT_FALSE(r); }},
        {"status missing is pending", {{"id", "r"}}, [](const auto& r) { EXPECT_EQ(r->status, "pending"); }},
        {"status not text is pending",
         {{"id", "r"}, {"status", 3}},
         [](const auto& r) { EXPECT_EQ(r->status, "pending"); }},
        {"empty status stays empty",
         {{"id", "r"}, {"status", ""}},
         [](const auto& r) { EXPECT_EQ(r->status, ""); }},
        {"title trimmed",
         {{"id", "r"}, {"title", " \u00A0Consultation\n"}},
         [](const auto& r) { EXPECT_EQ(r->title, "Consultation"); }},
        {"dailyIndex 7",
         {{"id", "r"}, {"dailyIndex", 7}},
         [](const auto& r) { EXPECT_EQ(r->daily_index, 7u); }},
        {"dailyIndex 7.5",
         {{"id", "r"}, {"dailyIndex", 7.5}},
         [](const auto& r) { EXPECT_FALSE(r->daily_index); }},
        {"dailyIndex -1",
         {{"id", "r"}, {"dailyIndex", -1}},
         [](const auto& r) { EXPECT_FALSE(r->daily_index); }},
        {"dailyIndex text",
         {{"id", "r"}, {"dailyIndex", "7"}},
         [](const auto& r) { EXPECT_FALSE(r->daily_index); }},
        {"dailyIndex largest",
         {{"id", "r"}, {"dailyIndex", UINT64_MAX}},
         [](const auto& r) { EXPECT_EQ(r->daily_index, UINT64_MAX); }},
        {"attachments sorted by type",
         {{"id", "r"},
          {"attachments",
           {{{"id", "n1"}, {"type", "note"}, {"content", " a "}},
            {{"type", "note"}, {"content", "no id"}},
            {{"id", "f1"}, {"type", "file"}, {"filename", "x.pdf"}, {"role", "indication"}},
            {{"id", "i1"}, {"type", "IMAGE"}},
            {{"id", "i2"}, {"type", "image"}, {"transcript", "lu"}, {"role", 3}},
            {{"id", "a1"}, {"type", "audio"}}}}},
         [](const auto& r) {
             // The note without an id is gone, and the content keeps its spaces, unlike the title.
             ASSERT_EQ(r->notes.size(), 1u);
             EXPECT_EQ(r->notes[0].content, " a ");
             // Types match by exact case, so i1 with IMAGE goes to neither list, and nor does the
             // audio item.
             ASSERT_EQ(r->attachments.size(), 2u);
             EXPECT_EQ(r->attachments[0].id, "f1");
             EXPECT_FALSE(r->attachments[0].is_image);
             EXPECT_EQ(r->attachments[0].role, "indication");
             EXPECT_EQ(r->attachments[1].id, "i2");
             EXPECT_TRUE(r->attachments[1].is_image);
             EXPECT_EQ(r->attachments[1].transcript, "lu");
             EXPECT_FALSE(r->attachments[1].role);
         }},
        {"audios oldest first, stable",
         {{"id", "r"},
          {"audios",
           {{{"id", "late"}, {"createdAt", "2024-03-05T10:00:00.000Z"}, {"durationMs", 1500}},
            {{"id", "early"}, {"createdAt", "2024-03-05T09:00:00.000Z"}, {"transcript", " dit \n"}},
            {{"id", "none"}},
            {{"id", "early2"}, {"createdAt", "2024-03-05T09:00:00.000Z"}, {"durationMs", -4}},
            {{"createdAt", "2024-03-05T08:00:00.000Z"}}}}},
         [](const auto& r) {
             std::vector<std::string> ids;
             for (const auto& a : r->audios) {
                 ids.push_back(a.id);
             }
             // The take without createdAt sorts first, and the one without an id is dropped. early
             // and early2 share a time and stay in the order they came, which the indexes below
             // rely on.
             EXPECT_EQ(ids, (std::vector<std::string>{"none", "early", "early2", "late"}));
             EXPECT_EQ(r->audios[1].transcript, "dit");
             EXPECT_EQ(r->audios[3].duration_ms, 1500u);
             EXPECT_FALSE(r->audios[2].duration_ms);
         }},
        {"completed with blank content and no document",
         {{"id", "r"}, {"status", "completed"}, {"content", "  "}},
         [](const auto& r) { EXPECT_FALSE(r->content_ready); }},
        {"completed with a second document",
         {{"id", "r"}, {"status", "completed"}, {"documents", {{{"content", ""}}, {{"content", "texte"}}}}},
         [](const auto& r) { EXPECT_TRUE(r->content_ready); }},
        {"text but not completed",
         {{"id", "r"}, {"status", "processing"}, {"content", "texte"}},
         [](const auto& r) { EXPECT_FALSE(r->content_ready); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = ReportRecord::from_json(c.report);
        // Stops before check dereferences an empty record. Rows without a text id skip this, since
        // their check expects no record.
        if (c.report.is_object() && c.report.value("id", Json()).is_string()) {
            ASSERT_TRUE(record);
        }
        c.check(record);
    }
}

// Blank and empty are not the same here. Content made only of whitespace is passed over, but a
// document is skipped only when its content is empty or missing, so " \n" followed by a document
// holding " " gives " ". The text found is returned untrimmed.
TEST(ReportContent, ContentThenFirstDocument) {
    struct Case {
        std::string_view name;
        Json report;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"content kept with its spaces", {{"content", "  texte  "}}, "  texte  "},
        {"blank content falls to documents", {{"content", " \n"}, {"documents", {{{"content", " "}}}}}, " "},
        {"first non-empty document",
         {{"documents", {{{"x", 1}}, {{"content", ""}}, {{"content", "b"}}}}},
         "b"},
        {"content not a string", {{"content", 3}}, std::nullopt},
        {"nothing", Json::object(), std::nullopt},
        {"not an object", Json("texte"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(report_content(c.report), c.expected);
    }
}

TEST(Records, WritersSortKeysAndReadersRoundTrip) {
    Note note{"n1", "texte", "2024-03-05T08:09:10.123Z"};
    // Sorted keys make the text predictable enough to compare whole. The type is added by the
    // writer, as the note above is built without one.
    EXPECT_EQ(json::compact(note.to_json()),
              R"({"content":"texte","createdAt":"2024-03-05T08:09:10.123Z","id":"n1","type":"note"})");
    EXPECT_EQ(Note::from_json(note.to_json()), note);

    Attachment file = Attachment::create("scan.pdf", "application/pdf");
    EXPECT_EQ(file.status, "processing");
    EXPECT_FALSE(file.is_image);
    // Fixed values let the JSON below be compared exactly; the transcript is set to show that the
    // writer leaves it out.
    file.id = "a1";
    file.created_at = "t";
    file.transcript = "never written";
    EXPECT_EQ(
        json::compact(file.to_json()),
        R"({"createdAt":"t","filename":"scan.pdf","id":"a1","mimeType":"application/pdf","status":"processing","type":"file"})");
    file.role = "indication";
    EXPECT_EQ(file.to_json()["role"], "indication");
    // is_image comes from the MIME type, not the file name, and the match is case-sensitive.
    EXPECT_TRUE(Attachment::create("p.png", "image/png").is_image);
    EXPECT_FALSE(Attachment::create("p.png", "Image/png").is_image);

    AudioTake take = AudioTake::create(4200);
    EXPECT_EQ(take.created_at, take.started_at);
    EXPECT_EQ(take.duration_ms, 4200u);
    EXPECT_EQ(take.id.size(), 36u);
}

TEST(Records, NotesAttachmentsJson) {
    // With neither notes nor text the result is empty, not an empty array.
    EXPECT_FALSE(notes_attachments_json({}, std::nullopt, "t"));
    auto one = notes_attachments_json({}, std::string("dictée"), "2024-01-01T00:00:00.000Z");
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0]["content"], "dictée");
    EXPECT_EQ((*one)[0]["createdAt"], "2024-01-01T00:00:00.000Z");
    EXPECT_EQ((*one)[0]["type"], "note");
    auto two = notes_attachments_json({Note{"n1", "a", "t"}}, std::string("b"), "t2");
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0]["id"], "n1");
    // The added text gets an id of its own and goes after the notes already there.
    EXPECT_NE((*two)[1]["id"], "n1");
}

TEST(Records, MergeNoteAttachments) {
    Json a{{"id", "A"}, {"type", "file"}};
    Json b{{"id", "B"}, {"type", "note"}, {"content", "old"}};
    Json c{{"id", "C"}, {"type", "image"}};
    Json no_id{{"type", "file"}};
    Note b2{"B", "new", "t"};
    Note d{"D", "d", "t"};
    Note c_again{"C", "c", "t"};
    auto ids = [](const std::vector<Json>& items) {
        std::vector<std::string> out;
        for (const auto& i : items) {
            out.push_back(i.value("id", "-"));
        }
        return out;
    };
    struct Case {
        std::string_view name;
        std::vector<Json> items;
        std::vector<Note> notes;
        std::vector<std::string> removed;
        std::vector<std::string> expected;
    };
    // Matching goes by id. In the first row b2 takes the place of B, D matches nothing and goes at
    // the end, and C is removed. Removal also wins over a note: c_again has the id C but does not
    // bring it back. Items without an id stay where they are, shown as "-".
    const std::vector<Case> cases = {
        {"replace, append, remove", {a, b, c}, {b2, d}, {"C"}, {"A", "B", "D"}},
        {"nothing removed", {a, b, c}, {b2, d}, {}, {"A", "B", "C", "D"}},
        {"note of a removed id is not appended", {a, c}, {c_again}, {"C"}, {"A"}},
        {"items without id kept", {no_id, a}, {d}, {}, {"-", "A", "D"}},
        {"empty report", {}, {d}, {}, {"D"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto merged = merge_note_attachments(c.items, c.notes, c.removed);
        EXPECT_EQ(ids(merged), c.expected);
    }
    // Compares whole items, which ids alone cannot show: B becomes exactly the JSON of the note,
    // and A is unchanged.
    auto merged = merge_note_attachments({a, b, c}, {b2}, {});
    EXPECT_EQ(merged[1], b2.to_json());
    EXPECT_EQ(merged[0], a);
}

TEST(Records, StoragePaths) {
    struct Case {
        std::string name;
        std::string expected_safe;
    };
    // A run of unsuitable characters becomes one underscore: in the first row the space and the
    // bracket before 1 merge, and the accents fold to plain letters. Not all accented letters
    // fold, so "ÁÑÖßÿ" ends up as "attachment", as do names of just dots and underscores such as
    // "_.._". Slashes are replaced so that the name stays one segment.
    const std::vector<Case> cases = {
        {"Scan été 2024 (1).PDF", "Scan_ete_2024_1_.PDF"},
        {"___", "attachment"},
        {"日本", "attachment"},
        {"-x-", "-x-"},
        {"..", "attachment"},
        {".", "attachment"},
        {"_.._", "attachment"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"a/b\\c", "a_b_c"},
        {"ÀÇÉàçèíóùü", "ACEaceiouu"},
        {"ÁÑÖßÿ", "attachment"},
        {"x\u00A0\u00A0y", "x_y"},
        {"..pdf", "..pdf"},
        {"", "attachment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Attachment attachment{.id = "a1", .filename = c.name};
        std::string path = attachment_storage_path(attachment, "r1");
        EXPECT_EQ(path, "attachments/r1/a1/" + c.expected_safe);
        // No segment may be the folder itself or its parent.
        std::string segment = path.substr(path.rfind('/') + 1);
        EXPECT_NE(segment, ".");
        EXPECT_NE(segment, "..");
    }
    EXPECT_EQ(audio_storage_path("r1", "a1"), "reports/r1/audios/a1.wav");
}

TEST(Records, MimeTypes) {
    struct Case {
        std::string_view name;
        std::optional<std::string> expected;
    };
    // The extension decides, whatever its case, and ".pdf" counts as having one. Unknown, missing
    // and empty extensions give no type instead of a generic one.
    const std::vector<Case> cases = {
        {"photo.JPG", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"x.heif", "image/heic"},
        {".pdf", "application/pdf"},
        {"lettre.odt", "application/vnd.oasis.opendocument.text"},
        {"archive.tar.gz", std::nullopt},
        {"README", std::nullopt},
        {"notes.doc", std::nullopt},
        {"trailing.", std::nullopt},
        {"a.webp", "image/webp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mime_type_for(c.name), c.expected);
    }
}
