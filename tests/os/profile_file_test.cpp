// The settings file: INI rules of the Windows profile functions on GBK bytes, replaced
// atomically so a failed or interrupted write never leaves a cut file.
#include "os/profile_file.h"
#include "support/test_fixtures.h"
#include "text/encoding.h"
#include "text/gbk_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace sonavo;
using namespace sonavo::text::literals;
namespace fs = std::filesystem;

namespace {

// Each test runs on a fresh fixture object, and with it a sandbox of its own, so no settings file
// carries over from one test to the next. Checks on written files go through Bytes, which bypasses
// the profile reader: a mistake shared by reader and writer cannot hide itself.
class ProfileFileTest : public testing::Test {
  protected:
    // The name is appended as text to an already converted path, so a name outside ASCII must be
    // given in GBK, as ChinesePathUnderCLocale does. Bytes instead joins its name as a native
    // path; ASCII names suit both.
    std::string Path(const std::string& name = "setsoft.ini") const {
        return text::FromFsPath(sandbox_.path()) + "/" + name;
    }
    std::string Bytes(const std::string& name = "setsoft.ini") const {
        return test::ReadFileBytes(sandbox_.path() / name);
    }

    test::SandboxDir sandbox_;
};

// As a Windows program leaves it: GBK, no BOM, CR LF, plus hand-edited oddities.
const std::string kFile = "; written by hand=ignored\r\n"
                          "[编辑框]\r\n"
                          "编辑框_Sonavo单个=https://www.sonavo.com/sound/1/\r\n"
                          "Key1=value1\r\n"
                          "key1=second\r\n"
                          ";Key2=commented out\r\n"
                          "  spaced  =   padded value   \r\n"
                          "dq=\"quoted\"\r\n"
                          "sq='single'\r\n"
                          "mixed=\"half'\r\n"
                          "lone=\"\r\n"
                          "inner=a\"b\"\r\n"
                          "twice=\"\"x\"\"\r\n"
                          "empty=\r\n"
                          "eq=a=b\r\n"
                          "\r\n"
                          "[选择框]\r\n"
                          "选择框_mp3=真\r\n"
                          "[Other]\r\n"
                          "key1=other\r\n"_gbk +
                          "[\x81]x]\r\n" // 乚 ends in the byte of ']'
                          "k=dbcs\r\n";

TEST_F(ProfileFileTest, ReadsValuesAsTheProfileFunctionsDo) {
    struct Case {
        std::string section;
        std::string key;
        std::string expected;
    };
    // A value loses its quotes only when the same mark stands at both ends. "mixed" opens with one
    // kind and closes with the other, and "lone" is a single mark that cannot be both ends, so
    // both come back as they are. In the section \x81]x the first bracket byte is the second half
    // of a character; a bytewise search would end the name there and the lookup would give the
    // default.
    const Case cases[] = {
        {"编辑框"_gbk, "编辑框_Sonavo单个"_gbk, "https://www.sonavo.com/sound/1/"},
        {"编辑框"_gbk, "key1", "value1"}, // first match; letter case ignored
        {"编辑框"_gbk, "KEY1", "value1"},
        {"编辑框"_gbk, "Key2", "default"},
        {"编辑框"_gbk, "spaced", "padded value"},
        {"编辑框"_gbk, "dq", "quoted"},
        {"编辑框"_gbk, "sq", "single"},
        {"编辑框"_gbk, "mixed", "\"half'"},
        {"编辑框"_gbk, "lone", "\""},
        {"编辑框"_gbk, "inner", "a\"b\""},
        {"编辑框"_gbk, "twice", "\"x\""}, // one pair only
        {"编辑框"_gbk, "empty", ""},      // present but empty: not the default
        {"编辑框"_gbk, "eq", "a=b"},
        {"编辑框"_gbk, "missing", "default"},
        {"选择框"_gbk, "选择框_mp3"_gbk, "真"_gbk},
        {"OTHER", "Key1", "other"},
        {"\x81]x", "K", "dbcs"},
        {"nosuch", "key1", "default"},
        {"", "key1", "default"},
    };
    // The whole table runs twice over the same content, once per line ending, since a hand-edited
    // file may have bare LF. The expected values stay the same, so no CR may remain at the end of
    // a value.
    for (const char* lineEnd : {"\r\n", "\n"}) {
        std::string content = kFile;
        if (std::string(lineEnd) == "\n") content = text::Replace(kFile, "\r\n", "\n");
        test::WriteFileBytes(sandbox_.path() / "setsoft.ini", content);
        for (const Case& c : cases)
            EXPECT_EQ(os::ReadProfileString(Path(), c.section, c.key, "default"), c.expected)
                << text::ToUtf8(c.section) << "/" << text::ToUtf8(c.key) << " line end "
                << (lineEnd[0] == '\r' ? "CRLF" : "LF");
    }
    // A file that does not exist reads like a missing key: the caller's default comes back.
    EXPECT_EQ(os::ReadProfileString(Path("missing.ini"), "a", "b", "default"), "default");
}

TEST_F(ProfileFileTest, WritesKeysInPlaceOrAtTheEndOfTheirSection) {
    struct Case {
        const char* name;
        std::string before;
        std::string section;
        std::string key;
        std::string value;
        std::string after;
    };
    // Expected results are whole files, so a change to any neighbouring line fails too. In "new
    // section at the end" the old last line has no line break; it must gain one before the header,
    // or the result would be x=1[B].
    const Case cases[] = {
        {"new file", "", "编辑框"_gbk, "a", "1", "[编辑框]\r\na=1\r\n"_gbk},
        {"new key at the end of its section", "[A]\r\nx=1\r\n[B]\r\ny=2\r\n", "a", "z", "3",
         "[A]\r\nx=1\r\nz=3\r\n[B]\r\ny=2\r\n"},
        {"before the blank line that ends the section", "[A]\r\nx=1\r\n\r\n[B]\r\n", "A", "z", "3",
         "[A]\r\nx=1\r\nz=3\r\n\r\n[B]\r\n"},
        {"new section at the end", "[A]\r\nx=1", "B", "y", "2", "[A]\r\nx=1\r\n[B]\r\ny=2\r\n"},
        {"in place, case ignored", "[Sec]\r\nName=old\r\nOther=1\r\n", "SEC", "name", "new",
         "[Sec]\r\nName=new\r\nOther=1\r\n"},
        {"in place, first match", "[S]\r\nk=1\r\nk=2\r\n", "S", "k", "3", "[S]\r\nk=3\r\nk=2\r\n"},
        {"comments kept, LF becomes CR LF", "; note\n[S]\n;k=0\nk=1\n", "S", "k", "2",
         "; note\r\n[S]\r\n;k=0\r\nk=2\r\n"},
        {"key found in a later section of the same name", "[S]\r\na=1\r\n[T]\r\n[s]\r\nb=1\r\n", "S", "b",
         "2", "[S]\r\na=1\r\n[T]\r\n[s]\r\nb=2\r\n"},
        {"empty value", "[S]\r\nk=1\r\n", "S", "k", "", "[S]\r\nk=\r\n"},
        {"lone LF written raw", "", "S", "k", "a\nb", "[S]\r\nk=a\nb\r\n"},
        {"lone CR written raw", "[S]\r\nk=1\r\n", "S", "k", "a\rb", "[S]\r\nk=a\rb\r\n"},
    };
    for (const Case& c : cases) {
        // An empty `before` stands for no file at all, not for an empty one; the remove also
        // clears what the previous case wrote.
        if (c.before.empty())
            fs::remove(sandbox_.path() / "setsoft.ini");
        else
            test::WriteFileBytes(sandbox_.path() / "setsoft.ini", c.before);
        const Status written = os::WriteProfileStringChecked(Path(), c.section, c.key, c.value);
        EXPECT_TRUE(written.ok()) << c.name << ": " << (written.ok() ? "" : written.failure().reason);
        EXPECT_EQ(Bytes(), c.after) << c.name;
    }
}

TEST_F(ProfileFileTest, FirstSaveKeepsTheControlOrder) {
    // By the sixth write the second section already exists, so that key has to be inserted above
    // its header, after the last key of the first section. The seventh write repeats an earlier
    // key and changes 1 to 3 where it stands.
    const struct {
        std::string section, key, value;
    } writes[] = {
        {"编辑框"_gbk, "编辑框_Sonavo单个"_gbk, "https://a/"},
        {"编辑框"_gbk, "编辑框15"_gbk, "日志><br><行"_gbk},
        {"编辑框"_gbk, "编辑框_开始页面"_gbk, "1"},
        {"选择框"_gbk, "选择框_保留m4a"_gbk, "假"_gbk},
        {"选择框"_gbk, "选择框_mp3"_gbk, "真"_gbk},
        {"编辑框"_gbk, "编辑框_结束页面"_gbk, "2"},
        {"编辑框"_gbk, "编辑框_开始页面"_gbk, "3"},
    };
    for (const auto& w : writes)
        ASSERT_TRUE(os::WriteProfileString(Path(), w.section, w.key, w.value));
    EXPECT_EQ(Bytes(), "[编辑框]\r\n"
                       "编辑框_Sonavo单个=https://a/\r\n"
                       "编辑框15=日志><br><行\r\n"
                       "编辑框_开始页面=3\r\n"
                       "编辑框_结束页面=2\r\n"
                       "[选择框]\r\n"
                       "选择框_保留m4a=假\r\n"
                       "选择框_mp3=真\r\n"_gbk);
}

TEST_F(ProfileFileTest, ValuesComeBackTrimmedUnquotedAndCut) {
    struct Case {
        const char* name;
        std::string written;
        std::size_t bufferSize;
        std::string read;
    };
    // The buffer size counts a terminating byte, so size 5 gives at most 4 bytes and 10240 at most
    // 10239. With 10238 x's a two-byte character would need 10240 bytes and is dropped whole; with
    // 10237 y's it ends exactly at 10239 and only the z is lost.
    const Case cases[] = {
        {"blanks", "  a b \t", 10240, "a b"},
        {"quotes", "\"q\"", 10240, "q"},
        {"quotes inside blanks", " 'q' ", 10240, "q"},
        {"long", std::string(20000, 'x'), 10240, std::string(10239, 'x')},
        {"exactly the buffer", std::string(10239, 'x'), 10240, std::string(10239, 'x')},
        {"small buffer", "abcdef", 5, "abcd"},
        {"no room", "abcdef", 1, ""},
        // Never half a character: "中" would straddle the last byte, so it is left out.
        {"cut before a double-byte character", std::string(10238, 'x') + "中"_gbk, 10240,
         std::string(10238, 'x')},
        {"double-byte character ends at the cut", std::string(10237, 'y') + "中z"_gbk, 10240,
         std::string(10237, 'y') + "中"_gbk},
        {"lone LF ends the value", "a\nb", 10240, "a"},
        {"lone CR ends the value", "a\rb", 10240, "a"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(os::WriteProfileString(Path(), "S", "k", c.written)) << c.name;
        EXPECT_EQ(os::ReadProfileString(Path(), "S", "k", "", c.bufferSize), c.read) << c.name;
    }
    // The default obeys the same limit as a stored value: 20 bytes with size 5 come back as 4.
    EXPECT_EQ(os::ReadProfileString(Path(), "S", "none", std::string(20, 'd'), 5), "dddd");
}

TEST_F(ProfileFileTest, RawLineBreakMakesAnExtraLineThatLaterWritesKeep) {
    // The file now holds a=1 and b=2 on separate lines, so b is an ordinary key to every later
    // call. Writing a again replaces its one line and does not take b away with it.
    ASSERT_TRUE(os::WriteProfileString(Path(), "S", "a", "1\r\nb=2"));
    EXPECT_EQ(os::ReadProfileString(Path(), "S", "b"), "2");
    ASSERT_TRUE(os::WriteProfileString(Path(), "S", "a", "3"));
    EXPECT_EQ(Bytes(), "[S]\r\na=3\r\nb=2\r\n");
}

TEST_F(ProfileFileTest, ChinesePathUnderCLocale) {
    // The name is copied into a string because a later setlocale call may overwrite the storage
    // behind the returned pointer.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    fs::create_directory(sandbox_.path() / "数据");
    const std::string path = Path("数据/设置.ini"_gbk);
    const bool written = os::WriteProfileString(path, "编辑框"_gbk, "键"_gbk, "值😀"_gbk);
    const std::string read = os::ReadProfileString(path, "编辑框"_gbk, "键"_gbk);
    // The locale belongs to the whole process, so it is put back before the results are checked,
    // and other tests do not run under "C".
    std::setlocale(LC_ALL, saved.c_str());

    EXPECT_TRUE(written);
    EXPECT_EQ(read, "值😀"_gbk);
    // Looks the file up by its native name: a round trip through the same wrong name would satisfy
    // the two checks above.
    EXPECT_TRUE(fs::is_regular_file(sandbox_.path() / "数据" / "设置.ini"));
}

// Runs `body` with an ordinary user's rights and returns its result. Root ignores folder
// permissions, so as root the body runs in a child process that has dropped to `nobody`.
int RunUnprivileged(const std::function<int()>& body) {
    if (::geteuid() != 0) return body();
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after setuid the process no longer has the right to change
        // it. _exit skips the exit handlers and destructors the child copied from the test
        // process.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // 98 and 99 lie outside the 0 to 3 that the body below returns, so a failed setup cannot pass
    // for an expected result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

TEST_F(ProfileFileTest, FailedWriteLeavesTheOldFileWhole) {
    // These ids must match the ones RunUnprivileged drops to, so that the body owns the folder and
    // only the mode bits decide each case.
    const uid_t user = ::geteuid() == 0 ? 65534 : ::geteuid();
    const gid_t group = ::geteuid() == 0 ? 65534 : ::getegid();
    const fs::path folder = sandbox_.path() / "data";
    const std::string old = "[S]\r\nk=old\r\n";
    // The other user must be able to pass through the sandbox to reach the folder inside it.
    ASSERT_EQ(::chmod(sandbox_.path().c_str(), 0755), 0);

    struct Case {
        const char* name;
        mode_t folderMode;
        mode_t fileMode;
        bool succeeds;
    };
    const Case cases[] = {
        {"writable folder", 0755, 0644, true},
        {"read-only folder", 0555, 0644, false},
        {"unreadable file", 0755, 0000, false}, // its other keys would be lost
    };
    for (const Case& c : cases) {
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
        test::WriteFileBytes(folder / "setsoft.ini", old);
        ASSERT_EQ(::chown(folder.c_str(), user, group), 0);
        ASSERT_EQ(::chown((folder / "setsoft.ini").c_str(), user, group), 0);
        ASSERT_EQ(::chmod((folder / "setsoft.ini").c_str(), c.fileMode), 0);
        // The folder mode is set last: with 0555 in place, an ordinary user could no longer create
        // the file.
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);

        const std::string path = text::FromFsPath(folder / "setsoft.ini");
        // The body may run in a forked child, whose memory the test cannot see, so the outcome
        // travels as an exit code: 0 written, 1 refused with EACCES, 2 no reason given, 3 some
        // other failure.
        const int result = RunUnprivileged([&] {
            const Status written = os::WriteProfileStringChecked(path, "S", "k", "new");
            if (written.ok()) return 0;
            const Failure& failure = written.failure();
            if (failure.reason.empty()) return 2;
            return failure.kind == FailureKind::FileSystem && failure.code == EACCES ? 1 : 3;
        });
        ::chmod(folder.c_str(), 0755);
        ::chmod((folder / "setsoft.ini").c_str(), 0644);
        EXPECT_EQ(result, c.succeeds ? 0 : 1) << c.name;
        // The modes were opened again just above; without that an ordinary user could not read
        // back the 0000 file.
        EXPECT_EQ(test::ReadFileBytes(folder / "setsoft.ini"), c.succeeds ? "[S]\r\nk=new\r\n" : old)
            << c.name;
        // No temporary file is left behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << c.name;
        fs::remove_all(folder);
    }
}

// The reasons are shown to the user after "保存配置失败：" as they are.
TEST_F(ProfileFileTest, FailuresSayWhyInTheUsersWords) {
    fs::create_directory(sandbox_.path() / "folder");
    const auto errorText = [](int code) { return text::FromUtf8(std::strerror(code)); };
    struct Case {
        const char* name;
        std::string path, section, key;
        FailureKind kind;
        int code;
        std::string reason;
    };
    // A missing settings file is no error in itself, so with the folder missing the failure first
    // appears when the temporary file is created. A folder at the path already fails at the read.
    // The section " " shows that a name of blanks counts as empty.
    const Case cases[] = {
        {"folder missing", Path("missing/setsoft.ini"), "S", "k", FailureKind::FileSystem, ENOENT,
         "无法创建临时文件 "_gbk + Path("missing/setsoft.ini") + ".tmp："_gbk + errorText(ENOENT)},
        {"a folder at the path", Path("folder"), "S", "k", FailureKind::FileSystem, EISDIR,
         "无法读取配置文件 "_gbk + Path("folder") + "："_gbk + errorText(EISDIR)},
        {"no section", Path(), " ", "k", FailureKind::Invalid, 0, "配置文件的节名和键名不能为空"_gbk},
        {"no key", Path(), "S", "", FailureKind::Invalid, 0, "配置文件的节名和键名不能为空"_gbk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(os::WriteProfileString(c.path, c.section, c.key, "v"));
        const Status written = os::WriteProfileStringChecked(c.path, c.section, c.key, "v");
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.failure().kind, c.kind);
        EXPECT_EQ(written.failure().code, c.code);
        EXPECT_EQ(written.failure().reason, c.reason);
    }
    // The two cases with an invalid name used this default path, so they must have been refused
    // before any file was made.
    EXPECT_FALSE(fs::exists(sandbox_.path() / "setsoft.ini"));
}

TEST_F(ProfileFileTest, ReaderNeverSeesAHalfWrittenFile) {
    const std::string small = "s";
    const std::string large(100000, 'L');
    // The file has to exist before the reader starts; otherwise an early read would return the
    // empty default and count as bad.
    ASSERT_TRUE(os::WriteProfileString(Path(), "S", "k", small));
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        for (int i = 0; i < 100000 && !done; ++i) {
            // The extra byte is for the terminator. Without it the large value would come back as
            // 99999 bytes and match neither string.
            const std::string value = os::ReadProfileString(Path(), "S", "k", "", large.size() + 1);
            if (value != small && value != large) ++bad;
        }
    });
    // Even rounds write the large value and odd ones the small, so every round changes the length.
    // A partly written file would show as a shorter run of L or as an empty value.
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(os::WriteProfileString(Path(), "S", "k", i % 2 ? small : large));
    done = true;
    reader.join();
    EXPECT_EQ(bad, 0);
}

} // namespace
