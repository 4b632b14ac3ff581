// The updater against an https host of its own: the versions, the manifest, minisign signatures with
// the trusted comment of a Linux release, the limits of the transfers, and the install into a folder
// of programs.
#include "shell/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/base/base64.h"
#include "core/base/json.h"
#include "core/storage/files.h"
#include "peers/fake_update_host.h"

using namespace tavorin;
using namespace std::chrono_literals;

namespace {

using shell::UpdateInfo;
using shell::Version;

// Makes a fresh folder for a single test. mkdtemp overwrites the X's in the buffer it is given, so
// the pattern has to be a writable string and not a literal. The returned pointer points into that
// buffer and becomes a path before the string goes away. The caller removes the folder.
std::filesystem::path temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavorin-install.XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

// Replaces the whole content of the file. The stream is a temporary that closes at the end of the
// statement, so the bytes are in the file when the caller goes on to run or read it.
void write(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A host with its manifest, a key pair, and a folder of programs to update.
class UpdaterFixture : public ::testing::Test {
  protected:
    // Sets up an installation with old programs and a release archive with new ones. The texts
    // differ for each program and each state, so a test can tell from the content alone which file
    // was swapped. The archive lists the agent last, unlike the program list in options().
    UpdaterFixture() : dir_(temp_dir()) {
        write(dir_ / "tavorin-agent", "old agent");
        write(dir_ / "tavorin-web-host", "old host");
        release_ = test::make_archive({{"tavorin-web-host", "new host"}, {"tavorin-agent", "new agent"}});
    }
    // The error_code overload reports a failed removal through its argument instead of throwing,
    // which in a destructor would end the whole test run.
    ~UpdaterFixture() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Builds a new value on each call, so a test may change its copy without touching what
    // updater() uses. The CA file is the host's own, so that https to it can be verified. The
    // short limits keep the stalled transfer from holding up the run.
    shell::UpdaterOptions options() const {
        shell::UpdaterOptions options;
        options.ca_file = host_.ca_file();
        options.limits.low_speed_time = 1s;
        options.limits.manifest_total = 10s;
        options.limits.download_total = 10s;
        options.installation = shell::Installation{
            .dir = dir_, .programs = {"tavorin-agent", "tavorin-web-host"}, .main_program = "tavorin-agent"};
        return options;
    }
    // Makes an updater that trusts key_ and asks host_. The tests' versions are chosen around the
    // default running version 0.1.0: 0.2.0 is newer, 0.1.0 equal and 0.0.9 older.
    shell::Updater updater(std::string running = "0.1.0") const {
        shell::UpdaterConfig config{.endpoint = host_.origin() + "/agent/latest.json",
                                    .pubkey = key_.public_key_setting(),
                                    .install_mode = "passive"};
        auto made = shell::Updater::create(config, std::move(running), options());
        EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text);
        return *made;
    }
    // Builds a manifest with a single linux-x86_64 entry. The signature is passed in apart from
    // the version, so that a case can make the two disagree. The default url_path has to stay the
    // path that serve_release() answers.
    json::Json manifest(std::string_view version, std::string signature,
                        std::string url_path = "/releases/tavorin-agent.tar") const {
        return {
            {"version", version},
            {"pub_date", "2026-01-02T03:04:05Z"},
            {"platforms",
             {{"linux-x86_64", {{"url", host_.origin() + url_path}, {"signature", std::move(signature)}}}}}};
    }
    // The path has to match the endpoint that updater() configures, otherwise the check would not
    // meet this reply.
    void serve_manifest(const json::Json& value) {
        host_.serve("/agent/latest.json", test::FakeReply::json(value));
    }
    void serve_release() {
        host_.serve("/releases/tavorin-agent.tar", test::FakeReply::text(release_, 200, "application/x-tar"));
    }

    // Keeps its replies for the whole test. In a test that loops over cases, what an earlier case
    // served is still there unless a later case serves the same path again.
    test::FakeUpdateHost host_;
    // Signs the releases, while its public half goes into the updater's settings. A signature by
    // another MinisignKey must therefore be refused.
    test::MinisignKey key_;
    std::filesystem::path dir_;
    // The archive's bytes as served and signed. Signatures are made over exactly this string, so
    // changing it after signing makes verification fail.
    std::string release_;
};

}  // namespace

