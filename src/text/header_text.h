// Request header lines ("Name: value", CR LF between) and cookie texts ("a=1; b=2").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonavo::text {

std::string NormalizeHeaderNames(std::string_view headerText);
std::string HeaderLineName(std::string_view line);
std::string HeaderLineValue(std::string_view line);
// The value of a line received from a server ("Name: value" and its CR LF) when the line has
// that name, A-Z and a-z alike; nullopt for a line of another name. Unlike HeaderLineName the
// name must stand right before the colon, as HTTP has it, and tabs and the line end around the
// value go too (TrimAsciiWhitespace).
std::optional<std::string_view> ReceivedHeaderValue(std::string_view line, std::string_view name);
std::string CollectReceivedCookies(std::string_view responseHeaders);
// Merges received into sent; the result is stored in sent and returned. Both are trimmed in place.
std::string MergeCookies(std::string& sent, std::string& received);
std::string CookieName(std::string_view item);
std::string RemoveDuplicateItems(std::string_view text, std::string_view separator);
std::string Base64Encode(std::string_view bytes);

} // namespace sonavo::text
