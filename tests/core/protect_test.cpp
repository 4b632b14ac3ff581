/*
 * Checks how a token is sealed into Base64 text and opened again, with the key coming from a
 * secret service or from a private file. Options decide the key source, and the same options must
 * be used for both steps. The default options depend on the session bus variable, so tests set it
 * before asking for them. If the bus is missing, unreachable or silent, sealing has to work
 * through the key file.
 */
#include "core/protect.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "core/base64.h"
#include "core/files.h"
#include "support/temp_home.h"

using namespace tavorin;

namespace {

// Leaves the secret service out, so the result does not depend on a session bus on the machine
// running the test.
protect::Options key_file_only(const std::filesystem::path& file) {
    protect::Options options;
    options.use_secret_service = false;
    options.key_file = file;
    return options;
}

// A unix socket that accepts connections and never speaks: a session bus that hangs.
struct SilentBus {
    int fd = -1;
    std::filesystem::path path;
    // Calling listen is enough: the kernel completes connections into the backlog without an
    // accept, so a client connects and then waits for an answer that never comes. The object must
    // outlive the calls under test, since closing the socket would turn the hang into a refusal.
    explicit SilentBus(std::filesystem::path at) : path(std::move(at)) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; the zeroed structure supplies the
        // terminator.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 8), 0);
    }
    ~SilentBus() { ::close(fd); }
};

}  // namespace

TEST(Protect, RoundTripThroughAPrivateKeyFile) {
    test::TempHome home;
    auto key_file = home.path() / "cfg" / "TavorinAgent" / "token.key";
    auto options = key_file_only(key_file);
    auto sealed = protect::protect("tok-123", options);
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(base64::decode(*sealed));  // standard Base64 text
    EXPECT_EQ(sealed->find("tok-123"), std::string::npos);
    EXPECT_NE(protect::protect("tok-123", options), sealed);  // fresh nonce each time
    EXPECT_EQ(protect::unprotect(*sealed, options), "tok-123");

    struct stat info {};
    ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
    // The mask removes the file type bits and leaves the permissions. Only the owner may read the
    // key, and the directory created for it is closed to others as well.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(key_file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(Protect, ForeignOrDamagedTextIsNotUnprotected) {
    test::TempHome home;
    auto mine = key_file_only(home.path() / "a" / "token.key");
    auto other = key_file_only(home.path() / "b" / "token.key");
    auto sealed = *protect::protect("tok", mine);
    std::string damaged = *base64::decode(sealed);
    // Flips one bit of the decoded bytes and leaves the length alone, so the text remains valid
    // Base64 and has to be refused for its content.
    damaged.back() ^= 1;
    struct Case {
        std::string_view name;
        std::string stored;
        protect::Options options;
    };
    const std::vector<Case> cases = {
        {"other user's key", sealed, other},
        {"one bit flipped", base64::encode(damaged), mine},
        {"shorter than a box", base64::encode("short"), mine},
        {"not base64", "hand-typed token", mine},
        {"empty", "", mine},
        {"no key at all", sealed, key_file_only(home.path() / "none" / "token.key")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(protect::unprotect(c.stored, c.options), std::nullopt);
        // Where opening fails, this variant hands back the stored text unchanged, so a token typed
        // by hand into the settings remains usable.
        EXPECT_EQ(protect::unprotect_or_keep(c.stored, c.options), c.stored);
    }
}

TEST(Protect, DefaultsUseTheKeyFileBesideTheSettingsWithoutABus) {
    test::TempHome home;
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    auto options = protect::Options::defaults();
    EXPECT_FALSE(options.use_secret_service);
    EXPECT_EQ(options.key_file, *files::config_dir() / "token.key");
}

TEST(Protect, UnreachableSecretServiceFallsBackToTheKeyFile) {
    test::TempHome home;
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
    auto options = protect::Options::defaults();
    // The variable being set is enough to select the secret service; that nothing listens at the
    // path shows only when it is used.
    ASSERT_TRUE(options.use_secret_service);
    auto sealed = protect::protect("tok", options);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(protect::unprotect(*sealed, options), "tok");
    // The key file proves that the fallback was taken and that the round trip did not go through a
    // bus.
    EXPECT_TRUE(std::filesystem::exists(*options.key_file));
}

TEST(Protect, HangingSecretServiceCostsOnlyItsTimeLimit) {
    test::TempHome home;
    SilentBus silent(home.path() / "bus");
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + silent.path.string());
    auto options = protect::Options::defaults();
    // Must be set before the first call, as each call takes its limit from the options.
    options.secret_service_timeout = std::chrono::milliseconds(100);
    auto start = std::chrono::steady_clock::now();
    auto sealed = protect::protect("tok", options);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(protect::unprotect(*sealed, options), "tok");
    // Covers sealing and opening together. Two seconds leave room for several waits of 100 ms on a
    // slow machine but would expose an unlimited one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}
