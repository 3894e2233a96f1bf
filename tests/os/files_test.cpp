#include "os/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "os/file_lock.h"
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
    ASSERT_TRUE(os::WriteFileAtomically(target, "second").ok());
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
        int code;
        std::string what; // the reason: what, the target, the text of code
    };
    const Case cases[] = {
        {"folder missing", dir.str() + "/missing/setsoft.ini", ENOENT,
         "cannot create a temporary file beside"},
        {"target is a folder", dir.str() + "/folder", EISDIR, "cannot replace"},
        {"empty name", "", EINVAL, "invalid file name"},
        {"folder name", dir.str() + "/folder/", EINVAL, "invalid file name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Status written = os::WriteFileAtomically(c.target, "new");
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.failure().kind, FailureKind::FileSystem);
        EXPECT_EQ(written.failure().code, c.code);
        EXPECT_EQ(written.failure().reason, c.what + " " + c.target + ": " + std::strerror(c.code));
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
        const Status written = os::WriteFileAtomically(target, std::string(1 << 20, 'x'));
        if (written.ok()) ::_exit(1);
        ::_exit(written.failure().reason.empty() ? 2 : (written.failure().code != EFBIG ? 3 : 0));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported success, 2: no reason given, 3: not the write's errno";
    EXPECT_EQ(ReadFileBytes(target), "the good old file");
    EXPECT_EQ(LeftoverTemporaries(dir.path()), 0);
}

TEST(FullFilePath, AbsolutePathToAUsableName) {
    struct Case {
        std::string utf8Path;
        bool valid;
    };
    // One case a line: clang-format cannot keep a grid with Chinese text in it stable.
    // clang-format off
    const Case cases[] = {
        {"/a/b.zip", true},
        {"/b.zip", true},
        {"/数据/乗.zip", true}, // GBK 81 5C: the second byte is not a backslash
        {"a/b.zip", false},
        {"//server/share/", false},
        {"/a/", false},
        {"", false},
        {"/a/b*.zip", false},
        {"/a/b|c.zip", false},
        {"/a/b?.zip", false},
        {"/a/b<.zip", false},
        {"/a/b>.zip", false},
        {"/a/b:.zip", false},
        {"/a/b\".zip", false},
        {"/a/b\\c.zip", false},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(os::IsValidFullFilePath(text::FromUtf8(c.utf8Path)), c.valid) << c.utf8Path;
}

TEST(FullFilePath, RenameWaitsForTheDownloadToLetGo) {
    SandboxDir dir;
    const fs::path from = dir.path() / "ffmpeg.zip.tmp";
    const fs::path to = dir.path() / "ffmpeg.zip";
    WriteFileBytes(from, "archive");
    {
        os::FileLock held(os::FileDescriptor(::open(from.c_str(), O_RDWR | O_CLOEXEC)));
        ASSERT_TRUE(held.locked());
        EXPECT_FALSE(os::RenameIfValidTarget(from.string(), to.string()));
        EXPECT_TRUE(fs::exists(from));
        held.close();
    }
    EXPECT_FALSE(os::RenameIfValidTarget(from.string(), (dir.path() / "bad*.zip").string()));
    EXPECT_FALSE(fs::exists(dir.path() / "bad*.zip"));
    EXPECT_TRUE(os::RenameIfValidTarget(from.string(), to.string()));
    EXPECT_EQ(ReadFileBytes(to), "archive");
    EXPECT_FALSE(fs::exists(from));
}
