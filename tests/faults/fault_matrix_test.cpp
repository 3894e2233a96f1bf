// Every fault the simulator can stage, and the local ones (a read-only run directory, a full
// disk, names taken by the wrong kind of entry), against both download jobs. Whatever goes
// wrong, the job ends, says so, leaves the file stored earlier whole, leaves no temporary file,
// and the same window runs the next job.
#include "faults/local_faults.h"
#include "support/sim_job_fixture.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <thread>

#include <sys/wait.h>

#include "support/sim_server.h"

extern char** environ;

namespace sonavo::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every mode but "stall", whose 15 s client time-out is tried once per job below.
const std::vector<std::string> kFaultModes = {
    "404",    "500",       "reset",        "empty",      "not-json", "missing-fields",
    "no-src", "no-length", "ignore-range", "short-range"};

enum class Endpoint { PageList, AudioQuery, AudioFile, TrackInfo };

const char* EndpointName(Endpoint endpoint) {
    switch (endpoint) {
    case Endpoint::PageList:
        return "track list";
    case Endpoint::AudioQuery:
        return "audio query";
    case Endpoint::AudioFile:
        return "audio file";
    case Endpoint::TrackInfo:
        return "track info";
    }
    return "";
}

// The catalogue key that stages a fault on that endpoint of a track.
const char* TrackFaultKey(Endpoint endpoint) {
    switch (endpoint) {
    case Endpoint::AudioQuery:
        return "audio";
    case Endpoint::AudioFile:
        return "fault";
    case Endpoint::TrackInfo:
        return "info";
    case Endpoint::PageList:
        break;
    }
    return "";
}

// Whether the reply is unusable to the job. A close-delimited body and a whole file for a
// request without Range are good replies; the JSON-only modes leave an audio file alone, and
// only the audio query has a "src" to leave out.
bool FaultSpoilsReply(Endpoint endpoint, const std::string& fault) {
    if (fault == "no-length" || fault == "ignore-range") return false;
    if (fault == "no-src") return endpoint == Endpoint::AudioQuery;
    if (fault == "not-json" || fault == "missing-fields") return endpoint != Endpoint::AudioFile;
    return true; // 404, 500, reset, empty, short-range, stall
}

// The reason a failed track's line gives for a reply that the fault spoiled.
std::string FailureReason(const std::string& fault) {
    if (fault == "404" || fault == "500") return "HTTP " + fault;
    if (fault == "reset" || fault == "short-range") return "连接中断";
    if (fault == "stall") return "连接超时";
    if (fault == "store") return "文件写入失败"; // not a server's fault: the file could not be written
    if (fault == "empty" || fault == "not-json") return "回复有误";
    return "没有音频地址"; // a reply without the audio address: no src, or no data at all
}

constexpr std::int64_t kTrackSize = 70000;

std::string GoodBytes(const std::string& name) {
    return "stored last week: " + name;
}

class FaultMatrixTest : public SimJobTest {
  protected:
    // PageUrl as UTF-8, as the logs below are written.
    std::string Url(const std::string& path) const { return Utf8(PageUrl(path)); }

