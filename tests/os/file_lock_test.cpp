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

class Fd {
  public:
    explicit Fd(const std::string& path, int flags = O_RDWR) : fd_(::open(path.c_str(), flags | O_CLOEXEC)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

class FileLockTest : public ::testing::Test {
  protected:
    void SetUp() override { WriteFileBytes(path(), "partial download"); }
    std::string path() const { return dir.str() + "/ffmpeg.zip.tmp"; }
    SandboxDir dir;
};

} // namespace

TEST_F(FileLockTest, LockHeldThroughAnotherDescriptorOfThisProcessIsSeen) {
    EXPECT_FALSE(os::IsFileLocked(path()));
    Fd writer(path());
    ASSERT_GE(writer.get(), 0);
    {
        os::FileLock lock(writer.get());
        ASSERT_TRUE(lock.locked());
        EXPECT_TRUE(os::IsFileLocked(path()));
        // A second writer cannot take the same file.
        Fd other(path());
        os::FileLock second(other.get());
        EXPECT_FALSE(second.locked());
        // The probe must not disturb the holder.
        EXPECT_TRUE(os::IsFileLocked(path()));
    }
    EXPECT_FALSE(os::IsFileLocked(path()));
}

TEST_F(FileLockTest, ReleaseAndMoveHandOverTheLock) {
    Fd writer(path());
    os::FileLock lock(writer.get());
    os::FileLock moved(std::move(lock));
    EXPECT_FALSE(lock.locked());
    EXPECT_TRUE(moved.locked());
    EXPECT_TRUE(os::IsFileLocked(path()));
    os::FileLock assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(os::IsFileLocked(path()));
    assigned.release();
    EXPECT_FALSE(assigned.locked());
    EXPECT_FALSE(os::IsFileLocked(path()));
    EXPECT_FALSE(os::FileLock(-1).locked());
}

TEST_F(FileLockTest, WhatCannotBeOpenedForWritingCountsAsLocked) {
    struct Case {
        const char* label;
        std::string path;
        bool locked;
    };
    fs::create_directory(dir.path() / "folder");
    const Case cases[] = {
        {"missing", dir.str() + "/missing", false},
        {"empty path", "", false},
        {"plain file", path(), false},
        {"folder", dir.str() + "/folder", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(os::IsFileLocked(c.path), c.locked);
    }
}

TEST_F(FileLockTest, LockHeldOnAnotherThreadIsSeen) {
    std::atomic<bool> locked{false}, done{false};
    std::thread holder([&] {
        Fd writer(path());
        os::FileLock lock(writer.get());
        locked = lock.locked();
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
        Fd writer(path());
        os::FileLock lock(writer.get());
        const char flag = lock.locked() ? '1' : '0';
        (void)!::write(ready[1], &flag, 1);
        char c;
        (void)!::read(finish[0], &c, 1); // until the parent is done or gone
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(finish[0]);
    char flag = 0;
    ASSERT_EQ(::read(ready[0], &flag, 1), 1);
    EXPECT_EQ(flag, '1');
    EXPECT_TRUE(os::IsFileLocked(path()));
    EXPECT_FALSE(os::RenameUnlessLocked(path(), dir.str() + "/ffmpeg.zip"));
    ::close(finish[1]);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(os::IsFileLocked(path()));
}

TEST_F(FileLockTest, RenameUnlessLocked) {
    const std::string target = dir.str() + "/ffmpeg.zip";
    {
        Fd writer(path());
        os::FileLock lock(writer.get());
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
