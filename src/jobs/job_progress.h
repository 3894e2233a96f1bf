// How far a running job has come, in counters that the job's threads update and that a window
// timer or a terminal line reads whenever it likes: nobody waits for anybody.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "jobs/job_outcome.h"
#include "mp3/mp3_conversion.h"

namespace sonavo::jobs {

// The job counts here and nowhere else: its outcome is read from these counters.
struct JobProgress {
    std::atomic<bool> running{false};
    std::atomic<int> tracksKnown{0}; // listed on the pages read so far
    // The tracks the job will list as estimated from the pages still to read; 0 when the job
    // knows them all (or has no estimate yet).
    std::atomic<int> tracksExpected{0};
    std::atomic<int> tracksDone{0}; // stored, failed or skipped
    std::atomic<int> stored{0};
    std::atomic<int> failed{0};
    std::atomic<int> skipped{0};
    std::atomic<int> failedPages{0};
    std::atomic<int> mp3Made{0};
    std::atomic<int> mp3EncoderMissing{0};
    std::atomic<int> mp3EncoderFailed{0};
    // Set once the counts are final, before the job reports its end (which may wait for a box
    // to be closed): from then on Outcome() is how the job ended.
    std::atomic<bool> stopped{false};
    std::atomic<bool> ended{false};
    std::atomic<std::int64_t> bytesReceived{0}; // audio bytes received in this run (not those resumed)
    // Of the tracks being fetched whose size is known: bytes in their files, and their sizes.
    std::atomic<std::int64_t> inFlightDone{0};
    std::atomic<std::int64_t> inFlightTotal{0};
    std::atomic<int> inFlight{0}; // tracks being fetched

    // Tracks done plus the finished share of the tracks in flight, of the tracks known or
    // expected, whichever is more; 0 to 1.
    double Fraction() const {
        const int known = std::max(tracksKnown.load(std::memory_order_relaxed),
                                   tracksExpected.load(std::memory_order_relaxed));
        if (known <= 0) return 0;
        double done = tracksDone.load(std::memory_order_relaxed);
        const std::int64_t total = inFlightTotal.load(std::memory_order_relaxed);
        if (total > 0) {
            const double share = static_cast<double>(inFlightDone.load(std::memory_order_relaxed)) / total;
            done += share * inFlight.load(std::memory_order_relaxed);
        }
        return done >= known ? 1.0 : done / known;
    }

    // Counts one stored track's MP3 step.
    void CountMp3(mp3::Mp3Result result) {
        switch (result) {
        case mp3::Mp3Result::NotAsked:
        case mp3::Mp3Result::Stopped: // the job's stop, not a missing MP3
            break;
        case mp3::Mp3Result::Made:
            mp3Made.fetch_add(1, std::memory_order_relaxed);
            break;
        case mp3::Mp3Result::EncoderMissing:
            mp3EncoderMissing.fetch_add(1, std::memory_order_relaxed);
            break;
        case mp3::Mp3Result::EncoderFailed:
            mp3EncoderFailed.fetch_add(1, std::memory_order_relaxed);
            break;
        }
    }

    // Counts a track that ended: counter is stored, failed or skipped.
    void CountTrack(std::atomic<int> JobProgress::*counter) {
        (this->*counter).fetch_add(1, std::memory_order_relaxed);
        tracksDone.fetch_add(1, std::memory_order_relaxed);
    }

    // Called by the job when its counts are final and before it reports its end.
    void End(bool wasStopped) {
        tracksExpected.store(0, std::memory_order_relaxed);
        stopped.store(wasStopped, std::memory_order_relaxed);
        ended.store(true, std::memory_order_release);
    }

    JobOutcome Outcome() const {
        JobOutcome outcome;
        outcome.stopped = stopped.load(std::memory_order_relaxed);
        outcome.listed = tracksKnown.load(std::memory_order_relaxed);
        outcome.stored = stored.load(std::memory_order_relaxed);
        outcome.skipped = skipped.load(std::memory_order_relaxed);
        outcome.failed = failed.load(std::memory_order_relaxed);
        outcome.failedPages = failedPages.load(std::memory_order_relaxed);
        outcome.mp3Made = mp3Made.load(std::memory_order_relaxed);
        outcome.mp3EncoderMissing = mp3EncoderMissing.load(std::memory_order_relaxed);
        outcome.mp3EncoderFailed = mp3EncoderFailed.load(std::memory_order_relaxed);
        return outcome;
    }
};

// The tracks a job will list, as the pages read so far tell: those listed, and for every page
// still to read as many as the pages that listed tracks had on average (rounded up). A bar over
// this total never nears its end while pages remain.
inline int EstimatedTracks(int known, long long pagesListing, long long pagesLeft) {
    if (pagesListing <= 0 || pagesLeft <= 0) return known;
    const long long perPage = (known + pagesListing - 1) / pagesListing;
    // A range typed as 1 to 99999999 must not overflow the estimate.
    constexpr long long kMost = 1LL << 30;
    return static_cast<int>(std::min(kMost, known + perPage * std::min(pagesLeft, kMost)));
}

// The share of one track in flight: turns its running totals into changes of the job's
// counters, and takes its share out again when the track ends.
class TrackMeter {
  public:
    explicit TrackMeter(JobProgress* progress) : progress_(progress) {
        if (progress_) progress_->inFlight.fetch_add(1, std::memory_order_relaxed);
    }
    ~TrackMeter() {
        if (!progress_) return;
        progress_->inFlightDone.fetch_sub(countedDone_, std::memory_order_relaxed);
        progress_->inFlightTotal.fetch_sub(total_, std::memory_order_relaxed);
        progress_->inFlight.fetch_sub(1, std::memory_order_relaxed);
    }
    TrackMeter(const TrackMeter&) = delete;
    TrackMeter& operator=(const TrackMeter&) = delete;

    void Update(std::int64_t done, std::int64_t total) {
        if (!progress_) return;
        // The first figure is what an earlier run left in the partial file: not received now.
        if (!started_) {
            started_ = true;
            done_ = done;
        }
        if (done > done_) progress_->bytesReceived.fetch_add(done - done_, std::memory_order_relaxed);
        const std::int64_t knownTotal = total > 0 ? total : 0;
        const std::int64_t countedDone = knownTotal > 0 ? done : 0;
        progress_->inFlightDone.fetch_add(countedDone - countedDone_, std::memory_order_relaxed);
        progress_->inFlightTotal.fetch_add(knownTotal - total_, std::memory_order_relaxed);
        done_ = done;
        countedDone_ = countedDone;
        total_ = knownTotal;
    }

  private:
    JobProgress* progress_;
    bool started_ = false;
    std::int64_t done_ = 0;        // bytes seen so far
    std::int64_t countedDone_ = 0; // of them, counted in inFlightDone
    std::int64_t total_ = 0;       // counted in inFlightTotal
};

} // namespace sonavo::jobs
