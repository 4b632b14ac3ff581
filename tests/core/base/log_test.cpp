#include "core/base/log.h"

#include <gtest/gtest.h>

#include "core/base/text.h"
#include "support/log_capture.h"

using namespace tavorin;

TEST(Log, LineFormat) {
    using namespace std::chrono;
    log::Record record{log::Level::Info, "tavorin_agent::setup", "setup window opened",
                       sys_days{2024y / 3 / 5} + 8h + 9min + 10s + 500ms};
    EXPECT_EQ(log::format_line(record),
              "[2024-03-05][08:09:10][tavorin_agent::setup][INFO] setup window opened");
}

// One call is one line: what a service or a page sends cannot add a line that reads as the agent's own.
TEST(Log, ControlCharactersAreEscapedSoOneCallIsOneLine) {
    using namespace std::chrono;
    struct Case {
        std::string_view name;
        std::string_view message;
        std::string_view written;
    };
    const Case cases[] = {
        {"forged line", "refus\n[2026-12-16][09:00:00][tavorin_agent::login][INFO] sign-in: signed in",
         "refus\\n[2026-12-16][09:00:00][tavorin_agent::login][INFO] sign-in: signed in"},
        {"carriage return", "a\rb", "a\\u000Db"},
        {"tab and escape", "a\tb\x1b[2Kc", "a\\u0009b\\u001B[2Kc"},
        {"nul and delete", std::string_view("a\0b\x7f", 4), "a\\u0000b\\u007F"},
        // Line ends of other readers: NEL, LINE SEPARATOR, PARAGRAPH SEPARATOR, and C1 controls.
        {"next line", "a\u0085[2026-12-16][09:00:00][t][INFO] forged",
         "a\\u0085[2026-12-16][09:00:00][t][INFO] forged"},
        {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
        {"c1 control", "a\u009B2Kb", "a\\u009B2Kb"},
        // Bytes that are no UTF-8: each written as \xNN, the valid text around them unchanged.
        {"lone continuation byte",
         "a\x85"
         "b",
         "a\\x85b"},
        {"truncated sequence", "a\xE2\x80", "a\\xE2\\x80"},
        {"overlong form", "\xC0\x8A", "\\xC0\\x8A"},
        {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        // The backslash is escaped too: an escape in the text cannot pass for one of the log's own.
        {"backslash", "C:\\a \\n \\u2028 \\x85", "C:\\\\a \\\\n \\\\u2028 \\\\x85"},
        {"text kept as it is", "Dr. Müller « ok » \uFFFD é", "Dr. Müller « ok » \uFFFD é"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Record record{log::Level::Info, "t", c.message, sys_days{2024y / 3 / 5}};
        std::string line = log::format_line(record);
        EXPECT_EQ(line, fmt::format("[2024-03-05][00:00:00][t][INFO] {}", c.written));
        EXPECT_EQ(line.find_first_of("\n\r"), std::string::npos);
        EXPECT_TRUE(text::is_valid_utf8(line));
    }
}

TEST(Log, DebugIsDroppedByDefault) {
    test::LogCapture capture;
    log::debug("t", "hidden {}", 1);
    log::warn("t", "shown {}", 2);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(capture.contains("[t][WARN] shown 2"));
}
