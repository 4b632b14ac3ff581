/*
 * Pins the text of the native messaging manifest and the way register_host puts it into the
 * folders of Chrome, Chromium and Edge. The plain tests call manifest_json, host_exe_path and
 * write_if_changed directly. The RegistrationTest cases lay out a temporary home with a host file
 * in it, call register_host with the agent's path, then compare the manifests on disk and the
 * captured log lines. Their expected text comes from manifest_json itself, so the literal
 * comparison in ExactText is what holds the format still.
 */
#include "web-bridge/native_host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "core/storage/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace tavorin::native_host {
namespace {

TEST(NativeHostManifest, ExactText) {
    std::string origins;
    auto allowed = allowed_origins();
    ASSERT_FALSE(allowed.empty());
    // JSON allows no comma after the last element, so with two origins the first line ends in a
    // comma and the second does not.
    for (std::size_t i = 0; i < allowed.size(); ++i) {
        origins += "    \"" + allowed[i] + "\"" + (i + 1 < allowed.size() ? ",\n" : "\n");
    }
    EXPECT_EQ(manifest_json("/opt/tavorin/tavorin-web-host"),
              "{\n  \"allowed_origins\": [\n" + origins +
                  "  ],\n  \"description\": \"Tavorin Agent\",\n  \"name\": \"ch.tavorin.agent\",\n"
                  "  \"path\": \"/opt/tavorin/tavorin-web-host\",\n  \"type\": \"stdio\"\n}\n");
    // A quote and a backslash in the path must come out escaped. The raw string shows the JSON
    // text, so the path part a"b\c is expected as a\"b\\c.
    EXPECT_NE(
        manifest_json("/opt/a\"b\\c/tavorin-web-host").find(R"("path": "/opt/a\"b\\c/tavorin-web-host")"),
        std::string::npos);
    // Chromium browsers accept an extension origin here only with its scheme and the closing
    // slash.
    for (const auto& origin : allowed) {
        EXPECT_TRUE(origin.starts_with("chrome-extension://") && origin.ends_with("/")) << origin;
    }
}

TEST(NativeHostManifest, HostIsBesideTheAgent) {
    EXPECT_EQ(host_exe_path("/opt/tavorin/tavorin-agent"), "/opt/tavorin/tavorin-web-host");
    // A bare file name has no folder to look beside, so there is no host path to give.
    EXPECT_EQ(host_exe_path("tavorin-agent"), std::nullopt);
}

class RegistrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only the host file is created. The agent's path is passed to register_host as text and
        // no file exists there.
        std::filesystem::create_directories(bin);
        { std::ofstream(bin / "tavorin-web-host") << "host"; }
    }
    std::filesystem::path manifest(std::string_view browser) const {
        return home.path() / ".config" / browser / "NativeMessagingHosts/ch.tavorin.agent.json";
    }

    // Members are built in this order: bin needs home, and agent and expected need bin. Moving one
    // above what it uses would read an unbuilt member.
    test::TempHome home;
    std::filesystem::path bin = home.path() / "opt/tavorin";
    std::filesystem::path agent = bin / "tavorin-agent";
    std::string expected = manifest_json(bin / "tavorin-web-host");
};

TEST_F(RegistrationTest, WritesEachBrowsersManifestOnceAndRestoresADeletedOne) {
    {
        test::LogCapture logs;
        register_host(agent);
        for (auto browser : {"google-chrome", "chromium", "microsoft-edge"}) {
            SCOPED_TRACE(browser);
            EXPECT_EQ(files::read(manifest(browser)), expected);
            EXPECT_TRUE(logs.contains("[tavorin_agent::native_host][INFO] extension link registered: " +
                                      manifest(browser).string()));
        }
    }
    {
        // A new capture covers this second call alone. With the manifests unchanged, it must log
        // nothing.
        test::LogCapture logs;
        register_host(agent);
        EXPECT_EQ(logs.lines(), std::vector<std::string>{});
    }
    // One manifest is gone and one has other content, while Chrome's is untouched. Two log lines
    // are therefore due, neither naming google-chrome.
    std::filesystem::remove(manifest("chromium"));
    { std::ofstream(manifest("microsoft-edge"), std::ios::trunc) << "{\r\n  \"type\": \"stdio\"\r\n}\r\n"; }
    test::LogCapture logs;
    register_host(agent);
    EXPECT_EQ(files::read(manifest("chromium")), expected);
    EXPECT_EQ(files::read(manifest("microsoft-edge")), expected);
    EXPECT_EQ(logs.lines().size(), 2u);
    EXPECT_FALSE(logs.contains("google-chrome"));
}

