/*
 * Pins the text rules behind an insertion: line breaks, whether a field now ends with the inserted
 * text, whether its length grew enough, what separates the text from its neighbours, and the HTML
 * clipboard payload. The functions under test take values and return values, so no backend or
 * clock is needed and the tests don't depend on each other's order. Units differ between them: the
 * HTML offsets count bytes, while the length check counts UTF-16 units or code points.
 */
#include <gtest/gtest.h>

#include "desktop/cf_html.h"
#include "desktop/insert_text.h"

using namespace tavorin;
using desktop::LengthUnit;

// CR LF is one break and a CR on its own is another, so "a\r\r\nb" holds two breaks and gives two
// line feeds.
TEST(TextRules, NormalizeNewlines) {
    struct Case {
        std::string_view name, input, expected;
    } cases[] = {
        {"crlf", "a\r\nb", "a\nb"},
        {"lone cr", "a\rb\r", "a\nb\n"},
        {"cr cr lf", "a\r\r\nb", "a\n\nb"},
        {"lf kept", "a\n\nb", "a\n\nb"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::normalize_newlines(c.input), c.expected);
    }
}

// White space and invisible characters are dropped from both sides before the ends are compared:
// "Bon jour\r\n\r\nmonde" and "Bonjour monde" both become "Bonjourmonde". A suffix with nothing
// left is refused explicitly, as otherwise it would match at the end of every text.
TEST(TextRules, EndsWithNormalizedIgnoresInvisibleCharacters) {
    struct Case {
        std::string_view name, text, suffix;
        bool expected;
    } cases[] = {
        {"zero width space and object replacement", "Avant Bon\u200Bjour\n\uFFFCmonde ", "Bonjour\nmonde",
         true},
        {"spaces and breaks differ", "xx Bon jour\r\n\r\nmonde", "Bonjour monde", true},
        {"no-break space is white space", "Bonjour\u00A0monde", "Bonjourmonde", true},
        {"case matters", "bonjour", "Bonjour", false},
        {"not at the end", "Bonjour monde!", "Bonjour monde", false},
        {"empty suffix never matches", "abc", "", false},
        {"invisible-only suffix never matches", "abc", " \u200B\n", false},
        {"longer suffix", "jour", "Bonjour", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::ends_with_normalized(c.text, c.suffix), c.expected);
    }
    EXPECT_EQ(text::strip_invisible(" a\u200Bb\uFFFC\u3000c\t"), "abc");
}

// The growth must reach the text's length U less its line feeds L, and at least 1. For "\n\n" that
// is 2 - 2 = 0, raised to 1, so an unchanged field never passes. The unit matters for U+1F600: it
// is two UTF-16 units, so a growth of 1 is too little, but one code point, so 1 is enough.
TEST(TextRules, LengthDeltaNeedsTheTextWithoutItsLineFeeds) {
    struct Case {
        std::string_view name, text;
        std::int64_t delta;
        LengthUnit unit;
        bool expected;
    } cases[] = {
        // "ab\ncd": U = 5, L = 1, so a growth of 4 is enough (a break may count as one or two).
        {"two letters, break, two letters: 4", "ab\ncd", 4, LengthUnit::Utf16, true},
        {"two letters, break, two letters: 3", "ab\ncd", 3, LengthUnit::Utf16, false},
        {"more is fine", "ab\ncd", 9, LengthUnit::Utf16, true},
        {"empty text needs at least 1", "", 0, LengthUnit::Utf16, false},
        {"empty text with 1", "", 1, LengthUnit::Utf16, true},
        {"only breaks need 1", "\n\n", 1, LengthUnit::Utf16, true},
        {"negative delta", "abc", -3, LengthUnit::Utf16, false},
        {"surrogate pair counts two in UTF-16", "\U0001F600", 1, LengthUnit::Utf16, false},
        {"surrogate pair counts one character", "\U0001F600", 1, LengthUnit::CodePoint, true},
        {"accented letters are one character", "crème", 5, LengthUnit::CodePoint, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::length_delta_matches(c.delta, c.text, c.unit), c.expected);
    }
}

TEST(TextRules, ElapsedMillisecondsTruncateAndKeepTheSign) {
    desktop::Instant a{std::chrono::seconds(10)};
    using std::chrono::microseconds;
    EXPECT_EQ(text::elapsed_ms_signed(a, a), 0);
    EXPECT_EQ(text::elapsed_ms_signed(a, a + microseconds(1999)), 1);
    // Truncation goes towards zero on both sides: -1999 microseconds gives -1, where rounding down
    // would give -2.
    EXPECT_EQ(text::elapsed_ms_signed(a + microseconds(1999), a), -1);
    EXPECT_EQ(text::elapsed_ms_signed(a, a + std::chrono::seconds(3)), 3000);
}

