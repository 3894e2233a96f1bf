/*
 * Searches, cuts and rewrites GBK byte strings by walking them one character at a time. The
 * searching, replacing and trimming walks start at byte 0 and advance by CharLength, because the
 * bytes alone do not show whether an arbitrary position is the start of a character. MatchesAt
 * decides whether a needle stands at a position, and the search, replace and ignore-case functions
 * share it. Positions count from 1 at the interface and are turned into zero-based offsets inside.
 * No state is kept between calls.
 */
#include "text/gbk_text.h"

#include <algorithm>

namespace sonavo::text {

namespace {

unsigned char Byte(std::string_view text, std::size_t i) {
    return static_cast<unsigned char>(text[i]);
}

unsigned char FoldAscii(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

// Does `needle` stand at byte i of `text`? Letter case is folded only on single-byte
// characters: the trail byte of a double-byte character may look like a Latin letter.
bool MatchesAt(std::string_view text, std::size_t i, std::string_view needle, bool ignoreCase) {
    // i must not exceed text.size(), or the unsigned subtraction wraps round. Once this test has
    // passed, every i + j below stays inside the text.
    if (needle.size() > text.size() - i) return false;
    if (!ignoreCase) return text.compare(i, needle.size(), needle) == 0;
    std::size_t j = 0;
    while (j < needle.size()) {
        // The needle sets the step. Comparing its double-byte characters exactly keeps a trail
        // byte such as 0x61 from being folded like the letter 'a'.
        const std::size_t len = CharLength(needle, j);
        if (len == 1) {
            if (FoldAscii(Byte(text, i + j)) != FoldAscii(Byte(needle, j))) return false;
        } else if (text.compare(i + j, len, needle.substr(j, len)) != 0) {
            return false;
        }
        j += len;
    }
    return true;
}

bool IsSpaceAt(std::string_view text, std::size_t i, std::size_t len) {
    if (len == 1) return text[i] == ' ';
    return len == 2 && Byte(text, i) == 0xA1 && Byte(text, i + 1) == 0xA1;
}

} // namespace

// i must be below text.size(). The result never reaches past the end: a lead byte standing last
// counts as 1, and 4 is given only when all four bytes are there. So a walk that adds the result
// to i ends exactly at text.size(). The bytes 81 30 84 32 give 4, while 81 30 alone give 2.
std::size_t CharLength(std::string_view text, std::size_t i) {
    const unsigned char lead = Byte(text, i);
    if (lead < 0x80 || i + 1 >= text.size()) return 1;
    const unsigned char second = Byte(text, i + 1);
    // GB18030 four-byte sequence: lead, digit, lead, digit.
    if (lead >= 0x81 && lead <= 0xFE && second >= 0x30 && second <= 0x39 && i + 3 < text.size()) {
        const unsigned char third = Byte(text, i + 2);
        const unsigned char fourth = Byte(text, i + 3);
        if (third >= 0x81 && third <= 0xFE && fourth >= 0x30 && fourth <= 0x39) return 4;
    }
    return 2;
}

long Find(std::string_view text, std::string_view needle, long start, bool ignoreCase) {
    // A start below 1 counts as 1, which also keeps the cast from wrapping.
    const std::size_t from = static_cast<std::size_t>(std::max(start, 1L)) - 1;
    if (from >= text.size()) return -1;
    if (needle.empty()) return 1;
    // Walk from the first byte so that every candidate lies on a character boundary.
    for (std::size_t i = 0; i < text.size(); i += CharLength(text, i)) {
        // A start inside a character moves on to the next one: in B0 A1 41 with start 2, byte 0 is
        // skipped and the first candidate is byte 2, position 3.
        if (i < from) continue;
        if (text.size() - i < needle.size()) break;
        if (MatchesAt(text, i, needle, ignoreCase)) return static_cast<long>(i) + 1;
    }
    return -1;
}

long FindFromEnd(std::string_view text, std::string_view needle, std::optional<long> limit, bool ignoreCase) {
    if (needle.empty()) return -1;
    // The occurrence must end at byte limit-1 or earlier.
    std::size_t endBound = text.size();
    if (limit) {
        // Without this test a limit of 0 would become a huge unsigned bound and the whole text
        // would be searched.
        if (*limit < 1) return -1;
        endBound = std::min(endBound, static_cast<std::size_t>(*limit - 1));
    }
    long found = -1;
    // Goes forward and remembers the latest hit, since character starts cannot be found reliably
    // from the end. In "abcabc" with needle "bc" and limit 5, endBound is 4, so the hit at 5 is
    // out of reach and the result is 2.
    for (std::size_t i = 0; i + needle.size() <= endBound; i += CharLength(text, i)) {
        if (MatchesAt(text, i, needle, ignoreCase)) found = static_cast<long>(i) + 1;
    }
    return found;
}

std::string Middle(std::string_view text, long position, long length) {
    // The range test must come first: substr throws when the offset lies beyond the end. The cut
    // counts bytes, so position and length have to fall on character boundaries if whole
    // characters are wanted.
    if (position < 1 || static_cast<std::size_t>(position) > text.size() || length <= 0) return {};
    return std::string(text.substr(static_cast<std::size_t>(position) - 1, static_cast<std::size_t>(length)));
}

std::string Replace(std::string_view text, std::string_view find, std::string_view replacement, long start,
                    std::optional<long> count, bool caseSensitive) {
    const std::size_t from = static_cast<std::size_t>(std::max(start, 1L)) - 1;
    if (text.empty() || find.empty() || from >= text.size() || (count && *count <= 0))
        return std::string(text);
    std::string result;
    result.reserve(text.size());
    long done = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Characters before `from` are copied unchanged, so the result is the whole text and not
        // just the part searched.
        if (i >= from && (!count || done < *count) && MatchesAt(text, i, find, !caseSensitive)) {
            result += replacement;
            // Continues behind the match in the source, so a replacement that contains `find` is
            // not replaced again. "aaa" with "aa" replaced by "b" gives "ba".
            i += find.size();
            ++done;
            continue;
        }
        const std::size_t len = CharLength(text, i);
        result += text.substr(i, len);
        i += len;
    }
    return result;
}

std::string RemoveAllSpaces(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = CharLength(text, i);
        if (!IsSpaceAt(text, i, len)) result += text.substr(i, len);
        i += len;
    }
    return result;
}

