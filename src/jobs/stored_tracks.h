// The record of stored tracks: one line per track a job has stored (platform id, the file's
// path relative to the run directory, its size), under the run directory's data folder. A later
// job skips a recorded track whose file still stands there at that size.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "os/result.h"

namespace sonavo::jobs {

// RUN_DIR/data/stored_tracks.txt (GBK paths, LF line ends).
std::string StoredTracksPath(const std::string& runDirectory);

class StoredTracks {
  public:
    // The record as it stands now; a missing record is empty, a damaged line is passed over.
    static StoredTracks Load(const std::string& runDirectory);

    // The full path of the track's recorded file when that file still stands at the
    // recorded size.
    std::optional<std::string> StoredFile(const std::string& trackId) const;

    // Appends the track's line (one write, so lines of concurrent jobs never interleave) and
    // remembers it. A file outside the run directory, or a name no line can hold, is not
    // recorded.
    Status Record(const std::string& trackId, const std::string& fullPath, std::int64_t size);

    // Records the file a stored track left: the .m4a, or its .mp3 when the .m4a went once the
    // .mp3 was made (so a job that keeps only MP3s skips it next time too).
    Status RecordKept(const std::string& trackId, const std::string& m4aPath, std::int64_t m4aSize,
                      bool mp3Made);

  private:
    struct Entry {
        std::string relativePath;
        std::int64_t size = 0;
    };
    std::string runDirectory_;
    std::map<std::string, Entry> entries_; // the last line of an id wins
};

} // namespace sonavo::jobs
