// The checks that decide whether the downloaded update may be kept and started: only a file
// signed with the release key is either.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonavo::update {

// Smallest update file taken for a program; anything shorter is an error page or a cut file.
inline constexpr std::int64_t kSmallestUpdateFile = 80;

// The signature that shows the completed download at gbkPartPath to be a release, fetched for
// address and checked with the release key. Nothing when the file is shorter than
// kSmallestUpdateFile, is not signed with the release key, or no signature could be fetched:
// there is no later run to verify it, so an unanswered check counts as a forged file.
std::optional<std::string> VerifyUpdateFile(const std::string& gbkPartPath, const std::string& address);

// Whether bytes about to be started are the ones that signature verified when the download
// ended; needs no network.
bool MatchesKeptSignature(std::string_view bytes, std::string_view signature);

} // namespace sonavo::update
