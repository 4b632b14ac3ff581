/*
 * Checks how settings are read from config.json, how a stored token is opened, and how service
 * addresses are derived from the settings. The file-based tests write bytes into a temporary home,
 * load them back, and compare both the settings returned and the captured log, since a load that
 * falls back to the defaults returns no error. One fault in the file discards all its values,
 * while a token that cannot be unsealed is dropped alone. The sign-in and address tests build
 * their settings in memory. Protection keys are cached for the whole process, so the file-based
 * tests forget them before and after.
 */
#include "core/storage/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/build_settings.h"
#include "core/storage/files.h"
#include "core/storage/protect.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

using namespace tavorin;
using config::AgentConfig;

namespace {

// Puts empty arrays inside one another, so a depth of 2 gives "[[]]". The object wrapped around
// them in StrictnessTable counts as a level too: nested(127) makes a document 128 deep, which is
// accepted, and nested(128) makes one 129 deep, which is refused.
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Gives each test a home folder of its own. The members are built before the constructor body and
// destroyed after the destructor body, so both calls that forget the keys run while the temporary
// home is in place.
class ConfigFile : public ::testing::Test {
  protected:
    test::TempHome home;
    // Keeps the tests off any real keyring.
    test::ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};

    // A key left in memory by an earlier test belongs to that test's key file and would not match
    // the one in this home.
    ConfigFile() { protect::testing::forget_cached_keys(); }
    ~ConfigFile() override { protect::testing::forget_cached_keys(); }

    // Stores the bytes where load looks for them. The folder is made first because StrictnessTable
    // deletes .config before each case. path() is dereferenced unchecked, so a home must be set
    // when this is called. A failed write is recorded as a test failure but does not end the test.
    std::filesystem::path write(std::string_view bytes) {
        auto file = *config::path();
        EXPECT_TRUE(files::ensure_private_dir(file.parent_path()));
        EXPECT_TRUE(files::write_atomic(file, bytes));
        return file;
    }
};

}  // namespace

TEST_F(ConfigFile, PathIsInThePrivateConfigFolder) {
    EXPECT_EQ(config::path(), home.path() / ".config" / "TavorinAgent" / "config.json");
    // With neither variable set there is no place for the file, so path() is empty and load must
    // cope with that by returning the defaults.
    test::ScopedEnv no_home("HOME", std::nullopt);
    test::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(config::path(), std::nullopt);
    EXPECT_EQ(config::load(), AgentConfig::defaults());
}

TEST_F(ConfigFile, DefaultsAreThoseOfTheTable) {
    AgentConfig c = AgentConfig::defaults();
    EXPECT_EQ(c.transcriber, "mock");
    EXPECT_EQ(c.mock_delay_seconds, 3.0);
    EXPECT_EQ(c.mock_variant, "short");
    EXPECT_EQ(c.text_field, "text");
    EXPECT_TRUE(c.keep_audio);
    EXPECT_TRUE(c.spoken_punctuation);
    // No value is distinct from an empty string here: the address rules below treat an empty base
    // address as a choice that was made.
    EXPECT_FALSE(c.api_url || c.api_token || c.api_base_url || c.web_app_url || c.environment || c.account);
    EXPECT_TRUE(c.axenita_titles.empty());
}

