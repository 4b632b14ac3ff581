/*
 * Checks how read_record and read_records turn parsed JSON into the bridge's record types, and
 * what the message says when they refuse. A record may arrive as an object with named members or
 * as an array with the members in their fixed order. The tests set out which members may be left
 * out, which may be null and which wrong types are refused. Refusals go through expect_refused,
 * which looks for a fragment of the message and not for all of it.
 */
#include "web-bridge/records.h"

#include <gtest/gtest.h>

namespace tavorin::bridge {
namespace {

using json::Json;

Json parse(std::string_view text) {
    return Json::parse(text);
}

// A failed read: the message must name what the case says.
template <typename Record>
void expect_refused(std::string_view text, std::string_view named) {
    auto record = read_record<Record>(parse(text));
    // This fatal assertion returns from the helper only, which is enough to keep error() from
    // being read on a success. The calling test goes on with its next check.
    ASSERT_FALSE(record.has_value()) << text;
    EXPECT_NE(record.error().find(named), std::string::npos) << record.error();
}

TEST(ExamContextRecord, OptionalMembersAndTheArrayForm) {
    auto minimal = read_record<ExamContext>(parse(R"({"examKey": "k1", "exam": "IRM genou"})"));
    ASSERT_TRUE(minimal.has_value()) << minimal.error();
    EXPECT_EQ(*minimal, (ExamContext{"k1", "IRM genou"}));

    // A null dossier reads as absent, while an empty indicationError stays an empty string. The
    // unknown member "Other" is ignored, whatever it holds.
    auto full = read_record<ExamContext>(parse(R"({"examKey": "k", "exam": "e", "modality": "MR",
        "patient": "Dupont", "dossier": null, "indication": {"mimeType": "application/pdf", "base64": "QQ=="},
        "indicationError": "", "Other": {"nested": [1]}})"));
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->modality, "MR");
    EXPECT_EQ(full->dossier, std::nullopt);
    EXPECT_EQ(full->indication, (ExamFile{"application/pdf", std::nullopt, "QQ=="}));
    EXPECT_EQ(full->indication_error, "");

