// EndLeftovers as an ending program uses it. It closes the registry for good, so each case runs
// in a child process of its own (a death test, forked before any thread of this test starts).
#include "os/leftovers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "os/process.h"
#include "support/test_fixtures.h"

namespace sonavo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A shell line that writes the shell's pid to the file once it runs (whole, by a rename).
std::string WritePid(const fs::path& file) {
    return "echo $$ > '" + file.string() + ".new' && mv '" + file.string() + ".new' '" + file.string() + "'";
}

pid_t ReadPid(const fs::path& file) {
    return std::stoi(ReadFileBytes(file));
}

TEST(EndLeftoversTest, EndsRegisteredChildrenAndRemovesRegisteredFiles) {
    SandboxDir dir;
    const fs::path encoderPid = dir.path() / "encoder.pid";
    const fs::path childPid = dir.path() / "child.pid";
    const fs::path otherPid = dir.path() / "other.pid";
    EXPECT_EXIT(
        {
            std::string temporary = (dir.path() / "1.a.mp3.part-XXXXXX").string();
            if (os::CreateTemporaryFile(temporary) < 0) std::_Exit(10);
            // A download target that other code creates.
            const std::string download = (dir.path() / "big.bin.part").string();
            if (!os::RegisterTemporaryFile(download)) std::_Exit(11);
            WriteFileBytes(download, "half");
            // Renamed to its final name: no longer a leftover.
            std::string finished = (dir.path() / "1.a.m4a.part-XXXXXX").string();
            if (os::CreateTemporaryFile(finished) < 0) std::_Exit(12);
            if (!os::RenameTemporaryFile(finished, (dir.path() / "1.a.m4a").string())) std::_Exit(13);
            // A console program being waited for, with a child of its own.
            std::thread([&] {
                os::RunConsoleProgram({"/bin/sh", "-c",
                                       "sleep 120 & echo $! > '" + childPid.string() + "'; " +
                                           WritePid(encoderPid) + "; wait"});
            }).detach();
            // A detached program: not ours to end (exit code 17 when it was ended).
            os::RunProgram({"/bin/sh", "-c", WritePid(otherPid) + "; exec sleep 120"}, false);
            if (!waitFor([&] { return fs::exists(encoderPid) && fs::exists(otherPid); }, 30s)) std::_Exit(14);

            os::EndLeftovers();
            // The detached program runs on (it would hold this test's pipe open: end it here).
            const pid_t other = ReadPid(otherPid);
            if (ProcessGone(other)) std::_Exit(17);
            ::kill(other, SIGKILL);
            // From now on nothing registered is created or started.
            std::string late = (dir.path() / "2.b.m4a.part-XXXXXX").string();
            if (os::CreateTemporaryFile(late) >= 0) std::_Exit(15);
            if (os::RunConsoleProgram({"/bin/true"}).started) std::_Exit(16);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    ASSERT_TRUE(fs::exists(encoderPid));
    EXPECT_TRUE(waitFor([&] { return ProcessGone(ReadPid(encoderPid)); }, 5s)) << "the console program";
    EXPECT_TRUE(waitFor([&] { return ProcessGone(ReadPid(childPid)); }, 5s)) << "the console program's child";

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"1.a.m4a", "child.pid", "encoder.pid", "other.pid"}));
}

// A file that was renamed or removed is forgotten: what stands under either name later (the
// finished file, or someone else's file of the temporary name) is not a leftover of ours.
TEST(EndLeftoversTest, RenamedAndRemovedFilesAreForgotten) {
    SandboxDir dir;
    const fs::path target = dir.path() / "stored.m4a";
    const fs::path someoneElses = dir.path() / "stored.m4a.part-XXXXXX";
    EXPECT_EXIT(
        {
            std::string renamed = target.string() + ".part-XXXXXX";
            const int fd = os::CreateTemporaryFile(renamed);
            if (fd < 0) std::_Exit(11);
            ::close(fd);
            if (!os::RenameTemporaryFile(renamed, target.string())) std::_Exit(12);
            std::string removed = someoneElses.string();
            if (os::CreateTemporaryFile(removed) < 0 || !os::RemoveTemporaryFile(removed)) std::_Exit(13);
            WriteFileBytes(removed, "someone else's");
            os::EndLeftovers();
            std::_Exit(fs::exists(removed) && fs::exists(target) ? 0 : 14);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace sonavo::test
