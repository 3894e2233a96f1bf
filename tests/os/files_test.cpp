/*
 * Runs the file helpers against real files in sandbox folders: queries, whole-file reads, atomic
 * replacement, renaming, and opening or creating a file at a name where something else may stand.
 * Each test arranges the disk with the standard library or system calls, calls the helper, then
 * inspects the disk independently, so a helper's own report is not the only evidence. Failures are
 * judged by three things: the errno code, the unchanged old content, and the absence of leftovers.
 * Tests on links keep a second sandbox for the link targets, where nothing may change.
 */
#include "os/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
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
    // Looks only at direct entries, not into subfolders. It depends on the ".tmp-" part of the
    // temporary names: if the writer changed that marker, this would count 0 whatever was left
    // behind.
    int found = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++found;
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
        // 5 GiB + 7 is 5368709127 bytes; cut to 32 bits it would read 1073741831. ftruncate sets
        // the size without writing the data.
        ASSERT_EQ(::ftruncate(fd, 5LL * 1024 * 1024 * 1024 + 7), 0);
        ::close(fd);
    }
    struct Case {
        std::string name;
        bool exists, directory;
        // Folders and missing paths both report 0, the same as an empty file, so callers need
        // PathExists or IsDirectory to tell them apart.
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
    // The sandbox path here is plain UTF-8, so this read finds the file only if the helper
    // converted the GBK name before touching the disk.
    EXPECT_EQ(ReadFileBytes(dir.path() / "下载 的音频" / "01.歌曲.m4a"), "audio");
    EXPECT_EQ(os::FileSize(file), 5);
    std::string bytes;
    ASSERT_TRUE(os::ReadWholeFile(file, bytes));
    EXPECT_EQ(bytes, "audio");
    EXPECT_TRUE(os::RemoveFile(file));
    EXPECT_FALSE(os::PathExists(file));
    // Removing a name that is already gone is reported as false, not as success.
    EXPECT_FALSE(os::RemoveFile(file));
}

TEST(Files, ReadWholeFileKeepsBinaryBytes) {
    SandboxDir dir;
    std::string binary;
    // Since 7 is odd, i * 7 passes through all 256 byte values every 256 steps, so zero bytes and
    // line ends are included and the 200000 bytes show up any text handling or short read.
    for (int i = 0; i < 200000; ++i)
        binary.push_back(static_cast<char>(i * 7));
    WriteFileBytes(dir.path() / "bin", binary);
    // Old content in the output string must be replaced, not appended to.
    std::string bytes = "stale";
    ASSERT_TRUE(os::ReadWholeFile(dir.str() + "/bin", bytes));
    EXPECT_EQ(bytes, binary);

    // After a failed read the output string must be untouched, so a caller can keep a default in
    // it. A folder fails just as a missing file does.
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
    // The replacement must take over the mode of the file it replaces: 0640 was set just before,
    // and the check below would catch a new file left with default or private permissions.
    ASSERT_TRUE(os::WriteFileAtomically(target, "second").ok());
    EXPECT_EQ(ReadFileBytes(target), "second");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Empty content is a valid write and leaves an existing file of size 0, not a missing one.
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
    // The reason text names the step that failed. A missing folder stops the write at the
    // temporary file, while a folder standing at the target is found at the replacement. An empty
    // name or a trailing slash leaves no file name to write to and gives EINVAL.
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
        // For the folder case this builds "cannot replace", the target path, a colon and the
        // system's text for EISDIR. The target appears exactly as the caller passed it.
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
        // Going over the limit raises SIGXFSZ, which kills the process by default. Ignored, it
        // lets the write fail with EFBIG, so the error path runs.
        std::signal(SIGXFSZ, SIG_IGN);
        // The soft and hard limits are both 4096 bytes, while the content is 1 << 20, or 1048576
        // bytes, so the write cannot complete. The limit is set in the child only, as it would
        // also bind every later test in this process.
        rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const Status written = os::WriteFileAtomically(target, std::string(1 << 20, 'x'));
        // _exit leaves at once, without returning into the test runner or destroying the child's
        // copy of dir. The exit code is the child's only message to the parent.
        if (written.ok()) ::_exit(1);
        ::_exit(written.failure().reason.empty() ? 2 : (written.failure().code != EFBIG ? 3 : 0));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit status to read, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported success, 2: no reason given, 3: not the write's errno";
    EXPECT_EQ(ReadFileBytes(target), "the good old file");
    EXPECT_EQ(LeftoverTemporaries(dir.path()), 0);
}

