/*
 * Checks how the stored choice and the real registration for start at log-on are kept in step. At
 * start, apply_at_start reads the choice through a ChoiceStore and registers, leaves alone or only
 * logs; later, toggle flips the registration and stores the new choice. In both paths the choice
 * is stored before the registration is tried, so a failed registration does not lose it. A program
 * in a build tree is refused before either happens. Most tests use a store in memory, and those
 * about the state file use the real one, each within a temporary home.
 */
#include "app/main/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/storage/state_file.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

using namespace tavorin;
using namespace tavorin::main;

namespace {

// A ChoiceStore kept in memory. A null value stands for a choice that was never stored.
struct MemoryChoice {
    json::Json value;
    // Counts the writes, since the value alone cannot show that nothing was written or that the
    // same value was written again.
    int writes = 0;
    // The two functions capture this object's address, so the store may be used only while the
    // object lives in the same place. Reading always gives a value, so a store that cannot be read
    // has to be tested with the real state file.
    autostart::ChoiceStore store() {
        return {.get = [this]() -> std::optional<json::Json> { return value; },
                .set =
                    [this](const json::Json& v) {
                        value = v;
                        ++writes;
                    }};
    }
};

// Where the release archive's program is put.
const std::filesystem::path kInstalled = "/opt/tavorin-agent/tavorin-agent";

// The tests call this after making their TempHome, so whatever the registration takes from the
// home directory comes from the temporary one.
shell::Autostart service() {
    return shell::Autostart({.app_name = "Tavorin Agent", .program = "/usr/bin/tavorin-agent"});
}

}  // namespace

