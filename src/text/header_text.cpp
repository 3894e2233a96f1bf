/*
 * Takes header blocks and cookie texts apart, works on the items and puts them together again.
 * Header blocks are split at CR LF and cookie texts at "; ", both through Split, and mostly
 * rebuilt with Join. MergeCookies compares items by CookieName and finishes with
 * RemoveDuplicateItems. Positions from Find count from 1, so the position of a colon or equals
 * sign is also the zero-based offset of the byte behind it. Base64Encode stands apart and works on
 * plain bytes.
 */
#include "text/header_text.h"

#include "text/gbk_text.h"
#include "text/text_helpers.h"

#include <algorithm>
#include <vector>

namespace sonavo::text {

namespace {

// Items between separators in order; empty items at the start or between two separators
// stay, the empty item after a final separator is dropped, the empty text gives none.
std::vector<std::string> Split(std::string_view text, std::string_view separator) {
    std::vector<std::string> items;
    if (text.empty()) return items;
    // An empty separator would match at every position without moving i, and the loop would not
    // end.
    if (separator.empty()) {
        items.emplace_back(text);
        return items;
    }
    std::size_t itemStart = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Tested only at character starts. "a;;b;" split at ";" gives "a", "" and "b".
        if (text.compare(i, separator.size(), separator) == 0) {
            items.emplace_back(text.substr(itemStart, i - itemStart));
            i += separator.size();
            itemStart = i;
            continue;
        }
        i += CharLength(text, i);
    }
    if (itemStart < text.size()) items.emplace_back(text.substr(itemStart));
    return items;
}

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
    std::string result;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) result += separator;
        result += items[i];
    }
    return result;
}

// Trims, then makes a text ending in ";" end in "; " so that splitting at "; " sees it.
void PrepareCookieText(std::string& cookies) {
    cookies = Trim(cookies);
    if (EndsWith(cookies, ";")) cookies += ' ';
}

} // namespace

// Capitalises the first letter of a name and each letter after a '-', so "content-type: x" becomes
// "Content-Type: x". Other letters and the value stay as they are. Lines without a colon, blank
// ones included, are dropped, and the result has no CR LF at its end.
std::string NormalizeHeaderNames(std::string_view headerText) {
    std::vector<std::string> lines;
    for (std::string& line : Split(headerText, "\r\n")) {
        const long colon = Find(line, ":");
        if (colon == -1) continue;
        // The colon's zero-based offset, which is also the length of the name.
        const std::size_t nameEnd = static_cast<std::size_t>(colon) - 1;
        bool capitalise = true;
        for (std::size_t i = 0; i < nameEnd; i += CharLength(line, i)) {
            if (capitalise && line[i] >= 'a' && line[i] <= 'z') line[i] = static_cast<char>(line[i] - 32);
            capitalise = line[i] == '-';
        }
        lines.push_back(std::move(line));
    }
    return Join(lines, "\r\n");
}

std::string HeaderLineName(std::string_view line) {
    const long colon = Find(line, ":");
    if (colon == -1) return {};
    return Trim(line.substr(0, static_cast<std::size_t>(colon) - 1));
}

std::string HeaderLineValue(std::string_view line) {
    const long colon = Find(line, ":");
    if (colon == -1) return {};
    // For "Host: a" the colon is at 5 and offset 5 is the space behind it. When the colon ends the
    // line, substr gets the line's size, which is allowed and gives the empty text.
    return Trim(line.substr(static_cast<std::size_t>(colon)));
}

std::optional<std::string_view> ReceivedHeaderValue(std::string_view line, std::string_view name) {
    // The size test comes first so that line[name.size()] exists. The value returned is a view
    // into `line`, which must outlive it.
    if (line.size() <= name.size() || line[name.size()] != ':' || !StartsWithIgnoreCase(line, name))
        return std::nullopt;
    return TrimAsciiWhitespace(line.substr(name.size() + 1));
}

