// The update download object on its own, against the update server on sonavo-sim: the events
// it reports, its one end, and what it leaves behind when it fails or is destroyed.
#include <gtest/gtest.h>

#include <latch>
#include <mutex>

#include "update/update_download.h"
#include "update_fixture.h"

namespace sonavo::test {
namespace {

using update::UpdateEvent;

class EventLog {
  public:
    void Add(const UpdateEvent& event) {
        std::lock_guard guard(mutex_);
        events_.push_back(event);
    }
    std::vector<UpdateEvent> Events() const {
        std::lock_guard guard(mutex_);
        return events_;
    }
    int Ends() const {
        std::lock_guard guard(mutex_);
        int ends = 0;
        for (const UpdateEvent& event : events_)
            ends += event.kind != UpdateEvent::Kind::Progress;
        return ends;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<UpdateEvent> events_;
};

class UpdateDownloadObjectTest : public UpdateServerTest {
  protected:
    update::UpdateDownloadRequest Request(const std::string& address, const std::string& fileName) {
        update::UpdateDownloadRequest request;
        request.address = text::FromUtf8(address);
        request.fileName = text::FromUtf8(fileName);
        request.retry = net::RetryPolicy{0}; // a cut connection fails at once
        return request;
    }
    std::filesystem::path Stored() const { return RunDir() / "sonavo-2.0"; }
    std::filesystem::path Part() const { return RunDir() / "sonavo-2.0.part"; }
};

TEST_F(UpdateDownloadObjectTest, AStoredUpdateReportsGrowingFiguresThenItsFileOnceAndLast) {
    // Two blocks, so that both connections report.
    const std::string program = NewVersionProgram(1500000);
    Publish("sonavo-2.0", program);
    EventLog log;
    // The end's handler is held: the outcome is there only once it has returned.
    std::latch endHandled(1);
    update::UpdateDownload download(Request(FileAddress("sonavo-2.0"), "sonavo-2.0"));
    download.Start([&](const UpdateEvent& event) {
        log.Add(event);
        if (event.kind != UpdateEvent::Kind::Progress) endHandled.wait();
    });
    ASSERT_TRUE(waitFor([&] { return log.Ends() > 0; }, 120s));
    EXPECT_FALSE(download.WaitForOutcome(100ms).has_value()) << "an outcome before its end was handled";
    EXPECT_EQ(download.outcome(), update::UpdateOutcome::Running);
    endHandled.count_down();
    const auto outcome = download.WaitForOutcome(10s);
    ASSERT_TRUE(outcome && outcome->ok()) << (outcome ? outcome->failure().reason : "no outcome");
    EXPECT_EQ(download.outcome(), update::UpdateOutcome::Stored);
    EXPECT_EQ(text::ToFsPath((*outcome)->path), Stored());
    EXPECT_EQ((*outcome)->signature.size(), 64u);
    EXPECT_EQ(ReadFileBytes(Stored()), program);
    EXPECT_FALSE(std::filesystem::exists(Part()));

    const std::vector<UpdateEvent> events = log.Events();
    ASSERT_GE(events.size(), 2u);
    const UpdateEvent& end = events.back();
    EXPECT_EQ(end.kind, UpdateEvent::Kind::Stored);
    EXPECT_EQ(text::ToFsPath(end.path), Stored());
    EXPECT_EQ(end.total, static_cast<std::int64_t>(program.size()));
    std::int64_t last = 0;
    for (auto it = events.begin(); it != events.end() - 1; ++it) {
        ASSERT_EQ(it->kind, UpdateEvent::Kind::Progress);
        EXPECT_EQ(it->total, static_cast<std::int64_t>(program.size()));
        EXPECT_GT(it->done, last) << "figures that do not grow";
        last = it->done;
    }
    EXPECT_EQ(last, end.total) << "the last figures are not the whole file";
    // Nothing after the end.
    EXPECT_FALSE(waitFor([&] { return log.Events().size() > events.size(); }, 300ms));
}

// A failure is one Failed event and nothing else at its end; no file of the download stays, and
// what lay under the file's name is untouched.
TEST_F(UpdateDownloadObjectTest, AFailureIsOneFailedEventAndLeavesNoFile) {
    const std::string program = NewVersionProgram(300000);
    Publish("sonavo-2.0", program);
    Publish("tampered", program, true);
    const struct {
        const char* what;
        std::string address;
        std::string fileName;
        FailureKind kind;
    } cases[] = {
        {"download cut off", FileAddress("sonavo-2.0") + "?fault=reset", "sonavo-2.0", FailureKind::CutShort},
        {"signature does not verify", FileAddress("tampered"), "sonavo-2.0", FailureKind::NotAuthentic},
        {"name with a folder", FileAddress("sonavo-2.0"), "../sonavo-2.0", FailureKind::Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileBytes(Stored(), "the version before");
        EventLog log;
        update::UpdateDownload download(Request(c.address, c.fileName));
        download.Start([&](const UpdateEvent& event) { log.Add(event); });
        const auto outcome = download.WaitForOutcome(120s);
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(outcome->ok());
        EXPECT_EQ(download.outcome(), update::UpdateOutcome::Failed);
        const std::vector<UpdateEvent> events = log.Events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind, UpdateEvent::Kind::Failed);
        ASSERT_TRUE(events.back().failure.has_value());
        EXPECT_EQ(log.Ends(), 1);
        // The reset may come at the size query (a connection failure) or amid the body.
        if (c.kind != FailureKind::CutShort) {
            EXPECT_EQ(events.back().failure->kind, c.kind) << events.back().failure->reason;
        }
        EXPECT_EQ(ReadFileBytes(Stored()), "the version before");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Part())));
        EXPECT_FALSE(std::filesystem::exists(RunDir().parent_path() / "sonavo-2.0"));
    }
}

