// The simulator's catalogue: albums with pages of tracks, and single tracks, read from a UTF-8 JSON
// file (format in README.md) or the built-in demo catalogue.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sonavo::sim {

struct CatalogueTrack {
    std::string trackId; // decimal digits as written in the catalogue (may exceed 64 bits)
    std::string title;
    std::string nickname;
    std::int64_t size = 0; // bytes of generated audio
    std::string file;      // when set, the audio is this file's bytes instead
    int duration = 0;
    std::string fault;      // of the audio file
    std::string audioFault; // of the audio address query
    std::string infoFault;  // of the track page information
    // Each of the three faults breaks only the first that many requests of its endpoint; -1: all.
    std::int64_t faultTimes = -1;
    std::string retryAfter; // Retry-After of a status fault, sent as written; empty: none
};

struct CatalogueAlbum {
    std::string category;
    std::string albumId;
    std::vector<std::vector<std::string>> pages; // track ids per page, page 1 first
    std::map<int, std::string> pageFaults;       // page number -> fault of its track list
    std::map<int, std::int64_t> pageFaultTimes;  // page number -> requests it breaks; absent: all
    std::string retryAfter;                      // of the pages' status faults
};

class Catalogue {
  public:
    // False with a message in error when the text is not a catalogue.
    bool Parse(const std::string& json, std::string& error);
    static const char* DemoJson();

    const CatalogueAlbum* FindAlbum(const std::string& albumId) const;
    const CatalogueTrack* FindTrack(const std::string& trackId) const;
    std::size_t AlbumTrackCount(const CatalogueAlbum& album) const;

  private:
    std::vector<CatalogueAlbum> albums_;
    std::map<std::string, CatalogueTrack> tracks_;
};

} // namespace sonavo::sim