TEST_F(RegistrationTest, MovedAgentRewritesThePath) {
    register_host(agent);
    auto moved = home.path() / "elsewhere";
    std::filesystem::create_directories(moved);
    { std::ofstream(moved / "tavorin-web-host") << "host"; }
    // The manifest from the first call still names the old folder. Its text differs from the new
    // one, so it is replaced.
    register_host(moved / "tavorin-agent");
    EXPECT_EQ(files::read(manifest("google-chrome")), manifest_json(moved / "tavorin-web-host"));
}

TEST_F(RegistrationTest, FolderThatCannotBeWrittenWarnsAndTheOthersAreStillHandled) {
    struct Case {
        std::string_view name;
        bool needs_non_root;
        std::function<void(const std::filesystem::path&)> block;  // makes the folder unusable
    };
    const Case cases[] = {
        {"read-only folder", true,
         [](const std::filesystem::path& dir) {
             // The folder itself exists but takes no new entries.
             std::filesystem::create_directories(dir);
             ::chmod(dir.c_str(), 0555);
         }},
        {"a file in the folder's place", false,
         [](const std::filesystem::path& dir) {
             // Only the parent is created, so a regular file can take the folder's name.
             std::filesystem::create_directories(dir.parent_path());
             std::ofstream(dir) << "x";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_non_root && ::getuid() == 0) {
            continue;  // permissions do not stop root
        }
        // Manifests left by the previous case would make the checks on the other two browsers pass
        // without a write.
        std::filesystem::remove_all(home.path() / ".config");
        c.block(manifest("google-chrome").parent_path());
        test::LogCapture logs;
        register_host(agent);
        // The match stops at the colon, leaving the reason after it open.
        EXPECT_TRUE(logs.contains("[WARN] extension link not registered in " +
                                  manifest("google-chrome").string() + ": "));
        EXPECT_EQ(files::read(manifest("chromium")), expected);
        EXPECT_EQ(files::read(manifest("microsoft-edge")), expected);
        ::chmod(manifest("google-chrome").parent_path().c_str(), 0755);
    }
}

TEST_F(RegistrationTest, MissingHostWarnsAndWritesNothing) {
    std::filesystem::remove(bin / "tavorin-web-host");
    test::LogCapture logs;
    register_host(agent);
    // The missing host is reported once for the whole call, not once for each browser, and before
    // any folder is made.
    EXPECT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.contains("[WARN] extension link not registered: " + (bin / "tavorin-web-host").string() +
                              " is missing"));
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".config"));
}

TEST_F(RegistrationTest, ConfigHomeFromTheEnvironment) {
    auto config = home.path() / "xdg";
    // The variable must be set before register_host runs. Its value takes the place of the .config
    // folder, so the browser folders sit directly under it.
    test::ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
    register_host(agent);
    EXPECT_EQ(files::read(config / "chromium/NativeMessagingHosts/ch.tavorin.agent.json"), expected);
}

TEST(WriteIfChanged, ComparesBytesAndCreatesFolders) {
    test::TempHome home;
    auto path = home.path() / "a/b/file.json";
    // True means the file was written, false that it already held these bytes. The folders a and b
    // do not exist before this first call.
    EXPECT_EQ(write_if_changed(path, "x\n").value(), true);
    EXPECT_EQ(write_if_changed(path, "x\n").value(), false);
    // A different line ending alone counts as a change, and the bytes are stored without
    // conversion.
    EXPECT_EQ(write_if_changed(path, "x\r\n").value(), true);
    EXPECT_EQ(files::read(path), "x\r\n");
}

}  // namespace
}  // namespace tavorin::native_host
