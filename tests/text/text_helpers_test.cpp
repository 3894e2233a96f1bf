// Cutting between markers, chained replacements and folder creation on GBK paths.
#include "support/test_fixtures.h"
#include "text/encoding.h"
#include "text/text_helpers.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace sonavo::text;
namespace fs = std::filesystem;

namespace {

// The start position counts from 1: in "a[b]c[d]" position 4 is the first ']', so the search meets
// the second '[' and yields "d". The right marker is looked for after the left one. In a marker,
// #引号 stands for a double quote, so "href=#引号" finds href=" in the page text.
TEST(TextHelpers, TextBetween) {
    struct Case {
        std::string text;
        std::string left;
        std::string right;
        long start;
        bool ignoreCase;
        std::string expected;
    };
    const Case cases[] = {
        {"a[b]c[d]", "[", "]", 1, false, "b"},
        {"a[b]c[d]", "[", "]", 4, false, "d"},
        {"a[b]c[d]", "{", "]", 1, false, ""},
        {"a[bcd", "[", "]", 1, false, ""}, // no right marker: nothing, not the rest
        {"a[]b", "[", "]", 1, false, ""},
        {"a]b[c]d", "[", "]", 1, false, "c"}, // a right marker before the left one is not used
        {"xKEYvalEND", "key", "end", 1, true, "val"},
        {"xKEYvalEND", "key", "end", 1, false, ""},
        {"<a href=\"/album/12\">", "href=#引号"_gbk, "#引号"_gbk, 1, false, "/album/12"},
        {"专辑《名字》结束"_gbk, "《"_gbk, "》"_gbk, 1, false, "名字"_gbk},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TextBetween(c.text, c.left, c.right, c.start, c.ignoreCase), c.expected)
            << testing::PrintToString(c.text) << " " << c.left << " " << c.right;
}

// The search runs from the end: the last right marker is found, then the nearest left marker
// before it. "x(1)y(2)z" therefore gives "2". With "/" for both, "a/b/" gives its last segment
// "b", while "abc/" has no second slash and gives nothing. The right marker is passed before the
// left, the other way round from TextBetween.
TEST(TextHelpers, TextBetweenReverse) {
    struct Case {
        std::string text;
        std::string right;
        std::string left;
        std::string expected;
    };
    const Case cases[] = {
        {"a/b/", "/", "/", "b"},
        {"abc/", "/", "/", ""},
        {"https://www.sonavo.com/yinyue/8125936/452081022/", "/", "/", "452081022"},
        {"a//", "/", "/", ""},
        {"abc", "/", "/", ""},
        {"x(1)y(2)z", ")", "(", "2"},
        {"k=\"v1\" k=\"v2\"", "#引号"_gbk, "=#引号"_gbk, "v2"},
        {"/专辑/第一集/"_gbk, "/", "/", "第一集"_gbk},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TextBetweenReverse(c.text, c.right, c.left), c.expected) << c.text;
}

// The pairs run one after another, each on the result of the one before, so their order matters:
// "ab" becomes "bb" through a to b, then "cc" through b to c.
TEST(TextHelpers, ReplaceMany) {
    struct Case {
        const char* name;
        std::string text;
        // Left out, these three mean all occurrences, from the first character, with case not
        // observed. The count holds for each pair by itself: with 1, "aaa" becomes "baa" and then
        // "bca". Start 3 in "a.a.a" is the second a, so the first one stays.
        std::optional<long> count;
        std::optional<long> start;
        std::optional<bool> caseSensitive;
        std::string find1;
        std::string replacement1;
        ReplacePair pair2, pair3, pair4, pair5;
        std::string expected;
    };
    const Case cases[] = {
        {"one pair", "a:b", {}, {}, {}, ":", "-", {}, {}, {}, {}, "a-b"},
        {"case not observed by default", "Aa", {}, {}, {}, "A", "x", {}, {}, {}, {}, "xx"},
        {"case observed", "Aa", {}, {}, true, "A", "x", {}, {}, {}, {}, "xa"},
        {"count per pair", "aaa", 1, {}, {}, "a", "b", {"a", "c"}, {}, {}, {}, "bca"},
        {"start 0 counts as 1", "aaa", {}, 0, {}, "a", "b", {}, {}, {}, {}, "bbb"},
        {"start", "a.a.a", {}, 3, {}, "a", "b", {}, {}, {}, {}, "a.b.b"},
        {"later pair sees earlier result", "ab", {}, {}, {}, "a", "b", {"b", "c"}, {}, {}, {}, "cc"},
        {"omitted pair skipped", "a/b\\c", {}, {}, {}, "/", "_", {}, {"\\", "_"}, {}, {}, "a_b_c"},
        {"omitted replacement deletes", "a?b*c", {}, {}, {}, "?", "", {"*", std::nullopt}, {}, {}, {}, "abc"},
        {"empty find skipped", "abc", {}, {}, {}, "", "x", {"", "y"}, {}, {}, {}, "abc"},
        {"all five", "12345", {}, {}, {}, "1", "a", {"2", "b"}, {"3", "c"}, {"4", "d"}, {"5", "e"}, "abcde"},
        {"chinese", "第1集：标题"_gbk, {}, {}, {}, "："_gbk, "-", {"第"_gbk, ""}, {}, {}, {}, "1集-标题"_gbk},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReplaceMany(c.text, c.count, c.start, c.caseSensitive, c.find1, c.replacement1, c.pair2,
                              c.pair3, c.pair4, c.pair5),
                  c.expected)
            << c.name;
    // The short form: all occurrences from the start, case not observed.
    EXPECT_EQ(ReplaceMany("A:a:b", ":", "", {"A", "x"}), "xxb");
}

// Runs in a sandbox as the current folder, so relative paths can be tried; restores it.
class FolderTest : public testing::Test {
  protected:
    void SetUp() override {
        // The current folder belongs to the whole process, so it is saved before the change and
        // given back for the tests that follow. TearDown runs before sandbox_ is destroyed, so the
        // process has left the folder by then.
        saved_ = fs::current_path();
        fs::current_path(sandbox_.path());
        root_ = FromFsPath(sandbox_.path());
    }
    void TearDown() override { fs::current_path(saved_); }