// The update is downloaded into a new file: a second name of a file elsewhere, planted at the
// partial file's name, keeps its bytes whether the download is stored or fails.
TEST_F(UpdateDownloadObjectTest, AHardLinkAtThePartKeepsItsBytes) {
    const std::string program = NewVersionProgram(300000);
    Publish("sonavo-2.0", program);
    Publish("tampered", program, true);
    const struct {
        const char* what;
        std::string address;
        bool stored;
    } cases[] = {
        {"stored", FileAddress("sonavo-2.0"), true},
        {"missing on the server", FileAddress("gone"), false},
        {"signature does not verify", FileAddress("tampered"), false},
    };
    SandboxDir outside;
    const std::filesystem::path victim = outside.path() / "victim";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(Stored());
        std::filesystem::remove(Part());
        WriteFileBytes(victim, "another file's bytes");
        std::filesystem::create_hard_link(victim, Part());
        update::UpdateDownload download(Request(c.address, "sonavo-2.0"));
        download.Start({});
        const auto outcome = download.WaitForOutcome(120s);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->ok(), c.stored) << (outcome->ok() ? "" : outcome->failure().reason);
        EXPECT_TRUE(ReadFileBytes(victim) == "another file's bytes") << "the other name lost its bytes";
        if (c.stored) {
            EXPECT_TRUE(ReadFileBytes(Stored()) == program);
            EXPECT_EQ(std::filesystem::hard_link_count(Stored()), 1u);
        }
    }
}

// A server that stops sending keeps the download waiting; destroying the object ends it at
// once, reports no end and takes its partial file away.
TEST_F(UpdateDownloadObjectTest, DestroyingItMidDownloadJoinsPromptlyAndRemovesThePart) {
    Publish("sonavo-2.0", NewVersionProgram(400000));
    EventLog log;
    auto download = std::make_unique<update::UpdateDownload>(
        Request(FileAddress("sonavo-2.0") + "?fault=stall", "sonavo-2.0"));
    download->Start([&](const UpdateEvent& event) { log.Add(event); });
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(Part()); }, 30s));
    EXPECT_EQ(download->outcome(), update::UpdateOutcome::Running);
    EXPECT_EQ(text::ToFsPath(download->UnfinishedPart()), Part());

    const auto before = std::chrono::steady_clock::now();
    download.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(log.Ends(), 0) << "a stop reported an end";
    EXPECT_FALSE(std::filesystem::exists(Part()));
    EXPECT_FALSE(std::filesystem::exists(Stored()));
}

} // namespace
} // namespace sonavo::test
