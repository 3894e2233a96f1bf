// Ten album jobs at once against one simulator, each on its own worker thread as 按钮6 starts
// them: every job must keep to its own log, its own folder, its own files and its own count.
#include "support/sim_job_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>

#include "toolkit/worker_thread.h"

namespace sonavo::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

constexpr int kJobs = 10;
// Bounds for waits that normally end within a second; ThreadSanitizer builds are far slower.
constexpr auto kMeetingBound = 60s;
constexpr auto kJobsBound = 180s;

struct Track {
    std::string id, title, storedTitle; // UTF-8; storedTitle as the job cleans it
    int size = 0;
};

struct Album {
    std::string category, albumId;
    std::vector<std::vector<Track>> pages;
};

// Ten albums of different categories (the run directory is one per process, so the folders
// must differ), two or three pages of two or three tracks each. The page number leads every
// title, so tracks at the same position on different pages never share a file name.
std::vector<Album> TenAlbums() {
    const char* const categories[kJobs] = {"qinggan", "keji",  "yinyue", "lishi",   "xiangsheng",
                                           "ertong",  "waiyu", "jiaoyu", "shangye", "tiyu"};
    struct Title {
        const char* raw;
        const char* stored;
    };
    const Title titles[] = {{"晚安故事", "晚安故事"},
                            {"第2集 晚安", "第2集晚安"},
                            {"A/B: C?", "AB-C"},
                            {"Morning_Talk", "Morning_Talk"},
                            {"乡村 夜话", "乡村夜话"}};
    std::vector<Album> albums;
    int serial = 0;
    for (int k = 0; k < kJobs; ++k) {
        Album album{categories[k], std::to_string(81000 + k), {}};
        const int pageCount = 2 + k % 2;
        for (int p = 1; p <= pageCount; ++p) {
            std::vector<Track>& page = album.pages.emplace_back();
            const int trackCount = 2 + (k + p) % 2;
            for (int j = 1; j <= trackCount; ++j, ++serial) {
                const Title& title = titles[serial % std::size(titles)];
                const std::string prefix = "P" + std::to_string(p);
                // Mostly small files; every seventh one spans several reads.
                const int size = serial % 7 == 0 ? 180000 + serial : 1000 + 997 * serial;
                page.push_back({album.albumId + std::to_string(p) + std::to_string(j),
                                prefix + " " + title.raw, prefix + title.stored, size});
            }
        }
        albums.push_back(std::move(album));
    }
    return albums;
}

std::string CatalogueJson(const std::vector<Album>& albums) {
    std::string json = R"({"albums":[)";
    for (const Album& album : albums) {
        if (&album != &albums.front()) json += ",";
        json += R"({"category":")" + album.category + R"(","albumId":")" + album.albumId + R"(","pages":[)";
        for (const auto& page : album.pages) {
            if (&page != &album.pages.front()) json += ",";
            json += "[";
            for (const Track& track : page) {
                if (&track != &page.front()) json += ",";
                json += R"({"trackId":")" + track.id + R"(","title":")" + track.title + R"(","size":)" +
                        std::to_string(track.size) + "}";
            }
            json += "]";
        }
        json += "]}";
    }
    return json + "]}";
}

// Holds each arriving thread until all parties have arrived or the bound has passed; true
// when all arrived.
class Meeting {
  public:
    explicit Meeting(int parties) : parties_(parties) {}

    bool ArriveAndWait() {
        std::unique_lock lock(mutex_);
        ++arrived_;
        all_.notify_all();
        return all_.wait_for(lock, kMeetingBound, [this] { return arrived_ >= parties_; });
    }

  private:
    const int parties_;
    std::mutex mutex_;
    std::condition_variable all_;
    int arrived_ = 0;
};

// The log stream of one job's toolkit. It keeps what the job printed, and holds the job at its
// first line (the first page's list is loaded, no audio fetched yet) until every job has
// printed one, so that the downloads of all ten overlap.
class MeetingLog : public std::streambuf {
  public:
    explicit MeetingLog(std::shared_ptr<Meeting> meeting) : meeting_(std::move(meeting)) {}
    const std::string& text() const { return text_; }
    bool allMet() const { return allMet_; }

  protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        FirstLine();
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        FirstLine();
        text_.push_back(traits_type::to_char_type(c));
        return c;
    }

  private:
    void FirstLine() {
        if (met_) return;
        met_ = true;
        allMet_ = meeting_->ArriveAndWait();
    }

    std::shared_ptr<Meeting> meeting_;
    std::string text_;
    bool met_ = false;
    bool allMet_ = false;
};

// Everything one job touches, shared with its thread so that a job outliving a failed test
// never reaches freed memory.
struct JobSlot {
    JobSlot(std::shared_ptr<Meeting> atFirstLine, std::shared_ptr<Meeting> atClosingBox)
        : tk(MainWindowSpec(os::PlatformHost())), printed(std::move(atFirstLine)), logStream(&printed),
          closingMeeting(std::move(atClosingBox)) {}

    ConsoleToolkit tk;
    MeetingLog printed;
    std::ostream logStream;
    std::shared_ptr<Meeting> closingMeeting;
    // Written by the job's thread, read after it has ended.
    jobs::JobOutcome outcome;
    std::string captionAtClosingBox;
    bool allAtClosingBox = false;
};

