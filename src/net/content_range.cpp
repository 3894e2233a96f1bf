/*
 * Turns a Content-Range value into numbers by cutting it at the slash and then the dash, each
 * number passing the same strict parser; one malformed part rejects the whole value.
 */
#include "net/content_range.h"

#include <charconv>
#include <system_error>

#include "text/gbk_text.h"

namespace sonavo::net {

std::optional<std::int64_t> ParseByteCount(std::string_view digits) {
    std::int64_t value = 0;
    // from_chars would accept a leading minus, so the first character must be a digit.
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Both tests are needed: overflow shows in the error, while "12x" parses as 12 and shows only
    // in the end pointer.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
    value = text::TrimAsciiWhitespace(value);
    if (!text::StartsWithIgnoreCase(value, "bytes ")) return std::nullopt;
    value = text::TrimAsciiWhitespace(value.substr(6));
    const std::size_t slash = value.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view span = value.substr(0, slash);
    const std::string_view total = value.substr(slash + 1);
    ContentRange range;
    if (total != "*") {
        const auto count = ParseByteCount(total);
        if (!count) return std::nullopt;
        range.total = *count;
    }
    if (span == "*") return range;
    const std::size_t dash = span.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = ParseByteCount(span.substr(0, dash));
    const auto last = ParseByteCount(span.substr(dash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    range.first = *first;
    range.last = *last;
    return range;
}

} // namespace sonavo::net
