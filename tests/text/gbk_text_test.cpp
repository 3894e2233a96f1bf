// Byte strings in GBK: searching, cutting and replacing must step over whole characters.
#include "text/encoding.h"
#include "text/gbk_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace sonavo::text;

namespace {

// Raw GBK bytes used where the byte layout is the point of the case:
//   "\xB0\xA1" 啊, "\xA1\xB0" “, "\xA1\xA1" full-width space,
//   "\x81\x41" and "\x81\x61" two characters whose trail bytes look like 'A' and 'a',
//   "\x94\x39\xFC\x36" a GB18030 four-byte character (an emoji).
const std::string kAh = "\xB0\xA1";
const std::string kQuote = "\xA1\xB0";
const std::string kWideSpace = "\xA1\xA1";
const std::string kEmoji = "\x94\x39\xFC\x36";

TEST(GbkText, CharLengthKeepsMultiByteCharactersWhole) {
    struct Case {
        std::string text;
        std::size_t at;
        std::size_t expected;
    };
    const Case cases[] = {
        {"a", 0, 1},
        {kAh, 0, 2},
        {"\xB0", 0, 1}, // lead byte cut off at the end
        {kEmoji, 0, 4},
        {"\x94\x39\xFC", 0, 2},     // four-byte sequence cut short
        {"\x81\x30\x20\x30", 0, 2}, // digit after a lead byte without a second lead
        {"a" + kAh, 1, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CharLength(c.text, c.at), c.expected) << testing::PrintToString(c.text) << " at " << c.at;
}

TEST(GbkText, Find) {
    struct Case {
        std::string text;
        std::string needle;
        long start;
        bool ignoreCase;
        long expected;
    };
    const Case cases[] = {
        {"abcabc", "c", 1, false, 3},
        {"abcabc", "c", 4, false, 6},
        {"abcabc", "c", 0, false, 3}, // a start below 1 counts as 1
        {"abcabc", "c", -5, false, 3},
        {"abcabc", "c", 7, false, -1},
        {"abcabc", "x", 1, false, -1},
        {"abc", "abcd", 1, false, -1},
        {"abc", "", 1, false, 1},
        {"abc", "", 3, false, 1},
        {"abc", "", 4, false, -1}, // nothing left to search
        {"", "", 1, false, -1},
        {"xABc", "ab", 1, true, 2},
        {"xABc", "ab", 1, false, -1},
        {"x[]y", "[]", 1, true, 2}, // non-letters are compared as they are
        // A match never begins on the second byte of a character.
        {kAh + kWideSpace, kWideSpace, 1, false, 3},
        {kAh + "\xA1", "\xA1", 1, false, 3},    // the lone last byte, not the tail of 啊
        {"中文"_gbk, "\xD0\xCE", 1, false, -1}, // tail of 中 + head of 文
        {"中a"_gbk, "a", 1, false, 3},
        {"中文"_gbk, "文"_gbk, 2, false, 3}, // a start inside a character goes to the next one
        {kEmoji, "9", 1, false, -1},
        {kEmoji, "\xFC\x36", 1, false, -1},
        {kEmoji + "9", "9", 1, false, 5},
        // Letter case is ignored only on single-byte characters.
        {"\x81\x61", "\x81\x41", 1, true, -1},
        {"\x81\x41", "\x81\x41", 1, true, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Find(c.text, c.needle, c.start, c.ignoreCase), c.expected)
            << testing::PrintToString(c.text) << " / " << testing::PrintToString(c.needle) << " from "
            << c.start;
}

TEST(GbkText, FindFromEnd) {
    struct Case {
        std::string text;
        std::string needle;
        std::optional<long> limit;
        bool ignoreCase;
        long expected;
    };
    const Case cases[] = {
        {"a/b/", "/", std::nullopt, false, 4},
        {"a/b/", "/", 4, false, 2},  // must end before byte 4
        {"a/b/", "/", 2, false, -1}, // the slash at 2 is not within bytes 1..1
        {"abab", "ab", 4, false, 1}, // the second "ab" would reach byte 4
        {"abab", "ab", 5, false, 3},
        {"abc", "x", std::nullopt, false, -1},
        {"abc", "", std::nullopt, false, -1},
        {"ABab", "ab", std::nullopt, true, 3},
        {"abAB", "ab", std::nullopt, true, 3},
        {kAh + kWideSpace, kWideSpace, std::nullopt, false, 3},
        {kWideSpace + "\xA1", kWideSpace, std::nullopt, false, 1},
        {kAh + kAh, "\xA1\xB0", std::nullopt, false, -1},
        {kEmoji + kEmoji, "\x39\xFC", std::nullopt, false, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindFromEnd(c.text, c.needle, c.limit, c.ignoreCase), c.expected)
            << testing::PrintToString(c.text) << " / " << testing::PrintToString(c.needle);
}

TEST(GbkText, Middle) {
    struct Case {
        long position;
        long length;
        std::string expected;
    };
    const Case cases[] = {
        {2, 3, "bcd"}, {5, 10, "ef"}, {6, 1, "f"}, {7, 1, ""},
        {0, 2, ""},    {-1, 2, ""},   {1, 0, ""},  {1, -1, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Middle("abcdef", c.position, c.length), c.expected) << c.position << "," << c.length;
}

TEST(GbkText, Replace) {
    struct Case {
        std::string text;
        std::string find;
        std::string replacement;
        long start;
        std::optional<long> count;
        bool caseSensitive;
        std::string expected;
    };
    const Case cases[] = {
        {"aaa", "a", "b", 1, std::nullopt, true, "bbb"},
        {"aaa", "a", "b", 1, 2, true, "bba"},
        {"aaa", "a", "b", 2, std::nullopt, true, "abb"}, // the part before start is kept
        {"aaa", "a", "b", 2, 1, true, "aba"},
        {"aaa", "a", "b", 0, std::nullopt, true, "bbb"},
        {"aaa", "a", "b", 1, 0, true, "aaa"},
        {"aaa", "a", "b", 4, std::nullopt, true, "aaa"},
        {"aaa", "", "b", 1, std::nullopt, true, "aaa"},
        {"", "a", "b", 1, std::nullopt, true, ""},
        {"aaaa", "aa", "b", 1, std::nullopt, true, "bb"}, // no overlap
        {"aaa", "aa", "b", 1, std::nullopt, true, "ba"},
        {"a", "a", "aa", 1, std::nullopt, true, "aa"}, // the replacement is not searched again
        {"AbA", "a", "x", 1, std::nullopt, false, "xbx"},
        {"AbA", "a", "x", 1, std::nullopt, true, "AbA"},
        {"a\r\nb", "\r\n", "><br><", 1, std::nullopt, true, "a><br><b"},
        // Inside Chinese text.
        {"中文中文"_gbk, "文"_gbk, "字"_gbk, 1, std::nullopt, true, "中字中字"_gbk},
        {"中文中文"_gbk, "中"_gbk, "", 3, std::nullopt, true, "中文文"_gbk},
        {kAh + kWideSpace, kWideSpace, "-", 1, std::nullopt, true, kAh + "-"},
        {kAh + kAh, "\xA1\xB0", "X", 1, std::nullopt, true, kAh + kAh},
        {"\x81\x61", "\x81\x41", "X", 1, std::nullopt, false, "\x81\x61"},
        {kEmoji + "9", "9", "!", 1, std::nullopt, true, kEmoji + "!"},
    };
    for (const Case& c : cases) {
        const std::string result = Replace(c.text, c.find, c.replacement, c.start, c.count, c.caseSensitive);
        EXPECT_EQ(result, c.expected)
            << testing::PrintToString(c.text) << " / " << testing::PrintToString(c.find);
        // The result is still text that converts back to the same bytes.
        EXPECT_EQ(FromUtf8(ToUtf8(result)), result) << testing::PrintToString(result);
    }
}

TEST(GbkText, SpacesAreRemovedAndTrimmedAsWholeCharacters) {
    struct Case {
        std::string text;
        std::string withoutSpaces;
        std::string trimmed;
    };
    const Case cases[] = {
        {" a b ", "ab", "a b"},
        {"   ", "", ""},
        {"", "", ""},
        {"\t a \r\n", "\ta\r\n", "\t a \r\n"}, // tabs and line breaks are no spaces
        {"　中 文　 "_gbk, "中文"_gbk, "中 文"_gbk},
        // 啊 followed by “: the bytes A1 A1 in the middle are no full-width space.
        {kAh + kQuote, kAh + kQuote, kAh + kQuote},
        {" " + kQuote + kWideSpace, kQuote, kQuote},
        {kWideSpace + "\xA1", "\xA1", "\xA1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RemoveAllSpaces(c.text), c.withoutSpaces) << testing::PrintToString(c.text);
        EXPECT_EQ(Trim(c.text), c.trimmed) << testing::PrintToString(c.text);
    }
}

// Around a pasted address: spaces of both widths, no-break spaces, tabs and line breaks go at
// both ends and only there.
TEST(GbkText, BlanksAroundPastedTextAreTrimmed) {
    const std::string noBreak = FromUtf8("\u00A0");
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {" \t a b \r\n", "a b"},
        {noBreak + "a" + noBreak + "b" + noBreak, "a" + noBreak + "b"},
        {kWideSpace + noBreak + "\n" + kAh + kWideSpace, kAh},
        {noBreak + noBreak, ""},
        // The four bytes of the no-break space inside another four-byte character are no blank.
        {kEmoji + " ", kEmoji},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TrimBlanks(c.text), c.trimmed) << testing::PrintToString(c.text);
}

// Header values: ASCII white space and the line end go, a full-width space is text.
TEST(GbkText, AsciiWhitespaceIsTrimmedAtBothEnds) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {" \t bytes 0-9/10\r\n", "bytes 0-9/10"},
        {"a \t b", "a \t b"},
        {"\r\n", ""},
        {"", ""},
        {"\n\ra\t", "a"},
        {kWideSpace + "中"_gbk + kWideSpace + "\r\n", kWideSpace + "中"_gbk + kWideSpace},
        {"\v\fa", "\v\fa"}, // only space, tab, CR and LF
    };
    for (const Case& c : cases)
        EXPECT_EQ(TrimAsciiWhitespace(c.text), c.trimmed) << testing::PrintToString(c.text);
}

TEST(GbkText, LetterCaseTouchesOnlyLatinLetters) {
    EXPECT_EQ(AsciiUpper("abc-xyz中"_gbk), "ABC-XYZ中"_gbk);
    EXPECT_EQ(AsciiUpper("\x81\x61"), "\x81\x61");

    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const Case cases[] = {
        {"Key", "kEY", true}, {"编辑框"_gbk, "编辑框"_gbk, true},
        {"a", "ab", false},   {"\x81\x41", "\x81\x61", false},
        {"", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << testing::PrintToString(c.a) << " / " << c.b;

    struct PrefixCase {
        std::string text;
        std::string prefix;
        bool starts;
    };
    const PrefixCase prefixes[] = {
        {"http/1.1 206 Partial Content", "HTTP/", true},
        {"Content-RANGE: bytes 0-9/10", "content-range:", true},
        {"Content-Rang", "Content-Range", false},
        {"BYTES", "bytes", true},
        {"中文x"_gbk, "中文X"_gbk, true},
        {"\x81\x61x", "\x81\x41", false}, // trail bytes are no letters
        {"any", "", true},
        {"", "a", false},
    };
    for (const PrefixCase& c : prefixes)
        EXPECT_EQ(StartsWithIgnoreCase(c.text, c.prefix), c.starts)
            << testing::PrintToString(c.text) << " / " << testing::PrintToString(c.prefix);
}

} // namespace
