/*
 * Exercises an advisory lock on a partly downloaded file: who sees it, how it is released, and how
 * renaming respects it. The fixture writes one fresh file per test; the tests lock it from the
 * same thread, another thread or a forked process and probe it by path with IsFileLocked. A lock
 * belongs to the FileLock that owns the descriptor and ends when that is closed or destroyed, so
 * the inner scopes mark exactly how long the file is held.
 */
#include "os/file_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_fixtures.h"
#include "text/encoding.h"

using namespace sonavo;
using namespace sonavo::text::literals;
using sonavo::test::ReadFileBytes;
using sonavo::test::SandboxDir;
using sonavo::test::WriteFileBytes;
namespace fs = std::filesystem;

namespace {

// There is no O_CREAT, so the file must already exist; SetUp takes care of that for path().
os::FileDescriptor OpenForWriting(const std::string& path) {
    return os::FileDescriptor(::open(path.c_str(), O_RDWR | O_CLOEXEC));
}

class FileLockTest : public ::testing::Test {
  protected:
    void SetUp() override { WriteFileBytes(path(), "partial download"); }
    std::string path() const { return dir.str() + "/ffmpeg.zip.tmp"; }
    SandboxDir dir;
};

} // namespace

TEST_F(FileLockTest, LockHeldThroughAnotherDescriptorOfThisProcessIsSeen) {
    EXPECT_FALSE(os::IsFileLocked(path()));
    {
        os::FileLock lock(OpenForWriting(path()));
        ASSERT_GE(lock.fd(), 0);
        ASSERT_TRUE(lock.locked());
        EXPECT_TRUE(os::IsFileLocked(path()));
        // A second writer cannot take the same file.
        os::FileLock second(OpenForWriting(path()));
        // Failing to get the lock does not cost the descriptor: the object still owns an open
        // file, so callers must ask locked() and not judge by fd().
        EXPECT_GE(second.fd(), 0);
        EXPECT_FALSE(second.locked());
        // The probe must not disturb the holder.
        EXPECT_TRUE(os::IsFileLocked(path()));
    }
    EXPECT_FALSE(os::IsFileLocked(path()));
}

TEST_F(FileLockTest, CloseAndMoveHandOverTheLock) {
    os::FileLock lock(OpenForWriting(path()));
    os::FileLock moved(std::move(lock));
    // Reading the moved-from object is intended: it must have given up the lock, or its destructor
    // would release what moved now holds.
    EXPECT_FALSE(lock.locked());
    EXPECT_TRUE(moved.locked());
    EXPECT_TRUE(os::IsFileLocked(path()));
    os::FileLock assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(os::IsFileLocked(path()));
    EXPECT_TRUE(assigned.close());
    EXPECT_FALSE(assigned.locked());
    EXPECT_EQ(assigned.fd(), -1);
    EXPECT_FALSE(os::IsFileLocked(path()));
    EXPECT_FALSE(assigned.close()); // closed once only
    EXPECT_FALSE(os::FileLock(os::FileDescriptor(-1)).locked());
}

// The lock goes by closing, and the closed number is never used again: a descriptor that a
// later open receives under that number keeps its own lock.
TEST_F(FileLockTest, ClosingNeverTouchesADescriptorThatReusesTheNumber) {
    const std::string other = dir.str() + "/other.tmp";
    WriteFileBytes(other, "another download");
    os::FileLock first(OpenForWriting(path()));
    ASSERT_TRUE(first.locked());
    const int number = first.fd();
    ASSERT_TRUE(first.close());
    os::FileLock second(OpenForWriting(other));
    // POSIX open returns the lowest unused number, so this holds only while nothing else in the
    // process opens or closes a descriptor in between.
    ASSERT_EQ(second.fd(), number); // the lowest free number comes back
    ASSERT_TRUE(second.locked());
    // Both a repeated close and an assignment over the closed object are tried, since either could
    // close the reused number and drop the lock held by second.
    first.close();
    first = os::FileLock();
    EXPECT_TRUE(os::IsFileLocked(other));
    EXPECT_FALSE(os::IsFileLocked(path()));
}

TEST_F(FileLockTest, WhatCannotBeOpenedForWritingCountsAsLocked) {
    struct Case {
        const char* label;
        std::string path;
        bool locked;
    };
    fs::create_directory(dir.path() / "folder");
    // The link's target is an unlocked plain file, so the locked answer in that case comes from
    // the link itself.
    fs::create_symlink(path(), dir.path() / "link");
    const Case cases[] = {
        {"missing", dir.str() + "/missing", false},
        {"empty path", "", false},
        {"plain file", path(), false},
        {"folder", dir.str() + "/folder", true},
        {"link to a plain file", dir.str() + "/link", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(os::IsFileLocked(c.path), c.locked);
    }
}

TEST_F(FileLockTest, LockHeldOnAnotherThreadIsSeen) {
    std::atomic<bool> locked{false}, done{false};
    std::thread holder([&] {
        os::FileLock lock(OpenForWriting(path()));
        locked = lock.locked();
        // Keeps the lock alive until the main thread has probed it; the time limit lets the thread
        // end even if done is never set.
        test::waitFor([&] { return done.load(); }, std::chrono::seconds(30));
    });
    ASSERT_TRUE(test::waitFor([&] { return locked.load(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(os::IsFileLocked(path()));
    EXPECT_FALSE(os::RenameUnlessLocked(path(), dir.str() + "/ffmpeg.zip"));
    done = true;
    holder.join();
    EXPECT_FALSE(os::IsFileLocked(path()));
}

TEST_F(FileLockTest, LockHeldByAnotherProcessIsSeen) {
    int ready[2], finish[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(finish), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        ::close(finish[1]);
        // The child opens the file after the fork, so the lock sits on its own open file and not
        // on one shared with the parent.
        os::FileLock lock(OpenForWriting(path()));
        const char flag = lock.locked() ? '1' : '0';
        (void)!::write(ready[1], &flag, 1);
        // Blocks until every write end of the pipe is closed. That is why the child closed its own
        // copy of finish[1] first; otherwise the end of file would never arrive.
        char c;
        (void)!::read(finish[0], &c, 1); // until the parent is done or gone
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(finish[0]);
    char flag = 0;
    // With the parent's write end closed, a child that dies early yields 0 bytes here and fails
    // the check instead of hanging it.
    ASSERT_EQ(::read(ready[0], &flag, 1), 1);
    EXPECT_EQ(flag, '1');
    EXPECT_TRUE(os::IsFileLocked(path()));
    EXPECT_FALSE(os::RenameUnlessLocked(path(), dir.str() + "/ffmpeg.zip"));
    ::close(finish[1]);
    ::close(ready[0]);
    int status = 0;
    // _exit runs no destructors, so the kernel drops the lock when it closes the child's
    // descriptors. Waiting for the child first keeps the next probe from racing with that.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(os::IsFileLocked(path()));
}

TEST_F(FileLockTest, RenameUnlessLocked) {
    const std::string target = dir.str() + "/ffmpeg.zip";
    {
        os::FileLock lock(OpenForWriting(path()));
        EXPECT_FALSE(os::RenameUnlessLocked(path(), target));
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(ReadFileBytes(path()), "partial download");
    }
    EXPECT_TRUE(os::RenameUnlessLocked(path(), target));
    EXPECT_EQ(ReadFileBytes(target), "partial download");
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_FALSE(os::RenameUnlessLocked(path(), target)); // source gone
    EXPECT_TRUE(os::RenameUnlessLocked(target, dir.str() + "/更新.zip"_gbk));
    EXPECT_TRUE(fs::exists(dir.path() / "更新.zip"));
}