TEST_F(ConfigFile, StrictnessTable) {
    struct Case {
        std::string_view name;
        std::optional<std::string> content;  // none: no file
        // Compared for equality with what the log holds, so a silent fallback fails the case and
        // so does a needless warning.
        bool warns;
        std::function<void(const AgentConfig&)> check;
    };
    auto is_default = [](const AgentConfig& c) { EXPECT_EQ(c, AgentConfig::defaults()); };
    // The array form assigns settings by position: 0 is the transcriber, 1 the delay, 4 the token,
    // 7 the environment, 9 keep_audio, 10 the text field, 11 spoken_punctuation and 12 the titles.
    // Each value differs from its default, so a position that was skipped or shifted can show up
    // in the checks.
    std::string thirteen =
        R"(["tavorin",1,"v","https://x.test/t","tok","https://b.test","https://w.test","staging","a@b.ch",false,"transcript",false,{"k":"T"}])";
    // Cuts off the closing bracket and appends ",1]", giving one element more than there are
    // settings. The surplus spoils the whole array instead of being ignored.
    std::string fourteen = thirteen.substr(0, thirteen.size() - 1) + ",1]";
    // Many invalid cases also carry a valid "tavorin" transcriber; expecting "mock" back proves
    // that nothing is kept from a file with a fault. One byte order mark is skipped, but a second
    // one counts as content and is invalid. The float cases sit on both sides of the largest
    // double, about 1.8e308: that value itself loads, while 1e400 is refused instead of becoming
    // infinity.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, false, is_default},
        {"empty object", "{}", false, is_default},
        {"empty file", "", true, is_default},
        {"white space only", " \n", true, is_default},
        {"bom and object", "\xEF\xBB\xBF{\"transcriber\":\"tavorin\"}", false,
         [](const AgentConfig& c) { EXPECT_EQ(c.transcriber, "tavorin"); }},
        {"bom alone", "\xEF\xBB\xBF", true, is_default},
        {"two boms", "\xEF\xBB\xBF\xEF\xBB\xBF{\"transcriber\":\"tavorin\"}", true, is_default},
        {"wrong type spoils the valid keys", R"({"transcriber":"tavorin","keepAudio":"yes"})", true,
         is_default},
        {"string for the float", R"({"transcriber":"tavorin","mockDelaySeconds":"5"})", true, is_default},
        {"integer for the float", R"({"mockDelaySeconds":5})", false,
         [](const AgentConfig& c) { EXPECT_EQ(c.mock_delay_seconds, 5.0); }},
        {"float beyond the range", R"({"transcriber":"tavorin","mockDelaySeconds":1e400})", true, is_default},
        {"negative float beyond the range", R"({"mockDelaySeconds":-1e400})", true, is_default},
        {"largest float", R"({"mockDelaySeconds":1.7976931348623157e308})", false,
         [](const AgentConfig& c) { EXPECT_EQ(c.mock_delay_seconds, 1.7976931348623157e308); }},
        {"null optional is absent", R"({"apiUrl":null,"account":""})", false,
         [](const AgentConfig& c) {
             // null on an optional key means the same as leaving the key out, whereas null on the
             // required transcriber spoils the file.
             EXPECT_FALSE(c.api_url);
             EXPECT_EQ(c.account, "");  // empty stays present
         }},
        {"null required is invalid", R"({"transcriber":null})", true, is_default},
        {"non-string title", R"({"axenitaTitles":{"a":"A","b":1}})", true, is_default},
        {"titles", R"({"axenitaTitles":{"a":"A","b":"B"}})", false,
         [](const AgentConfig& c) {
             EXPECT_EQ(c.axenita_titles,
                       (std::unordered_map<std::string, std::string>{{"a", "A"}, {"b", "B"}}));
         }},
        {"unknown key of any value", R"({"later":[{"x":[1,{}]}],"Transcriber":5,"keepAudio":false})", false,
         [](const AgentConfig& c) {
             // Keys are matched by exact case, so "Transcriber" is just another unknown key and
             // its number is no type fault. Ignored values are still parsed, though: a duplicate
             // key inside one makes the file invalid.
             EXPECT_FALSE(c.keep_audio);
             EXPECT_EQ(c.transcriber, "mock");
         }},
        {"duplicate key", R"({"account":"a","account":"a"})", true, is_default},
        {"duplicate key in an ignored value", R"({"x":{"k":1,"k":2}})", true, is_default},
        {"array of 13", thirteen, false,
         [](const AgentConfig& c) {
             EXPECT_EQ(c.transcriber, "tavorin");
             EXPECT_EQ(c.mock_delay_seconds, 1.0);
             EXPECT_EQ(c.api_token, "tok");
             EXPECT_EQ(c.environment, "staging");
             EXPECT_FALSE(c.keep_audio);
             EXPECT_EQ(c.text_field, "transcript");
             EXPECT_FALSE(c.spoken_punctuation);
             EXPECT_EQ(c.axenita_titles.at("k"), "T");
         }},
        {"short array takes trailing defaults", R"(["tavorin",2])", false,
         [](const AgentConfig& c) {
             // Two elements set the first two settings, and the positions after them keep their
             // defaults.
             EXPECT_EQ(c.transcriber, "tavorin");
             EXPECT_EQ(c.mock_variant, "short");
         }},
        {"array of 14", fourteen, true, is_default},
        {"array with a wrong type", R"(["tavorin","3"])", true, is_default},
        {"string at top level", R"("tavorin")", true, is_default},
        {"null at top level", "null", true, is_default},
        {"nesting 128", R"({"x":)" + nested(127) + "}", false, is_default},
        {"nesting 129", R"({"x":)" + nested(128) + "}", true, is_default},
        {"trailing white space", "{\"account\":\"a\"} \t\r\n", false,
         [](const AgentConfig& c) { EXPECT_EQ(c.account, "a"); }},
        {"trailing garbage", R"({"account":"a"} x)", true, is_default},
        {"two values", "{}{}", true, is_default},
        {"cut off", R"({"account":"a")", true, is_default},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The home is shared by all cases, so a file left by the previous one would be read in the
        // "no file" case.
        std::filesystem::remove_all(home.path() / ".config");
        if (c.content) {
            write(*c.content);
        }
        test::LogCapture log;
        AgentConfig loaded = config::load();
        c.check(loaded);
        EXPECT_EQ(log.contains("config.json invalid, using defaults: "), c.warns) << log.all();
    }
}