    // In the array form the place decides the member. Optional members at the end may be left off,
    // so two elements are enough here.
    EXPECT_EQ(read_record<ExamContext>(parse(R"(["k", "e"])")).value(), (ExamContext{"k", "e"}));
    EXPECT_EQ(
        read_record<ExamContext>(parse(R"({"examKey": "k", "exam": "e", "indication": null})"))->indication,
        std::nullopt);
}

TEST(ExamContextRecord, Refusals) {
    struct Case {
        std::string_view text;
        std::string_view named;
    };
    // Member names are case-sensitive: "ExamKey" counts as unknown, and examKey is then reported
    // missing. For arrays, one element is too few because exam is required, and eight are too many
    // for seven members.
    const Case cases[] = {
        {R"({"examKey": "k"})", "`exam`"},
        {R"({"ExamKey": "k", "exam": "e"})", "`examKey`"},
        {R"({"examKey": "k", "exam": "e", "indication": {}})", "`mimeType`"},
        {R"({"examKey": 5, "exam": "e"})", "integer `5`, expected a string"},
        {R"(["k"])", "invalid length 1, expected struct ExamContext with 7 elements"},
        {R"(["k", "e", null, null, null, null, null, null])",
         "invalid length 8, expected fewer elements in array"},
        {R"(null)", "invalid type: null, expected struct ExamContext"},
        {R"("text")", "expected struct ExamContext"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        expect_refused<ExamContext>(c.text, c.named);
    }
}

TEST(ExamFileRecord, FileNameAbsentOrEmptyAndArrayLength) {
    // An absent file name and an empty one stay distinct: the first gives no value, the second an
    // empty string.
    EXPECT_EQ(read_record<ExamFile>(parse(R"({"mimeType": "image/png", "base64": ""})"))->filename,
              std::nullopt);
    EXPECT_EQ(
        read_record<ExamFile>(parse(R"({"mimeType": "image/png", "filename": "", "base64": ""})"))->filename,
        "");
    EXPECT_EQ(read_record<ExamFile>(parse(R"(["a/b", null, "QQ=="])")).value(),
              (ExamFile{"a/b", std::nullopt, "QQ=="}));
    // The third element is the required base64 text, so a shorter array is refused.
    expect_refused<ExamFile>(R"(["image/png", null])", "struct ExamFile with 3 elements");
}

TEST(BrowserCaretRecord, DefaultsRefusalsAndRoundTrip) {
    // Only "before" is required; the other two texts default to empty. Null is not accepted as an
    // empty text.
    EXPECT_EQ(read_record<BrowserCaret>(parse(R"({"before": ""})")).value(), BrowserCaret{});
    expect_refused<BrowserCaret>(R"({"before": null})", "invalid type: null, expected a string");
    expect_refused<BrowserCaret>(R"({"after": "x"})", "missing field `before`");

    BrowserCaret empty;
    // Writing puts out all three members, even empty ones, so the result can always be read back.
    EXPECT_EQ(json::compact(empty.serialize()), R"({"after":"","before":"","selected":""})");
    BrowserCaret caret{"avant", "choisi", "après"};
    EXPECT_EQ(read_record<BrowserCaret>(caret.serialize()).value(), caret);
}

TEST(WebFieldRecord, DefaultsAndTypeErrors) {
    // The id is the one required member; the rest take their defaults.
    EXPECT_EQ(read_record<WebField>(parse(R"({"id": "f1"})")).value(), (WebField{.id = "f1"}));
    auto field = read_record<WebField>(parse(
        R"({"id": "f", "key": "k", "label": "Motif", "section": "S", "kind": "textarea", "disabled": true,
            "readOnly": true, "placeholder": "p", "value": "v"})"));
    ASSERT_TRUE(field.has_value()) << field.error();
    EXPECT_TRUE(field->disabled);
    EXPECT_TRUE(field->read_only);
    EXPECT_EQ(field->value, "v");
    // Values are not converted: a number is no text, and the text "true" is no boolean.
    expect_refused<WebField>(R"({"id": 3})", "integer `3`, expected a string");
    expect_refused<WebField>(R"({"id": "f", "disabled": "true"})", "string \"true\", expected a boolean");
    // Of two wrong values the one under the smaller key is named; type errors come before missing members.
    expect_refused<WebField>(R"({"readOnly": 1, "disabled": 2})", "integer `2`, expected a boolean");
}

TEST(FillResultRecord, LengthDeltaAndScreenPosition) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> delta;  // none: refused
    };
    // The delta must be a JSON integer that fits in 64 signed bits: 9223372036854775807 passes and
    // one more is refused. 3.0 and 1e2 are refused although their values are whole. An absent
    // delta gives 0, but null does not. This is stricter than the reply to a focused fill, where
    // an unusable delta turns into 0.
    const Case cases[] = {
        {R"({"id": "f", "ok": true, "lengthDelta": -5})", -5},
        {R"({"id": "f", "ok": true})", 0},
        {R"({"id": "f", "ok": true, "lengthDelta": 9223372036854775807})", INT64_MAX},
        {R"({"id": "f", "ok": true, "lengthDelta": 9223372036854775808})", std::nullopt},
        {R"({"id": "f", "ok": true, "lengthDelta": 3.0})", std::nullopt},
        {R"({"id": "f", "ok": true, "lengthDelta": 1e2})", std::nullopt},
        {R"({"id": "f", "ok": true, "lengthDelta": null})", std::nullopt},
        {R"({"id": "f", "ok": true, "lengthDelta": "4"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = read_record<FillResult>(parse(c.text));
        if (c.delta) {
            ASSERT_TRUE(result.has_value()) << result.error();
            EXPECT_EQ(result->length_delta, *c.delta);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_NE(result.error().find("i64"), std::string::npos) << result.error();
        }
    }
    // Screen positions are floating point, so the integer 120 is accepted and becomes 120.0.
    // Unlike the delta, a position may be null, which means none.
    auto placed =
        read_record<FillResult>(parse(R"({"id": "f", "ok": false, "screenX": 120, "screenY": null})"));
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(placed->screen_x, 120.0);
    EXPECT_EQ(placed->screen_y, std::nullopt);
    expect_refused<FillResult>(R"({"id": "f", "ok": true, "screenX": "1"})", "expected f64");
    expect_refused<FillResult>(R"(["f"])", "struct FillResult with 7 elements");
}

TEST(MenuAndBlockResultRecords, DefaultsAndRefusals) {
    EXPECT_EQ(read_record<MenuResult>(parse(R"({"ok": false})")).value(), MenuResult{});
    // An absent "missing" gives an empty list, but null is not taken as one.
    expect_refused<MenuResult>(R"({"ok": true, "missing": null})", "expected a sequence");
    expect_refused<MenuResult>(R"({"ok": true, "missing": ["a", 2]})", "integer `2`, expected a string");
    EXPECT_EQ(read_record<MenuResult>(parse(R"({"ok": true, "missing": ["a", "b"]})"))->missing,
              (std::vector<std::string>{"a", "b"}));

    // Only "ok" is required. The array form below needs just that one element too.
    EXPECT_EQ(read_record<BlockResult>(parse(R"({"ok": true})")).value(),
              (BlockResult{true, false, std::nullopt}));
    expect_refused<BlockResult>(R"({"added": true})", "missing field `ok`");
    EXPECT_EQ(read_record<BlockResult>(parse(R"([true])")).value(), (BlockResult{true, false, std::nullopt}));
}

TEST(RecordLists, FirstBadElementRefusesTheList) {
    auto fields = read_records<WebField>(parse(R"([{"id": "a"}, {"id": "b"}])"));
    ASSERT_TRUE(fields.has_value());
    EXPECT_EQ(fields->size(), 2u);
    // The second element has no id. The good first element is dropped along with it, so a caller
    // never gets part of a list.
    auto refused = read_records<WebField>(parse(R"([{"id": "a"}, {"label": "x"}])"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("`id`"), std::string::npos);
    // Null is not an empty list. An absent "fields" key in a reply is a separate case, which
    // list_page_fields answers with an empty list.
    EXPECT_FALSE(read_records<WebField>(parse("null")).has_value());
}

}  // namespace
}  // namespace tavorin::bridge