TEST(AutostartChoice, ApplyAtStart) {
    // Each case gives the stored value and the registration before a start, then both after it,
    // with the single log line expected.
    struct Case {
        std::string_view name;
        json::Json stored;
        bool registered_before;
        json::Json stored_after;
        bool registered_after;
        std::string_view line;  // empty: nothing logged
    };
    // Only a real boolean counts as a choice. Absent means yes and is written down as true, while
    // "yes" and 1 are left in the store and change nothing, whichever way the registration stood.
    const Case cases[] = {
        {"absent: stored and enabled", json::Json(), false, true, true, "[INFO] autostart enabled"},
        {"true: enabled again", true, false, true, true, "[INFO] autostart refreshed"},
        {"false: left alone even when registered by hand", false, true, false, true, ""},
        {"false and not registered", false, false, false, false, ""},
        {"a string is no choice: the registration stays", "yes", true, "yes", true,
         "[WARN] autostart: the stored choice cannot be read, left as it is (registered)"},
        {"a number turns nothing on", 1, false, 1, false,
         "[WARN] autostart: the stored choice cannot be read, left as it is (not registered)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        shell::Autostart autostart = service();
        if (c.registered_before) {
            ASSERT_TRUE(autostart.enable());
        }
        MemoryChoice choice{c.stored};
        // Starts after the preparation above, so only what apply_at_start logs is counted.
        test::LogCapture capture;
        autostart::apply_at_start(autostart, choice.store(), kInstalled);
        EXPECT_EQ(choice.value, c.stored_after);
        EXPECT_EQ(autostart::is_enabled(autostart), c.registered_after);
        if (c.line.empty()) {
            EXPECT_TRUE(capture.lines().empty()) << capture.all();
        } else {
            ASSERT_EQ(capture.lines().size(), 1u);
            EXPECT_TRUE(capture.contains(std::string("[tavorin_agent::autostart]") + std::string(c.line)));
        }
    }
}

// A start from a build tree would register a program that the next build or a removed checkout takes
// away: it registers nothing and leaves the choice for the installed program.
TEST(AutostartChoice, ADamagedStateFileKeepsTheLastKnownChoice) {
    for (bool registered : {false, true}) {
        SCOPED_TRACE(registered ? "registered" : "not registered");
        test::TempHome home;
        shell::Autostart autostart = service();
        if (registered) {
            ASSERT_TRUE(autostart.enable());
        }
        auto file = state_file::path().value();
        std::filesystem::create_directories(file.parent_path());
        // The JSON breaks off in the middle of false. The unnamed stream closes at the end of the
        // statement, so the text is on disk before the next line reads it.
        std::ofstream(file) << R"({"autostart":fal)";
        autostart::apply_at_start(autostart, autostart::state_choice(), kInstalled);
        EXPECT_EQ(autostart::is_enabled(autostart), registered) << "neither turned on nor off";
        std::ifstream in(file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"autostart":fal)")
            << "not rewritten";
    }
}

TEST(AutostartChoice, AStartFromABuildTreeRegistersNothing) {
    test::TempHome home;
    std::filesystem::path build = std::filesystem::path(std::getenv("HOME")) / "src" / "build" / "release";
    std::filesystem::create_directories(build / "bin");
    // The cache file beside the bin folder is what makes this a build tree. The program itself
    // need not exist for the check.
    std::ofstream(build / "CMakeCache.txt") << "CMAKE_BUILD_TYPE:STRING=Release\n";
    struct Case {
        std::string_view name;
        std::filesystem::path program;
        bool registers;
    };
    // Both signs are needed: the program lies in a folder named bin, and a CMakeCache.txt lies
    // beside that folder. The home's own bin folder lacks the cache, and a program next to the
    // cache is not in bin, so both of these register.
    const Case cases[] = {
        {"in the build's bin folder", build / "bin" / "tavorin-agent", false},
        {"the release archive's program", kInstalled, true},
        {"a bin folder without a build beside it",
         std::filesystem::path(std::getenv("HOME")) / "bin" / "tavorin-agent", true},
        {"beside the build's cache, not in its bin folder", build / "tavorin-agent", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell::Autostart autostart = service();
        // The cases share one home, so the registration made by an earlier case is taken away
        // first.
        ASSERT_TRUE(autostart.disable());
        MemoryChoice choice;
        test::LogCapture capture;
        autostart::apply_at_start(autostart, choice.store(), c.program);
        EXPECT_EQ(autostart::is_enabled(autostart), c.registers);
        EXPECT_EQ(choice.value, c.registers ? json::Json(true) : json::Json()) << "nothing stored";
        if (!c.registers) {
            EXPECT_TRUE(capture.contains("autostart: not registered for a program of a build tree"))
                << capture.all();
        }
    }
}

TEST(AutostartChoice, FailedEnableKeepsTheStoredChoice) {
    test::TempHome home;
    shell::Autostart autostart = service();
    std::filesystem::create_directories(autostart.entry_path());  // the entry cannot be written
    MemoryChoice choice;
    test::LogCapture capture;
    autostart::apply_at_start(autostart, choice.store(), kInstalled);
    // The choice was absent, so true is stored, and it stays stored although a directory stands
    // where the entry should go. The next start can then try again.
    EXPECT_EQ(choice.value, true);
    EXPECT_TRUE(capture.contains("[tavorin_agent::autostart][WARN] autostart: ")) << capture.all();
}

TEST(AutostartChoice, ToggleTwiceReturnsToTheStart) {
    test::TempHome home;
    shell::Autostart autostart = service();
    // Registration and stored choice begin in agreement, both on, so the first toggle must switch
    // both off and the second both on.
    ASSERT_TRUE(autostart.enable());
    MemoryChoice choice{true};
    test::LogCapture capture;
    autostart::toggle(autostart, choice.store());
    EXPECT_EQ(choice.value, false);
    EXPECT_FALSE(autostart::is_enabled(autostart));
    autostart::toggle(autostart, choice.store());
    EXPECT_EQ(choice.value, true);
    EXPECT_TRUE(autostart::is_enabled(autostart));
    EXPECT_EQ(capture.lines().size(), 2u);
    EXPECT_NE(capture.lines()[0].find("autostart set to false"), std::string::npos);
    EXPECT_NE(capture.lines()[1].find("autostart set to true"), std::string::npos);
}

// The menu's check and the set-up window's « Activer » both toggle: a program of a build tree is never
// registered from either, and nothing is stored.
TEST(AutostartChoice, ToggleRegistersNoProgramOfABuildTree) {
    test::TempHome home;
    std::filesystem::path build = std::filesystem::path(std::getenv("HOME")) / "src" / "build" / "debug";
    std::filesystem::create_directories(build / "bin");
    std::ofstream(build / "CMakeCache.txt") << "CMAKE_BUILD_TYPE:STRING=Debug\n";
    // Here the registration's own program path lies in the build tree, because toggle takes no
    // separate path as apply_at_start does.
    shell::Autostart built({.app_name = "Tavorin Agent", .program = build / "bin" / "tavorin-agent"});
    EXPECT_FALSE(autostart::available(built));
    EXPECT_TRUE(autostart::available(service()));
    MemoryChoice choice;
    test::LogCapture capture;
    autostart::toggle(built, choice.store());
    EXPECT_FALSE(autostart::is_enabled(built));
    EXPECT_FALSE(std::filesystem::exists(built.entry_path()));
    // The value would also be null after a write of null, so the counter is what proves that the
    // store was not touched.
    EXPECT_EQ(choice.writes, 0);
    EXPECT_TRUE(capture.contains("autostart: not registered for a program of a build tree")) << capture.all();
}

TEST(AutostartChoice, ToggleWhenTheQueryFailsTriesToEnable) {
    test::TempHome home;
    shell::Autostart autostart = service();
    std::filesystem::create_directories(autostart.entry_path());  // unreadable: the query fails
    MemoryChoice choice{false};
    test::LogCapture capture;
    autostart::toggle(autostart, choice.store());
    // A registration that cannot be queried counts as off, so toggle aims for on. It writes true
    // once, then fails to enable and logs a warning, without putting the old false back.
    EXPECT_EQ(choice.value, true) << "stored before the registration is tried";
    EXPECT_EQ(choice.writes, 1);
    EXPECT_TRUE(capture.contains("[WARN] autostart: ")) << capture.all();
}

TEST(AutostartChoice, KeptUnderAutostartOfStateJsonAndShownAsTheMenuCheck) {
    test::TempHome home;
    shell::Autostart autostart = service();
    // Without a store argument the choice goes to the real state file, which the next check reads
    // directly.
    autostart::toggle(autostart);
    EXPECT_EQ(state_file::get("autostart"), json::Json(true));
    EXPECT_TRUE(autostart::is_enabled(autostart));
    autostart::toggle(autostart);
    EXPECT_EQ(state_file::get("autostart"), json::Json(false));

    for (bool checked : {false, true}) {
        shell::MenuItem item = autostart::menu_item(checked);
        EXPECT_EQ(item.kind, shell::MenuItem::Kind::Check);
        EXPECT_EQ(item.id, "autostart");
        EXPECT_EQ(item.label, "Lancer à l'ouverture de session");
        EXPECT_TRUE(item.enabled);
        EXPECT_EQ(item.checked, checked);
    }
}
