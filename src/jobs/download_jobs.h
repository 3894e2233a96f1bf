// The two download jobs, each the routine of a worker thread started by 按钮6.
#pragma once

#include "mp3/mp3_conversion.h"
#include "toolkit/toolkit.h"

namespace sonavo::jobs {

struct JobOutcome {
    bool refused = false; // the input checks stopped the job
    int stored = 0;       // tracks written
    int failed = 0;       // tracks that could not be fetched or written
    int failedPages = 0;  // album pages whose track list could not be loaded
    // The MP3 step of the stored tracks, when 选择框_mp3 asked for it.
    int mp3Made = 0;
    int mp3EncoderMissing = 0; // no .mp3: no encoder could be installed
    int mp3EncoderFailed = 0;  // no .mp3: the encoder failed

    // Counts one stored track's conversion.
    void Count(mp3::Mp3Result result) {
        switch (result) {
        case mp3::Mp3Result::NotAsked:
            break;
        case mp3::Mp3Result::Made:
            ++mp3Made;
            break;
        case mp3::Mp3Result::EncoderMissing:
            ++mp3EncoderMissing;
            break;
        case mp3::Mp3Result::EncoderFailed:
            ++mp3EncoderFailed;
            break;
        }
    }
    int Mp3NotMade() const { return mp3EncoderMissing + mp3EncoderFailed; }
};

JobOutcome AlbumDownloadJob(Toolkit& tk);
JobOutcome SingleTrackDownloadJob(Toolkit& tk);

} // namespace sonavo::jobs