TEST(FullFilePath, AbsolutePathToAUsableName) {
    struct Case {
        // Written as UTF-8 for readable failure messages and converted before the call, because
        // the checker takes GBK.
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
    // The lock is gone by now, so only the bad target name can cause this refusal.
    EXPECT_FALSE(os::RenameIfValidTarget(from.string(), (dir.path() / "bad*.zip").string()));
    EXPECT_FALSE(fs::exists(dir.path() / "bad*.zip"));
    EXPECT_TRUE(os::RenameIfValidTarget(from.string(), to.string()));
    EXPECT_EQ(ReadFileBytes(to), "archive");
    EXPECT_FALSE(fs::exists(from));
}

// Whatever stands at the name, the file opened is a regular file at that name, and nothing a
// link there leads to is opened, changed or created.
TEST(OpenOwnFile, NeverOpensThroughALinkOrIntoSomethingElse) {
    SandboxDir dir;
    SandboxDir outside;
    const fs::path victim = outside.path() / "victim";
    const fs::path absent = outside.path() / "absent";
    // Each kind is a state the name can be in before the call. Only Regular keeps its content and
    // only Folder is refused; the others must end up as a new regular file.
    enum class Kind { Missing, Regular, LinkToFile, DanglingLink, LinkToFolder, Fifo, Folder };
    struct Case {
        const char* label;
        Kind kind;
        bool opens;
        std::string bytes; // the file's bytes once opened
    };
    const Case cases[] = {
        {"nothing there", Kind::Missing, true, ""},
        {"a file of ours", Kind::Regular, true, "kept"},
        {"a link to a file outside", Kind::LinkToFile, true, ""},
        {"a link to nothing yet", Kind::DanglingLink, true, ""},
        {"a link to a folder outside", Kind::LinkToFolder, true, ""},
        {"a fifo", Kind::Fifo, true, ""},
        {"a folder", Kind::Folder, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path name = dir.path() / "target.part";
        // remove_all deletes a link itself and does not follow it, so clearing the name between
        // cases leaves the outside folder alone.
        fs::remove_all(name);
        // Rewritten for each case, with the mode set to 0600 below, so a change made through a
        // link shows up in the case that caused it.
        WriteFileBytes(victim, "outside");
        ::chmod(victim.c_str(), 0600);
        switch (c.kind) {
        case Kind::Missing:
            break;
        case Kind::Regular:
            WriteFileBytes(name, "kept");
            break;
        case Kind::LinkToFile:
            fs::create_symlink(victim, name);
            break;
        case Kind::DanglingLink:
            fs::create_symlink(absent, name);
            break;
        case Kind::LinkToFolder:
            fs::create_directory_symlink(outside.path(), name);
            break;
        case Kind::Fifo:
            // Opening a fifo can block until another process opens the other end, and none does
            // here, so a helper that simply opened the name could hang.
            ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0);
            break;
        case Kind::Folder:
            fs::create_directory(name);
            break;
        }
        Result<os::FileDescriptor> opened = os::OpenOwnFile(name.string(), 0644);
        ASSERT_EQ(opened.ok(), c.opens) << (opened.ok() ? "" : opened.failure().reason);
        if (c.opens) {
            // Writing at offset 100 shows whether existing bytes survive the open. For "kept" the
            // file becomes 4 old bytes, 96 zero bytes from the gap and "new", 103 in all; a
            // truncating open would lose the first 4.
            ASSERT_EQ(::pwrite(opened->get(), "new", 3, 100), 3);
            opened->close();
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
            EXPECT_EQ(ReadFileBytes(name), c.bytes + std::string(100 - c.bytes.size(), '\0') + "new");
            EXPECT_TRUE(os::SetRegularFileMode(name.string(), 0755));
            // The whole mode is compared, so the requested 0755 must be applied exactly and not
            // reduced by the umask.
            EXPECT_EQ(fs::status(name).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
        } else {
            EXPECT_EQ(opened.failure().kind, FailureKind::FileSystem);
            EXPECT_EQ(opened.failure().code, EISDIR);
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(name)));
        }
        EXPECT_EQ(ReadFileBytes(victim), "outside");
        EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        // symlink_status is used so that even a link left at this name would count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
        // The victim must be the only entry. Any file created through the link to the outside
        // folder, under whatever name, would raise the count.
        EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
    }
}

