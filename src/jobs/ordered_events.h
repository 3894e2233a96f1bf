// Events of work done in parallel, passed on in the order the work was handed out (the way
// `parallel -k` orders output): each piece of work reports into a slot of its own; the oldest
// open slot passes its events on at once, later ones hold theirs back until every earlier slot
// is closed. One piece of work at a time therefore gives exactly the events of sequential work.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "jobs/job_events.h"

namespace sonavo::jobs {

class OrderedEvents {
  public:
    explicit OrderedEvents(JobEvents& sink);
    ~OrderedEvents();
    OrderedEvents(const OrderedEvents&) = delete;
    OrderedEvents& operator=(const OrderedEvents&) = delete;

    // A new slot after every slot opened so far. Its events go to the sink in order once the
    // slots before it are closed. Close it exactly once, from any thread.
    JobEvents& Open();
    void Close(JobEvents& slot);
    // A slot whose place is not yet known: it holds its events until Place puts it after every
    // slot opened so far, as Open would have then. For work started ahead of its turn (the next
    // page's track list, read while this page's tracks are handed out). Closing it first is
    // fine; one never placed is dropped with its events.
    JobEvents& OpenUnplaced();
    void Place(JobEvents& slot);

  private:
    class Slot;
    using Call = std::function<void(JobEvents&)>;
    void Record(Slot& slot, Call call);
    // With the lock held: passes on the buffered events of the slots that have come to the
    // front, dropping the closed ones.
    void DrainFront();

    JobEvents& sink_;
    std::mutex mutex_; // held while the sink is called, so its calls never overlap
    std::deque<std::unique_ptr<Slot>> slots_;
    std::vector<std::unique_ptr<Slot>> unplaced_;
};

} // namespace sonavo::jobs