    // Files directly in a folder of the run directory, sorted, without the partial files a cut
    // download keeps for the next run and without an album's playlist (checked on its own).
    std::vector<std::string> FilesIn(const std::string& folder) const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(RunPath(folder), ec)) {
            const std::string name = entry.path().filename().string();
            if (!IsResumablePart(name) && !name.ends_with(".m3u8")) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // What every job leaves, whatever happened to it.
    void ExpectEndedAndReported(const JobRun& run) {
        ASSERT_TRUE(run.ended) << "the job did not end within its limit";
        EXPECT_EQ(Utf8(run.captionAfter), "开始下载");
        EXPECT_THAT(MessageTexts(run), ElementsAre("下载完毕"));
        for (const ConsoleToolkit::MessageRecord& box : run.messages)
            EXPECT_EQ(Utf8(box.owner), Utf8(MainWindowName())) << Utf8(box.text);
        EXPECT_THAT(TemporaryLeftovers(RunDir()), IsEmpty());
    }

    // The clean album "ok" (one track, 7999) and the clean track 8999 by "Ok": the window must
    // still store them after any fault.
    static void AddCleanEntries(json& catalogue) {
        catalogue["albums"].push_back(
            {{"category", "ok"},
             {"albumId", "19999"},
             {"pages", json::array({json::array(
                           {{{"trackId", "7999"}, {"title", "Clean"}, {"size", kTrackSize}}})})}});
        catalogue["tracks"].push_back(
            {{"trackId", "8999"}, {"title", "Clean"}, {"nickname", "Ok"}, {"size", kTrackSize}});
    }

    void ExpectNextAlbumStored(JobWindow& window) {
        std::filesystem::remove(RunPath("ok/1.Clean.m4a"));
        const JobRun next = window.RunAlbum(PageUrl("ok/19999"), "1", "1");
        ExpectEndedAndReported(next);
        EXPECT_EQ(next.outcome.stored, 1) << Utf8(next.log);
        EXPECT_EQ(ReadFileBytes(RunPath("ok/1.Clean.m4a")), SimAudioBytes("7999", kTrackSize));
    }

    void ExpectNextTrackStored(JobWindow& window) {
        std::filesystem::remove(RunPath("Ok/Clean.m4a"));
        const JobRun next = window.RunTrack(PageUrl("keji/1/8999"));
        ExpectEndedAndReported(next);
        EXPECT_EQ(next.outcome.stored, 1) << Utf8(next.log);
        EXPECT_EQ(ReadFileBytes(RunPath("Ok/Clean.m4a")), SimAudioBytes("8999", kTrackSize));
    }

    void ExpectNextJobStored(JobWindow& window, bool album) {
        if (album)
            ExpectNextAlbumStored(window);
        else
            ExpectNextTrackStored(window);
    }

    // Album row expectations: the log of a one-page, one-track album "folder" whose track is
    // "1.T", given where the fault sits and whether it spoils the reply.
    std::string AlbumLog(const std::string& folder, const std::string& albumId, const std::string& trackId,
                         Endpoint endpoint, const std::string& fault, bool spoiled) const {
        std::string log = "下载地址：" + Url(folder + "/" + albumId + "/p1/") + "\r\n";
        const std::string failed = "下载失败（" + FailureReason(fault) + "）";
        if (spoiled && endpoint == Endpoint::PageList) return log + "曲目列表读取失败.\r\n";
        if (spoiled && endpoint == Endpoint::AudioQuery) return log + folder + "1.T" + failed + "...\r\n";
        log += folder + "1.T" + Utf8(AudioUrl(trackId)) + "下载中...\r\n";
        return log + (spoiled ? " " + failed + ".\r\n" : " 下载完成.\r\n");
    }

    // Single-track row expectations: track "trackId" by "author" titled "T".
    std::string TrackLog(const std::string& address, const std::string& author, const std::string& trackId,
                         Endpoint endpoint, const std::string& fault, bool spoiled) const {
        if (spoiled && endpoint == Endpoint::TrackInfo) // no author, no title: stored as Sonavo/.m4a
            return "下载地址：" + address + "/\r\n|..m4a" + Utf8(AudioUrl(trackId)) +
                   "|下载中...\r\n 下载完成\r\n";
        const std::string audio = spoiled && endpoint == Endpoint::AudioQuery ? "" : Utf8(AudioUrl(trackId));
        return "下载地址：" + address + "/T\r\n|" + author + ".T.m4a" + audio + "|下载中...\r\n" +
               (spoiled ? " 下载失败（" + FailureReason(fault) + "）\r\n" : " 下载完成\r\n");
    }
};

struct MatrixRow {
    Endpoint endpoint;
    std::string fault;
    std::string name() const { return std::string(EndpointName(endpoint)) + " x " + fault; }
};

std::vector<MatrixRow> Rows(std::initializer_list<Endpoint> endpoints) {
    std::vector<MatrixRow> rows;
    for (Endpoint endpoint : endpoints)
        for (const std::string& fault : kFaultModes)
            rows.push_back({endpoint, fault});
    return rows;
}

