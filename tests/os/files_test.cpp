#include "os/files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// Files in the folder whose names carry the temporary-name marker.
int LeftoverTemporaries(const fs::path& folder) {
    int found = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().find(".part-") != std::string::npos) ++found;
    }
    return found;
}

} // namespace

TEST(Files, ExistenceSizeAndKind) {
    SandboxDir dir;
    WriteFileBytes(dir.path() / "five", "12345");
    WriteFileBytes(dir.path() / "empty", "");
    fs::create_directory(dir.path() / "folder");
    {
        // A sparse file past 4 GiB: the size needs all 64 bits.
        const int fd = ::open((dir.path() / "big").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 5LL * 1024 * 1024 * 1024 + 7), 0);
        ::close(fd);
    }
    struct Case {
        std::string name;
        bool exists, directory;
        std::int64_t size;
    };
    const Case cases[] = {
        {"five", true, false, 5},
        {"empty", true, false, 0},
        {"big", true, false, 5LL * 1024 * 1024 * 1024 + 7},
        {"folder", true, true, 0},
        {"missing", false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.str() + "/" + c.name;
        EXPECT_EQ(os::PathExists(path), c.exists);
        EXPECT_EQ(os::IsDirectory(path), c.directory);
        EXPECT_EQ(os::FileSize(path), c.size);
    }
    EXPECT_FALSE(os::PathExists(""));
}

TEST(Files, GbkPathsNameTheUtf8FileOnDisk) {
    SandboxDir dir;
    const std::string folder = dir.str() + "/下载 的音频"_gbk;
    ASSERT_TRUE(os::CreateSingleDirectory(folder));
    const std::string file = folder + "/01.歌曲.m4a"_gbk;
    ASSERT_TRUE(os::WriteFileAtomically(file, "audio"));
    EXPECT_EQ(ReadFileBytes(dir.path() / "下载 的音频" / "01.歌曲.m4a"), "audio");
    EXPECT_EQ(os::FileSize(file), 5);
    std::string bytes;
    ASSERT_TRUE(os::ReadWholeFile(file, bytes));
    EXPECT_EQ(bytes, "audio");
    EXPECT_TRUE(os::RemoveFile(file));
    EXPECT_FALSE(os::PathExists(file));
    EXPECT_FALSE(os::RemoveFile(file));
}

TEST(Files, ReadWholeFileKeepsBinaryBytes) {
    SandboxDir dir;
    std::string binary;
    for (int i = 0; i < 200000; ++i)
        binary.push_back(static_cast<char>(i * 7));
    WriteFileBytes(dir.path() / "bin", binary);
    std::string bytes = "stale";
    ASSERT_TRUE(os::ReadWholeFile(dir.str() + "/bin", bytes));
    EXPECT_EQ(bytes, binary);

    bytes = "stale";
    EXPECT_FALSE(os::ReadWholeFile(dir.str() + "/missing", bytes));
    EXPECT_FALSE(os::ReadWholeFile(dir.str(), bytes));
    EXPECT_EQ(bytes, "stale");
}

TEST(Files, CreateSingleDirectoryMakesOneLevelOnly) {
    SandboxDir dir;
    EXPECT_TRUE(os::CreateSingleDirectory(dir.str() + "/data"));
    EXPECT_FALSE(os::CreateSingleDirectory(dir.str() + "/data")); // already there
    EXPECT_FALSE(os::CreateSingleDirectory(dir.str() + "/a/b"));  // parent missing
    EXPECT_TRUE(os::IsDirectory(dir.str() + "/data"));
    EXPECT_FALSE(os::PathExists(dir.str() + "/a"));
}

TEST(WriteFileAtomically, ReplacesTheTargetWhole) {
    SandboxDir dir;
    const std::string target = dir.str() + "/setsoft.ini";
    ASSERT_TRUE(os::WriteFileAtomically(target, "first version, rather long"));
    ::chmod(target.c_str(), 0640);
    std::string error = "untouched";
    ASSERT_TRUE(os::WriteFileAtomically(target, "second", &error));
    EXPECT_EQ(ReadFileBytes(target), "second");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(os::WriteFileAtomically(target, ""));
    EXPECT_EQ(os::FileSize(target), 0);
    EXPECT_TRUE(os::PathExists(target));
    EXPECT_EQ(LeftoverTemporaries(dir.path()), 0);
}

TEST(WriteFileAtomically, FailureLeavesNoTraceAndReportsWhy) {
    SandboxDir dir;
    fs::create_directory(dir.path() / "folder");
    WriteFileBytes(dir.path() / "folder" / "inside", "kept");
    struct Case {
        const char* label;
        std::string target;
    };
    const Case cases[] = {
        {"folder missing", dir.str() + "/missing/setsoft.ini"},
        {"target is a folder", dir.str() + "/folder"},
        {"empty name", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string error;
        EXPECT_FALSE(os::WriteFileAtomically(c.target, "new", &error));
        EXPECT_FALSE(error.empty());
    }
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
    EXPECT_EQ(ReadFileBytes(dir.path() / "folder" / "inside"), "kept");
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    EXPECT_EQ(LeftoverTemporaries(dir.path()), 0);
}

TEST(WriteFileAtomically, CutWriteKeepsTheOldFile) {
    SandboxDir dir;
    const std::string target = dir.str() + "/album.m4a";
    WriteFileBytes(target, "the good old file");
    // A file-size limit in a child makes the write stop part-way, as a full disk would.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        const bool written = os::WriteFileAtomically(target, std::string(1 << 20, 'x'), &error);
        ::_exit(written ? 1 : (error.empty() ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported success, 2: no reason given";
    EXPECT_EQ(ReadFileBytes(target), "the good old file");
    EXPECT_EQ(LeftoverTemporaries(dir.path()), 0);
}