// Parses both sides of each pair and compares them in both directions, then checks that build
// metadata leaves two versions equal and that malformed texts give no version at all.
TEST(UpdaterVersion, OrdersAsSemanticVersions) {
    struct Case {
        std::string_view lower;
        std::string_view higher;
    };
    // Numeric parts compare as numbers, so 0.1.9 comes before 0.1.10 although the text sorts the
    // other way. A pre-release comes before its release, a shorter list of identifiers before a
    // longer one that starts the same, and a numeric identifier before one with letters. The last
    // pair uses 2^64 - 1, the largest value that fits an unsigned 64-bit number.
    const Case ordered[] = {
        {"0.1.0", "0.1.1"},
        {"0.1.9", "0.1.10"},
        {"0.9.0", "0.10.0"},
        {"1.0.0-alpha", "1.0.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-rc.1", "1.0.0"},
        {"0.1.0", "18446744073709551615.0.0"},
    };
    for (const Case& c : ordered) {
        SCOPED_TRACE(std::string(c.lower) + " < " + std::string(c.higher));
        auto lower = Version::parse(c.lower);
        auto higher = Version::parse(c.higher);
        // Both must have parsed before they are dereferenced below, so a failure has to end the
        // test here.
        ASSERT_TRUE(lower && higher);
        EXPECT_LT(*lower, *higher);
        EXPECT_GT(*higher, *lower);
    }
    EXPECT_EQ(*Version::parse("1.2.3+build.7"), *Version::parse("1.2.3")) << "build metadata never counts";
    // Each text breaks a single rule: too few or too many parts, a leading zero (also in a numeric
    // pre-release identifier, as in 1.2.3-01), an empty identifier, a stray character or space.
    // The last one is 2^64, one more than the largest number accepted above, and must be refused
    // instead of wrapping round to 0.
    for (std::string_view bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                                 "v1.2.3", "1.2.x", " 1.2.3", "1.2.3-a..b", "18446744073709551616.0.0"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Version::parse(bad).has_value());
    }
}

// Runs read_manifest on literal bodies against the running version 0.1.0, with no host involved.
// It gets no public key, so a signature is merely carried along here; verify_installer judges it
// later.
TEST(UpdaterManifest, ReadsTheOfferForLinuxOnly) {
    struct Case {
        std::string_view name;
        std::string body;
        bool offered;
        std::string error;  // a part of the error text; empty: no error
    };
    const std::string entry = R"({"url":"https://host.example/a.tar","signature":"c2ln"})";
    // The cases also fix the order of the steps. Version 0.0.1 with empty platforms is no error,
    // while 0.2.0 with just a Windows entry is one, so the version is compared before the target
    // is looked up. With the duplicate key, a parser that kept the last value would see 9.0.0; the
    // body has to be refused as a whole.
    const Case cases[] = {
        {"newer for linux", R"({"version":"0.2.0","platforms":{"linux-x86_64":)" + entry + "}}", true, ""},
        {"top-level entry", R"({"version":"0.2.0","url":"https://host.example/a.tar","signature":"c2ln"})",
         true, ""},
        {"equal", R"({"version":"0.1.0","platforms":{"linux-x86_64":)" + entry + "}}", false, ""},
        {"older", R"({"version":"0.0.9","platforms":{"linux-x86_64":)" + entry + "}}", false, ""},
        {"only Windows", R"({"version":"0.2.0","platforms":{"windows-x86_64":)" + entry + "}}", false,
         "no installer for linux-x86_64"},
        {"an older one without our target is no error", R"({"version":"0.0.1","platforms":{}})", false, ""},
        {"http installer",
         R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"http://host.example/a.tar","signature":"c2ln"}}})",
         false, "not an https address"},
        {"no version", R"({"platforms":{}})", false, "version missing"},
        {"version not semantic", R"({"version":"2","platforms":{}})", false, "version missing"},
        {"bad pub_date",
         R"({"version":"0.2.0","pub_date":"yesterday","url":"https://h.example/a","signature":"s"})", false,
         "pub_date"},
        {"neither platforms nor url", R"({"version":"0.2.0"})", false, "neither platforms"},
        {"entry without signature",
         R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://h.example/a"}}})", false,
         "lacks url or signature"},
        {"duplicate key",
         R"({"version":"0.2.0","version":"9.0.0","url":"https://h.example/a","signature":"s"})", false,
         "not JSON"},
        {"not an object", R"(["0.2.0"])", false, "not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The result has two layers: an error, or a value that may hold an offer. "Nothing newer"
        // is a success with an empty inner value, which is why the offer is reached through two
        // dereferences below.
        auto read = shell::read_manifest(c.body, "0.1.0");
        if (!c.error.empty()) {
            ASSERT_FALSE(read.has_value());
            EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error();
        ASSERT_EQ(read->has_value(), c.offered);
        if (c.offered) {
            EXPECT_EQ((*read)->version, "0.2.0");
            // Holds for the top-level entry too, which names no platform: the target is then
            // filled in all the same.
            EXPECT_EQ((*read)->target, "linux-x86_64");
            EXPECT_EQ((*read)->url, "https://host.example/a.tar");
        }
    }
}

