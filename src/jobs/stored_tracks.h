// The record of stored tracks: one line per track a job has stored (platform id, the file's
// path relative to the run directory, its size), under the run directory's data folder. A later
// job skips a recorded track whose file still stands there at that size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "os/result.h"

namespace sonavo::jobs {

// RUN_DIR/data/stored_tracks.txt (GBK paths, LF line ends).
std::string StoredTracksPath(const std::string& runDirectory);

// The files a job leaves of each track: the .m4a unless the MP3 step removes it, the .mp3 when
// that step is asked for.
struct WantedFiles {
    bool m4a = true;
    bool mp3 = false;
};

// A track an earlier job stored, as far as this job is concerned.
struct EarlierTrack {
    std::string path; // full path of the recorded file (.m4a, or .mp3 when only that was kept)
    // Every wanted file is there; otherwise only the .mp3 of the .m4a at path is missing.
    bool complete = true;
};

// A recorded file's folder (relative to the run directory) and its name without ".m4a" or
// ".mp3".
struct StoredName {
    std::string folder;
    std::string name;
};
StoredName NameOfStoredFile(const std::string& runDirectory, const std::string& fullPath);

class StoredTracks {
  public:
    // The record as it stands now; a missing record is empty, a damaged line is passed over,
    // and so is a record that is not a regular file of the data folder (a link, say).
    static StoredTracks Load(const std::string& runDirectory);

    // The full path of the track's recorded file when that file still stands at the
    // recorded size.
    std::optional<std::string> StoredFile(const std::string& trackId) const;

    // The track's recorded file and whether it gives this job every file it wants; nothing when
    // the track must be fetched (no recorded file, or the .m4a is wanted and only its .mp3 was
    // kept).
    std::optional<EarlierTrack> Find(const std::string& trackId, WantedFiles wanted) const;

    // The tracks whose recorded file is this one (full path) and still stands there, at any
    // size: that file is theirs, no other track may take its name.
    std::vector<std::string> Holders(const std::string& fullPath) const;

    // Tracks in the record.
    std::size_t Size() const { return entries_.size(); }

    // Appends the track's line (one write, so lines of concurrent jobs never interleave) and
    // remembers it. A file outside the run directory, or a name no line can hold, is not
    // recorded. The record is never written through a link: a link or another file that is no
    // regular file at its name is replaced by a fresh record.
    Status Record(const std::string& trackId, const std::string& fullPath, std::int64_t size);

    // Records the .mp3 of a stored track once its .m4a went after the conversion (so a job that
    // keeps only MP3s skips it next time too). While the .m4a stands there is nothing to add:
    // the track was recorded with it as soon as it was stored.
    Status RecordMp3Left(const std::string& trackId, const std::string& m4aPath);

  private:
    struct Entry {
        std::string relativePath;
        std::int64_t size = 0;
    };
    void Remember(const std::string& trackId, Entry entry);

    std::string runDirectory_;
    std::map<std::string, Entry> entries_;                // the last line of an id wins
    std::map<std::string, std::set<std::string>> byPath_; // relative path -> ids recorded there
};

} // namespace sonavo::jobs