    sonavo::test::SandboxDir sandbox_;
    fs::path saved_;
    std::string root_; // the sandbox as GBK text
};

// The path must lead to a folder: a plain file at that path counts as no, as does an empty path.
TEST_F(FolderTest, DirectoryExists) {
    sonavo::test::WriteFileBytes(sandbox_.path() / "file", "x");
    EXPECT_TRUE(DirectoryExists(root_));
    EXPECT_FALSE(DirectoryExists(root_ + "/file"));
    EXPECT_FALSE(DirectoryExists(root_ + "/missing"));
    EXPECT_FALSE(DirectoryExists(""));
}

TEST_F(FolderTest, CreateDirectoryPathWalksEverySeparator) {
    struct Case {
        std::string path; // relative to the sandbox unless absolute
        bool created;
        std::string checkDir; // a folder that must exist afterwards (empty: none)
    };
    sonavo::test::WriteFileBytes(sandbox_.path() / "file", "x");
    // The rows run in order in one sandbox and build on each other. The third finds the folders
    // made by the first, and "abc/d/e" succeeds because the "abc" row has already made its first
    // segment. "中文" is four bytes in GBK but two characters, so the lower limit is a matter of
    // characters, not bytes.
    const Case cases[] = {
        {root_ + "/x/y", true, "x/y"},
        {root_ + "/p/q/", true, "p/q"},   // trailing separator
        {root_ + "/x/y", true, "x/y"},    // already there
        {root_ + "/file/sub", false, ""}, // a file in the way
        {"ab", false, ""},                // fewer than three characters: nothing is made
        {"中文"_gbk, false, ""},
        {"abc", true, "abc"},
        {"m/n", false, ""}, // the first segment of a relative path is never made
        {"abc/d/e", true, "abc/d/e"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CreateDirectoryPath(c.path), c.created) << c.path;
        if (!c.checkDir.empty()) {
            EXPECT_TRUE(fs::is_directory(sandbox_.path() / c.checkDir)) << c.path;
        }
    }
    // A result of false does not show that nothing was made, so the disk is checked too. These
    // relative names lead into the sandbox because SetUp made it the current folder.
    EXPECT_FALSE(fs::exists("ab"));
    EXPECT_FALSE(fs::exists("m"));
    EXPECT_FALSE(fs::exists(fs::path("中文")));
}

TEST_F(FolderTest, ChineseFolderNamesUnderCLocale) {
    // With nullptr setlocale only reports the locale. The text it points to may be overwritten by
    // the next call, so it is copied into a string first.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    const bool created = CreateDirectoryPath(root_ + "/有声书/第一集😀"_gbk);
    // The locale is restored before the first check, because a failing ASSERT leaves the test at
    // once and later tests would run under "C".
    std::setlocale(LC_ALL, saved.c_str());

    ASSERT_TRUE(created);
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(sandbox_.path() / "有声书"))
        names.push_back(entry.path().filename().native());
    // The names are read back as raw bytes and must be UTF-8 on disk. The emoji has no two-byte
    // GBK code, so this also tests that the text conversion carries it there and back.
    EXPECT_EQ(names, std::vector<std::string>{"第一集😀"});
    EXPECT_TRUE(DirectoryExists(root_ + "/有声书/第一集😀"_gbk));
}

// The threads share 共同/a/b and differ in the last folder. One may find a shared folder made by
// another just before its own attempt, and that must still count as success.
TEST_F(FolderTest, ThreadsCreateOverlappingPaths) {
    // Elements of vector<char> are separate memory locations, so threads may write neighbours at
    // the same time; vector<bool> packs its bits and would make that a data race. The size is
    // fixed before the threads start, so nothing moves.
    std::vector<char> results(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < results.size(); ++t) {
        // t is captured by value, since the loop changes it while the threads are already running.
        threads.emplace_back(
            [&, t] { results[t] = CreateDirectoryPath(root_ + "/共同/a/b/线程"_gbk + std::to_string(t)); });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (std::size_t t = 0; t < results.size(); ++t) {
        EXPECT_TRUE(results[t]) << t;
        EXPECT_TRUE(fs::is_directory(sandbox_.path() / "共同/a/b" / ("线程" + std::to_string(t))));
    }
}

} // namespace