// One album per row ("a<row>", album 1<row>, track 7<row> titled "T"), its fault on the
// track list, the audio query or the audio file.
TEST_F(FaultMatrixTest, AlbumJobThroughEveryServerFault) {
    const std::vector<MatrixRow> rows = Rows({Endpoint::PageList, Endpoint::AudioQuery, Endpoint::AudioFile});
    json catalogue = {{"albums", json::array()}, {"tracks", json::array()}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        json track = {{"trackId", std::to_string(7000 + i)}, {"title", "T"}, {"size", kTrackSize}};
        json album = {{"category", "a" + std::to_string(i)}, {"albumId", std::to_string(1000 + i)}};
        if (rows[i].endpoint == Endpoint::PageList)
            album["pageFaults"] = {{"1", rows[i].fault}};
        else
            track[TrackFaultKey(rows[i].endpoint)] = rows[i].fault;
        album["pages"] = json::array({json::array({track})});
        catalogue["albums"].push_back(album);
    }
    AddCleanEntries(catalogue);
    StartSim(catalogue.dump());

    JobWindow window;
    window.SetRetryPolicy(QuickRetries(0)); // what each fault does when it is not retried away
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const MatrixRow& row = rows[i];
        SCOPED_TRACE(row.name());
        const std::string folder = "a" + std::to_string(i);
        const std::string albumId = std::to_string(1000 + i);
        const std::string trackId = std::to_string(7000 + i);
        const bool spoiled = FaultSpoilsReply(row.endpoint, row.fault);
        std::filesystem::create_directories(RunPath(folder));
        WriteFileBytes(RunPath(folder + "/1.T.m4a"), GoodBytes(folder));

        const JobRun run = window.RunAlbum(PageUrl(folder + "/" + albumId), "1", "1");
        ExpectEndedAndReported(run);
        EXPECT_EQ(Utf8(run.log), AlbumLog(folder, albumId, trackId, row.endpoint, row.fault, spoiled));
        EXPECT_EQ(ReadFileBytes(RunPath(folder + "/1.T.m4a")),
                  spoiled ? GoodBytes(folder) : SimAudioBytes(trackId, kTrackSize));
        EXPECT_THAT(FilesIn(folder), ElementsAre("1.T.m4a"));
        // The playlist lists what the job stored: none when it stored nothing.
        EXPECT_EQ(std::filesystem::exists(RunPath(folder + "/" + albumId + ".m3u8")), !spoiled);
        EXPECT_EQ(run.outcome.stored, spoiled ? 0 : 1);
        EXPECT_EQ(run.outcome.failed, spoiled && row.endpoint != Endpoint::PageList ? 1 : 0);
        // A page without a track list, readable or not, is told and counted.
        if (row.endpoint == Endpoint::PageList) {
            EXPECT_EQ(run.outcome.failedPages, spoiled ? 1 : 0);
        }

        ExpectNextAlbumStored(window);
    }
}

// One track per row (8<row> by "S<row>" titled "T"), its fault on the track information, the
// audio query or the audio file.
TEST_F(FaultMatrixTest, SingleTrackJobThroughEveryServerFault) {
    const std::vector<MatrixRow> rows =
        Rows({Endpoint::TrackInfo, Endpoint::AudioQuery, Endpoint::AudioFile});
    json catalogue = {{"albums", json::array()}, {"tracks", json::array()}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        catalogue["tracks"].push_back({{"trackId", std::to_string(8000 + i)},
                                       {"title", "T"},
                                       {"nickname", "S" + std::to_string(i)},
                                       {"size", kTrackSize},
                                       {TrackFaultKey(rows[i].endpoint), rows[i].fault}});
    }
    AddCleanEntries(catalogue);
    StartSim(catalogue.dump());

    JobWindow window;
    window.SetRetryPolicy(QuickRetries(0)); // what each fault does when it is not retried away
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const MatrixRow& row = rows[i];
        SCOPED_TRACE(row.name());
        const std::string author = "S" + std::to_string(i);
        const std::string trackId = std::to_string(8000 + i);
        const std::string address = Url("keji/1/" + trackId);
        const bool spoiled = FaultSpoilsReply(row.endpoint, row.fault);
        const bool fallbackName = spoiled && row.endpoint == Endpoint::TrackInfo;
        std::filesystem::create_directories(RunPath(author));
        WriteFileBytes(RunPath(author + "/T.m4a"), GoodBytes(author));
        std::filesystem::remove(RunPath("Sonavo/.m4a"));

        const JobRun run = window.RunTrack(PageUrl("keji/1/" + trackId));
        ExpectEndedAndReported(run);
        EXPECT_EQ(Utf8(run.log), TrackLog(address, author, trackId, row.endpoint, row.fault, spoiled));
        const bool replaced = !spoiled;
        EXPECT_EQ(ReadFileBytes(RunPath(author + "/T.m4a")),
                  replaced ? SimAudioBytes(trackId, kTrackSize) : GoodBytes(author));
        EXPECT_THAT(FilesIn(author), ElementsAre("T.m4a"));
        // Without author and title the audio still lands, under the fall-back name.
        if (fallbackName) {
            EXPECT_EQ(ReadFileBytes(RunPath("Sonavo/.m4a")), SimAudioBytes(trackId, kTrackSize));
        } else {
            EXPECT_FALSE(std::filesystem::exists(RunPath("Sonavo/.m4a")));
        }
        EXPECT_EQ(run.outcome.stored, spoiled && !fallbackName ? 0 : 1);
        EXPECT_EQ(run.outcome.failed, spoiled && !fallbackName ? 1 : 0);

        ExpectNextTrackStored(window);
    }
}

