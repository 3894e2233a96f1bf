// Starting a program only after its bytes were checked, and then exactly those bytes: small shell
// programs in a sandbox report what ran by writing marker files.
#include "os/checked_start.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_fixtures.h"
#include "text/encoding.h"

namespace sonavo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using os::CheckedStart;
using namespace text::literals;

class CheckedStartTest : public ::testing::Test {
  protected:
    fs::path Path(const std::string& name) const { return sandbox_.path() / name; }

    // A shell program that writes its label, its $0 and its arguments into the marker file.
    std::string Script(const std::string& label) const {
        return "#!/bin/sh\nprintf '%s|%s|%s\\n' '" + label + "' \"$0\" \"$*\" > '" + Marker().string() +
               "'\n";
    }
    fs::path Marker() const { return Path("marker"); }
    std::string WaitForMarker() const {
        // The program writes the marker in one go; read it once it holds a whole line.
        std::string content;
        waitFor(
            [&] {
                content = ReadFileBytes(Marker());
                return !content.empty() && content.back() == '\n';
            },
            20s);
        return content;
    }

    static bool Accept(std::string_view) { return true; }

    SandboxDir sandbox_;
};

TEST_F(CheckedStartTest, TheCheckedBytesAreStartedWithThePathAsArgumentZero) {
    const fs::path program = Path("新版本 2.0");
    const std::string bytes = Script("checked");
    WriteFileBytes(program, bytes);
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write); // not executable yet
    std::string seen;
    const CheckedStart result = os::StartCheckedProgram(text::FromFsPath(program), {"--from", "旧版本"_gbk},
                                                        [&](std::string_view content) {
                                                            seen = content;
                                                            return true;
                                                        });
    ASSERT_EQ(result, CheckedStart::Started);
    EXPECT_EQ(seen, bytes) << "the check sees the whole file";
    // A script runs through the descriptor too: its interpreter reads /proc/self/fd/N.
    const std::string marker = WaitForMarker();
    EXPECT_EQ(marker.substr(0, marker.find('|')), "checked");
    EXPECT_EQ(marker.substr(marker.rfind('|')), "|--from 旧版本\n");
    EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none)
        << "made executable";
}

TEST_F(CheckedStartTest, TheFileThatWasCheckedRunsEvenWhenThePathIsSwappedAfterTheCheck) {
    const fs::path program = Path("sonavo-2.0");
    WriteFileBytes(program, Script("checked"));
    const fs::path other = Path("other");
    WriteFileBytes(other, Script("swapped in"));
    fs::permissions(other, fs::perms::owner_all);
    const CheckedStart result = os::StartCheckedProgram(text::FromFsPath(program), {}, [&](std::string_view) {
        fs::rename(other, program); // between the check and the start
        return true;
    });
    ASSERT_EQ(result, CheckedStart::Started);
    const std::string marker = WaitForMarker();
    EXPECT_EQ(marker.substr(0, marker.find('|')), "checked");
}

TEST_F(CheckedStartTest, ABinaryKeepsItsOwnPathAsItsProgramFile) {
    // A copy of the shell as the program: /proc/self/exe names the copy, not a descriptor.
    const fs::path program = Path("sonavo-bin");
    fs::copy_file("/bin/sh", program);
    const CheckedStart result =
        os::StartCheckedProgram(text::FromFsPath(program),
                                {"-c", "readlink /proc/$$/exe > '" + Marker().string() + ".part' && mv '" +
                                           Marker().string() + ".part' '" + Marker().string() + "'"},
                                &CheckedStartTest::Accept);
    ASSERT_EQ(result, CheckedStart::Started);
    EXPECT_EQ(WaitForMarker(), program.string() + "\n");
}

TEST_F(CheckedStartTest, NothingIsStartedThatIsRefusedOrCannotBeRead) {
    WriteFileBytes(Path("program"), Script("refused"));
    fs::create_directory(Path("folder"));
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
    WriteFileBytes(Path("not a program"), "plain text, no interpreter line\n");
    const struct {
        const char* name;
        bool accept;
        CheckedStart expected;
    } cases[] = {
        {"program", false, CheckedStart::Refused},
        {"missing", true, CheckedStart::Unreadable},
        {"folder", true, CheckedStart::Unreadable},
        {"fifo", true, CheckedStart::Unreadable}, // and no wait for a writer
        {"not a program", true, CheckedStart::NotStarted},
    };
    for (const auto& c : cases) {
        bool checked = false;
        const auto before = std::chrono::steady_clock::now();
        const CheckedStart result =
            os::StartCheckedProgram(text::FromFsPath(Path(c.name)), {}, [&](std::string_view) {
                checked = true;
                return c.accept;
            });
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(checked, c.expected == CheckedStart::Refused || c.expected == CheckedStart::NotStarted)
            << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << c.name;
    }
    EXPECT_EQ(os::StartCheckedProgram("", {}, &CheckedStartTest::Accept), CheckedStart::Unreadable);
    EXPECT_FALSE(waitFor([&] { return fs::exists(Marker()); }, 300ms)) << "the refused program ran";
}

} // namespace
} // namespace sonavo::test
