/*
 * Turns catalogue JSON into a list of albums and a map of tracks, and answers lookups by id. Parse
 * reads the albums first and then the loose tracks, passing both kinds of track through
 * ParseTrack. Pages hold only track ids, so the way from an album to a track's data goes through
 * FindTrack. Errors in the helpers are thrown and become Parse's false result with a message.
 * Parse fills the members as it goes, so entries read before an error stay in them.
 */
#include "catalogue.h"

#include <nlohmann/json.hpp>

#include "demo_catalogue.h"

namespace sonavo::sim {
namespace {

using nlohmann::json;

constexpr const char* kDefaultNickname = "声音旅人";
constexpr std::int64_t kDefaultSize = 200000;

// Ids may be written as numbers or as digit strings; numbers beyond 64 bits must be strings.
std::string IdText(const json& value) {
    // A string is kept as written: "007" and the number 7 (text "7") are two different ids.
    if (value.is_string()) return value.get<std::string>();
    // Unsigned comes first because is_number_integer also holds for unsigned values, and
    // 18446744073709551615 does not fit the signed read below.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    throw std::runtime_error("an id is neither a number nor a string: " + value.dump());
}

// The member of that name, or an empty array/object when absent.
const json& Member(const json& object, const char* key, const json& empty) {
    // The result is a reference, so the caller's empty value must outlive the loop over it.
    auto it = object.find(key);
    return it != object.end() ? *it : empty;
}

// A member of another type counts as absent: a title of 5 gives the fallback, but a present empty
// string is kept.
std::string Text(const json& object, const char* key, const std::string& fallback = {}) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Retry-After may be written as a number of seconds or as text (an HTTP date).
std::string RetryAfter(const json& object) {
    auto it = object.find("retryAfter");
    if (it == object.end()) return {};
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    // Unlike Text, this throws for other types, so a value such as 1.5 rejects the catalogue.
    return it->get<std::string>();
}

// Only trackId is required; at() throws without it. The nickname passed in stands in for a missing
// one.
CatalogueTrack ParseTrack(const json& item, const std::string& nickname) {
    CatalogueTrack track;
    track.trackId = IdText(item.at("trackId"));
    track.title = Text(item, "title");
    track.nickname = Text(item, "nickname", nickname);
    track.size = item.value("size", kDefaultSize);
    track.file = Text(item, "file");
    track.duration = item.value("duration", 180);
    track.fault = Text(item, "fault");
    track.audioFault = Text(item, "audio");
    track.infoFault = Text(item, "info");
    track.faultTimes = item.value("faultTimes", std::int64_t{-1});
    track.retryAfter = RetryAfter(item);
    return track;
}

} // namespace

const char* Catalogue::DemoJson() {
    return kDemoCatalogueJson;
}

bool Catalogue::Parse(const std::string& text, std::string& error) {
    try {
        const json root = json::parse(text);
        const json emptyArray = json::array();
        const json emptyObject = json::object();
        for (const json& item : Member(root, "albums", emptyArray)) {
            CatalogueAlbum album;
            album.category = Text(item, "category", "qinggan");
            album.albumId = IdText(item.at("albumId"));
            const std::string nickname = Text(item, "nickname", kDefaultNickname);
            for (const json& page : Member(item, "pages", emptyArray)) {
                std::vector<std::string> ids;
                for (const json& entry : page) {
                    CatalogueTrack track = ParseTrack(entry, nickname);
                    // The id is copied before the move below empties track.
                    ids.push_back(track.trackId);
                    tracks_[track.trackId] = std::move(track);
                }
                album.pages.push_back(std::move(ids));
            }
            // JSON keys are strings, so page "2" becomes 2; a key that does not start with a
            // number throws.
            for (const auto& [page, fault] : Member(item, "pageFaults", emptyObject).items()) {
                album.pageFaults[std::stoi(page)] = fault.get<std::string>();
            }
            for (const auto& [page, times] : Member(item, "pageFaultTimes", emptyObject).items()) {
                album.pageFaultTimes[std::stoi(page)] = times.get<std::int64_t>();
            }
            album.retryAfter = RetryAfter(item);
            albums_.push_back(std::move(album));
        }
        // Read last, so an entry here replaces an album's track of the same id, and that album's
        // page then leads to this one.
        for (const json& entry : Member(root, "tracks", emptyArray)) {
            CatalogueTrack track = ParseTrack(entry, kDefaultNickname);
            tracks_[track.trackId] = std::move(track);
        }
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

const CatalogueAlbum* Catalogue::FindAlbum(const std::string& albumId) const {
    // Albums are not keyed by id, so the first of two equal ids wins.
    for (const CatalogueAlbum& album : albums_) {
        if (album.albumId == albumId) return &album;
    }
    return nullptr;
}

const CatalogueTrack* Catalogue::FindTrack(const std::string& trackId) const {
    auto it = tracks_.find(trackId);
    return it == tracks_.end() ? nullptr : &it->second;
}

// Counts entries, not distinct ids: pages of 30, 30 and 5 give 65.
std::size_t Catalogue::AlbumTrackCount(const CatalogueAlbum& album) const {
    std::size_t count = 0;
    for (const auto& page : album.pages)
        count += page.size();
    return count;
}

} // namespace sonavo::sim
