// Ten album jobs started at once in one run directory, each on its own worker thread as 按钮6
// starts them: one runs, and the nine others are turned away before they ask or write anything.
// Each of those, started again on its own, keeps to its own log, folder, files and count.
#include "support/sim_job_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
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
// first line (it holds the run directory, the first page's list is loaded, no audio fetched yet)
// until every job has either printed one or been turned away, so that all ten try while one
// holds the run directory.
class MeetingLog : public std::streambuf {
  public:
    explicit MeetingLog(std::shared_ptr<Meeting> meeting) : meeting_(std::move(meeting)) {}
    const std::string& text() const { return text_; }
    bool allMet() const { return allMet_; }
    // Once per job, on its thread: at its first line, or at the box that turns it away.
    void Arrive() {
        if (met_) return;
        met_ = true;
        allMet_ = meeting_->ArriveAndWait();
    }

  protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        Arrive();
        text_.append(s, static_cast<std::size_t>(n));
        return n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        Arrive();
        text_.push_back(traits_type::to_char_type(c));
        return c;
    }

  private:
    std::shared_ptr<Meeting> meeting_;
    std::string text_;
    bool met_ = false;
    bool allMet_ = false;
};

// Everything one job touches, shared with its thread so that a job outliving a failed test
// never reaches freed memory.
struct JobSlot {
    explicit JobSlot(std::shared_ptr<Meeting> meeting)
        : tk(MainWindowSpec(os::PlatformHost())), printed(std::move(meeting)), logStream(&printed) {}

    ConsoleToolkit tk;
    MeetingLog printed;
    std::ostream logStream;
    // Written by the job's thread, read after it has ended.
    jobs::JobOutcome outcome;
    std::string captionAtClosingBox;
};

// What one album's job logs, requests and stores when it runs.
struct AlbumRunExpected {
    std::string log;
    std::vector<std::string> files;        // relative to the run directory
    std::vector<std::string> listRequests; // targets
    int tracks = 0;
};

AlbumRunExpected Expected(const Album& album, const std::function<std::string(const std::string&)>& pageUrl,
                          const std::function<std::string(const std::string&)>& audioUrl) {
    AlbumRunExpected expected;
    for (std::size_t p = 1; p <= album.pages.size(); ++p) {
        const std::string page = album.category + "/" + album.albumId + "/p" + std::to_string(p) + "/";
        expected.log += "下载地址：" + pageUrl(page) + "\r\n";
        expected.listRequests.push_back("/revision/album/v1/getTracksList?albumId=" + album.albumId +
                                        "&pageNum=" + std::to_string(p));
        int j = 0;
        for (const Track& track : album.pages[p - 1]) {
            const std::string name = std::to_string(++j) + "." + track.storedTitle;
            expected.log += album.category + name + audioUrl(track.id) + "下载中...\r\n" + " 下载完成.\r\n";
            expected.files.push_back(album.category + "/" + name + ".m4a");
            ++expected.tracks;
        }
    }
    return expected;
}

class ConcurrentJobsTest : public SimJobTest {
  protected:
    // Every stored file but the albums' playlists, which their own tests look at: no temporary
    // file, no file of a mixed-up name.
    std::vector<std::string> AudioFiles() const {
        std::vector<std::string> files;
        for (const std::string& file : StoredFiles())
            if (!file.ends_with(".m3u8")) files.push_back(file);
        return files;
    }
};