// Whatever stands at the name, the file made is a new, empty, locked file there with no other
// name; what stood there goes by its name only, and a file another writer holds stays.
TEST(CreateFileAnew, MakesANewFileWhateverStandsAtTheName) {
    SandboxDir dir;
    SandboxDir outside;
    const fs::path victim = outside.path() / "victim";
    const fs::path absent = outside.path() / "absent";
    const fs::path name = dir.path() / "target.part";
    struct Case {
        const char* label;
        // Sets up what stands at the name. An ASSERT inside one of these lambdas leaves only the
        // lambda, not the test.
        std::function<void()> plant;
        int failure; // 0: made
    };
    // Declared outside the cases so the planted lock outlives the lambda that takes it and is
    // still held during CreateFileAnew.
    std::optional<os::FileLock> holder;
    const Case cases[] = {
        {"nothing there", [] {}, 0},
        {"a file of ours", [&] { WriteFileBytes(name, "old bytes"); }, 0},
        {"a second name of a file outside", [&] { fs::create_hard_link(victim, name); }, 0},
        {"a link to a file outside", [&] { fs::create_symlink(victim, name); }, 0},
        {"a link to nothing yet", [&] { fs::create_symlink(absent, name); }, 0},
        {"a fifo", [&] { ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0); }, 0},
        {"a folder", [&] { fs::create_directory(name); }, EISDIR},
        {"a file another writer holds",
         [&] {
             WriteFileBytes(name, "being written");
             holder.emplace(os::FileDescriptor(::open(name.c_str(), O_RDONLY | O_CLOEXEC)));
             ASSERT_TRUE(holder->locked());
         },
         EBUSY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Releases the lock of an earlier case before the name is cleared and planted again.
        holder.reset();
        fs::remove_all(name);
        WriteFileBytes(victim, "outside");
        c.plant();
        Result<os::NewFile> made = os::CreateFileAnew(name.string());
        // For the hard link this is the telling check: the name and the victim are the same file,
        // so truncating in place would empty the victim as well.
        EXPECT_EQ(ReadFileBytes(victim), "outside");
        EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
        if (c.failure != 0) {
            ASSERT_FALSE(made.ok());
            EXPECT_EQ(made.failure().kind, FailureKind::FileSystem);
            EXPECT_EQ(made.failure().code, c.failure);
            // A refusal must come before anything is removed or emptied, so the other writer's
            // bytes are still there.
            if (c.failure == EBUSY) {
                EXPECT_EQ(ReadFileBytes(name), "being written");
            }
            continue;
        }
        ASSERT_TRUE(made.ok()) << made.failure().reason;
        EXPECT_TRUE(made->lock.locked());
        EXPECT_TRUE(os::IsFileLocked(name.string()));
        ASSERT_EQ(::pwrite(made->file.get(), "new", 3, 0), 3);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(name)));
        // A count of 1 proves that a new file was made: reusing the hard-linked one would give 2.
        EXPECT_EQ(fs::hard_link_count(name), 1u);
        EXPECT_EQ(ReadFileBytes(name), "new");
        // A second writer of the same name is refused while the first holds it.
        Result<os::NewFile> second = os::CreateFileAnew(name.string());
        // made is still in scope and holds its lock, so this call meets the same EBUSY as the
        // planted holder, and the file just written must survive it.
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.failure().code, EBUSY);
        EXPECT_EQ(ReadFileBytes(name), "new");
    }
}

// Only a link, fifo, socket or device node goes; the mode of a link's target never changes.
TEST(OpenOwnFile, RemoveUnlessRegularAndSetModeLeaveLinkTargetsAlone) {
    SandboxDir dir;
    SandboxDir outside;
    const fs::path victim = outside.path() / "victim";
    WriteFileBytes(victim, "outside");
    ::chmod(victim.c_str(), 0600);
    const fs::path link = dir.path() / "ffmpeg.zip";
    fs::create_symlink(victim, link);
    // chmod follows links, so a helper that applied it to the name directly would turn the
    // victim's 0600 into 0755.
    EXPECT_FALSE(os::SetRegularFileMode(link.string(), 0755));
    EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(os::RemoveUnlessRegular(link.string()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_EQ(ReadFileBytes(victim), "outside");

    WriteFileBytes(dir.path() / "regular", "kept");
    fs::create_directory(dir.path() / "folder");
    // false means that nothing was removed. It covers a regular file, a folder and a missing name
    // alike, so it does not tell whether anything stands there.
    EXPECT_FALSE(os::RemoveUnlessRegular((dir.path() / "regular").string()));
    EXPECT_FALSE(os::RemoveUnlessRegular((dir.path() / "folder").string()));
    EXPECT_FALSE(os::RemoveUnlessRegular((dir.path() / "missing").string()));
    EXPECT_EQ(ReadFileBytes(dir.path() / "regular"), "kept");
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
}
