// Folder and file names built from the platform's texts. Each job cleans its texts its own
// way; then every name loses what no Windows file name may hold (so the files copy to any
// drive), never becomes "." or "..", and is cut to what the file system accepts.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonavo::jobs {

// The longest file or folder name, in bytes of UTF-8.
inline constexpr std::size_t kMaxNameBytes = 255;
// Bytes kept free in a stored file's name for the temporary name it is written under first.
inline constexpr std::size_t kTemporaryNameReserve = 16;

// The album folder from the address's category segment: each of \ / : * ? " < > | becomes a space.
std::string CleanAlbumFolder(std::string_view category);
// A track title of an album page: \ and > become spaces, : becomes -, / ? < | go, then every space.
std::string CleanAlbumTitle(std::string_view title);
// The author of a single track: ? and spaces go, then the characters a file name may not hold;
// dots only count as empty.
std::string CleanAuthor(std::string_view nickname);
// The title of a single track: spaces go, then ? and ", then the other forbidden characters.
std::string CleanTrackTitle(std::string_view title);

// Removes \ / : * ? " < > | and the control characters 0x00-0x1F and 0x7F (GBK text, one
// character at a time, so the second byte of a double-byte character is never taken for one).
std::string RemoveForbiddenCharacters(std::string_view name);

// Empty for "." and "..", which would name the folder itself or its parent; else the name.
std::string WithoutDotName(std::string_view name);

// Shortens stem at a character boundary until stem + suffix as UTF-8, with `reserve` bytes
// to spare, fits in kMaxNameBytes. The suffix is always kept whole.
std::string FitName(std::string_view stem, std::string_view suffix, std::size_t reserve = 0);

// Whether a file name may be given to a track: free, taken by another file that must stay, or
// not known yet (a track in flight may take it).
enum class NameUse { Free, Taken, Unsettled };

// The name (without ".m4a") a track gets in its folder: the stem, or, while that name is
// Taken, the first of stem + " (2)", " (3)", ... that is Free; the stem is cut so that each name
// with ".m4a" keeps kTemporaryNameReserve bytes to spare. At most `candidates` names are tried.
// Nothing when a name is Unsettled before a Free one comes, or none of them is Free.
std::optional<std::string> DistinctName(std::string_view stem, std::size_t candidates,
                                        const std::function<NameUse(const std::string& name)>& use);

} // namespace sonavo::jobs
