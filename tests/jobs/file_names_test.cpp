// Names built from platform texts: each job's own cleaning, then what every drive needs.
#include "jobs/file_names.h"

#include <gtest/gtest.h>

#include "text/encoding.h"

namespace sonavo::jobs {
namespace {

using text::FromUtf8;
using text::ToUtf8;

struct CleanCase {
    std::string input, expected; // UTF-8
};

TEST(FileNamesTest, EachJobCleansItsTexts) {
    const std::vector<CleanCase> folders = {
        {"qinggan", "qinggan"},
        {"qing:gan", "qing gan"},
        {"a\\b/c:d*e?f\"g<h>i|j", "a b c d e f g h i j"},
        {"有 空格", "有 空格"},
        {"tab\there", "tabhere"},
        {"..", ""},
        {".", ""},
        {"...", "..."},
        {"", ""},
    };
    for (const auto& c : folders)
        EXPECT_EQ(ToUtf8(CleanAlbumFolder(FromUtf8(c.input))), c.expected) << c.input;

    const std::vector<CleanCase> albumTitles = {
        {"A/B: C?", "AB-C"},
        {"a\\b>c", "abc"},
        {"x<y|z", "xyz"},
        {"say \"hi\" *now*", "sayhinow"},
        {"第4集　全角　空格　", "第4集全角空格"},
        {"line\r\nbreak\x7f", "linebreak"},
        {"", ""},
    };
    for (const auto& c : albumTitles)
        EXPECT_EQ(ToUtf8(CleanAlbumTitle(FromUtf8(c.input))), c.expected) << c.input;

    const std::vector<CleanCase> authors = {
        {"A B", "AB"},
        {"   ", ""},
        {"...", ""},
        {". . .", ""},
        {"a.b", "a.b"},
        {"a/b\\c:d*e<f>g|h?\"", "abcdefgh"},
        {"主播　一号", "主播一号"},
    };
    for (const auto& c : authors)
        EXPECT_EQ(ToUtf8(CleanAuthor(FromUtf8(c.input))), c.expected) << c.input;

    const std::vector<CleanCase> trackTitles = {
        {"C?D", "CD"}, {"A B", "AB"}, {"x/y\\z", "xyz"}, {"say \"hi\" *now* <ok>|", "sayhinowok"},
        {"..", ".."},
    };
    for (const auto& c : trackTitles)
        EXPECT_EQ(ToUtf8(CleanTrackTitle(FromUtf8(c.input))), c.expected) << c.input;
}

// The second byte of a double-byte character may be 0x5C (\) or 0x7C (|): it must stay.
TEST(FileNamesTest, DoubleByteCharactersAreNeverTakenApart) {
    for (const char* utf8 : {"乗", "塡", "亅", "墊"}) {
        const std::string gbk = FromUtf8(utf8);
        ASSERT_EQ(gbk.size(), 2u);
        EXPECT_TRUE(gbk[1] == '\\' || gbk[1] == '|') << utf8;
        EXPECT_EQ(RemoveForbiddenCharacters(gbk + "/" + gbk), gbk + gbk) << utf8;
        EXPECT_EQ(CleanAlbumTitle(gbk), gbk) << utf8;
        EXPECT_EQ(CleanAuthor(gbk), gbk) << utf8;
    }
}

// Raw bytes from outside: a lead byte must not hide a forbidden character behind it, while
// the four-byte GB18030 sequences (emoji, rare characters) stay whole.
TEST(FileNamesTest, StrayLeadBytesHideNothing) {
    const std::vector<CleanCase> cases = {
        {"a\x81/b", "ab"},
        {"\x81\"x\x90*", "x"},
        {"\xfe\x01z", "z"},
        {"end\x81", "end\x81"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RemoveForbiddenCharacters(c.input), c.expected);
    const std::string emoji = FromUtf8("🎧");
    ASSERT_EQ(emoji.size(), 4u);
    EXPECT_EQ(RemoveForbiddenCharacters("a" + emoji + "b"), "a" + emoji + "b");
}

TEST(FileNamesTest, FitNameCutsAtACharacterBoundaryAndKeepsTheSuffix) {
    std::string longChinese;
    for (int i = 0; i < 100; ++i)
        longChinese += "长"; // 3 UTF-8 bytes each
    struct Case {
        std::string stem, suffix; // UTF-8
        std::size_t reserve;
        std::size_t expectedUtf8Bytes; // of stem + suffix after fitting
    };
    const std::vector<Case> cases = {
        {"short", ".m4a", 12, 9},
        {std::string(239, 'a'), ".m4a", 12, 243},
        {std::string(300, 'a'), ".m4a", 12, 243},
        {longChinese, ".m4a", 12, 241}, // 79 characters: 237 bytes, one more would pass 239
        {longChinese, "", 0, 255},
        {"1." + longChinese, ".m4a", 16, 237}, // 2 + 77 * 3 bytes, one more would pass 235
        {"a🎧" + longChinese, ".m4a", 12, 243}, // a four-byte character counts as one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stem.substr(0, 12) + " " + std::to_string(c.reserve));
        const std::string fitted = FitName(FromUtf8(c.stem), FromUtf8(c.suffix), c.reserve);
        const std::string utf8 = ToUtf8(fitted) + c.suffix;
        EXPECT_EQ(utf8.size(), c.expectedUtf8Bytes);
        EXPECT_LE(utf8.size() + c.reserve, kMaxNameBytes);
        EXPECT_EQ(c.stem.rfind(ToUtf8(fitted), 0), 0u) << "not a prefix of the stem";
        EXPECT_EQ(FromUtf8(ToUtf8(fitted)), fitted) << "cut inside a character";
    }
}

} // namespace
} // namespace sonavo::jobs