// A transfer that stops sending ends at the client's time-out (15 s without progress), not
// when the server gives up: the simulator keeps silent for 90 s, and a job still running after
// 40 s counts as hung. The two jobs stall one after the other: a run folder takes one job at a
// time.
// The audio comes on a connection kept from the audio query, where the limit must hold too.
TEST_F(FaultMatrixTest, StalledAudioEndsAtTheClientTimeOut) {
    json catalogue = {
        {"albums",
         json::array(
             {{{"category", "st"},
               {"albumId", "2000"},
               {"pages",
                json::array({json::array(
                    {{{"trackId", "7500"}, {"title", "T"}, {"size", kTrackSize}, {"fault", "stall"}}})})}}})},
        {"tracks", json::array({{{"trackId", "8500"},
                                 {"title", "T"},
                                 {"nickname", "St"},
                                 {"size", kTrackSize},
                                 {"fault", "stall"}}})}};
    AddCleanEntries(catalogue);
    StartSim(catalogue.dump(), 90);
    std::filesystem::create_directories(RunPath("st"));
    std::filesystem::create_directories(RunPath("St"));
    WriteFileBytes(RunPath("st/1.T.m4a"), GoodBytes("st"));
    WriteFileBytes(RunPath("St/T.m4a"), GoodBytes("St"));

    JobWindow albumWindow, trackWindow;
    albumWindow.SetRetryPolicy(QuickRetries(0)); // one stall, not one per retry
    trackWindow.SetRetryPolicy(QuickRetries(0));
    albumWindow.SetLimit(std::chrono::seconds(40));
    trackWindow.SetLimit(std::chrono::seconds(40));
    const auto start = std::chrono::steady_clock::now();
    const JobRun albumRun = albumWindow.RunAlbum(PageUrl("st/2000"), "1", "1");
    const JobRun trackRun = trackWindow.RunTrack(PageUrl("keji/1/8500"));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::printf("both stalled jobs ended after %lld s\n", static_cast<long long>(seconds.count()));
    EXPECT_TRUE(albumRun.ended) << "the album job was still waiting for the stalled audio after 40 s";
    EXPECT_TRUE(trackRun.ended) << "the single-track job was still waiting for the stalled audio after 40 s";
    if (!albumRun.ended || !trackRun.ended) return; // the jobs end when the simulator stops

    {
        SCOPED_TRACE("album job, audio file x stall");
        ExpectEndedAndReported(albumRun);
        EXPECT_EQ(Utf8(albumRun.log), AlbumLog("st", "2000", "7500", Endpoint::AudioFile, "stall", true));
        EXPECT_EQ(ReadFileBytes(RunPath("st/1.T.m4a")), GoodBytes("st"));
        EXPECT_THAT(FilesIn("st"), ElementsAre("1.T.m4a"));
        ExpectNextAlbumStored(albumWindow);
    }
    {
        SCOPED_TRACE("single-track job, audio file x stall");
        ExpectEndedAndReported(trackRun);
        EXPECT_EQ(Utf8(trackRun.log),
                  TrackLog(Url("keji/1/8500"), "St", "8500", Endpoint::AudioFile, "stall", true));
        EXPECT_EQ(ReadFileBytes(RunPath("St/T.m4a")), GoodBytes("St"));
        EXPECT_THAT(FilesIn("St"), ElementsAre("T.m4a"));
        ExpectNextTrackStored(trackWindow);
    }
}

// ---- Local faults ----

// Where a job stores its one track: the folder and the file in it, relative to the run directory.
struct JobTarget {
    bool album;
    std::string folder, file;
    std::string path() const { return folder + "/" + file; }
};

