// The playlist an album job leaves in its folder: "<album id>.m3u8", the album's tracks in the
// album's order. Track numbers restart on every page and several albums share a category
// folder, so a listing of the folder mixes pages and albums; the playlist does not.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "jobs/stored_tracks.h"
#include "os/result.h"

namespace sonavo::jobs {

// "<album id>.m3u8" with what a file name may not hold removed; empty when no name is left.
std::string PlaylistFileName(std::string_view albumId);

class AlbumPlaylist {
  public:
    // The track at its place in the album: positions count the album's tracks in order, across
    // pages. title is the platform's (GBK); trackFile the full GBK path of its .m4a, or of its
    // .mp3 when only that was recorded.
    void Add(std::uint64_t position, std::string title, std::string trackFile);

    // UTF-8: "#EXTM3U", then per track whose file is there "#EXTINF:-1,<title>" and its name
    // relative to the folder (GBK full path); LF line ends. A track's .mp3 is named where the
    // job keeps only MP3s, else its .m4a; the other one when that is not there. Empty when no
    // track is listed.
    std::string Text(const std::string& folderPath, WantedFiles wanted) const;

    // Replaces folderPath/fileName with Text, atomically and never through a link; writes
    // nothing when Text is empty.
    Status Write(const std::string& folderPath, const std::string& fileName, WantedFiles wanted) const;

  private:
    struct Track {
        std::string title;
        std::string file;
    };
    std::map<std::uint64_t, Track> tracks_;
};

} // namespace sonavo::jobs