TEST_F(ConfigFile, WarningNamesTheFaultNeverTheContent) {
    struct Case {
        std::string_view name;
        std::string content;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {"syntax", "{\n \"apiToken\": \"s3cr3t-token\" x}", "line 2"},
        {"wrong type", R"({"apiToken":"s3cr3t-token","keepAudio":"s3cr3t-token"})", "keepAudio"},
        {"duplicate", R"({"apiToken":"s3cr3t-token","apiToken":"s3cr3t-token"})", "duplicate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.content);
        test::LogCapture log;
        config::load();
        EXPECT_TRUE(log.contains(c.expected)) << log.all();
        EXPECT_FALSE(log.contains("s3cr3t")) << log.all();
        // This matters most for the duplicate case, where the repeated key is apiToken itself: the
        // warning says "duplicate" without naming it.
        EXPECT_FALSE(log.contains("apiToken")) << log.all();
    }
}

TEST_F(ConfigFile, UnreadableFileGivesDefaultsAndSaysWhy) {
    auto file = *config::path();
    {
        // The inner scope ends this capture before the next one starts, so the two loads are
        // judged on separate logs.
        test::LogCapture log;
        EXPECT_EQ(config::load_from(file), AgentConfig::defaults());
        EXPECT_TRUE(log.lines().empty()) << "a missing file is no fault";
    }
    std::filesystem::create_directories(file);  // a folder where the file should be
    test::LogCapture log;
    EXPECT_EQ(config::load_from(file), AgentConfig::defaults());
    EXPECT_TRUE(log.contains("config.json refused (not a regular file), using defaults")) << log.all();
}

TEST_F(ConfigFile, ProtectedTokenIsReadPlainAndHandWrittenTokenIsKept) {
    auto sealed = protect::protect("plain-token");
    ASSERT_TRUE(sealed);
    // Proves that sealing changed the text; otherwise reading back "plain-token" below would also
    // succeed with no protection at all.
    EXPECT_EQ(sealed->find("plain-token"), std::string::npos);
    write(json::compact(json::Json{{"apiToken", *sealed}}));
    EXPECT_EQ(config::load().api_token, "plain-token");
    write(R"({"apiToken":"typed-by-hand"})");
    EXPECT_EQ(config::load().api_token, "typed-by-hand");
}

TEST_F(ConfigFile, SealedTokenThatDoesNotOpenIsLeftOut) {
    // Sealing with a key file outside the config folder yields a token that is well formed but
    // cannot be opened with this home's key.
    protect::Options elsewhere;
    elsewhere.key_file = home.path() / "elsewhere" / "token.key";
    const std::string foreign = *protect::protect("foreign-token", elsewhere);
    struct Case {
        std::string_view name;
        std::string stored;
        bool remove_key_file;
        std::optional<std::string> token;
    };
    // The list is built before the loop, so "lost-token" is sealed while the home's key file still
    // exists. "dG9rZW4=" is valid Base64 for the five bytes "token"; being decodable is not enough
    // to be taken for a sealed token, so it is returned as typed, without a warning.
    const std::vector<Case> cases = {
        {"sealed under another key", foreign, false, std::nullopt},
        {"key file gone", *protect::protect("lost-token"), true, std::nullopt},
        {"hand-written plain token", "typed-by-hand", false, "typed-by-hand"},
        {"hand-written short Base64", "dG9rZW4=", false, "dG9rZW4="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(json::compact(json::Json{{"transcriber", "tavorin"}, {"apiToken", c.stored}}));
        // Both steps are needed: with the file deleted but the key still cached, the token would
        // open. The later cases hold plain tokens and do not depend on the key.
        if (c.remove_key_file) {
            std::filesystem::remove(*files::config_dir() / "token.key");
            protect::testing::forget_cached_keys();
        }
        test::LogCapture log;
        AgentConfig loaded = config::load();
        EXPECT_EQ(loaded.api_token, c.token);
        // Only the token is lost; unlike an invalid file, a failed unsealing leaves the other
        // settings alone.
        EXPECT_EQ(loaded.transcriber, "tavorin");
        EXPECT_EQ(
            log.contains("[tavorin_agent_core::config][WARN] config: stored token could not be unsealed"),
            !c.token)
            << log.all();
        EXPECT_FALSE(log.contains(c.stored)) << log.all();
        // load_sealed hands back the stored text even where load gives none, so the token is not
        // lost from view when its key is.
        EXPECT_EQ(config::load_sealed().api_token, c.stored);
    }
}

TEST_F(ConfigFile, LoadSealedAsksNoKeySource) {
    // With a bus announced, load would ask the Secret Service first.
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
    auto sealed = *protect::protect("plain-token");
    write(json::compact(json::Json{{"transcriber", "tavorin"}, {"apiToken", sealed}, {"account", "a@b.ch"}}));
    // Sealing has just fetched the key. Were it still cached, a lookup might go unnoticed by the
    // counter.
    protect::testing::forget_cached_keys();

    auto before = protect::testing::key_lookups();
    AgentConfig stored = config::load_sealed();
    EXPECT_EQ(protect::testing::key_lookups(), before);
    EXPECT_EQ(stored.api_token, sealed);
    EXPECT_EQ(stored.account, "a@b.ch");
    // Whether the user is signed in can be told from the sealed text, without opening it.
    EXPECT_TRUE(config::has_sign_in(stored));

    EXPECT_EQ(config::load().api_token, "plain-token");
    // The control for the check above: load does raise the counter, so an unchanged count after
    // load_sealed means something.
    EXPECT_GT(protect::testing::key_lookups(), before);

    // The same reader: an invalid file is the defaults, with the same warning.
    write(R"({"transcriber":"tavorin","apiToken":"x","keepAudio":"yes"})");
    test::LogCapture log;
    EXPECT_EQ(config::load_sealed(), AgentConfig::defaults());
    EXPECT_TRUE(log.contains("config.json invalid, using defaults: invalid type for key keepAudio"))
        << log.all();
}

TEST(ConfigSignIn, HasSignInTable) {
    struct Case {
        std::string_view name;
        std::string transcriber;
        std::optional<std::string> token;
        bool signed_in;
    };
    // Signing in takes the exact transcriber name "tavorin" and a token that is not empty. Case
    // and spaces count, and the token's content is not examined, so a sealed one serves as well as
    // a plain one.
    const std::vector<Case> cases = {
        {"tavorin with a token", "tavorin", "tok", true},
        {"tavorin with a sealed token", "tavorin", std::string(56, 'A'), true},
        {"tavorin without a token", "tavorin", std::nullopt, false},
        {"tavorin with an empty token", "tavorin", "", false},
        {"mock with a token", "mock", "tok", false},
        {"capital T", "Tavorin", "tok", false},
        {"trailing space", "tavorin ", "tok", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentConfig settings;
        settings.transcriber = c.transcriber;
        settings.api_token = c.token;
        EXPECT_EQ(config::has_sign_in(settings), c.signed_in);
    }
}

TEST(ConfigAddresses, BaseAddressRules) {
    struct Case {
        std::string_view name;
        std::optional<std::string> api_base_url, api_url, environment;
        std::string expected;
    };
    const std::string prod(build::prod_api_base_url);
    const std::string staging(build::staging_api_base_url);
    const std::vector<Case> cases = {
        {"nothing", {}, {}, {}, prod},
        {"explicit base loses every trailing slash", "https://b.test/api///", "https://u.test/x/t", "staging",
         "https://b.test/api"},
        {"empty base stays empty", "", {}, "staging", ""},
        {"single slash base is empty", "/", {}, "staging", ""},
        {"apiUrl last segment cut",
         {},
         "https://u.test/v1/transcribeAudioPromptFromStorage",
         {},
         "https://u.test/v1"},
        {"apiUrl segment and slash", {}, "https://u.test/v1/t/", {}, "https://u.test/v1"},
        {"apiUrl without slash falls through", {}, "nothing", "staging", staging},
        {"apiUrl of only a host", {}, "https://u.test", {}, "https:/"},
        {"apiUrl slash first", {}, "/t", {}, ""},
        {"staging", {}, {}, "staging", staging},
        {"capital S is production", {}, {}, "Staging", prod},
        {"space before is production", {}, {}, " staging", prod},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentConfig config;
        config.api_base_url = c.api_base_url;
        config.api_url = c.api_url;
        config.environment = c.environment;
        EXPECT_EQ(config::api_base_url(config), c.expected);
    }
}

TEST(ConfigAddresses, WebAppAddressRules) {
    struct Case {
        std::string_view name;
        std::optional<std::string> web_app_url, environment, api_base_url;
        std::string expected;
    };
    const std::string prod(build::prod_web_app_url);
    const std::string staging(build::staging_web_app_url);
    const std::string marked_host = fmt::format("https://x-{}.example/api", build::staging_marker);
    // An explicit address is returned untouched, trailing slash included, unlike the base address.
    // After it come the environment and then the marker within the explicit base, so a staging
    // base alone is enough to select the staging web app.
    const std::vector<Case> cases = {
        {"nothing", {}, {}, {}, prod},
        {"explicit with trailing slash kept", "https://w.test/app/", "staging", {}, "https://w.test/app/"},
        {"staging environment", {}, "staging", {}, staging},
        {"base with the marker", {}, {}, marked_host, staging},
        {"base of another host", {}, {}, "https://other.example/api", prod},
        {"built-in staging base", {}, {}, std::string(build::staging_api_base_url), staging},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentConfig config;
        config.web_app_url = c.web_app_url;
        config.environment = c.environment;
        config.api_base_url = c.api_base_url;
        EXPECT_EQ(config::web_app_url(config), c.expected);
    }
}

TEST(ConfigAddresses, BuiltInAddressesHaveTheirForms) {
    EXPECT_TRUE(build::prod_api_base_url.starts_with("https://"));
    EXPECT_EQ(build::prod_api_base_url.substr(8).find('/'), std::string_view::npos);
    EXPECT_TRUE(build::staging_api_base_url.starts_with("https://"));
    EXPECT_TRUE(build::staging_api_base_url.ends_with("/api"));
    EXPECT_TRUE(build::prod_web_app_url.ends_with("/app"));
    EXPECT_TRUE(build::staging_web_app_url.ends_with("/app"));
    EXPECT_EQ(build::staging_marker.size(), 15u);
    // web_app_url recognises a staging base by this marker. If the built-in staging base lacked
    // it, a user who entered that base would be sent to the production web app; if a production
    // address held it, the reverse could happen.
    for (auto address : {build::staging_api_base_url, build::staging_web_app_url}) {
        EXPECT_NE(address.find(build::staging_marker), std::string_view::npos) << address;
    }
    for (auto address : {build::prod_api_base_url, build::prod_web_app_url}) {
        EXPECT_EQ(address.find(build::staging_marker), std::string_view::npos) << address;
    }
}
