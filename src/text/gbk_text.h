// Text in this program is a std::string of GBK bytes (code page 936; GB18030 four-byte
// sequences are kept whole). Positions count bytes from 1; -1 means "not found".
// A double-byte character is one unit: a match never begins on its second byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sonavo::text {

// Number of bytes of the character that starts at text[i] (1, 2 or 4).
std::size_t CharLength(std::string_view text, std::size_t i);

// Position (from 1) of the first occurrence at byte `start` or later; -1 when none.
// An empty needle gives 1 when the searched part is not empty, else -1.
// ignoreCase ignores the case of A-Z only.
long Find(std::string_view text, std::string_view needle, long start = 1, bool ignoreCase = false);

// Position of the last occurrence lying wholly within bytes 1 .. limit-1 (no limit: whole text).
long FindFromEnd(std::string_view text, std::string_view needle, std::optional<long> limit = std::nullopt,
                 bool ignoreCase = false);

// `length` bytes from `position`, cut at the end; empty when out of range or length <= 0.
std::string Middle(std::string_view text, long position, long length);

// Replaces occurrences left to right without overlap from byte `start`, at most `count`
// (all when omitted). caseSensitive=false matches A-Z with a-z.
std::string Replace(std::string_view text, std::string_view find, std::string_view replacement,
                    long start = 1, std::optional<long> count = std::nullopt, bool caseSensitive = true);

// Removes every half-width space and every full-width space (A1 A1).
std::string RemoveAllSpaces(std::string_view text);

// Removes both kinds of space at both ends; tabs and line breaks stay.
std::string Trim(std::string_view text);

// Removes both kinds of space, no-break spaces, tabs and line breaks at both ends, as around
// text pasted from a browser or a chat.
std::string TrimBlanks(std::string_view text);

// Removes spaces, tabs, CR and LF at both ends, as around a value in a received header line
// and its line end; full-width spaces stay. None of these bytes is ever part of a double-byte
// character, so the result is cut between characters.
std::string_view TrimAsciiWhitespace(std::string_view text);

bool StartsWith(std::string_view text, std::string_view prefix);
// StartsWith with A-Z and a-z taken as the same letters; double-byte characters compare exactly.
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix);

// Upper-cases a-z only (never the bytes of a double-byte character).
std::string AsciiUpper(std::string_view text);

// Equal when A-Z and a-z are taken as the same letters; double-byte characters compare exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

} // namespace sonavo::text
