#include "core/storage/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base/base64.h"
#include "support/temp_home.h"

using namespace tavorin;

TEST(Files, FoldersFollowXdgAndFallBackToHome) {
    test::TempHome home;
    EXPECT_EQ(files::config_dir(), home.path() / ".config" / "TavorinAgent");
    EXPECT_EQ(files::state_dir(), home.path() / ".local/state" / "TavorinAgent");
    test::ScopedEnv xdg("XDG_CONFIG_HOME", (home.path() / "cfg").string());
    EXPECT_EQ(files::config_dir(), home.path() / "cfg" / "TavorinAgent");
    test::ScopedEnv relative("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(files::config_dir(), home.path() / ".config" / "TavorinAgent");
}

TEST(Files, PrivateDirAndAtomicWriteArePrivate) {
    test::TempHome home;
    auto dir = home.path() / "a" / "TavorinAgent";
    ASSERT_TRUE(files::ensure_private_dir(dir));
    ASSERT_TRUE(files::write_atomic(dir / "f.json", "{}"));
    ASSERT_TRUE(files::write_atomic(dir / "f.json", "new"));
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir / "f.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(files::read(dir / "f.json"), "new");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temporary left
    EXPECT_FALSE(files::read(dir));
    EXPECT_FALSE(files::read(dir / "missing"));
}

TEST(Base64, StrictRoundTrips) {
    EXPECT_EQ(base64::encode("hello"), "aGVsbG8=");
    EXPECT_EQ(base64::encode_url("\xfb\xff"), "-_8");
    EXPECT_EQ(base64::decode("aGVsbG8="), "hello");
    EXPECT_FALSE(base64::decode("aGVsbG8"));
    EXPECT_FALSE(base64::decode("aGVs bG8="));
    EXPECT_FALSE(base64::decode("not base64!"));
    EXPECT_EQ(base64::decode_url("-_8"), "\xfb\xff");
}