class LocalFaultTest : public FaultMatrixTest {
  protected:
    // Album "l<k>" (album 3<k>, track 73<k>) and track 83<k> by "L<k>", one per local fault.
    void StartLocalSim(int count) {
        json catalogue = {{"albums", json::array()}, {"tracks", json::array()}};
        for (int k = 0; k < count; ++k) {
            catalogue["albums"].push_back(
                {{"category", "l" + std::to_string(k)},
                 {"albumId", std::to_string(3000 + k)},
                 {"pages",
                  json::array({json::array(
                      {{{"trackId", std::to_string(7300 + k)}, {"title", "T"}, {"size", kTrackSize}}})})}});
            catalogue["tracks"].push_back({{"trackId", std::to_string(8300 + k)},
                                           {"title", "T"},
                                           {"nickname", "L" + std::to_string(k)},
                                           {"size", kTrackSize}});
        }
        AddCleanEntries(catalogue);
        StartSim(catalogue.dump());
    }

    static JobTarget Target(bool album, int k) {
        return album ? JobTarget{true, "l" + std::to_string(k), "1.T.m4a"}
                     : JobTarget{false, "L" + std::to_string(k), "T.m4a"};
    }

    JobRun RunJob(JobWindow& window, bool album, int k) {
        return album ? window.RunAlbum(PageUrl("l" + std::to_string(k) + "/" + std::to_string(3000 + k)), "1",
                                       "1")
                     : window.RunTrack(PageUrl("keji/1/" + std::to_string(8300 + k)));
    }

    // The log of a track that was fetched and could not be stored.
    std::string StoreFailedLog(bool album, int k) const {
        if (album)
            return AlbumLog("l" + std::to_string(k), std::to_string(3000 + k), std::to_string(7300 + k),
                            Endpoint::AudioFile, "store", true);
        return TrackLog(Url("keji/1/" + std::to_string(8300 + k)), "L" + std::to_string(k),
                        std::to_string(8300 + k), Endpoint::AudioFile, "store", true);
    }

    void ExpectStoreFailed(const JobRun& run, bool album, int k) {
        ExpectEndedAndReported(run);
        EXPECT_EQ(Utf8(run.log), StoreFailedLog(album, k));
        EXPECT_EQ(run.outcome.stored, 0);
        EXPECT_EQ(run.outcome.failed, 1);
    }
};

enum class Blocker { FolderAtTarget, FileAtFolder, FileSizeLimit };

const char* BlockerName(Blocker blocker) {
    switch (blocker) {
    case Blocker::FolderAtTarget:
        return "target name held by a folder";
    case Blocker::FileAtFolder:
        return "folder name held by a file";
    case Blocker::FileSizeLimit:
        return "disk full (file size limit)";
    }
    return "";
}

TEST_F(LocalFaultTest, StoringBlockedOnTheLocalSide) {
    const std::vector<Blocker> blockers = {Blocker::FolderAtTarget, Blocker::FileAtFolder,
                                           Blocker::FileSizeLimit};
    StartLocalSim(static_cast<int>(blockers.size()));
    JobWindow window;
    for (bool album : {true, false}) {
        for (std::size_t k = 0; k < blockers.size(); ++k) {
            const Blocker blocker = blockers[k];
            const int index = static_cast<int>(k);
            SCOPED_TRACE(std::string(album ? "album job, " : "single-track job, ") + BlockerName(blocker));
            const JobTarget target = Target(album, index);
            const std::string good = GoodBytes(target.path());
            JobRun run;
            switch (blocker) {
            case Blocker::FolderAtTarget:
                std::filesystem::create_directories(RunPath(target.path()));
                WriteFileBytes(RunPath(target.path() + "/inside"), good);
                run = RunJob(window, album, index);
                EXPECT_EQ(ReadFileBytes(RunPath(target.path() + "/inside")), good);
                EXPECT_THAT(FilesIn(target.folder), ElementsAre(target.file));
                break;
            case Blocker::FileAtFolder:
                WriteFileBytes(RunPath(target.folder), good);
                run = RunJob(window, album, index);
                EXPECT_TRUE(std::filesystem::is_regular_file(RunPath(target.folder)));
                EXPECT_EQ(ReadFileBytes(RunPath(target.folder)), good);
                break;
            case Blocker::FileSizeLimit: {
                std::filesystem::create_directories(RunPath(target.folder));
                WriteFileBytes(RunPath(target.path()), good);
                {
                    // Room for the good file, not for the audio.
                    FileSizeLimit full(kTrackSize / 4);
                    ASSERT_TRUE(full.ok());
                    run = RunJob(window, album, index);
                }
                EXPECT_EQ(ReadFileBytes(RunPath(target.path())), good);
                EXPECT_THAT(FilesIn(target.folder), ElementsAre(target.file));
                break;
            }
            }
            ExpectStoreFailed(run, album, index);
            ExpectNextJobStored(window, album);
        }
    }
}