class ConcurrentJobsTest : public SimJobTest {};

TEST_F(ConcurrentJobsTest, TenAlbumJobsAtOnceKeepTheirOwnLogsFilesAndCounts) {
    const std::vector<Album> albums = TenAlbums();
    StartSim(CatalogueJson(albums));

    const auto firstLines = std::make_shared<Meeting>(kJobs);
    const auto closingBoxes = std::make_shared<Meeting>(kJobs);
    std::vector<std::shared_ptr<JobSlot>> slots;
    std::vector<WorkerHandle> workers;
    for (int k = 0; k < kJobs; ++k) {
        const Album& album = albums[k];
        auto slot = std::make_shared<JobSlot>(firstLines, closingBoxes);
        slot->tk.SetMessageStream(nullptr);
        slot->tk.SetLogStream(&slot->logStream);
        slot->tk.WriteText(MainControl(names::kLogBox), "earlier log\r\n");
        // With and without the closing "/" of the album address.
        const std::string address = album.category + "/" + album.albumId + (k % 2 ? "/" : "");
        slot->tk.WriteText(MainControl(names::kAlbumBox), PageUrl(address));
        slot->tk.WriteText(MainControl(names::kFirstPageBox), "1");
        slot->tk.WriteText(MainControl(names::kLastPageBox), std::to_string(album.pages.size()));
        // The closing box stays open until every job shows its own: all ten are alive at once.
        slot->tk.SetMessageBoxAnswer(
            [weak = std::weak_ptr<JobSlot>(slot)](const ConsoleToolkit::MessageRecord&) {
                if (const auto s = weak.lock()) {
                    s->captionAtClosingBox = s->tk.ReadText(MainControl(names::kStartButton));
                    s->allAtClosingBox = s->closingMeeting->ArriveAndWait();
                }
                return 0;
            });
        slots.push_back(slot);
    }
    for (const auto& slot : slots) {
        workers.push_back(StartWorkerThread([slot] { slot->outcome = jobs::AlbumDownloadJob(slot->tk); }));
        ASSERT_TRUE(workers.back());
    }
    ASSERT_TRUE(waitFor(
        [&] {
            return std::all_of(workers.begin(), workers.end(),
                               [](const WorkerHandle& w) { return w.Finished(); });
        },
        kJobsBound));

    std::vector<std::string> expectedFiles;
    std::vector<std::string> expectedListRequests;
    for (int k = 0; k < kJobs; ++k) {
        const Album& album = albums[k];
        JobSlot& slot = *slots[k];
        SCOPED_TRACE(album.category);
        EXPECT_TRUE(slot.printed.allMet()) << "the jobs never had their first pages loaded at the same time";
        EXPECT_TRUE(slot.allAtClosingBox) << "the jobs never had their closing boxes open at the same time";

        std::string expectedLog;
        int trackTotal = 0;
        for (std::size_t p = 1; p <= album.pages.size(); ++p) {
            const std::string page = album.category + "/" + album.albumId + "/p" + std::to_string(p) + "/";
            expectedLog += "下载地址：" + Utf8(PageUrl(page)) + "\r\n";
            expectedListRequests.push_back("/revision/album/v1/getTracksList?albumId=" + album.albumId +
                                           "&pageNum=" + std::to_string(p));
            int j = 0;
            for (const Track& track : album.pages[p - 1]) {
                const std::string name = std::to_string(++j) + "." + track.storedTitle;
                expectedLog +=
                    album.category + name + Utf8(AudioUrl(track.id)) + "下载中...\r\n" + " 下载完成.\r\n";
                const std::string file = album.category + "/" + name + ".m4a";
                expectedFiles.push_back(file);
                EXPECT_EQ(ReadFileBytes(RunPath(file)), SimAudioBytes(track.id, track.size)) << file;
                ++trackTotal;
            }
        }
        EXPECT_EQ(Utf8(slot.tk.ReadText(MainControl(names::kLogBox))), expectedLog);
        EXPECT_EQ(slot.printed.text(), expectedLog);

        EXPECT_FALSE(slot.outcome.refused);
        EXPECT_EQ(slot.outcome.stored, trackTotal);
        EXPECT_EQ(slot.outcome.failed, 0);
        EXPECT_EQ(slot.outcome.failedPages, 0);
        const std::vector<ConsoleToolkit::MessageRecord> messages = slot.tk.Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, "下载完毕"_gbk);
        EXPECT_EQ(messages[0].owner, MainWindowName());
        EXPECT_EQ(slot.captionAtClosingBox, "正在下载中"_gbk);
        EXPECT_EQ(slot.tk.ReadText(MainControl(names::kStartButton)), "开始下载"_gbk);
    }
    // Nothing else is left in the run directory: no temporary file, no file of a mixed-up name.
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_THAT(StoredFiles(), ElementsAreArray(expectedFiles));
    EXPECT_THAT(RequestTargets("/revision/album/v1/getTracksList"),
                UnorderedElementsAreArray(expectedListRequests));
}

} // namespace
} // namespace sonavo::test
