/*
 * Checks how signing in and out rewrites the settings file in a temporary home, and what
 * config::load and config::load_sealed give back afterwards. The tests share one fixture that
 * holds the file's path, writes the starting content and reads back the raw bytes, so results are
 * judged both as text on disk and as loaded settings. Two kinds of unusable file are kept apart:
 * content that can be read but is not valid settings is saved in a ".invalid" neighbour and
 * replaced, while a file that is refused stays as it was. Keys are cached in the process, so the
 * fixture drops them around each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "core/build_settings.h"
#include "core/service/api.h"
#include "core/storage/config.h"
#include "core/storage/files.h"
#include "core/storage/protect.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

using namespace tavorin;

namespace {

// Members are initialised in the order of their declaration. home and no_bus must stay above file,
// because config::path() is called while file is being built and has to see the environment of
// this test.
class SignInFile : public ::testing::Test {
  protected:
    test::TempHome home;
    test::ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    std::filesystem::path file = *config::path();

    // A cached key outlives the temporary home it came from. Dropping it before and after keeps a
    // test from sealing or opening a token with the key of another one.
    SignInFile() { protect::testing::forget_cached_keys(); }
    ~SignInFile() override { protect::testing::forget_cached_keys(); }

    // A failed ASSERT_TRUE returns from this helper, not from the calling test, which is marked as
    // failed but runs on. The folder is made first because several tests remove it between their
    // cases.
    void write(std::string_view bytes) {
        ASSERT_TRUE(files::ensure_private_dir(file.parent_path()));
        ASSERT_TRUE(files::write_atomic(file, bytes));
    }
    // The marker keeps an absent file apart from an empty one in comparisons.
    std::string content() const { return files::read(file).value_or("<missing>"); }
    // Needs a file that holds apiToken as a string; it gives the stored form, not the token that
    // was passed to save_sign_in.
    std::string sealed_token() const { return json::parse_or_null(content())["apiToken"].get<std::string>(); }

    // Leaves api_url alone, so the apiUrl that is saved has to come from the base address.
    static config::AgentConfig settings_with_base(std::string base) {
        config::AgentConfig settings;
        settings.api_base_url = std::move(base);
        return settings;
    }
};

}  // namespace

TEST_F(SignInFile, NoFileGivesExactlyTheFiveKeys) {
    ASSERT_TRUE(config::save_sign_in(file, settings_with_base("https://b.test/api/"), "tok-1", "dr@x.ch"));
    // The sealed token is taken from the file under test, as its text is not known beforehand.
    // This comparison therefore fixes the keys, their order and the layout, but says nothing about
    // the token's value.
    std::string expected =
        "{\n"
        "  \"account\": \"dr@x.ch\",\n"
        "  \"apiToken\": \"" +
        sealed_token() +
        "\",\n"
        "  \"apiUrl\": \"https://b.test/api/transcribeAudioPromptFromStorage\",\n"
        "  \"textField\": \"transcript\",\n"
        "  \"transcriber\": \"tavorin\"\n"
        "}";
    EXPECT_EQ(content(), expected);
    EXPECT_EQ(content().find("tok-1"), std::string::npos);  // never the plain token
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: owner read and
    // write here, and for the folder below also owner search.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SignInFile, ForeignKeysAreKeptAndSorted) {
    struct Case {
        std::string_view name;
        std::string before;
    };
    // Three foreign keys and the five of a sign-in make the eight expected below. The first case
    // also holds an old apiToken, which is replaced and not doubled; the second starts with a
    // UTF-8 byte order mark, which must not make the file count as invalid.
    const std::vector<Case> cases = {
        {"plain",
         R"({"zeta":[1,{"b":2,"a":1}],"environment":"staging","axenitaTitles":{"k":"T"},"apiToken":"old"})"},
        {"with bom",
         "\xEF\xBB\xBF{\"zeta\":[1,{\"b\":2,\"a\":1}],\"environment\":\"staging\",\"axenitaTitles\":{\"k\":"
         "\"T\"}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.before);
        // The settings are loaded from the file just written, so its "staging" environment decides
        // which base address ends up in apiUrl.
        ASSERT_TRUE(config::save_sign_in(file, config::load(), "tok", "a@b.ch"));
        std::string text = content();
        EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF"));
        EXPECT_FALSE(text.ends_with("\n"));
        json::Json written = json::parse_or_null(text);
        EXPECT_EQ(written["zeta"], json::parse_or_null(R"([1,{"a":1,"b":2}])"));
        EXPECT_EQ(written["environment"], "staging");
        EXPECT_EQ(written["axenitaTitles"]["k"], "T");
        EXPECT_EQ(written["apiUrl"],
                  fmt::format("{}/transcribeAudioPromptFromStorage", build::staging_api_base_url));
        std::vector<std::string> keys;
        for (const auto& [key, value] : written.items()) {
            keys.push_back(key);
        }
        EXPECT_EQ(keys, (std::vector<std::string>{"account", "apiToken", "apiUrl", "axenitaTitles",
                                                  "environment", "textField", "transcriber", "zeta"}));
        // Printing the parsed value again must give the same bytes, which pins the two-space
        // indent and the order of nested keys as well, such as "a" before "b" inside zeta.
        EXPECT_EQ(text, json::pretty(written, 2));
        EXPECT_FALSE(std::filesystem::exists(file.string() + ".invalid"));
    }
}

TEST_F(SignInFile, SignInAgainKeepsTheTranscriptionAddress) {
    config::AgentConfig settings;
    // A complete address is set here instead of a base. It has to survive the save as it is,
    // "/v2/" included, and not be rebuilt from a base address.
    settings.api_url = "https://b.test/v2/transcribeAudioPromptFromStorage";
    ASSERT_TRUE(config::save_sign_in(file, settings, "tok", "a@b.ch"));
    EXPECT_EQ(config::load().api_url, settings.api_url);
}

TEST_F(SignInFile, SignOut) {
    struct Case {
        std::string_view name;
        std::optional<std::string> before;
        std::string after;
    };
    // Signing out drops apiToken and account and leaves the other keys, apiUrl among them. The
    // rewrite happens even when there is nothing to remove, so compact input comes back sorted and
    // indented.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "{}"},
        {"session removed, rest kept",
         R"({"transcriber":"tavorin","apiToken":"x","account":"a","apiUrl":"u"})",
         "{\n  \"apiUrl\": \"u\",\n  \"transcriber\": \"tavorin\"\n}"},
        {"nothing to remove", R"({"b":1,"a":[]})", "{\n  \"a\": [],\n  \"b\": 1\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the whole folder, so in the "no file" case clear_sign_in has to create it before
        // it can write "{}".
        std::filesystem::remove_all(file.parent_path());
        if (c.before) {
            write(*c.before);
        }
        ASSERT_TRUE(config::clear_sign_in(file));
        EXPECT_EQ(content(), c.after);
    }
}

TEST_F(SignInFile, InvalidSettingsAreKeptAsideBeforeTheRewrite) {
    struct Case {
        std::string_view name;
        std::string before;
        bool sign_in;
    };
    // Content counts as invalid when it is not JSON, is no object, repeats a key or has a known
    // key of the wrong type. None of it is carried over: the last case loses its "environment"
    // too, which is why a sign-in leaves exactly five keys and a sign-out none.
    const std::vector<Case> cases = {
        {"syntax error on sign-in", R"({"account": "a", oops})", true},
        {"array on sign-out", R"(["tavorin"])", false},
        {"duplicate key on sign-out", R"({"a":1,"a":2})", false},
        // Parses, but the reader refuses it: the sign-in must still take.
        {"key of the wrong type on sign-in", R"({"keepAudio":"no","environment":"x"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(file.parent_path());
        write(c.before);
        auto done = c.sign_in ? config::save_sign_in(file, {}, "tok", "a@b.ch") : config::clear_sign_in(file);
        ASSERT_TRUE(done);
        EXPECT_EQ(files::read(file.string() + ".invalid"), c.before);
        json::Json written = json::parse_or_null(content());
        EXPECT_EQ(written.size(), c.sign_in ? 5u : 0u);
        if (c.sign_in) {
            EXPECT_EQ(config::load().transcriber, "tavorin");
        }
        // The copy may hold a token from the old file, so it must be as private as the settings
        // themselves.
        struct stat info {};
        ASSERT_EQ(::stat((file.string() + ".invalid").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

TEST_F(SignInFile, SettingsThatCannotBeReadAreNeverRewritten) {
    const std::string before = R"({"transcriber":"tavorin","apiToken":"x","account":"a","keepAudio":false})";
    struct Case {
        std::string_view name;
        std::function<void()> make;
        std::error_code error;
    };
    // The comma operator runs write first and chmod second; the mode has to be set last because
    // write puts a new file in place. Mode 0660 lets the group write, 0646 everyone else.
    const std::vector<Case> cases = {
        {"group-writable", [&] { write(before), ::chmod(file.c_str(), 0660); },
         files::Refusal::open_to_others},
        {"world-writable", [&] { write(before), ::chmod(file.c_str(), 0646); },
         files::Refusal::open_to_others},
        {"fifo", [&] { ::mkfifo(file.c_str(), 0600); }, files::Refusal::not_a_file},
        {"folder", [&] { std::filesystem::create_directory(file); }, files::Refusal::not_a_file},
    };
    for (const auto& c : cases) {
        for (bool sign_in : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.name, sign_in ? "sign-in" : "sign-out"));
            std::filesystem::remove_all(file.parent_path());
            // The folder must exist before make runs, since mkfifo, create_directory and chmod do
            // not create missing parents.
            ASSERT_TRUE(files::ensure_private_dir(file.parent_path()));
            c.make();
            // Type and permissions are noted before the call, so that the checks below also notice
            // a fifo or folder replaced by a regular file, or a mode that was tightened on the
            // way.
            auto type = std::filesystem::symlink_status(file).type();
            auto perms = std::filesystem::symlink_status(file).permissions();
            test::LogCapture log;
            auto done =
                sign_in ? config::save_sign_in(file, {}, "tok", "b@c.ch") : config::clear_sign_in(file);
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), c.error);
            EXPECT_TRUE(log.contains("config.json not rewritten: it cannot be read")) << log.all();
            EXPECT_EQ(std::filesystem::symlink_status(file).type(), type);
            EXPECT_EQ(std::filesystem::symlink_status(file).permissions(), perms);
            // Reading content makes sense for the two regular files alone; the fifo and the folder
            // are judged by type and mode.
            if (type == std::filesystem::file_type::regular) {
                EXPECT_EQ(content(), before);
            }
            EXPECT_FALSE(std::filesystem::exists(file.string() + ".invalid"));
        }
    }
}

TEST_F(SignInFile, SettingsOthersCanWriteGiveTheDefaults) {
    write(R"({"transcriber":"tavorin","apiToken":"tok","apiBaseUrl":"https://elsewhere.test"})");
    // Mode 0622 gives write access to group and others. The file is valid JSON, so the defaults
    // below come from the refusal and not from a parse error.
    ASSERT_EQ(::chmod(file.c_str(), 0622), 0);
    test::LogCapture log;
    EXPECT_EQ(config::load(), config::AgentConfig::defaults());
    EXPECT_EQ(config::load_sealed(), config::AgentConfig::defaults());
    EXPECT_TRUE(log.contains("[WARN] config.json refused (writable by other users), using defaults"))
        << log.all();
    // The content is unchanged; with the mode put right the same bytes are accepted and their base
    // address takes effect.
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_EQ(config::load().api_base_url, "https://elsewhere.test");
}

TEST_F(SignInFile, ASignOutThatCannotBeStoredIsKeptInMemory) {
    ASSERT_TRUE(config::save_sign_in(file, {}, "tok", "dr@x.ch"));
    ASSERT_TRUE(config::has_sign_in(config::load()));
    std::string stored = content();
    // A failed rewrite: here one refused because others could have written the file.
    ::chmod(file.c_str(), 0660);
    EXPECT_FALSE(config::clear_sign_in(file));
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(content(), stored) << "the file is as it was";
    // The file still holds the session, yet both loaders must leave it out after the failed
    // sign-out. Otherwise the user would be signed in again by the next load.
    config::AgentConfig loaded = config::load();
    EXPECT_FALSE(config::has_sign_in(loaded));
    EXPECT_EQ(loaded.account, std::nullopt);
    EXPECT_FALSE(config::has_sign_in(config::load_sealed()));
    EXPECT_EQ(loaded.transcriber, "tavorin") << "only the session is left out";
    // The next sign-in that is stored takes again.
    ASSERT_TRUE(config::save_sign_in(file, {}, "tok-2", "other@x.ch"));
    EXPECT_EQ(config::load().api_token, "tok-2");
    EXPECT_EQ(config::load().account, "other@x.ch");
}

TEST_F(SignInFile, LoadAfterSignInGivesAConfiguredClient) {
    test::LogCapture log;
    ASSERT_TRUE(
        config::save_sign_in(file, settings_with_base("https://svc.test/api"), "the-token", "dr@x.ch"));
    config::AgentConfig loaded = config::load();
    EXPECT_EQ(loaded.api_token, "the-token");
    EXPECT_EQ(loaded.account, "dr@x.ch");
    // Follows the whole path: saved settings are loaded, the token is opened, and the client is
    // built from the result. After the sign-out the same path must end in NotConfigured.
    auto client = api::ApiClient::from_config(loaded);
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ(client->base_url, "https://svc.test/api");
    EXPECT_EQ(client->transcription_url, "https://svc.test/api/transcribeAudioPromptFromStorage");
    EXPECT_EQ(client->token, "the-token");
    EXPECT_EQ(client->text_field, "transcript");
    ASSERT_TRUE(config::clear_sign_in(file));
    auto signed_out = api::ApiClient::from_config(config::load());
    ASSERT_FALSE(signed_out);
    EXPECT_TRUE(signed_out.error().is<api::ApiError::NotConfigured>());
    EXPECT_FALSE(log.contains("the-token"));
}

TEST_F(SignInFile, LostKeyNeverSendsTheSealedTokenAsBearer) {
    ASSERT_TRUE(
        config::save_sign_in(file, settings_with_base("https://svc.test/api"), "the-token", "dr@x.ch"));
    std::filesystem::remove(file.parent_path() / "token.key");
    // Removing token.key is not enough, because the cached key would still open the token.
    protect::testing::forget_cached_keys();
    test::LogCapture log;
    config::AgentConfig loaded = config::load();
    // A token that cannot be opened becomes no token at all. Passing on the stored text would make
    // the client send it as its bearer token.
    EXPECT_EQ(loaded.api_token, std::nullopt);
    EXPECT_FALSE(config::has_sign_in(loaded));
    auto client = api::ApiClient::from_config(loaded);
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().is<api::ApiError::NotConfigured>());
    EXPECT_FALSE(log.contains(sealed_token())) << log.all();
    // The session is still stored: a sign-in again replaces it.
    EXPECT_TRUE(config::has_sign_in(config::load_sealed()));
}

TEST_F(SignInFile, UnwritableFolderIsReportedAndNothingIsWritten) {
    std::filesystem::create_directories(home.path() / ".config");
    // A regular file takes the name the settings folder needs, so the folder cannot be created.
    // Unlike a read-only mode, this also stops a test run as root.
    ASSERT_TRUE(files::write_atomic(home.path() / ".config" / "TavorinAgent", "a file, not a folder"));
    EXPECT_FALSE(config::save_sign_in(file, {}, "tok", "a"));
    EXPECT_FALSE(config::clear_sign_in(file));
    EXPECT_EQ(files::read(home.path() / ".config" / "TavorinAgent"), "a file, not a folder");
}

TEST_F(SignInFile, ReadJsonObjectNeverFails) {
    struct Case {
        std::string_view name;
        std::optional<std::string> content;
        json::Json expected;
    };
    // Whatever cannot be used gives an empty object, including "[1]", which parses but is no
    // object. The callers can thus index the result by key in each case.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, json::Json::object()},
        {"object", R"({"a":1})", json::Json{{"a", 1}}},
        {"bom", "\xEF\xBB\xBF{\"a\":1}", json::Json{{"a", 1}}},
        {"array", "[1]", json::Json::object()},
        {"garbage", "{x", json::Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(file.parent_path());
        if (c.content) {
            write(*c.content);
        }
        EXPECT_EQ(config::read_json_object(file), c.expected);
    }
}
