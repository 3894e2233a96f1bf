/*
 * Turns each reported event into a stored closure and decides under one mutex whether it runs now
 * or waits. A slot's override hands its closure to Record, which calls the sink directly for the
 * slot at the front of slots_ and otherwise keeps the closure in that slot's held_. Close and
 * Place can change what stands at the front, so both finish with DrainFront, which replays what
 * was held. Finished bypasses all this and reaches the sink without the mutex.
 */
#include "jobs/ordered_events.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace sonavo::jobs {

class OrderedEvents::Slot final : public JobEvents {
  public:
    explicit Slot(OrderedEvents& owner) : owner_(owner) {}

    void Started() override {
        Pass([](JobEvents& e) { e.Started(); });
    }
    void Refused(Refusal refusal) override {
        Pass([=](JobEvents& e) { e.Refused(refusal); });
    }
    void RunDirectoryUnlockable(const os::RunDirectoryLockProblem& problem) override {
        Pass([=](JobEvents& e) { e.RunDirectoryUnlockable(problem); });
    }
    void PageStarted(const std::string& pageAddress) override {
        // The capture copies the string behind the reference, as the call may run after the
        // caller's own string is gone.
        Pass([=](JobEvents& e) { e.PageStarted(pageAddress); });
    }
    void PageUnreadable() override {
        Pass([](JobEvents& e) { e.PageUnreadable(); });
    }
    void AlbumEnded(long long pageNumber) override {
        Pass([=](JobEvents& e) { e.AlbumEnded(pageNumber); });
    }
    void TrackPageRead(const std::string& pageAddress, const std::string& title) override {
        Pass([=](JobEvents& e) { e.TrackPageRead(pageAddress, title); });
    }
    void TrackStarted(const TrackLabel& track, const std::string& audioAddress) override {
        Pass([=](JobEvents& e) { e.TrackStarted(track, audioAddress); });
    }
    void TrackSkipped(const TrackLabel& track) override {
        Pass([=](JobEvents& e) { e.TrackSkipped(track); });
    }
    void Retrying(const TrackLabel* track, int retryNumber, int retries, const Failure& failure,
                  std::chrono::milliseconds delay) override {
        // A copy: the line may be written after the track has ended.
        std::optional<TrackLabel> named;
        if (track) named = *track;
        // The pointer passed on leads into the closure's own copy, so it is good only during the
        // call.
        Pass([=](JobEvents& e) {
            e.Retrying(named ? &*named : nullptr, retryNumber, retries, failure, delay);
        });
    }
    void TrackFailed(const TrackLabel& track, bool noAddress, const std::optional<Failure>& why) override {
        Pass([=](JobEvents& e) { e.TrackFailed(track, noAddress, why); });
    }
    void TrackStored(const TrackLabel& track, mp3::Mp3Result mp3) override {
        Pass([=](JobEvents& e) { e.TrackStored(track, mp3); });
    }
    void TrackConverted(const TrackLabel& track, mp3::Mp3Result mp3) override {
        Pass([=](JobEvents& e) { e.TrackConverted(track, mp3); });
    }
    void Finished(const JobOutcome& outcome) override {
        // The job's end goes straight to the sink once all work is done; nothing to order.
        owner_.sink_.Finished(outcome);
    }

  private:
    friend class OrderedEvents;
    void Pass(Call call) { owner_.Record(*this, std::move(call)); }

    OrderedEvents& owner_;
    std::vector<Call> held_; // guarded by the owner's mutex
    bool closed_ = false;    // likewise
};

OrderedEvents::OrderedEvents(JobEvents& sink) : sink_(sink) {}

// Defined here because the containers of unique_ptr need the complete Slot to destroy it.
OrderedEvents::~OrderedEvents() = default;

JobEvents& OrderedEvents::Open() {
    std::lock_guard lock(mutex_);
    // Each slot has its own allocation, so the reference handed out stays good while the
    // containers grow or Place moves the pointer.
    slots_.push_back(std::make_unique<Slot>(*this));
    return *slots_.back();
}

JobEvents& OrderedEvents::OpenUnplaced() {
    std::lock_guard lock(mutex_);
    unplaced_.push_back(std::make_unique<Slot>(*this));
    return *unplaced_.back();
}

void OrderedEvents::Place(JobEvents& slot) {
    std::lock_guard lock(mutex_);
    const auto at = std::find_if(unplaced_.begin(), unplaced_.end(),
                                 [&](const std::unique_ptr<Slot>& held) { return held.get() == &slot; });
    if (at == unplaced_.end()) return;
    slots_.push_back(std::move(*at));
    unplaced_.erase(at);
    // The slot may now be at the front with events held; they must go out before Record passes a
    // newer one directly.
    DrainFront();
}

void OrderedEvents::Close(JobEvents& slot) {
    std::lock_guard lock(mutex_);
    // The reference must come from Open or OpenUnplaced. DrainFront may destroy the slot, so it
    // must not be used after this call.
    static_cast<Slot&>(slot).closed_ = true;
    DrainFront();
}

void OrderedEvents::Record(Slot& slot, Call call) {
    std::lock_guard lock(mutex_);
    // The front slot holds nothing back whenever the mutex is free, so a direct call cannot
    // overtake an older event. The sink must not report into a slot from within the call, since
    // the mutex is not recursive.
    if (!slots_.empty() && slots_.front().get() == &slot)
        call(sink_);
    else
        slot.held_.push_back(std::move(call));
}

// With A open, B closed holding two events and C open holding one, closing A drops A, passes on
// B's two, drops B, passes on C's one and stops there.
void OrderedEvents::DrainFront() {
    while (!slots_.empty()) {
        Slot& front = *slots_.front();
        for (Call& call : front.held_)
            call(sink_);
        front.held_.clear();
        if (!front.closed_) return; // it passes on its later events itself
        slots_.pop_front();
    }
}

} // namespace sonavo::jobs