TEST(CfHtml, WholePayloadWithAMultiByteFragment) {
    // "é" and "€" make the byte length (13) differ from the character count.
    std::string fragment = "<b>é€</b>x";
    ASSERT_EQ(fragment.size(), 13u);
    // The header takes 13 + 22 + 20 + 26 + 24 = 105 bytes, which is StartHTML. The opening tags
    // with their line break (14) and the start marker (20) bring the fragment to 139; its 13 bytes
    // end at 152. The end marker, line break and closing tags add 34, giving 186.
    std::string expected =
        "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000186\r\nStartFragment:0000000139\r\n"
        "EndFragment:0000000152\r\n<html><body>\r\n<!--StartFragment--><b>é€</b>x<!--EndFragment-->\r\n"
        "</body></html>";
    EXPECT_EQ(clipboard::cf_html(fragment), expected);
}

// Every number is padded to ten digits, so the header keeps its length whatever the fragment's
// size, and 105 and 139 hold for the empty fragment as for 5000 bytes. The fixed part is 139 + 34
// = 173 bytes.
TEST(CfHtml, OffsetsPointAtTheFragment) {
    for (std::string fragment : {std::string(), std::string("<p>Bonjour</p>"), std::string(5000, 'x')}) {
        SCOPED_TRACE(fragment.size());
        std::string payload = clipboard::cf_html(fragment);
        auto number = [&](std::string_view key) {
            std::size_t at = payload.find(key);
            // Reads exactly the ten digits after the key; stoul uses base 10, so the leading zeros
            // do no harm.
            return std::stoul(payload.substr(at + key.size(), 10));
        };
        EXPECT_EQ(number("StartHTML:"), 105u);
        EXPECT_EQ(payload.substr(105, 12), "<html><body>");
        EXPECT_EQ(number("StartFragment:"), 139u);
        EXPECT_EQ(payload.substr(139, fragment.size()), fragment);
        EXPECT_EQ(number("EndFragment:"), 139u + fragment.size());
        EXPECT_EQ(number("EndHTML:"), payload.size());
        EXPECT_EQ(payload.size(), 173u + fragment.size());
    }
}

// A text on one line is set apart with a space, a text of several lines with a line feed.
// "régulier." between "Pouls" and "Tension" gets a space on both sides. No space is added next to
// white space, after an opening bracket or before closing punctuation. Several lines are stricter:
// after "ECG normal. " the trailing space is not enough and a line feed is still added, and a
// following full stop is pushed to a new line. Empty text adds nothing, even between two words.
TEST(TextRules, AnInsertedTextJoinsTheWordsAroundTheCaret) {
    struct Case {
        // before and after are what stands on each side of the caret; lead and trail are the
        // separators expected around text.
        std::string_view name, before, after, text, lead, trail;
    } cases[] = {
        {"after a word", "Motif de consultation", "", "Toux", " ", ""},
        {"after a sentence's end", "Pas de fièvre.", "", "Tension normale.", " ", ""},
        {"after a colon", "Motif de consultation :", "", "Toux", " ", ""},
        {"after an accented letter", "Rien à signaler, écrasé", "", "ici", " ", ""},
        {"after a space", "Motif : ", "", "Toux", "", ""},
        {"after a no-break space", "Motif\u00a0", "", "Toux", "", ""},
        {"at a line start", "ECG normal.\n", "", "Toux", "", ""},
        {"at the field's start", "", "", "Toux", "", ""},
        {"after an opening bracket", "Traitement (", "", "Doliprane", "", ""},
        {"after an opening square bracket", "Note [", "", "voir", "", ""},
        {"before a comma", "Le foie", "", ", normal", "", ""},
        {"before a closing bracket", "(voir", "", ")", "", ""},
        {"the text brings its space", "Le foie", "", " normal", "", ""},
        {"before a word", "", "Tension", "Pouls régulier.", "", " "},
        {"mid-text, between two words", "Pouls", "Tension", "régulier.", " ", " "},
        {"before a full stop", "Le foie", ".", "est normal", " ", ""},
        {"before a closing bracket after", "(voir", ")", "page deux", " ", ""},
        {"before a space", "Le foie", " est", "droit", " ", ""},
        {"before a line break", "Le foie", "\nRate", "droit", " ", ""},
        {"the text ends with its space", "", "Tension", "Pouls ", "", ""},
        {"the text ends with an opening bracket", "", "voir", "Traitement (", "", ""},
        {"several lines mid-line", "ECG normal.", "", "Motif :\nToux", "\n", ""},
        {"several lines after a space mid-line", "ECG normal. ", "", "Motif :\nToux", "\n", ""},
        {"several lines at a line start", "ECG normal.\n", "", "Motif :\nToux", "", ""},
        {"several lines before a word", "", "Conclusion", "Motif :\nToux", "", "\n"},
        {"several lines before a full stop", "", ".", "Motif :\nToux", "", "\n"},
        {"several lines before a line break", "", "\nConclusion", "Motif :\nToux", "", ""},
        {"several lines on an empty line", "", "", "Motif :\nToux", "", ""},
        {"empty text", "Le foie", "normal", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        text::Joining joining = text::joining(c.before, c.after, c.text);
        EXPECT_EQ(joining.lead, c.lead);
        EXPECT_EQ(joining.trail, c.trail);
    }
}