std::string CollectReceivedCookies(std::string_view responseHeaders) {
    std::string cookies;
    for (const std::string& line : Split(responseHeaders, "\r\n")) {
        const long separator = Find(line, ": ");
        const std::string_view name =
            separator == -1 ? std::string_view() : std::string_view(line).substr(0, separator - 1);
        // The spelling must be exact and be followed by a colon and a space; NormalizeHeaderNames
        // turns "set-cookie" into this form.
        if (name != "Set-Cookie") continue;
        // Attributes such as path and expiry follow the first ';' and are not kept.
        const std::string item = Find(line, ";") != -1
                                     ? Trim(TextBetween(line, "Set-Cookie:", ";"))
                                     : Trim(Replace(line, "Set-Cookie:", "", 1, std::nullopt, false));
        cookies += item;
        cookies += "; ";
    }
    // Each item was added with "; " behind it, so the last one is cut off. Without any cookie the
    // text is empty and stays so.
    if (EndsWith(cookies, "; ")) cookies.resize(cookies.size() - 2);
    return cookies;
}

// Received cookies come first, then the sent ones whose names were not received. Sent "a=1; b=2"
// with received "b=3; c=deleted" gives "b=3; a=1".
std::string MergeCookies(std::string& sent, std::string& received) {
    PrepareCookieText(sent);
    PrepareCookieText(received);
    std::vector<std::string> merged = Split(received, "; ");
    for (std::string& old : Split(sent, "; ")) {
        const std::string name = CookieName(old);
        // `merged` grows during the loop, so a name that occurs twice in `sent` keeps only its
        // first value.
        const bool replaced = std::any_of(merged.begin(), merged.end(),
                                          [&](const std::string& item) { return CookieName(item) == name; });
        if (!replaced) merged.push_back(std::move(old));
    }
    // Deleted cookies are filtered only after the merge: the "=deleted" item must first keep the
    // old cookie of that name out, or the old value would survive.
    std::vector<std::string> kept;
    for (std::string& item : merged) {
        // The server removes a cookie by setting it to "deleted".
        if (!EndsWith(item, "=deleted")) kept.push_back(std::move(item));
    }
    sent = RemoveDuplicateItems(Join(kept, "; "), "; ");
    return sent;
}

// Cuts at the first '=', so "t=a=b" has the name "t". An item without '=' is a name as a whole.
std::string CookieName(std::string_view item) {
    const long equals = Find(item, "=");
    if (equals == -1) return Trim(item);
    return Trim(item.substr(0, static_cast<std::size_t>(equals) - 1));
}

// The first of several equal items keeps its place. Items are compared whole, so "a=1" and "a=2"
// both stay.
std::string RemoveDuplicateItems(std::string_view text, std::string_view separator) {
    std::vector<std::string> kept;
    for (std::string& item : Split(text, separator)) {
        if (std::find(kept.begin(), kept.end(), item) == kept.end()) kept.push_back(std::move(item));
    }
    return Join(kept, separator);
}

std::string Base64Encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    // Every started group of three bytes gives four characters: 3 bytes need 4, 4 bytes need 8.
    encoded.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being sign-extended, which would spoil the bits
        // of their neighbours.
        const unsigned value = static_cast<unsigned char>(bytes[i]) << 16 |
                               static_cast<unsigned char>(bytes[i + 1]) << 8 |
                               static_cast<unsigned char>(bytes[i + 2]);
        encoded += alphabet[value >> 18 & 63];
        encoded += alphabet[value >> 12 & 63];
        encoded += alphabet[value >> 6 & 63];
        encoded += alphabet[value & 63];
    }
    // 0, 1 or 2 bytes are left. Their missing low bits count as zero and '=' fills the group: "M"
    // gives "TQ==" and "Ma" gives "TWE=".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        encoded += alphabet[value >> 18 & 63];
        encoded += alphabet[value >> 12 & 63];
        encoded += rest == 2 ? alphabet[value >> 6 & 63] : '=';
        encoded += '=';
    }
    return encoded;
}

} // namespace sonavo::text