TEST_F(LocalFaultTest, ReadOnlyRunDirectory) {
    StartLocalSim(1);
    JobWindow window;
    for (bool album : {true, false}) {
        SCOPED_TRACE(album ? "album job" : "single-track job");
        const JobTarget target = Target(album, 0);
        const std::string good = GoodBytes(target.path());
        std::filesystem::create_directories(RunPath(target.folder));
        WriteFileBytes(RunPath(target.path()), good);
        std::filesystem::remove_all(RunPath("data"));
        JobRun run;
        {
            ReadOnlyFolders readOnly({RunDir(), RunPath(target.folder)});
            if (!readOnly.problem().empty())
                GTEST_SKIP() << "no way to make a folder read-only here: " << readOnly.problem();
            // Without a data folder there is no lock to take: the job does not run.
            const JobRun refused = RunJob(window, album, 0);
            EXPECT_TRUE(refused.outcome.refused);
            EXPECT_THAT(MessageTexts(refused),
                        ElementsAre("无法锁定文件夹：" + RunPath("data").string() + "（没有写入权限）"));
        }
        {
            // With the data folder of an earlier run the job runs, and cannot store its track.
            std::filesystem::create_directories(RunPath("data"));
            ReadOnlyFolders readOnly({RunDir(), RunPath(target.folder)});
            ASSERT_EQ(readOnly.problem(), "");
            run = RunJob(window, album, 0);
        }
        ExpectStoreFailed(run, album, 0);
        EXPECT_EQ(ReadFileBytes(RunPath(target.path())), good);
        EXPECT_THAT(FilesIn(target.folder), ElementsAre(target.file));
        ExpectNextJobStored(window, album);
    }
}

// The command-line program on a full disk: the limit is set in the child before it starts, as
// a shell's ulimit -f would. It says which track failed and exits with 1; run again with room,
// it stores the track.
TEST_F(LocalFaultTest, CommandLineProgramOnAFullDisk) {
    StartLocalSim(1);
    SandboxDir scratch;
    const std::string outPath = (scratch.path() / "stdout").string();
    auto runCli = [&](rlim_t sizeLimit) {
        std::vector<std::string> argv = {SONAVO_CLI_PATH, "track", Url("keji/1/8300"), "--run-dir",
                                         RunDir().string()};
        std::vector<char*> pointers;
        for (std::string& arg : argv)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        // Between fork and exec only calls that are safe in a child of a threaded process.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(null, 0);
            ::dup2(out, 1);
            ::dup2(null, 2);
            ::signal(SIGXFSZ, SIG_IGN);
            if (sizeLimit != RLIM_INFINITY) {
                rlimit limit{};
                ::getrlimit(RLIMIT_FSIZE, &limit);
                limit.rlim_cur = sizeLimit;
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            ::execve(argv[0].c_str(), pointers.data(), environ);
            ::_exit(127);
        }
        ::close(out);
        ::close(null);
        if (pid < 0) return -1;
        int status = 0;
        const bool ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kJobLimit);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    std::filesystem::create_directories(RunPath("L0"));
    WriteFileBytes(RunPath("L0/T.m4a"), GoodBytes("L0"));
    EXPECT_EQ(runCli(kTrackSize / 4), 1);
    EXPECT_EQ(ReadFileBytes(outPath),
              TrackLog(Url("keji/1/8300"), "L0", "8300", Endpoint::AudioFile, "store", true));
    EXPECT_EQ(ReadFileBytes(RunPath("L0/T.m4a")), GoodBytes("L0"));
    EXPECT_THAT(FilesIn("L0"), ElementsAre("T.m4a"));
    EXPECT_THAT(TemporaryLeftovers(RunDir()), IsEmpty());

    EXPECT_EQ(runCli(RLIM_INFINITY), 0);
    EXPECT_EQ(ReadFileBytes(outPath),
              TrackLog(Url("keji/1/8300"), "L0", "8300", Endpoint::AudioFile, "store", false));
    EXPECT_EQ(ReadFileBytes(RunPath("L0/T.m4a")), SimAudioBytes("8300", kTrackSize));
}

} // namespace
} // namespace sonavo::test