// Changes one thing at a time, be it the bytes, the key, the comment or the encoding, and expects
// the error that belongs to it. A good signature alone is not enough, as the version and target in
// the trusted comment must also match the update.
TEST(UpdaterSignature, VerifiesAsMinisignDoes) {
    test::MinisignKey key;
    test::MinisignKey other;
    auto public_key = shell::read_public_key_setting(key.public_key_setting());
    ASSERT_TRUE(public_key.has_value()) << public_key.error();
    const std::string data = "the installer's bytes";
    const std::string comment = test::release_comment("0.2.0");
    // The version and target stay the same for all cases and are what the trusted comment is held
    // against. The loop fills in the signature.
    UpdateInfo update{.version = "0.2.0", .target = "linux-x86_64"};

    struct Case {
        std::string_view name;
        std::string signature;  // Base64 of the signature file
        std::string installer;
        std::string error;  // empty: verifies
    };
    std::string good = key.sign(data, comment);
    std::string file = *base64::decode(good);
    // The trusted comment edited after signing: the global signature no longer covers it.
    std::string edited = file;
    // "version:0.2.0" is 13 characters long, and the new text has the same length, so the rest of
    // the file stays in place. Should the comment's format change, find would return npos and
    // replace would throw, so the case cannot quietly test an unedited file.
    edited.replace(edited.find("version:0.2.0"), 13, "version:0.3.0");
    const Case cases[] = {
        {"pre-hashed", good, data, ""},
        {"legacy", key.sign(data, comment, true), data, ""},
        {"other bytes", good, data + ".", "does not verify"},
        {"other key", other.sign(data, comment), data, "made with key"},
        {"comment edited", base64::encode(edited), data, "trusted comment does not verify"},
        {"signed for another version", key.sign(data, test::release_comment("0.1.5")), data,
         "signed for version 0.1.5"},
        {"signed for another target", key.sign(data, test::release_comment("0.2.0", "windows-x86_64")), data,
         "signed for target windows-x86_64"},
        {"no version in the comment", key.sign(data, "timestamp:1 file:x"), data,
         "signed for version (none)"},
        {"not Base64", "%%%", data, "not Base64"},
        {"not a signature file", base64::encode("hello\n"), data, "not a minisign signature file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        update.signature = c.signature;
        auto verified = shell::verify_installer(*public_key, update, c.installer);
        if (c.error.empty()) {
            EXPECT_TRUE(verified.has_value()) << verified.error();
        } else {
            ASSERT_FALSE(verified.has_value());
            EXPECT_NE(verified.error().find(c.error), std::string::npos) << verified.error();
        }
    }
    EXPECT_FALSE(shell::read_public_key_setting("dW50cnVzdGVk").has_value());
}

// Reads a well-formed archive first, then damaged ones made from it. An empty program is still a
// valid member, and the files come back in the archive's order.
TEST(UpdaterArchive, TakesOnlyTheProgramsAsRegularFiles) {
    const std::vector<std::string> allowed = {"tavorin-agent", "tavorin-web-host"};
    std::string archive = test::make_archive({{"tavorin-agent", "agent bytes"}, {"tavorin-web-host", ""}});
    auto files = shell::read_archive(archive, allowed);
    ASSERT_TRUE(files.has_value()) << files.error();
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].name, "tavorin-agent");
    EXPECT_EQ((*files)[0].data, "agent bytes");
    EXPECT_EQ((*files)[1].data, "");

    std::string corrupted = archive;
    corrupted[10] ^= 1;  // inside the first name: the checksum no longer adds up
    struct Case {
        std::string_view name;
        std::string bytes;
        std::string error;
    };
    // Tar works in blocks of 512 bytes. The agent's header takes the first block and its 11 bytes
    // of data, padded, the second. A cut at 520 leaves 8 of the 11 bytes, so the data runs past
    // the end. A cut at 1024 falls exactly after the first member, so what is missing there is the
    // end marker. An unknown member makes the whole archive fail instead of being skipped.
    const Case cases[] = {
        {"unknown member", test::make_archive({{"tavorin-agent", "a"}, {"install.sh", "b"}}),
         "unexpected member"},
        {"checksum", corrupted, "checksum"},
        {"cut short", archive.substr(0, 520), "runs past the end"},
        {"no end block", archive.substr(0, 1024), "end-of-archive"},
        {"not tar", std::string(2048, 'x'), "checksum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = shell::read_archive(c.bytes, allowed);
        ASSERT_FALSE(read.has_value());
        EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
}

// Takes each case through the real path: arrange the host, create an updater, check, and download
// if there is an offer. The table separates what the check refuses from what comes to light in the
// download.
TEST_F(UpdaterFixture, ChecksAndDownloadsByTheManifestTable) {
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
        std::string check_error;  // a part of the check's error; empty: the check succeeds
        bool offered;
        std::string download_error;  // for an offer: a part of the download's error; empty: downloaded
    };
    // Signs when a case is arranged, not when the table is built. The comment says 0.2.0 even
    // where the manifest says 0.1.0 or 0.0.9, which does no harm, since without an offer the
    // signature is not looked at.
    auto signed_release = [&] { return key_.sign(release_, test::release_comment("0.2.0")); };
    test::MinisignKey stranger;
    const Case cases[] = {
        {"newer",
         [&] {
             serve_manifest(manifest("0.2.0", signed_release()));
             serve_release();
         },
         "", true, ""},
        {"equal", [&] { serve_manifest(manifest("0.1.0", signed_release())); }, "", false, ""},
        {"older", [&] { serve_manifest(manifest("0.0.9", signed_release())); }, "", false, ""},
        {"no content", [&] { host_.serve("/agent/latest.json", test::FakeReply::empty(204)); }, "", false,
         ""},
        {"missing target",
         [&] {
             json::Json value = manifest("0.2.0", signed_release());
             // The right side is evaluated first and copies the Linux entry, so the assignment can
             // then replace the object that the entry came from. What remains is a complete entry
             // for another platform.
             value["platforms"] = {{"darwin-aarch64", value["platforms"]["linux-x86_64"]}};
             serve_manifest(value);
         },
         "no installer for linux-x86_64", false, ""},
        {"bad signature",
         [&] {
             // The signature is well formed and the manifest is newer, so the check makes an
             // offer. The foreign key is noticed in the download, where the signature meets the
             // bytes.
             serve_manifest(manifest("0.2.0", stranger.sign(release_, test::release_comment("0.2.0"))));
             serve_release();
         },
         "", true, "made with key"},
        {"an old signed release replayed as newer",
         [&] {
             // The manifest's own version is not covered by the signature, but the trusted comment
             // is. The bytes and key are right here, and the 0.1.5 in the comment is what gives
             // the old release away.
             serve_manifest(manifest("0.2.0", key_.sign(release_, test::release_comment("0.1.5"))));
             serve_release();
         },
         "", true, "signed for version 0.1.5"},
        {"http address",
         [&] {
             json::Json value = manifest("0.2.0", signed_release());
             // Refused by the check already, so the case ends without a download and nothing has
             // to answer at this address.
             value["platforms"]["linux-x86_64"]["url"] = "http://127.0.0.1:1/releases/tavorin-agent.tar";
             serve_manifest(value);
         },
         "not an https address", false, ""},
        {"stalled download",
         [&] {
             serve_manifest(manifest("0.2.0", signed_release()));
             // The low-speed time of 1 s runs out well before the total of 10 s, so the error is
             // expected to speak of slowness and not of the total time.
             host_.serve("/releases/tavorin-agent.tar", test::FakeReply::stalled());
         },
         "", true, "too slow"},
        {"manifest HTTP 500", [&] { host_.serve("/agent/latest.json", test::FakeReply::empty(500)); },
         "HTTP 500", false, ""},
        {"manifest too large",
         [&] {
             // 70 * 1024 blanks and the two braces make 71682 bytes. Blanks before a value are
             // allowed in JSON, so it is the size that has to cause this error, not the syntax.
             host_.serve("/agent/latest.json", test::FakeReply::text(std::string(70 * 1024, ' ') + "{}"));
         },
         "larger than", false, ""},
        {"installer HTTP 404",
         [&] { serve_manifest(manifest("0.2.0", signed_release(), "/releases/missing.tar")); }, "", true,
         "HTTP 404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // A new updater for each case, so no state of an earlier check can reach this one. The
        // host is shared, hence the arranging just before.
        shell::Updater u = updater();
        auto checked = u.check();
        if (!c.check_error.empty()) {
            ASSERT_FALSE(checked.has_value());
            EXPECT_NE(checked.error().text.find(c.check_error), std::string::npos) << checked.error().text;
            continue;
        }
        ASSERT_TRUE(checked.has_value()) << checked.error().text;
        ASSERT_EQ(checked->has_value(), c.offered);
        if (!c.offered) {
            continue;
        }
        auto downloaded = u.download(**checked);
        if (c.download_error.empty()) {
            ASSERT_TRUE(downloaded.has_value()) << downloaded.error().text;
            // The download hands back the archive's bytes unchanged, in the form that install()
            // verifies once more and unpacks.
            EXPECT_EQ(*downloaded, release_);
        } else {
            ASSERT_FALSE(downloaded.has_value());
            EXPECT_NE(downloaded.error().text.find(c.download_error), std::string::npos)
                << downloaded.error().text;
        }
    }
}

// Bad settings must make create() itself fail, so that no updater exists that could run with them.
TEST_F(UpdaterFixture, RefusesSettingsThatCannotBeTrusted) {
    struct Case {
        std::string_view name;
        shell::UpdaterConfig config;
        std::string version;
        std::string error;
    };
    // Each case spoils one setting and leaves the others usable, so the error can be put down to
    // that setting. For the unreadable version, the error text has to contain the version itself,
    // "dev".
    const Case cases[] = {
        {"http manifest",
         {.endpoint = "http://127.0.0.1/agent/latest.json", .pubkey = key_.public_key_setting()},
         "0.1.0",
         "not an https address"},
        {"no key", {.endpoint = host_.origin() + "/agent/latest.json", .pubkey = ""}, "0.1.0", "public key"},
        {"running version unreadable",
         {.endpoint = host_.origin() + "/agent/latest.json", .pubkey = key_.public_key_setting()},
         "dev",
         "dev"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto made = shell::Updater::create(c.config, c.version, options());
        ASSERT_FALSE(made.has_value());
        EXPECT_NE(made.error().text.find(c.error), std::string::npos) << made.error().text;
    }
}

// Builds the update by hand and calls install() without a check or download. That shows install()
// verifies the bytes on its own and does not rely on an earlier step having done so.
TEST_F(UpdaterFixture, InstallSwapsInTheVerifiedProgramsAndLeavesNothingBehind) {
    UpdateInfo update{.version = "0.2.0",
                      .target = "linux-x86_64",
                      .url = host_.origin() + "/releases/tavorin-agent.tar",
                      .signature = key_.sign(release_, test::release_comment("0.2.0"))};
    // A program that runs keeps its own file: the swap is a rename, never a write into it.
    std::ifstream running(dir_ / "tavorin-agent", std::ios::binary);

    // Bytes that do not verify install nothing.
    auto refused = updater().install(update, release_ + "x");
    // The refused attempt comes first, while the old programs are still in place; after a
    // successful install, the check for "old agent" could no longer tell anything.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(files::read(dir_ / "tavorin-agent"), "old agent");

    auto installed = updater().install(update, release_);
    ASSERT_TRUE(installed.has_value()) << installed.error().text;
    EXPECT_EQ(files::read(dir_ / "tavorin-agent"), "new agent");
    EXPECT_EQ(files::read(dir_ / "tavorin-web-host"), "new host");
    for (const char* name : {"tavorin-agent", "tavorin-web-host"}) {
        struct stat info {};
        ASSERT_EQ(::stat((dir_ / name).c_str(), &info), 0);
        // The mask drops the file type and keeps the permission bits. The old programs were
        // written by a plain stream, which gives no execute permission, so 0755 has to come from
        // the install and not from the files it replaces.
        EXPECT_EQ(info.st_mode & 07777, 0755u) << name;
    }
    // Read after the swap, through the stream opened before it. A rename gives the name to a new
    // file while the open one keeps its content; had the install written into the old file, the
    // new bytes would show up here.
    std::string old_bytes((std::istreambuf_iterator<char>(running)), {});
    EXPECT_EQ(old_bytes, "old agent");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        left.push_back(entry.path().filename().string());
    }
    // A directory iterator gives its entries in no particular order, so they are sorted before the
    // comparison with a fixed list.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"tavorin-agent", "tavorin-web-host"}))
        << "no staging folder left";
}

// Makes the swap fail midway and expects the program already replaced to be restored. The second
// half covers a release refused before any swap begins.
TEST_F(UpdaterFixture, AFailedSwapPutsTheEarlierProgramsBack) {
    // The second program cannot replace what stands in its place (a folder that is not empty).
    std::filesystem::create_directories(dir_ / "tavorin-helper" / "inside");
    // The order matters. The web host comes first so that there is something to put back when the
    // helper fails, and the agent comes last so that it is still untouched at that point.
    std::string release = test::make_archive(
        {{"tavorin-web-host", "new host"}, {"tavorin-helper", "new helper"}, {"tavorin-agent", "new agent"}});
    shell::UpdaterOptions with_helper = options();
    // The helper must be among the allowed programs, otherwise the archive would be refused as
    // having an unexpected member and the swap would not be tried at all.
    with_helper.installation->programs.push_back("tavorin-helper");
    shell::UpdaterConfig config{.endpoint = host_.origin() + "/agent/latest.json",
                                .pubkey = key_.public_key_setting()};
    // Created directly because updater() uses the plain options(), which do not know the helper.
    auto u = shell::Updater::create(config, "0.1.0", with_helper);
    ASSERT_TRUE(u.has_value());
    UpdateInfo update{.version = "0.2.0",
                      .target = "linux-x86_64",
                      .signature = key_.sign(release, test::release_comment("0.2.0"))};
    auto installed = u->install(update, release);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(files::read(dir_ / "tavorin-web-host"), "old host") << "put back";
    EXPECT_EQ(files::read(dir_ / "tavorin-agent"), "old agent") << "never reached";

    // A release without the main program is refused before anything is written.
    std::string no_agent = test::make_archive({{"tavorin-web-host", "new host"}});
    // Signed anew over the smaller archive, so that verification passes and the refusal comes from
    // the missing program. An update still carrying the earlier signature would fail sooner, for
    // another reason.
    update.signature = key_.sign(no_agent, test::release_comment("0.2.0"));
    auto partial = updater().install(update, no_agent);
    ASSERT_FALSE(partial.has_value());
    EXPECT_NE(partial.error().text.find("tavorin-agent is missing"), std::string::npos)
        << partial.error().text;
    EXPECT_EQ(files::read(dir_ / "tavorin-web-host"), "old host");
}

// Runs the packaging script on two small programs, then passes its output through the same
// functions the updater uses: manifest, signature, archive. A change to the format on either side
// alone makes this fail.
TEST(UpdaterRelease, TheReleaseScriptMakesWhatTheUpdaterTakes) {
    test::MinisignKey key;
    std::filesystem::path bins = temp_dir();
    std::filesystem::path out = temp_dir();
    write(bins / "tavorin-agent", "agent program");
    write(bins / "tavorin-web-host", "host program");
    // The environment has to hold TAVORIN_SOURCE_DIR, the root of the source tree, because the
    // script is run from there.
    std::filesystem::path script =
        std::filesystem::path(std::getenv("TAVORIN_SOURCE_DIR")) / "packaging" / "linux" / "make-release";
    ASSERT_TRUE(test::run_program({script.string(), "0.2.0", bins.string(), key.secret_key_file().string(),
                                   "https://downloads.example/agent/", out.string()}));

    // A file that cannot be read becomes an empty body, which is no JSON, so the next line reports
    // it as a manifest error.
    auto offer = shell::read_manifest(files::read(out / "latest.json").value_or(""), "0.1.0");
    ASSERT_TRUE(offer.has_value()) << offer.error();
    ASSERT_TRUE(offer->has_value());
    // The base address passed to the script ends in a slash, and the result must not have two.
    EXPECT_EQ((*offer)->url, "https://downloads.example/agent/tavorin-agent-0.2.0-linux-x86_64.tar");
    std::string archive = files::read(out / "tavorin-agent-0.2.0-linux-x86_64.tar").value_or("");
    auto public_key = shell::read_public_key_setting(key.public_key_setting());
    ASSERT_TRUE(public_key.has_value());
    // Uses the offer read from the script's own manifest, so the version and target in the
    // signature's trusted comment must match what latest.json says.
    auto verified = shell::verify_installer(*public_key, **offer, archive);
    EXPECT_TRUE(verified.has_value()) << verified.error();
    const std::vector<std::string> programs = {"tavorin-agent", "tavorin-web-host"};
    auto files = shell::read_archive(archive, programs);
    ASSERT_TRUE(files.has_value()) << files.error();
    ASSERT_EQ(files->size(), 2u);
    EXPECT_EQ((*files)[0].data, "agent program");
    EXPECT_EQ((*files)[1].data, "host program");

    // The script must fail on input the updater would not take: read_manifest refuses a version of
    // two parts, and likewise an installer address that is not https.
    EXPECT_FALSE(test::run_program({script.string(), "0.2", bins.string(), key.secret_key_file().string(),
                                    "https://downloads.example", out.string()}))
        << "not a semantic version";
    EXPECT_FALSE(test::run_program({script.string(), "0.2.0", bins.string(), key.secret_key_file().string(),
                                    "http://downloads.example", out.string()}))
        << "not https";
    std::error_code ignored;
    std::filesystem::remove_all(bins, ignored);
    std::filesystem::remove_all(out, ignored);
}
