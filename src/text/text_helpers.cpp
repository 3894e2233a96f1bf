/*
 * Cuts text out between markers, chains replacements and creates folders. The cutting functions
 * expand the quote marker first, then combine the searches of gbk_text with Middle, all in byte
 * positions from 1. A failed search gives the empty text, the same as markers with nothing between
 * them. The folder functions walk the path as GBK and convert to UTF-8 only for the system call.
 */
#include "text/text_helpers.h"

#include "text/encoding.h"
#include "text/gbk_text.h"

#include <cerrno>
#include <sys/stat.h>

namespace sonavo::text {

namespace {

// Callers write a double quote inside a literal marker as "#引号".
std::string ExpandQuoteMarker(std::string_view marker) {
    // Converted to GBK because the markers are GBK text and the UTF-8 bytes of the literal would
    // not be found in them. Built once, on the first call.
    static const std::string quoteMarker = "#引号"_gbk;
    return Replace(marker, quoteMarker, "\"");
}

} // namespace

std::string TextBetween(std::string_view text, std::string_view left, std::string_view right, long start,
                        bool ignoreCase) {
    const std::string leftMarker = ExpandQuoteMarker(left);
    const std::string rightMarker = ExpandQuoteMarker(right);
    const long p = Find(text, leftMarker, start, ignoreCase);
    if (p == -1) return {};
    const long c = p + static_cast<long>(leftMarker.size());
    // Searching from c ignores right markers before or inside the left one. In "a[b]c" with "["
    // and "]", p is 2, c is 3 and q is 4, so one byte from 3 is returned.
    const long q = Find(text, rightMarker, c, ignoreCase);
    if (q == -1) return {};
    return Middle(text, c, q - c);
}

std::string TextBetweenReverse(std::string_view text, std::string_view right, std::string_view left,
                               bool ignoreCase) {
    const std::string rightMarker = ExpandQuoteMarker(right);
    const std::string leftMarker = ExpandQuoteMarker(left);
    const long c = FindFromEnd(text, rightMarker, std::nullopt, ignoreCase);
    if (c == -1) return {};
    // With c as the limit, the left marker must end before the right one begins, so the length
    // below is not negative. "x=1;y=2;" with right ";" and left "=" gives c = 8, d = 6 and the
    // result "2".
    const long d = FindFromEnd(text, leftMarker, c, ignoreCase);
    if (d == -1) return {};
    const long from = d + static_cast<long>(leftMarker.size());
    return Middle(text, from, c - from);
}

std::string ReplaceMany(std::string_view text, std::optional<long> count, std::optional<long> start,
                        std::optional<bool> caseSensitive, std::string_view find1,
                        std::string_view replacement1, const ReplacePair& pair2, const ReplacePair& pair3,
                        const ReplacePair& pair4, const ReplacePair& pair5) {
    // A start of 0 means the same as none. Both `from` and `count` apply to each pair anew: the
    // count is not shared, and the position is not adjusted when an earlier pair changes the
    // length.
    const long from = start && *start != 0 ? *start : 1;
    const bool observeCase = caseSensitive.value_or(false);
    std::string result(text);
    result = Replace(result, find1, replacement1, from, count, observeCase);
    for (const ReplacePair* pair : {&pair2, &pair3, &pair4, &pair5}) {
        // A pair without a search text is skipped; one without a replacement deletes what it
        // finds. Order matters: a to b, then b to c, turns "ab" into "cc".
        if (!pair->find || pair->find->empty()) continue;
        result =
            Replace(result, *pair->find, pair->replacement.value_or(std::string()), from, count, observeCase);
    }
    return result;
}

std::string ReplaceMany(std::string_view text, std::string_view find1, std::string_view replacement1,
                        const ReplacePair& pair2, const ReplacePair& pair3, const ReplacePair& pair4,
                        const ReplacePair& pair5) {
    return ReplaceMany(text, std::nullopt, std::nullopt, std::nullopt, find1, replacement1, pair2, pair3,
                       pair4, pair5);
}

bool DirectoryExists(std::string_view gbkPath) {
    if (gbkPath.empty()) return false;
    struct stat info {};
    // stat follows symbolic links, so a link to a directory counts as one.
    return ::stat(ToUtf8(gbkPath).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool CreateDirectoryPath(std::string_view gbkPath) {
    // Counts characters, not bytes. A path of fewer than three is only tested, and nothing is
    // created.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < gbkPath.size(); i += CharLength(gbkPath, i))
        ++characters;
    if (characters >= 3) {
        // Each folder on the way is created in turn; the part before the first separator
        // (empty for an absolute path) is taken as given. Failures are left to the final test.
        bool firstSeparator = true;
        for (std::size_t i = 0; i < gbkPath.size(); i += CharLength(gbkPath, i)) {
            if (gbkPath[i] != '/') continue;
            // For "/a/b" the separator at 0 is skipped, the one at 2 creates "/a", and the call
            // after the loop creates "/a/b". mkdir on an existing folder just fails, and the
            // process umask narrows the mode.
            if (!firstSeparator) ::mkdir(ToUtf8(gbkPath.substr(0, i)).c_str(), 0777);
            firstSeparator = false;
        }
        ::mkdir(ToUtf8(gbkPath).c_str(), 0777);
    }
    return DirectoryExists(gbkPath);
}

} // namespace sonavo::text
