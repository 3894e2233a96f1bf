// Fetching a track's audio and storing it, shared by both jobs.
#pragma once

#include <optional>
#include <string>

namespace sonavo::jobs {

// The audio bytes at the address (GBK, trimmed by the caller), fetched with a plain GET.
// Nothing when no whole response came (transfer error, time-out), the status was not 2xx or
// the body was empty: such bytes must never replace a stored file.
std::optional<std::string> FetchAudio(const std::string& audioAddress);

// Writes the bytes under a temporary name in the target's folder and renames it over the
// target, so a cut file never stands under a track's name. False when nothing was stored.
bool StoreAudio(const std::string& targetPath, const std::string& bytes);

} // namespace sonavo::jobs
