/*
 * Joins the platform host to fixed API paths with the caller's values pasted in unescaped; the
 * audio lookup feeds one such address to a JSON document.
 */
#include "net/endpoints.h"

#include "net/json_document.h"
#include "os/environment.h"

namespace sonavo::net {
namespace {

std::string PlatformAddress(const std::string& pathAndQuery) {
    // Nothing is put between host and path, so the argument must begin with a slash.
    return "https://" + os::PlatformHost() + pathAndQuery;
}

} // namespace

std::string TrackListAddress(const std::string& albumId, const std::string& pageNumber) {
    return PlatformAddress("/revision/album/v1/getTracksList?albumId=" + albumId + "&pageNum=" + pageNumber);
}

std::string AudioQueryAddress(const std::string& trackId) {
    return PlatformAddress("/revision/play/v1/audio?id=" + trackId + "&ptype=1");
}

std::string TrackPageInfoAddress(const std::string& trackId) {
    return PlatformAddress("/revision/track/trackPageInfo?trackId=" + trackId);
}

// The document is local, so each call loads the query again and keeps nothing for the next.
std::string TrackAudioAddress(const std::string& trackId) {
    JsonDocument document;
    document.LoadFromUrl(AudioQueryAddress(trackId));
    return document.GetText("//data.src");
}

} // namespace sonavo::net
