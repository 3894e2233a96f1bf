// One track's work, the same in both jobs: its audio address asked for, its audio streamed into
// its file, the file recorded and its MP3 made; or, for a track an earlier job stored, skipped or
// only its MP3 made. The step reports the track's lines and counts it exactly once.
#pragma once

#include <cstdint>
#include <string>

#include "jobs/audio_file.h"
#include "jobs/job_events.h"

namespace sonavo::jobs {

// One track as a job hands it to the step.
struct TrackTask {
    std::string trackId;
    TrackLabel label;   // names the track in its lines
    std::string target; // its .m4a file (full path); an earlier job's file for an earlier track
};

// How a track step ended.
enum class TrackEnd {
    Stored,  // its audio stored now
    Skipped, // stored by an earlier job (perhaps only its MP3 made now)
    Failed,
    Stopped, // a stop cut it short: it is counted nowhere
};

// What the step asks of the job it runs in. The album job runs several steps at once, so its
// answers take its lock.
class TrackKeeper {
  public:
    virtual ~TrackKeeper() = default;
    // The audio is about to be written: the target's folder must exist. A job whose folder the
    // platform did not name settles it here (the label may change with it).
    virtual void PrepareFolder(TrackLabel& label) = 0;
    // The .m4a is whole: it is recorded at once, so a stop during the MP3 step does not lose it.
    virtual void Record(const TrackTask& task, std::int64_t size) = 0;
    // The MP3 was made and the .m4a went: the record names the .mp3 instead.
    virtual void RecordMp3Left(const TrackTask& task) = 0;
};

// A track no earlier job stored: asks for its audio address (retry lines naming the track come
// before its first line), streams the audio into task.target, records it and makes its MP3.
TrackEnd DownloadTrack(const JobContext& job, TrackTask& task, TrackKeeper& keeper);

// A track an earlier job stored at task.target: skipped when its files are all there
// (complete), else only its MP3 made.
TrackEnd FinishEarlierTrack(const JobContext& job, const TrackTask& task, bool complete, TrackKeeper& keeper);

} // namespace sonavo::jobs
