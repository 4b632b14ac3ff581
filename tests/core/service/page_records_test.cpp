/*
 * Checks how JSON becomes the page records, and which shapes are refused. JSON text goes through
 * parse and then page_records::read, read_list or reply_list, whose result holds either a value or
 * an error text. A record may come as an object with named keys or as an array of values in a
 * fixed order, and both forms are tried. The tables keep the expected result in an optional, where
 * an empty one means that reading must fail.
 */
#include "core/service/page_records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace tavorin;
using json::Json;

namespace {

Json parse(std::string_view text) {
    return Json::parse(text);
}

}  // namespace

TEST(PageReportRecord, FormsDefaultsAndRefusals) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::optional<PageReport> read;  // none: refused
    };
    // An absent key and a null one differ: without owner the field is an empty string, while owner
    // null refuses the record. An array may stop after the id, but a sixth value is refused. Types
    // are not converted, so mine must be a JSON boolean, neither "true" nor 1.
    const Case cases[] = {
        {"only the id", R"({"reportId": "r"})", PageReport{"r", "", false, std::nullopt, std::nullopt}},
        {"array of the id", R"(["r"])", PageReport{"r", "", false, std::nullopt, std::nullopt}},
        {"five values, fourth null", R"(["r", "o", true, null, "t"])",
         PageReport{"r", "o", true, std::nullopt, "t"}},
        {"six values", R"(["r", "o", true, null, "t", 1])", std::nullopt},
        {"owner null", R"({"reportId": "r", "owner": null})", std::nullopt},
        {"mine as a string", R"({"reportId": "r", "mine": "true"})", std::nullopt},
        {"mine as a number", R"({"reportId": "r", "mine": 1})", std::nullopt},
        {"title of another type", R"({"reportId": "r", "title": 3})", std::nullopt},
        {"key in other case", R"({"ReportId": "r"})", std::nullopt},
        {"unknown keys skipped", R"({"reportId": "r", "x": [1], "y": {"a": null}, "z": null})",
         PageReport{"r", "", false, std::nullopt, std::nullopt}},
        {"the last of a repeated key", R"({"reportId": "first", "reportId": "second"})",
         PageReport{"second", "", false, std::nullopt, std::nullopt}},
        {"null", "null", std::nullopt},
        {"a string", R"("r")", std::nullopt},
        {"id null", R"({"reportId": null})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = page_records::read<PageReport>(parse(c.text));
        // Both sides must agree before either is dereferenced, and ASSERT_EQ leaves the test if
        // they don't. The condition keeps error() from being asked of a successful read.
        ASSERT_EQ(read.has_value(), c.read.has_value()) << (read ? "" : read.error());
        if (read) {
            EXPECT_EQ(*read, *c.read);
        } else {
            EXPECT_FALSE(read.error().empty());
        }
    }
}

