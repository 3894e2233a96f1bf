// What a download job is asked to do, read once when it starts.
#pragma once

#include <string>

#include "mp3/mp3_conversion.h"
#include "net/retry_policy.h"

namespace sonavo::jobs {

inline constexpr int kMaxParallelTracks = 8;
inline constexpr int kDefaultParallelTracks = 3;

struct JobOptions {
    // A track that the record says is stored, with its file still there at that size, is
    // skipped (no audio query, no audio request).
    bool skipStored = true;
    net::RetryPolicy retry;
    // Album tracks fetched at once (1 to kMaxParallelTracks); the log is the same whatever it is.
    int parallelTracks = 1;
    // The MP3 step, the same for every track of the job.
    mp3::Mp3Options mp3;
};

// Every track on pages firstPage..lastPage of the album at the address. The texts are as the
// user typed them (GBK); the job checks and trims them.
struct AlbumRequest {
    std::string address;
    std::string firstPage;
    std::string lastPage;
    JobOptions options;
};

// The one track whose page is at the address.
struct TrackRequest {
    std::string address;
    JobOptions options;
};

// Why a job refused to start.
enum class Refusal {
    NotAlbumAddress,    // the album address is not on the platform
    PageNumberMissing,  // a page box is empty
    PageNumberNegative, // a page box holds a number below 0
    NotTrackAddress,    // the track address is not on the platform
    RunDirectoryBusy,   // another job is downloading into the run directory
};

} // namespace sonavo::jobs
