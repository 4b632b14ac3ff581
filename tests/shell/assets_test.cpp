/*
 * Checks the embedded UI table against the files in the source tree, in both directions, and that
 * damaged entries are refused rather than half decoded. The rest pins the values of the generated
 * context: two configured windows, their shared flags, the capability, the deep-link scheme and
 * the updater. The comparison with the source tree needs the ui folder at run time, which ui_dir
 * finds from the environment or from the place of the test program.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/storage/files.h"
#include "shell/context.h"

using namespace tavorin;

namespace {
// The source tree: TAVORIN_SOURCE_DIR, else the folder above the build that holds the presets.
std::filesystem::path ui_dir() {
    if (const char* source = std::getenv("TAVORIN_SOURCE_DIR")) {
        return std::filesystem::path(source) / "ui";
    }
    // Climbs from the program's own folder: for /src/build/tests/some_test with the presets in
    // /src, it tries /src/build/tests and /src/build, then stops at /src and gives /src/ui. The
    // root has no relative path, which ends the climb when no presets are found.
    std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    while (dir.has_relative_path() && !std::filesystem::exists(dir / "CMakePresets.json")) {
        dir = dir.parent_path();
    }
    return dir / "ui";
}
}  // namespace

TEST(Assets, EveryUiFileIsEmbeddedCompressedAndDecodesToItsBytes) {
    assets::Table table = assets::embedded();
    std::size_t files_seen = 0;
    for (const auto& file : std::filesystem::directory_iterator(ui_dir())) {
        ++files_seen;
        std::string key = "/" + file.path().filename().string();
        SCOPED_TRACE(key);
        // Keys are the bare file name with a slash in front, since the iterator does not enter
        // subfolders.
        const assets::Asset* asset = assets::find(table, key);
        ASSERT_NE(asset, nullptr);
        std::string plain = files::read(file.path()).value_or("");
        EXPECT_EQ(asset->plain_size, plain.size());
        EXPECT_EQ(assets::decompress(*asset), plain);
    }
    // Each file was found above, so equal counts mean the table holds no entry without a file
    // behind it.
    EXPECT_EQ(table.size(), files_seen);
    EXPECT_EQ(assets::find(table, "setup.html"), nullptr) << "keys carry the leading slash";
    EXPECT_EQ(assets::find(table, "/missing.html"), nullptr);
}

TEST(Assets, DamagedEntriesDoNotDecode) {
    const assets::Asset* setup = assets::find(assets::embedded(), "/setup.html");
    ASSERT_NE(setup, nullptr);
    struct Case {
        std::string_view name;
        assets::Asset asset;
    };
    std::vector<unsigned char> cut(setup->compressed.begin(), setup->compressed.end() - 8);
    // Each case spoils one thing and keeps the rest intact. The two sizes are off by a single
    // byte, so a decoder that only checked for a rough fit, or only for an overrun, would fail one
    // of them.
    const Case cases[] = {
        {"truncated stream", {"/setup.html", cut, setup->plain_size}},
        {"announced size too small", {"/setup.html", setup->compressed, setup->plain_size - 1}},
        {"announced size too large", {"/setup.html", setup->compressed, setup->plain_size + 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(assets::decompress(c.asset), std::nullopt);
    }
}

TEST(Assets, MimeTypes) {
    EXPECT_EQ(assets::mime_type("/index.html"), "text/html");
    EXPECT_EQ(assets::mime_type("/logo.png"), "image/png");
    EXPECT_EQ(assets::mime_type("/data.bin"), "application/octet-stream");
}

TEST(Context, WindowsAndCapability) {
    shell::Context context = context::generate(assets::embedded());
    const shell::AppConfig& config = context.config;
    EXPECT_EQ(config.identifier, "ch.tavorin.agent");
    EXPECT_EQ(config.product_name, "Tavorin Agent");
    EXPECT_EQ(config.version, "0.1.0");
    // An assertion, because the next lines index both windows.
    ASSERT_EQ(config.windows.size(), 2u);
    const shell::WindowConfig& widget = config.windows[0];
    const shell::WindowConfig& live = config.windows[1];
    EXPECT_EQ(widget.label, "widget");
    EXPECT_EQ(widget.page, "index.html");
    EXPECT_EQ(std::pair(widget.width, widget.height), std::pair(60, 60));
    EXPECT_TRUE(widget.accept_first_mouse);
    EXPECT_EQ(live.label, "live");
    EXPECT_EQ(live.page, "live.html");
    EXPECT_EQ(std::pair(live.width, live.height), std::pair(420, 90));
    EXPECT_FALSE(live.accept_first_mouse);
    // These flags hold for both windows; the ones in which they differ were checked one by one
    // above.
    for (const shell::WindowConfig& window : config.windows) {
        SCOPED_TRACE(window.label);
        EXPECT_FALSE(window.visible);
        EXPECT_FALSE(window.focus);
        EXPECT_TRUE(window.transparent);
        EXPECT_FALSE(window.decorations);
        EXPECT_TRUE(window.always_on_top);
        EXPECT_TRUE(window.skip_taskbar);
        EXPECT_FALSE(window.resizable);
    }
    ASSERT_EQ(config.capabilities.size(), 1u);
    // The capability also names "setup", which is not among the configured windows.
    EXPECT_EQ(config.capabilities[0].windows, (std::vector<std::string>{"live", "setup", "widget"}));
    EXPECT_TRUE(config.capabilities[0].local_only);
    EXPECT_EQ(config.deep_link_schemes, std::vector<std::string>{"tavorin-agent"});
    EXPECT_TRUE(config.updater.endpoint.starts_with("https://"));
    EXPECT_TRUE(config.updater.endpoint.ends_with("/agent/latest.json"));
    EXPECT_EQ(config.updater.pubkey.size(), 152u);
    EXPECT_EQ(config.updater.install_mode, "passive");
    EXPECT_EQ(config.external_bins, std::vector<std::string>{"binaries/tavorin-web-host"});
}
