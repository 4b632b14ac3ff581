// One agent a folder: the lock beside it is taken by one holder at a time, whether the other holder is
// another open of it in this process or another process, and the kernel lets it go with its holder.
#include "core/storage/folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "core/storage/files.h"
#include "support/temp_home.h"

using namespace tavorin;
using files::FolderLock;

namespace {

mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

std::filesystem::path lock_file(const std::filesystem::path& folder) {
    std::filesystem::path file = folder;
    file += ".lock";
    return file;
}

}  // namespace

TEST(FolderLock, OneHolderAtATimeInOneProcessAndTheNextOnceItIsLetGo) {
    test::TempHome home;
    const std::filesystem::path folder = home.path() / "state" / "Unfinished";
    mode_t umask = ::umask(0);
    auto first = FolderLock::take(folder);
    ::umask(umask);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(mode_of(folder.parent_path()), 0700u);
    EXPECT_EQ(mode_of(lock_file(folder)), 0600u) << "private whatever the umask";

    auto second = FolderLock::take(folder);
    ASSERT_FALSE(second) << "a second open of the lock in the same process";
    EXPECT_TRUE(files::is_held_elsewhere(second.error())) << second.error().message();

    // Moved, it is still held; destroyed, the next holder takes it.
    FolderLock moved = std::move(*first);
    EXPECT_FALSE(FolderLock::take(folder));
    { FolderLock gone = std::move(moved); }
    auto next = FolderLock::take(folder);
    EXPECT_TRUE(next) << next.error().message();
}

// The other holder a process of its own, killed outright: the lock goes with it, so the start after a
// kill takes the folder again. The child uses plain system calls only, as a forked child must.
TEST(FolderLock, AnotherProcessHoldsItUntilItIsKilled) {
    test::TempHome home;
    const std::filesystem::path folder = home.path() / "state" / "Unfinished";
    { ASSERT_TRUE(FolderLock::take(folder)); }  // the file made
    const std::string file = lock_file(folder).string();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        char byte = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
        (void)!::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(byte, 1) << "the child could not take the lock";

    auto refused = FolderLock::take(folder);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(!refused && files::is_held_elsewhere(refused.error()));

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    auto taken = FolderLock::take(folder);
    EXPECT_TRUE(taken) << taken.error().message();
}

// What stands where the lock file goes and is no private file of the user's is refused, at once and as
// a failure, never taken for another agent's lock.
TEST(FolderLock, AFileInPlaceOfTheLockThatIsNoPlainFileIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& file)> make;
    };
    const Case cases[] = {
        {"a link to another file",
         [](const std::filesystem::path& file) {
             std::ofstream(file.string() + ".target") << "";
             std::filesystem::create_symlink(file.string() + ".target", file);
         }},
        {"a FIFO", [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a folder", [](const std::filesystem::path& file) { std::filesystem::create_directory(file); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        const std::filesystem::path folder = home.path() / "state" / "Unfinished";
        std::filesystem::create_directories(folder.parent_path());
        c.make(lock_file(folder));
        auto taken = FolderLock::take(folder);
        ASSERT_FALSE(taken);
        EXPECT_FALSE(files::is_held_elsewhere(taken.error())) << taken.error().message();
    }
}

// A lock file left with wider rights (an older copy, a restored backup) is made private again.
TEST(FolderLock, ALockFileOpenToOthersIsMadePrivate) {
    test::TempHome home;
    const std::filesystem::path folder = home.path() / "state" / "Unfinished";
    std::filesystem::create_directories(folder.parent_path());
    std::ofstream(lock_file(folder)) << "";
    std::filesystem::permissions(lock_file(folder), std::filesystem::perms(0666));
    auto taken = FolderLock::take(folder);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_EQ(mode_of(lock_file(folder)), 0600u);
}
