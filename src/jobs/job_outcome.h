// How a download job ended: the counts of its tracks, pages and MP3 copies, and its line.
#pragma once

#include <string>

#include "mp3/mp3_conversion.h"

namespace sonavo::jobs {

struct JobOutcome {
    bool refused = false; // the input checks stopped the job
    bool stopped = false; // a stop ended the job early
    int listed = 0;       // tracks listed on the pages read
    int stored = 0;       // tracks written
    int skipped = 0;      // tracks stored by an earlier job and still there
    int failed = 0;       // tracks that could not be fetched or written
    int failedPages = 0;  // album pages whose track list could not be loaded
    // The MP3 step of the stored tracks, when 选择框_mp3 asked for it.
    int mp3Made = 0;
    int mp3EncoderMissing = 0; // no .mp3: no encoder could be installed
    int mp3EncoderFailed = 0;  // no .mp3: the encoder failed

    int Mp3NotMade() const { return mp3EncoderMissing + mp3EncoderFailed; }
    // Nothing stored, skipped or failed, and every page read: the job found no track to fetch.
    bool NothingFound() const { return stored + skipped + failed + failedPages == 0; }
};

// The outcome of a job whose input checks stopped it before anything was asked for.
inline JobOutcome RefusedOutcome() {
    JobOutcome outcome;
    outcome.refused = true;
    return outcome;
}

// GBK. "已完成 3/3：成功 2，失败 1，跳过 0", then "，曲目列表读取失败 1页" when pages could not
// be read and "，没有生成MP3 2" when MP3 copies are missing.
std::string OutcomeLine(const JobOutcome& outcome);

} // namespace sonavo::jobs
