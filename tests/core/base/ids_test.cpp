/*
 * Checks that new ids are distinct version 4 UUIDs in lower case and that timestamps print as UTC
 * text of fixed width.
 */
#include "core/base/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

TEST(Ids, NewIdIsLowerCaseVersion4) {
    std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = tavorin::new_id();
        EXPECT_TRUE(std::regex_match(id, uuid)) << id;
        EXPECT_TRUE(seen.insert(id).second);
    }
}

TEST(Ids, Rfc3339TruncatesToMilliseconds) {
    using namespace std::chrono;
    // 123999us would round to 124 ms; the expected .123 shows that the rest is cut off.
    sys_time<microseconds> t = sys_days{2024y / 3 / 5} + 8h + 9min + 10s + 123999us;
    EXPECT_EQ(tavorin::format_rfc3339(t), "2024-03-05T08:09:10.123Z");
    EXPECT_EQ(tavorin::now_rfc3339().size(), 24u);
}
