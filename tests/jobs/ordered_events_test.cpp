// Work started ahead of its turn (an album's next track list) keeps its events until it is
// placed, then they stand after those of every slot opened before that, as if opened there.
#include "jobs/ordered_events.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace sonavo::test {
namespace {

using ::testing::ElementsAre;

// Keeps the page addresses it is told of, in order; the rest is of no interest here.
class PageTrace : public jobs::JobEvents {
  public:
    std::vector<std::string> pages;

    void Started() override {}
    void Refused(jobs::Refusal) override {}
    void RunDirectoryUnlockable(const os::RunDirectoryLockProblem&) override {}
    void PageStarted(const std::string& pageAddress) override { pages.push_back(pageAddress); }
    void PageUnreadable() override {}
    void AlbumEnded(long long) override {}
    void TrackPageRead(const std::string&, const std::string&) override {}
    void TrackStarted(const jobs::TrackLabel&, const std::string&) override {}
    void TrackSkipped(const jobs::TrackLabel&) override {}
    void Retrying(const jobs::TrackLabel*, int, int, const Failure&, std::chrono::milliseconds) override {}
    void TrackFailed(const jobs::TrackLabel&, bool, const std::optional<Failure>&) override {}
    void TrackStored(const jobs::TrackLabel&, mp3::Mp3Result) override {}
    void TrackConverted(const jobs::TrackLabel&, mp3::Mp3Result) override {}
    void Finished(const jobs::JobOutcome&) override {}
};

TEST(OrderedEvents, ASlotReadAheadTakesItsPlaceWhenPlaced) {
    PageTrace sink;
    {
        jobs::OrderedEvents ordered(sink);
        jobs::JobEvents& ahead = ordered.OpenUnplaced();
        ahead.PageStarted("ahead 1");
        jobs::JobEvents& first = ordered.Open();
        first.PageStarted("first");
        jobs::JobEvents& second = ordered.Open();
        second.PageStarted("second");
        ordered.Close(first);
        ordered.Close(second);
        EXPECT_THAT(sink.pages, ElementsAre("first", "second")) << "not placed yet";
        jobs::JobEvents& after = ordered.Open();
        ordered.Place(ahead);
        after.PageStarted("after");
        ahead.PageStarted("ahead 2");
        EXPECT_THAT(sink.pages, ElementsAre("first", "second", "after")) << "placed behind an open slot";
        ordered.Close(after);
        EXPECT_THAT(sink.pages, ElementsAre("first", "second", "after", "ahead 1", "ahead 2"));
        ahead.PageStarted("ahead 3"); // now at the front: passed on at once
        EXPECT_EQ(sink.pages.back(), "ahead 3");
        ordered.Close(ahead);
    }
    sink.pages.clear();
    {
        // Closed before it is placed; and one never placed (a stop came first) is dropped.
        jobs::OrderedEvents ordered(sink);
        jobs::JobEvents& ahead = ordered.OpenUnplaced();
        jobs::JobEvents& never = ordered.OpenUnplaced();
        ahead.PageStarted("ahead");
        never.PageStarted("never");
        ordered.Close(ahead);
        jobs::JobEvents& first = ordered.Open();
        first.PageStarted("first");
        ordered.Close(first);
        ordered.Place(ahead);
        jobs::JobEvents& last = ordered.Open();
        last.PageStarted("last");
        ordered.Close(last);
        EXPECT_THAT(sink.pages, ElementsAre("first", "ahead", "last"));
    }
}

} // namespace
} // namespace sonavo::test
