// How far a running job has come, in counters that the job's threads update and that a window
// timer or a terminal line reads whenever it likes: nobody waits for anybody.
#pragma once

#include <atomic>
#include <cstdint>

namespace sonavo::jobs {

struct JobProgress {
    std::atomic<bool> running{false};
    std::atomic<int> tracksKnown{0}; // listed on the pages read so far
    std::atomic<int> tracksDone{0};  // stored, failed or skipped
    std::atomic<int> stored{0};
    std::atomic<int> failed{0};
    std::atomic<int> skipped{0};
    std::atomic<std::int64_t> bytesReceived{0}; // audio bytes received in this run (not those resumed)
    // Of the tracks being fetched whose size is known: bytes in their files, and their sizes.
    std::atomic<std::int64_t> inFlightDone{0};
    std::atomic<std::int64_t> inFlightTotal{0};
    std::atomic<int> inFlight{0}; // tracks being fetched

    // Tracks done plus the finished share of the tracks in flight, of tracks known; 0 to 1.
    double Fraction() const {
        const int known = tracksKnown.load(std::memory_order_relaxed);
        if (known <= 0) return 0;
        double done = tracksDone.load(std::memory_order_relaxed);
        const std::int64_t total = inFlightTotal.load(std::memory_order_relaxed);
        if (total > 0) {
            const double share = static_cast<double>(inFlightDone.load(std::memory_order_relaxed)) / total;
            done += share * inFlight.load(std::memory_order_relaxed);
        }
        return done >= known ? 1.0 : done / known;
    }

    void Reset() {
        for (auto* counter : {&tracksKnown, &tracksDone, &stored, &failed, &skipped, &inFlight})
            counter->store(0, std::memory_order_relaxed);
        for (auto* counter : {&bytesReceived, &inFlightDone, &inFlightTotal})
            counter->store(0, std::memory_order_relaxed);
    }
};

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
