#include "core/storage/protect.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "core/base/base64.h"
#include "core/storage/files.h"
#include "support/temp_home.h"

using namespace tavorin;

namespace {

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
    explicit SilentBus(std::filesystem::path at) : path(std::move(at)) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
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
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(key_file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(Protect, ForeignOrDamagedTextIsNotUnprotected) {
    test::TempHome home;
    protect::testing::forget_cached_keys();
    auto mine = key_file_only(home.path() / "a" / "token.key");
    auto other = key_file_only(home.path() / "b" / "token.key");
    auto sealed = *protect::protect("tok", mine);
    std::string damaged = *base64::decode(sealed);
    damaged.back() ^= 1;
    struct Case {
        std::string_view name;
        std::string stored;
        protect::Options options;
        std::optional<std::string> used;  // what unprotect_or_plain hands on as the token
    };
    const std::vector<Case> cases = {
        // The sealed form that does not open is never taken for a plain token.
        {"other user's key", sealed, other, std::nullopt},
        {"one bit flipped", base64::encode(damaged), mine, std::nullopt},
        {"no key at all", sealed, key_file_only(home.path() / "none" / "token.key"), std::nullopt},
        {"random bytes of the sealed length", base64::encode(std::string(48, 'x')), mine, std::nullopt},
        {"40 bytes: nonce and MAC of an empty token", base64::encode(std::string(40, 'x')), mine,
         std::nullopt},
        // 64 hexadecimal digits are valid Base64 of 48 bytes: indistinguishable from a sealed token.
        {"hexadecimal of 64 digits", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", mine,
         std::nullopt},
        // Anything that cannot be a sealed form is a token typed by hand.
        {"shorter than a box", base64::encode("short"), mine, base64::encode("short")},
        {"39 bytes", base64::encode(std::string(39, 'x')), mine, base64::encode(std::string(39, 'x'))},
        {"sealed text without its padding", sealed.substr(0, sealed.find('=')), mine,
         sealed.substr(0, sealed.find('='))},
        {"base64url alphabet", std::string(60, '-') + "_a==", mine, std::string(60, '-') + "_a=="},
        {"three dotted parts",
         "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJkckB4LmNoIiwiaWF0IjoxNzAwMDAwMDAwfQ.c2lnbmF0dXJl", mine,
         "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJkckB4LmNoIiwiaWF0IjoxNzAwMDAwMDAwfQ.c2lnbmF0dXJl"},
        {"not base64", "hand-typed token", mine, "hand-typed token"},
        {"empty", "", mine, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(protect::unprotect(c.stored, c.options), std::nullopt);
        EXPECT_EQ(protect::unprotect_or_plain(c.stored, c.options), c.used);
        EXPECT_EQ(protect::unprotect_or_keep(c.stored, c.options), c.used.value_or(""));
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
    ASSERT_TRUE(options.use_secret_service);
    auto sealed = protect::protect("tok", options);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(protect::unprotect(*sealed, options), "tok");
    EXPECT_TRUE(std::filesystem::exists(*options.key_file));
}

TEST(Protect, HangingSecretServiceCostsOnlyItsTimeLimit) {
    test::TempHome home;
    SilentBus silent(home.path() / "bus");
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + silent.path.string());
    auto options = protect::Options::defaults();
    options.secret_service_timeout = std::chrono::milliseconds(100);
    auto start = std::chrono::steady_clock::now();
    auto sealed = protect::protect("tok", options);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(protect::unprotect(*sealed, options), "tok");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

namespace {

// Every test starts with nothing cached, as a fresh process does.
class KeyCache : public ::testing::Test {
  protected:
    test::TempHome home;
    test::ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};

    KeyCache() { protect::testing::forget_cached_keys(); }
    ~KeyCache() override { protect::testing::forget_cached_keys(); }

    static std::size_t lookups() { return protect::testing::key_lookups(); }
};

}  // namespace

TEST_F(KeyCache, OnlyTheFirstUnsealingAsksTheKeyFile) {
    auto options = key_file_only(home.path() / "a" / "token.key");
    auto sealed = *protect::protect("tok", options);
    protect::testing::forget_cached_keys();
    auto before = lookups();
    EXPECT_EQ(protect::unprotect(sealed, options), "tok");
    EXPECT_EQ(lookups(), before + 1);
    EXPECT_EQ(protect::unprotect(sealed, options), "tok");
    auto again = protect::protect("tok-2", options);
    ASSERT_TRUE(again);
    EXPECT_EQ(protect::unprotect(*again, options), "tok-2");
    EXPECT_EQ(lookups(), before + 1);
}

TEST_F(KeyCache, AnotherKeyFileIsNeverServedFromTheCache) {
    auto a = key_file_only(home.path() / "a" / "token.key");
    auto b = key_file_only(home.path() / "b" / "token.key");
    auto sealed_a = *protect::protect("tok-a", a);
    auto sealed_b = *protect::protect("tok-b", b);
    EXPECT_EQ(protect::unprotect(sealed_a, a), "tok-a");
    EXPECT_EQ(protect::unprotect(sealed_b, b), "tok-b");
    EXPECT_EQ(protect::unprotect(sealed_a, b), std::nullopt);
    EXPECT_EQ(protect::unprotect(sealed_b, a), std::nullopt);

    // The same file named another way is the same source.
    auto before = lookups();
    auto a_again = key_file_only(home.path() / "a" / "." / "token.key");
    EXPECT_EQ(protect::unprotect(sealed_a, a_again), "tok-a");
    EXPECT_EQ(lookups(), before);
}

TEST_F(KeyCache, AMissingKeyIsAskedForAgain) {
    auto a = key_file_only(home.path() / "a" / "token.key");
    auto late = key_file_only(home.path() / "late" / "token.key");
    auto sealed = *protect::protect("tok", a);
    auto before = lookups();
    EXPECT_EQ(protect::unprotect(sealed, late), std::nullopt);
    EXPECT_EQ(protect::unprotect(sealed, late), std::nullopt);
    EXPECT_EQ(lookups(), before + 2);
    std::filesystem::create_directories(late.key_file->parent_path());
    std::filesystem::copy_file(*a.key_file, *late.key_file);
    EXPECT_EQ(protect::unprotect(sealed, late), "tok");
}

TEST_F(KeyCache, HangingSecretServiceIsWaitedOnOnceByConcurrentFirstCalls) {
    SilentBus silent(home.path() / "bus");
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + silent.path.string());
    auto options = protect::Options::defaults();
    ASSERT_TRUE(options.use_secret_service);
    options.secret_service_timeout = std::chrono::milliseconds(200);
    auto sealed = *protect::protect("tok", options);  // sealed under the key file
    protect::testing::forget_cached_keys();

    auto before = lookups();
    std::optional<std::string> first, second;
    {
        std::jthread one([&] { first = protect::unprotect(sealed, options); });
        std::jthread two([&] { second = protect::unprotect(sealed, options); });
    }
    EXPECT_EQ(first, "tok");
    EXPECT_EQ(second, "tok");
    EXPECT_EQ(lookups(), before + 2);  // one Secret Service lookup that timed out, one key file read

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(protect::unprotect(sealed, options), "tok");
    EXPECT_LT(std::chrono::steady_clock::now() - start, options.secret_service_timeout);
    EXPECT_EQ(lookups(), before + 2);

    // A timed-out lookup is no cached "no key": a token the cached key does not open asks again.
    auto foreign = *protect::protect("other", key_file_only(home.path() / "other" / "token.key"));
    EXPECT_EQ(protect::unprotect(foreign, options), std::nullopt);
    EXPECT_EQ(protect::unprotect(foreign, options), std::nullopt);
    EXPECT_EQ(lookups(), before + 2 + 2 + 1);  // the other key file once, the Secret Service each time
}