TEST_F(ConcurrentJobsTest, TenAlbumJobsAtOnceInOneRunDirectoryRunOneAtATime) {
    const std::vector<Album> albums = TenAlbums();
    StartSim(CatalogueJson(albums));
    const std::string busy = "另一个下载任务正在使用这个文件夹"_gbk;

    const auto firstLines = std::make_shared<Meeting>(kJobs);
    std::vector<std::shared_ptr<JobSlot>> slots;
    for (int k = 0; k < kJobs; ++k) {
        const Album& album = albums[k];
        auto slot = std::make_shared<JobSlot>(firstLines);
        slot->tk.SetMessageStream(nullptr);
        slot->tk.SetLogStream(&slot->logStream);
        slot->tk.WriteText(MainControl(names::kLogBox), "earlier log\r\n");
        // With and without the closing "/" of the album address.
        const std::string address = album.category + "/" + album.albumId + (k % 2 ? "/" : "");
        slot->tk.WriteText(MainControl(names::kAlbumBox), PageUrl(address));
        slot->tk.WriteText(MainControl(names::kFirstPageBox), "1");
        slot->tk.WriteText(MainControl(names::kLastPageBox), std::to_string(album.pages.size()));
        slot->tk.SetMessageBoxAnswer(
            [weak = std::weak_ptr<JobSlot>(slot), busy](const ConsoleToolkit::MessageRecord& record) {
                if (const auto s = weak.lock()) {
                    if (record.text == busy) s->printed.Arrive();
                    if (record.text == "下载完毕"_gbk)
                        s->captionAtClosingBox = s->tk.ReadText(MainControl(names::kStartButton));
                }
                return 0;
            });
        slots.push_back(slot);
    }
    auto runJob = [](const std::shared_ptr<JobSlot>& slot) {
        return StartWorkerThread([slot] { slot->outcome = jobs::AlbumDownloadJob(slot->tk); });
    };
    std::vector<WorkerHandle> workers;
    for (const auto& slot : slots) {
        workers.push_back(runJob(slot));
        ASSERT_TRUE(workers.back());
    }
    ASSERT_TRUE(waitFor(
        [&] {
            return std::all_of(workers.begin(), workers.end(),
                               [](const WorkerHandle& w) { return w.Finished(); });
        },
        kJobsBound));

    const auto pageUrl = [this](const std::string& page) { return Utf8(PageUrl(page)); };
    const auto audioUrl = [this](const std::string& id) { return Utf8(AudioUrl(id)); };
    std::vector<int> ran;
    for (int k = 0; k < kJobs; ++k) {
        SCOPED_TRACE(albums[k].category);
        JobSlot& slot = *slots[k];
        EXPECT_TRUE(slot.printed.allMet()) << "the jobs never all tried while one held the run directory";
        if (!slot.outcome.refused) {
            ran.push_back(k);
            continue;
        }
        // Turned away as bad input is, before anything was asked for or written.
        const std::vector<ConsoleToolkit::MessageRecord> messages = slot.tk.Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, busy);
        EXPECT_EQ(messages[0].owner, "");
        EXPECT_EQ(slot.tk.ReadText(MainControl(names::kLogBox)), "");
        EXPECT_EQ(slot.printed.text(), "");
        EXPECT_EQ(slot.tk.ReadText(MainControl(names::kStartButton)), "开始下载"_gbk);
        EXPECT_EQ(slot.outcome.stored + slot.outcome.failed + slot.outcome.skipped, 0);
        EXPECT_FALSE(std::filesystem::exists(RunPath(albums[k].category)));
    }
    ASSERT_EQ(ran.size(), 1u) << "more than one job ran in the run directory at once";
    const AlbumRunExpected first = Expected(albums[ran[0]], pageUrl, audioUrl);
    std::vector<std::string> firstFiles = first.files;
    std::sort(firstFiles.begin(), firstFiles.end());
    EXPECT_THAT(AudioFiles(), ElementsAreArray(firstFiles));
    EXPECT_THAT(RequestTargets("/revision/album/v1/getTracksList"), ElementsAreArray(first.listRequests));

    // Each one turned away, started again on its own, runs as if it had never been refused.
    for (int k = 0; k < kJobs; ++k) {
        if (k == ran[0]) continue;
        const WorkerHandle again = runJob(slots[k]);
        ASSERT_TRUE(again);
        ASSERT_TRUE(again.WaitFor(kJobsBound)) << albums[k].category << " did not end";
    }

    std::vector<std::string> expectedFiles;
    std::vector<std::string> expectedListRequests;
    for (int k = 0; k < kJobs; ++k) {
        const Album& album = albums[k];
        JobSlot& slot = *slots[k];
        SCOPED_TRACE(album.category);
        const AlbumRunExpected expected = Expected(album, pageUrl, audioUrl);
        int track = 0;
        for (const auto& page : album.pages) {
            for (const Track& t : page) {
                EXPECT_EQ(ReadFileBytes(RunPath(expected.files[track])), SimAudioBytes(t.id, t.size))
                    << expected.files[track];
                ++track;
            }
        }
        expectedFiles.insert(expectedFiles.end(), expected.files.begin(), expected.files.end());
        expectedListRequests.insert(expectedListRequests.end(), expected.listRequests.begin(),
                                    expected.listRequests.end());
        EXPECT_EQ(Utf8(slot.tk.ReadText(MainControl(names::kLogBox))), expected.log);
        EXPECT_EQ(slot.printed.text(), expected.log);

        EXPECT_FALSE(slot.outcome.refused);
        EXPECT_EQ(slot.outcome.stored, expected.tracks);
        EXPECT_EQ(slot.outcome.failed, 0);
        EXPECT_EQ(slot.outcome.failedPages, 0);
        const std::vector<ConsoleToolkit::MessageRecord> messages = slot.tk.Messages();
        ASSERT_EQ(messages.size(), k == ran[0] ? 1u : 2u);
        EXPECT_EQ(messages.back().text, "下载完毕"_gbk);
        EXPECT_EQ(messages.back().owner, MainWindowName());
        EXPECT_EQ(slot.captionAtClosingBox, "正在下载中"_gbk);
        EXPECT_EQ(slot.tk.ReadText(MainControl(names::kStartButton)), "开始下载"_gbk);
    }
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_THAT(AudioFiles(), ElementsAreArray(expectedFiles));
    EXPECT_THAT(RequestTargets("/revision/album/v1/getTracksList"),
                UnorderedElementsAreArray(expectedListRequests));
}

} // namespace
} // namespace sonavo::test