TEST(PageAudioRecord, Duration) {
    struct Case {
        std::string_view value;
        // An empty outer value is a refusal; a filled outer with an empty inner is a record
        // without a duration, as for null; both filled is a duration, as for 1500.
        std::optional<std::optional<std::uint64_t>> duration;  // outer none: refused
    };
    // The written form counts: 1500.0 and 1.5e3 equal 1500 yet are refused. The largest 64-bit
    // unsigned value is read exactly, and one more is refused instead of wrapping to 0.
    const Case cases[] = {
        {"1500", std::optional<std::uint64_t>(1500)},
        {"0", std::optional<std::uint64_t>(0)},
        {"18446744073709551615", std::optional<std::uint64_t>(UINT64_MAX)},
        {"null", std::optional<std::uint64_t>()},
        {"1500.0", std::nullopt},
        {"1.5e3", std::nullopt},
        {"-1", std::nullopt},
        {"18446744073709551616", std::nullopt},
        {"\"1500\"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Doubled braces come out of fmt as single ones. The value goes in unquoted, so null stays
        // a JSON null and the row that brings its own quotes becomes a string.
        auto read = page_records::read<PageAudio>(parse(
            fmt::format(R"({{"audioId": "a", "createdAt": "t", "url": "u", "durationMs": {}}})", c.value)));
        ASSERT_EQ(read.has_value(), c.duration.has_value()) << (read ? "" : read.error());
        if (read) {
            EXPECT_EQ(read->duration_ms, *c.duration);
        }
    }
    EXPECT_EQ(page_records::read<PageAudio>(parse(R"({"audioId": "a", "createdAt": "t", "url": "u"})"))
                  ->duration_ms,
              std::nullopt);
    // By position the duration is third, before the url, and null holds its place. An array that
    // stops at the duration is refused because the url is required.
    EXPECT_EQ(page_records::read<PageAudio>(parse(R"(["a", "t", null, "u"])")).value(),
              (PageAudio{"a", "t", std::nullopt, "u"}));
    EXPECT_FALSE(page_records::read<PageAudio>(parse(R"(["a", "t", 1])")).has_value());
    EXPECT_FALSE(page_records::read<PageAudio>(parse(R"({"audioId": "a", "createdAt": "t"})")).has_value());
}

TEST(PageAudioRecord, ReportsAndReplyLists) {
    auto empty =
        page_records::read<PageAudioReport>(parse(R"({"reportId": "r", "createdAt": "t", "audios": []})"));
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(*empty, (PageAudioReport{"r", std::nullopt, "t", {}}));
    // Null, an object and a missing key are each refused for audios, so having no audio must be
    // sent as an empty array.
    EXPECT_FALSE(
        page_records::read<PageAudioReport>(parse(R"({"reportId": "r", "createdAt": "t", "audios": null})")));
    EXPECT_FALSE(
        page_records::read<PageAudioReport>(parse(R"({"reportId": "r", "createdAt": "t", "audios": {}})")));
    EXPECT_FALSE(page_records::read<PageAudioReport>(parse(R"({"reportId": "r", "createdAt": "t"})")));

    struct Case {
        std::string_view name;
        std::string_view reply;
        std::optional<std::size_t> count;  // none: refused
    };
    // A reply without the reports key, or one that is not an object, counts as an empty list. Once
    // the key is there it must hold an array, and a single bad item, here a createdAt of 5,
    // refuses the whole list instead of being dropped.
    const Case cases[] = {
        {"no reports key", R"({"other": 1})", 0},
        {"reply not an object", R"([1, 2])", 0},
        {"reports null", R"({"reports": null})", std::nullopt},
        {"reports an object", R"({"reports": {}})", std::nullopt},
        {"reports a string", R"({"reports": "x"})", std::nullopt},
        {"two reports, one in array form",
         R"({"reports": [{"reportId": "a", "createdAt": "t", "audios": [["s", "t", 10, "u"]]},
                         ["b", "Titre", "t", []]]})",
         2},
        {"a bad second of three refuses all",
         R"({"reports": [{"reportId": "a", "createdAt": "t", "audios": []},
                         {"reportId": "b", "createdAt": 5, "audios": []},
                         {"reportId": "c", "createdAt": "t", "audios": []}]})",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = page_records::reply_list<PageAudioReport>(parse(c.reply));
        ASSERT_EQ(list.has_value(), c.count.has_value()) << (list ? "" : list.error());
        if (list) {
            EXPECT_EQ(list->size(), *c.count);
        }
    }
    auto reports = page_records::reply_list<PageReport>(
        parse(R"({"reports": [["a"], {"reportId": "b", "mine": true}]})"));
    ASSERT_TRUE(reports.has_value());
    EXPECT_TRUE((*reports)[1].mine);
}

TEST(PreparedRecord, NoteInTheTwoForms) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::optional<Prepared> read;
    };
    // An object may leave note out or set it to null, with the same result. An array needs its
    // third value even when that is null, so two values are refused. Text is kept as sent: "
    // Dupont " is not trimmed.
    const Case cases[] = {
        {"object without note", R"({"name": " Dupont ", "iso": "2026-03-02T08:00:00.000Z"})",
         Prepared{" Dupont ", "2026-03-02T08:00:00.000Z", std::nullopt}},
        {"object with note null", R"({"name": "D", "iso": "i", "note": null})",
         Prepared{"D", "i", std::nullopt}},
        {"object with note", R"({"name": "D", "iso": "i", "note": "  "})", Prepared{"D", "i", "  "}},
        {"three values ending in null", R"(["D", "i", null])", Prepared{"D", "i", std::nullopt}},
        {"two values", R"(["D", "i"])", std::nullopt},
        {"no iso", R"({"name": "D"})", std::nullopt},
        {"name null", R"({"name": null, "iso": "i"})", std::nullopt},
        {"note a number", R"({"name": "D", "iso": "i", "note": 1})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = page_records::read<Prepared>(parse(c.text));
        ASSERT_EQ(read.has_value(), c.read.has_value()) << (read ? "" : read.error());
        if (read) {
            EXPECT_EQ(*read, *c.read);
        }
    }
    EXPECT_EQ(page_records::read_list<Prepared>(parse("[]")).value().size(), 0u);
    // One short item, ["E"], fails the list even though the item before it is valid.
    EXPECT_FALSE(page_records::read_list<Prepared>(parse(R"([["D", "i", null], ["E"]])")).has_value());
}