namespace {

// The no-break space (U+00A0) as GB18030 writes it: web pages put it around addresses, and a
// copy from a browser keeps it.
constexpr std::string_view kNoBreakSpace = "\x81\x30\x84\x32";

bool IsBlankAt(std::string_view text, std::size_t i, std::size_t len) {
    if (len == 1 && (text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) return true;
    if (len == kNoBreakSpace.size() && text.substr(i, len) == kNoBreakSpace) return true;
    return IsSpaceAt(text, i, len);
}

// The text without the characters at both ends for which isTrimmed holds, cut between characters.
template <class Predicate> std::string TrimWhere(std::string_view text, Predicate isTrimmed) {
    // These starting values describe an empty range. If every character is trimmed neither
    // changes, and the test after the loop returns the empty text. For " ab " the walk ends with
    // first = 1 and end = 3.
    std::size_t first = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = CharLength(text, i);
        if (!isTrimmed(text, i, len)) {
            first = std::min(first, i);
            end = i + len;
        }
        i += len;
    }
    if (first >= end) return {};
    return std::string(text.substr(first, end - first));
}

} // namespace

std::string Trim(std::string_view text) {
    return TrimWhere(text, IsSpaceAt);
}

std::string TrimBlanks(std::string_view text) {
    return TrimWhere(text, IsBlankAt);
}

std::string_view TrimAsciiWhitespace(std::string_view text) {
    constexpr std::string_view kWhitespace = " \t\r\n";
    const std::size_t first = text.find_first_not_of(kWhitespace);
    if (first == std::string_view::npos) return {};
    // A first kept byte exists here, so the search for the last one succeeds too. The result is a
    // view into the caller's text and is valid only as long as that text.
    return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix);
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return MatchesAt(text, 0, prefix, true);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.ends_with(suffix);
}

std::string AsciiUpper(std::string_view text) {
    std::string result(text);
    // Only the first byte of each character is passed to FoldAscii, which leaves lead bytes alone.
    // Folding does not change a character's length, so walking the string while changing it stays
    // in step.
    for (std::size_t i = 0; i < result.size(); i += CharLength(result, i))
        result[i] = static_cast<char>(FoldAscii(Byte(result, i)));
    return result;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    // With equal sizes, a match of b at the start of a covers all of a.
    return a.size() == b.size() && MatchesAt(a, 0, b, true);
}

} // namespace sonavo::text
