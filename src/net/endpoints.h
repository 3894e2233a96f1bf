// The platform's API addresses and the track audio lookup.
#pragma once

#include <string>

namespace sonavo::net {

std::string TrackListAddress(const std::string& albumId, const std::string& pageNumber);
std::string AudioQueryAddress(const std::string& trackId);
std::string TrackPageInfoAddress(const std::string& trackId);

// "//data.src" of the audio query for the track; empty when there is none.
std::string TrackAudioAddress(const std::string& trackId);

} // namespace sonavo::net
