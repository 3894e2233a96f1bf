/*
 * Turns GBK text into file and folder names in stages: each cleaner makes its own substitutions,
 * RemoveForbiddenCharacters drops what is left, and FitName cuts by UTF-8 length. CleanAlbumTitle
 * and CleanTrackTitle return uncut text; DistinctName cuts anew for each candidate, as its number
 * mark takes room too.
 */
#include "jobs/file_names.h"

#include "text/encoding.h"
#include "text/gbk_text.h"
#include "text/text_helpers.h"

namespace sonavo::jobs {

namespace {

bool IsForbidden(std::string_view character) {
    // A double-byte character passes untested, since its second byte may equal an ASCII one such
    // as 0x5C, the backslash.
    if (character.size() != 1) return false;
    const auto byte = static_cast<unsigned char>(character[0]);
    if (byte < 0x20 || byte == 0x7F) return true;
    return std::string_view("\\/:*?\"<>|").find(character[0]) != std::string_view::npos;
}

bool OnlyDots(std::string_view text) {
    return !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
}

} // namespace

// What may follow a lead byte: the second byte of a GBK character (0x40..0xFE) or of a
// four-byte GB18030 sequence (a digit).
bool IsTrailByte(unsigned char byte) {
    return (byte >= 0x40 && byte != 0x7F && byte != 0xFF) || (byte >= '0' && byte <= '9');
}

std::string RemoveForbiddenCharacters(std::string_view name) {
    std::string result;
    result.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        // The clamp keeps a character cut off at the end within the text, so name[i + 1] exists
        // whenever length is 2.
        std::size_t length = std::min(text::CharLength(name, i), name.size() - i);
        if (length == 2 && !IsTrailByte(static_cast<unsigned char>(name[i + 1]))) {
            // A lead byte before a byte that cannot follow one is no character: drop it, so
            // it cannot hide a '/' or '"' (or a control character) behind it.
            ++i;
            continue;
        }
        const std::string_view character = name.substr(i, length);
        if (!IsForbidden(character)) result.append(character);
        i += length;
    }
    return result;
}

std::string WithoutDotName(std::string_view name) {
    if (name == "." || name == "..") return {};
    return std::string(name);
}

std::string FitName(std::string_view stem, std::string_view suffix, std::size_t reserve) {
    const std::size_t suffixBytes = text::ToUtf8(suffix).size() + reserve;
    if (suffixBytes >= kMaxNameBytes) return {};
    // With ".m4a" and a reserve of 16, 235 bytes remain: 78 characters of three UTF-8 bytes each.
    const std::size_t room = kMaxNameBytes - suffixBytes;
    if (text::ToUtf8(stem).size() <= room) return std::string(stem);
    // Keep whole characters from the front while their UTF-8 form fits.
    std::string kept;
    std::size_t keptBytes = 0;
    for (std::size_t i = 0; i < stem.size();) {
        const std::size_t length = std::min(text::CharLength(stem, i), stem.size() - i);
        const std::string_view character = stem.substr(i, length);
        const std::size_t bytes = text::ToUtf8(character).size();
        // Stops at the first character that does not fit, so the result is a prefix of the stem
        // even if a shorter character follows.
        if (keptBytes + bytes > room) break;
        kept.append(character);
        keptBytes += bytes;
        i += length;
    }
    return kept;
}

std::string CleanAlbumFolder(std::string_view category) {
    std::string folder(category);
    for (const char* character : {"\\", "/", ":", "*", "?", "\"", "<", ">", "|"}) {
        // Must come before RemoveForbiddenCharacters, which would join the parts: "a:b" becomes "a
        // b" here, not "ab".
        folder = text::ReplaceMany(folder, character, " ");
    }
    return FitName(WithoutDotName(RemoveForbiddenCharacters(folder)), "");
}

std::string CleanAlbumTitle(std::string_view title) {
    std::string result = text::ReplaceMany(title, "\\", " ", {"/", ""}, {":", "-"}, {"?", ""}, {"<", ""});
    result = text::ReplaceMany(result, ">", " ", {"|", ""});
    result = text::RemoveAllSpaces(result);
    return RemoveForbiddenCharacters(result);
}

std::string CleanAuthor(std::string_view nickname) {
    std::string author = text::Replace(nickname, "?", "");
    author = text::RemoveAllSpaces(author);
    author = RemoveForbiddenCharacters(author);
    // Tested after the removals, as they can leave bare dots: "./." has become ".." by now.
    if (OnlyDots(author)) return {};
    return FitName(author, "");
}

std::string CleanTrackTitle(std::string_view title) {
    std::string result = text::RemoveAllSpaces(title);
    result = text::ReplaceMany(result, "?", "", {"\"", ""});
    return RemoveForbiddenCharacters(result);
}

std::optional<std::string> DistinctName(std::string_view stem, std::size_t candidates,
                                        const std::function<NameUse(const std::string& name)>& use) {
    for (std::size_t copy = 1; copy <= candidates; ++copy) {
        const std::string mark = copy == 1 ? "" : " (" + std::to_string(copy) + ")";
        // The mark counts as suffix, so a long stem shrinks to make room for it: 235 bytes for the
        // first name, 231 with " (2)".
        const std::string name = FitName(stem, mark + ".m4a", kTemporaryNameReserve) + mark;
        switch (use(name)) {
        case NameUse::Free:
            return name;
        case NameUse::Unsettled:
            // Going on would hand out a numbered name while an earlier one may still turn out
            // free.
            return std::nullopt;
        case NameUse::Taken:
            break;
        }
    }
    return std::nullopt;
}

} // namespace sonavo::jobs
