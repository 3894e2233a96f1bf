// The encoder installer against sonavo-sim as the tool server, with the system's ffmpeg zipped
// and signed at test time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mp3/encoder_installer.h"
#include "mp3/mp3_conversion.h"
#include "mp3/mp3_test_support.h"
#include "net/raw_http_listener.h"
#include "os/file_lock.h"
#include "os/process.h"
#include "support/busy_window.h"
#include "text/encoding.h"
#include "toolkit/mp3_window.h"

namespace sonavo::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These five captions are compared as whole strings, so a change of wording in the window breaks
// the tests here. kPresent is the beginning of kInstalled, which is why a prefix match could not
// tell an encoder that was already there from one just unpacked.
constexpr const char* kPresent = "音频输出为mp3格式";
constexpr const char* kDownloading = "正在下载安装组件，请稍后";
constexpr const char* kInstalled = "音频输出为mp3格式（组件正常）";
constexpr const char* kDownloadFailed = "组件下载失败，请重试";
constexpr const char* kCheckFailed = "组件校验失败，请重试";

// ConvertToMp3 is handed its path through this conversion, while the file checks in the same test
// keep using the UTF-8 path.
std::string Gbk(const std::string& utf8) {
    return text::FromUtf8(utf8);
}

using EncoderInstallerTest = EncoderServerTest;

// Whatever bears the encoder's name ends the installation early, even a folder. The check goes by
// the name being taken, not by whether the thing there can run.
TEST_F(EncoderInstallerTest, PresentEncoderIsKeptWithoutDownload) {
    struct Case {
        const char* name;
        bool folder;
    };
    for (const Case& c : {Case{"a program file", false}, Case{"a folder of that name", true}}) {
        SCOPED_TRACE(c.name);
        // A valid signed archive is served although none should be fetched, so a needless download
        // would succeed and show up in the requests and in the bin folder.
        BuildEncoderArchive(StaticDir(), Key());
        StartServer();
        // The first case leaves a file under the encoder's name, and a folder could not be created
        // there in the second case until it is gone.
        fs::remove_all(RunDir() / "data");
        fs::create_directories(Bin());
        if (c.folder)
            fs::create_directory(Encoder());
        else
            WriteFileBytes(Encoder(), "#!/bin/sh\n");
        CaptionRecorder tk;
        // True from Install means only that the installation ended within its time. Failed
        // downloads and refused archives return true as well, so the outcome has to be read from
        // the captions.
        ASSERT_TRUE(Install(tk));
        EXPECT_THAT(tk.Captions(), ElementsAre(kPresent));
        EXPECT_THAT(Sim().requests(), IsEmpty());
        EXPECT_FALSE(fs::exists(Bin() / "ffmpeg.zip.tmp")) << "nothing downloaded beside it";
        EXPECT_FALSE(fs::exists(Bin() / "ffmpeg.zip"));
    }
}

TEST_F(EncoderInstallerTest, MissingEncoderIsDownloadedCheckedAndUnpacked) {
    // 2.5 MiB beside the encoder: three blocks, so all three connections are used. At 1 MiB/s
    // per connection the download takes about a second, long enough for figures on the way.
    BuildEncoderArchive(StaticDir(), Key(), {{"doc/noise.bin", NoiseBytes(2'621'440), 0644, false, true}});
    // The limit must be in place before the server starts. Without it the archive could arrive so
    // fast that too few progress captions appear for the lower bound on reports below.
    SimOptions throttled;
    throttled.rateBytesPerSecond = 1 << 20;
    StartServer(throttled);
    CaptionRecorder tk;
    ASSERT_TRUE(Install(tk));

    const std::vector<std::string> captions = tk.Captions();
    // At least an opening caption, one figure and an ending. This has to be fatal, because the
    // lines below take the first and last elements.
    ASSERT_GE(captions.size(), 3u);
    EXPECT_EQ(captions.front(), kDownloading);
    EXPECT_EQ(captions.back(), kInstalled);
    // "已下载：done/total  进度：percent%", each number plain digits.
    const auto progress = [](const std::string& caption, std::int64_t& done, std::int64_t& total,
                             std::int64_t& percent) {
        const std::string head = "已下载：", middle = "  进度：";
        // rfind with position 0 is a test for the prefix alone. The positions found from here on
        // are byte offsets into UTF-8 text, which is why the later searches start at head.size()
        // and not at a character count.
        if (caption.rfind(head, 0) != 0 || caption.empty() || caption.back() != '%') return false;
        const std::size_t slash = caption.find('/', head.size());
        const std::size_t mid = caption.find(middle, head.size());
        // The slash must come before the middle part, otherwise the length of the second number
        // would be computed backwards.
        if (slash == std::string::npos || mid == std::string::npos || slash > mid) return false;
        // Checking for plain digits first keeps std::stoll from accepting a sign, leading blanks
        // or trailing text. For "已下载：1048576/3000000  进度：34%" the three calls yield 1048576,
        // 3000000 and 34.
        const auto number = [&](std::size_t from, std::size_t to, std::int64_t& out) {
            const std::string digits = caption.substr(from, to - from);
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
            out = std::stoll(digits);
            return true;
        };
        return number(head.size(), slash, done) && number(slash + 1, mid, total) &&
               number(mid + middle.size(), caption.size() - 1, percent);
    };
    // The expected total is the size of the served file, so a figure for the unpacked contents or
    // for a single block would not match.
    const std::int64_t archiveSize = static_cast<std::int64_t>(fs::file_size(Served()));
    int reports = 0;
    std::int64_t lastDone = -1;
    // The first and last captions were checked above, so the loop covers only what lies between.
    // Written as i + 1 < size, the bound needs no subtraction from an unsigned size.
    for (std::size_t i = 1; i + 1 < captions.size(); ++i) {
        std::int64_t done = 0, total = 0, percent = 0;
        ASSERT_TRUE(progress(captions[i], done, total, percent)) << captions[i];
        EXPECT_EQ(total, archiveSize);
        // The percentage is rounded down, by multiplying before dividing: 1048576 of 3000000 gives
        // 34, not 35.
        EXPECT_EQ(percent, done * 100 / total);
        // Equal figures in a row are allowed, falling ones are not, although three connections add
        // to the sum. Starting lastDone at -1 lets a first report of 0 bytes pass.
        EXPECT_GE(done, lastDone) << captions[i];
        lastDone = done;
        ++reports;
    }
    // A few figures a second while it downloads, not one for each of its 20 KiB chunks.
    EXPECT_GE(reports, 2);
    // The noise alone is 2,621,440 / 20,480 = 128 chunks, so a caption for each chunk would exceed
    // this bound at least twice over.
    EXPECT_LT(reports, 64);
    // Reports are thinned out over time, so the last one could easily stop short of the total.
    // This demands a closing figure at 100 percent before the ending caption.
    EXPECT_EQ(lastDone, archiveSize) << "the final report shows the whole archive";

    // The encoder, byte for byte, runnable; the archive kept, the temporary name gone.
    EXPECT_EQ(ReadFileBytes(Encoder()), ReadFileBytes(kSystemFfmpeg));
    EXPECT_TRUE(IsExecutable(Encoder()));
    EXPECT_EQ(ReadFileBytes(Bin() / "doc" / "noise.bin").size(), 2'621'440u);
    // Running the program covers what comparing bytes cannot: that the file at the path the
    // converter uses really starts with the permissions it was given.
    EXPECT_EQ(os::RunConsoleProgram({mp3::EncoderPath(), "-version"}).exitCode, 0);
    EXPECT_EQ(ReadFileBytes(Bin() / "ffmpeg.zip"), ReadFileBytes(Served()));
    EXPECT_FALSE(fs::exists(Bin() / "ffmpeg.zip.tmp"));

    // Ranged requests over three connections, and the signature fetched once.
    std::vector<std::string> ranges;
    // The request without a Range header only asks for the size, so it is left out of the count of
    // blocks.
    for (const SimRequest& request : RequestsFor("/tool/ffmpeg.zip"))
        if (request.hasHeader("Range")) ranges.push_back(request.header("Range"));
    // The count depends on the archive's size: noise and encoder together must come to three
    // blocks. Enlarging either in this test can change the number.
    EXPECT_EQ(ranges.size(), 3u);
    // The connections run side by side, so the order in which their requests arrive is not fixed
    // and only membership is checked.
    EXPECT_THAT(ranges, Contains("bytes=0-1048575"));
    EXPECT_EQ(RequestsFor("/tool/ffmpeg.zip.sig").size(), 1u);
}

// Showing a caption can block for as long as the window is busy. Receiving must therefore not run
// behind the captions, or a busy window would stall the transfer.
TEST_F(EncoderInstallerTest, TheDownloadNeverWaitsForTheWindow) {
    BuildEncoderArchive(StaticDir(), Key(), {{"doc/noise.bin", NoiseBytes(2'621'440), 0644, false, true}});
    StartServer();
    BusyWindow<CaptionRecorder> tk;
    // The installation gets a thread of its own because it is going to hang on a caption, and this
    // thread must stay free to watch the files and release the window.
    const WorkerHandle worker = StartWorkerThread([&tk] { (void)jobs::InstallEncoderInWindow(tk); });

    // With a progress caption held up by the window, the whole archive still arrives (under
    // either of its names: the installer takes it once the download has let go of it).
    const std::string served = ReadFileBytes(Served());
    const auto whole = [&served](const fs::path& file) {
        // The contents are compared, not the size, so a file that already has its full length but
        // still has gaps does not count as arrived.
        return fs::exists(file) && ReadFileBytes(file) == served;
    };
    // The result is kept and judged only after Free(). Asserting here would leave the test on a
    // timeout with the worker still held by the window.
    const bool arrived = waitFor(
        [&] { return tk.Blocked() && (whole(Bin() / "ffmpeg.zip.tmp") || whole(Bin() / "ffmpeg.zip")); },
        std::chrono::seconds(60));
    tk.Free();
    EXPECT_TRUE(arrived);
    ASSERT_TRUE(worker.WaitFor(kRunBound));
    EXPECT_EQ(tk.LastCaption(), kInstalled);
    EXPECT_EQ(ReadFileBytes(Encoder()), ReadFileBytes(kSystemFfmpeg));
}

TEST_F(EncoderInstallerTest, ArchiveThatFailsTheCheckIsDeletedAndNotUnpacked) {
    struct Case {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so whatever a case spoils
        // has to reach it through these two paths.
        void (*spoil)(const fs::path& served, const fs::path& work);
    };
    const Case cases[] = {
        {"a byte changed after signing",
         [](const fs::path& served, const fs::path&) {
             // Flipping one bit in the middle keeps the archive's length, so the download itself
             // has nothing to object to and only the signature can expose the change.
             std::string bytes = ReadFileBytes(served);
             bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
             WriteFileBytes(served, bytes);
         }},
        {"signed with another key",
         [](const fs::path& served, const fs::path& work) {
             // The signature is well formed and matches the archive; only the key behind it is
             // wrong. The key is made in a folder of its own so that the fixture's key stays as it
             // is.
             fs::create_directories(work / "other");
             SignFile(MakeSigningKey(work / "other"), served);
         }},
        {"no signature on the server",
         [](const fs::path& served, const fs::path&) { fs::remove(served.string() + ".sig"); }},
        {"a cut signature",
         [](const fs::path& served, const fs::path&) {
             const fs::path sig = served.string() + ".sig";
             WriteFileBytes(sig, ReadFileBytes(sig).substr(0, 63));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(RunDir() / "data");
        // Each case damages the served files in place, so they are built and signed afresh first.
        // The spoiling must follow the signing, or the signature would cover the damage.
        BuildEncoderArchive(StaticDir(), Key());
        c.spoil(Served(), Work());
        StartServer();
        CaptionRecorder tk;
        ASSERT_TRUE(Install(tk));
        EXPECT_EQ(tk.LastCaption(), kCheckFailed);
        // The bin folder must be empty, not merely lack an encoder: a refused archive left here
        // would be picked up again by the next run as one kept from earlier.
        EXPECT_THAT(FilesBelow(Bin()), IsEmpty()) << "archive deleted, nothing unpacked";
    }
}

// Entries that point out of the folder are passed over one by one; they do not make the
// installation fail, so the encoder and the harmless entry beside them still arrive.
TEST_F(EncoderInstallerTest, EntriesLeavingTheBinFolderAreNotWritten) {
    const std::string absolute = (RunDir() / "absolute.txt").string();
    // From data/bin, "../up.txt" would land in data, and "../../far.txt" in the run directory.
    // "doc/../../../deep.txt" enters one folder and climbs three, so it ends in the run directory
    // too. The absolute path also points there, which puts these targets within reach of the
    // listing below.
    BuildEncoderArchive(StaticDir(), Key(),
                        {{"../up.txt", "up"},
                         {"../../far.txt", "far"},
                         {"doc/../../../deep.txt", "deep"},
                         {"..\\back.txt", "back"},
                         {absolute, "absolute"},
                         {"doc/readme.txt", "readme"}});
    StartServer();
    CaptionRecorder tk;
    ASSERT_TRUE(Install(tk));
    EXPECT_EQ(tk.LastCaption(), kInstalled);
    EXPECT_TRUE(IsExecutable(Encoder()));
    EXPECT_EQ(ReadFileBytes(Bin() / "doc" / "readme.txt"), "readme");
    // Listing the whole run directory, not just the bin folder, is what catches an escaped entry.
    // The exact list also proves that nothing else was left behind.
    EXPECT_THAT(FilesBelow(RunDir()), ElementsAre("data/bin/doc/readme.txt", "data/bin/ffmpeg",
                                                  "data/bin/ffmpeg.zip", "data/bin/ffmpeg.zip.sig"));
    EXPECT_THAT(FilesBelow(Work() / "static"), ElementsAre("tool/ffmpeg.zip", "tool/ffmpeg.zip.sig"));
}

TEST_F(EncoderInstallerTest, FailedDownloadEndsWithCaptionAndLeavesNothing) {
    // A server that gives the size, then never sends a byte of the file.
    RawHttpListener silent([](const RawRequest& request) -> std::string {
        // A request for a range gets an empty answer, while the size request below is answered
        // properly. The installer thus gets past the size and then waits for data that does not
        // come.
        if (!request.headerLine("Range").empty()) return {};
        return HttpReply(200, std::string(500000, 'x'));
    });
    struct Case {
        const char* name;
        std::string toolServer; // empty: the simulator, which has no archive
        // Only the silent server needs a limit of its own: 1.5 seconds lets its case end quickly,
        // where the normal limit would have to run out first.
        std::chrono::milliseconds stallLimit;
    };
    const Case cases[] = {
        {"archive missing on the server", "", mp3::kDownloadStallLimit},
        {"nothing listening", "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/",
         mp3::kDownloadStallLimit},
        {"no data arrives", silent.url("/"), std::chrono::milliseconds(1500)},
    };
    StartServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(RunDir() / "data");
        // The address must be set after StartServer, which points the variable at the simulator
        // again. That is also why each round ends with another StartServer.
        if (!c.toolServer.empty()) ::setenv("SONAVO_TOOL_SERVER", c.toolServer.c_str(), 1);
        CaptionRecorder tk;
        ASSERT_TRUE(Install(tk, c.stallLimit)) << "the poll is bounded";
        EXPECT_EQ(tk.Captions().front(), kDownloading);
        EXPECT_EQ(tk.LastCaption(), kDownloadFailed);
        EXPECT_THAT(FilesBelow(Bin()), IsEmpty()) << "temporary file removed, nothing renamed";
        StartServer(); // back to the simulator
    }
}

TEST_F(EncoderInstallerTest, StartRequestsDuringAnInstallationJoinIt) {
    // Slow enough that the later requests come while the first download runs.
    BuildEncoderArchive(StaticDir(), Key(), {{"doc/noise.bin", NoiseBytes(1'500'000), 0644, false, true}});
    // At 1,000,000 bytes a second, a block of 1,048,576 bytes takes about a second, which leaves
    // time to start three more threads.
    SimOptions slow;
    slow.rateBytesPerSecond = 1'000'000;
    StartServer(slow);
    const fs::path m4a = Work() / "1.song.m4a";
    MakeToneM4a(m4a);

    CaptionRecorder tk;
    // The conversion below reads its options from this window, so MP3 output must be switched on
    // before its thread starts.
    tk.SetMp3(true);
    const WorkerHandle first = StartWorkerThread([&tk] { (void)jobs::InstallEncoderInWindow(tk); });
    // The temporary file proves that the first request is already downloading. Without this wait,
    // one of the later threads could become the first, and nothing would be known about joining.
    ASSERT_TRUE(waitFor([&] { return fs::exists(Bin() / "ffmpeg.zip.tmp"); }, kRunBound));
    std::vector<WorkerHandle> later;
    for (int i = 0; i < 2; ++i)
        later.push_back(StartWorkerThread([&tk] { (void)jobs::InstallEncoderInWindow(tk); }));
    later.push_back(
        StartWorkerThread([&tk, &m4a] { mp3::ConvertToMp3(Gbk(m4a.string()), jobs::ReadMp3Options(tk)); }));

    ASSERT_TRUE(first.WaitFor(kRunBound));
    for (const WorkerHandle& handle : later)
        ASSERT_TRUE(handle.WaitFor(kRunBound));
    // A download sends one request without a Range header and several with one, so counting the
    // former counts downloads.
    std::vector<SimRequest> probes;
    for (const SimRequest& request : RequestsFor("/tool/ffmpeg.zip"))
        if (!request.hasHeader("Range")) probes.push_back(request);
    EXPECT_EQ(probes.size(), 1u) << "one download";
    EXPECT_EQ(RequestsFor("/tool/ffmpeg.zip.sig").size(), 1u) << "one check and unpacking";
    EXPECT_EQ(tk.LastCaption(), kInstalled);
    EXPECT_TRUE(IsExecutable(Encoder()));
    // The source was recorded before any encoder existed in the bin folder, so an MP3 file here
    // means that the conversion did not give up when it found none.
    EXPECT_EQ(ProbeFormatName(Work() / "1.song.mp3"), "mp3") << "the conversion waited for the installation";
}

TEST_F(EncoderInstallerTest, ArchiveLeftByAnEarlierRunIsCheckedAtOnce) {
    BuildEncoderArchive(StaticDir(), Key());
    StartServer();
    fs::create_directories(Bin());

    // A good archive: unpacked without a new download.
    fs::copy_file(Served(), Bin() / "ffmpeg.zip");
    CaptionRecorder tk;
    ASSERT_TRUE(Install(tk));
    // The opening caption appears although no archive is fetched, but no figures follow it. The
    // exact list would fail on a single progress caption.
    EXPECT_THAT(tk.Captions(), ElementsAre(kDownloading, kInstalled));
    EXPECT_THAT(RequestsFor("/tool/ffmpeg.zip"), IsEmpty());
    EXPECT_EQ(RequestsFor("/tool/ffmpeg.zip.sig").size(), 1u);
    EXPECT_TRUE(IsExecutable(Encoder()));
    EXPECT_THAT(FilesBelow(Bin()), ElementsAre("ffmpeg", "ffmpeg.zip", "ffmpeg.zip.sig"));

    // A bad one: rejected and deleted, so the next run downloads a good one.
    fs::remove(Encoder());
    // The signature stored by the first round still lies beside this file. It must not vouch for
    // the new contents, and it has to go together with the archive, as the empty folder below
    // demands.
    WriteFileBytes(Bin() / "ffmpeg.zip", "PK not really");
    CaptionRecorder again;
    ASSERT_TRUE(Install(again));
    EXPECT_EQ(again.LastCaption(), kCheckFailed);
    EXPECT_THAT(FilesBelow(Bin()), IsEmpty());
    CaptionRecorder third;
    ASSERT_TRUE(Install(third));
    EXPECT_EQ(third.LastCaption(), kInstalled);
    EXPECT_TRUE(IsExecutable(Encoder()));
}

// An archive kept from an earlier run is deleted only when a signature fetched from the tool
// server refuses it. Without an answer from the server it stays for a later run; with its
// signature stored beside it, no server is needed at all.
TEST_F(EncoderInstallerTest, KeptArchiveIsDeletedOnlyWhenAFetchedSignatureRefusesIt) {
    BuildEncoderArchive(StaticDir(), Key());
    StartServer();
    const std::string good = ReadFileBytes(Served());
    const std::string goodSignature = ReadFileBytes(Served().string() + ".sig");
    // One flipped bit gives a signature of the right length that does not verify, and likewise an
    // archive of the right size that is not the signed one.
    std::string otherSignature = goodSignature;
    otherSignature[5] = static_cast<char>(otherSignature[5] ^ 0x01);
    std::string tampered = good;
    tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);
    // This server does answer, but with 503 to everything. Such a reply is no verdict on the
    // archive, so it must be treated like an unreachable server and not like a refusal.
    RawHttpListener busy([](const RawRequest&) { return HttpReply(503, "<html>busy</html>"); });
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/";

    struct Case {
        const char* name;
        std::string archive;               // kept in data/bin
        std::optional<std::string> stored; // ffmpeg.zip.sig beside it
        std::string toolServer;            // empty: the simulator, serving the good signature
        const char* caption;
        std::optional<std::string> storedAfter; // the archive's stored signature afterwards
    };
    const Case cases[] = {
        {"good archive, nothing listening", good, std::nullopt, unreachable, kDownloadFailed, std::nullopt},
        {"good archive, the server busy", good, std::nullopt, busy.url("/"), kDownloadFailed, std::nullopt},
        {"good archive with its stored signature, nothing listening", good, goodSignature, unreachable,
         kInstalled, goodSignature},
        {"good archive, no stored signature", good, std::nullopt, "", kInstalled, goodSignature},
        {"good archive, a stored signature that does not verify", good, otherSignature, "", kInstalled,
         goodSignature},
        {"tampered archive", tampered, std::nullopt, "", kCheckFailed, std::nullopt},
        {"tampered archive beside the good one's signature", tampered, goodSignature, "", kCheckFailed,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(RunDir() / "data");
        fs::create_directories(Bin());
        WriteFileBytes(Bin() / "ffmpeg.zip", c.archive);
        if (c.stored) WriteFileBytes(Bin() / "ffmpeg.zip.sig", *c.stored);
        // The previous case may have left another address in the environment. Pointing back to the
        // simulator has to come before the case's own address is set, or it would overwrite it.
        Sim().useAsPlatform();
        if (!c.toolServer.empty()) ::setenv("SONAVO_TOOL_SERVER", c.toolServer.c_str(), 1);
        // The simulator serves all the cases, so its list is emptied here to make the check at the
        // end of the round concern this case alone.
        Sim().clearRequests();

        CaptionRecorder tk;
        ASSERT_TRUE(Install(tk));
        EXPECT_EQ(tk.LastCaption(), c.caption);
        // Whether the archive survives depends on its bytes alone, not on the caption: a good one
        // stays even when the run ends in a failed download.
        const bool authentic = c.archive == good;
        EXPECT_EQ(fs::exists(Bin() / "ffmpeg.zip"), authentic);
        if (authentic) {
            // Comparing inside EXPECT_TRUE keeps a failure from printing the whole binary archive,
            // as EXPECT_EQ would.
            EXPECT_TRUE(ReadFileBytes(Bin() / "ffmpeg.zip") == good) << "the kept archive is untouched";
        }
        // The caption is a const char*, so it is wrapped in a std::string to compare text instead
        // of addresses.
        EXPECT_EQ(IsExecutable(Encoder()), std::string(c.caption) == kInstalled);
        // With a stored signature that does not verify, the fetched one decides: it accepts the
        // archive and takes the stored one's place. For the tampered archive the good stored
        // signature fails, the fetched one fails as well, and both files go.
        if (c.storedAfter) {
            EXPECT_EQ(ReadFileBytes(Bin() / "ffmpeg.zip.sig"), *c.storedAfter);
        } else {
            EXPECT_FALSE(fs::exists(Bin() / "ffmpeg.zip.sig"));
        }
        EXPECT_FALSE(fs::exists(Bin() / "ffmpeg.zip.tmp"));
        EXPECT_THAT(RequestsFor("/tool/ffmpeg.zip"), IsEmpty()) << "a kept archive is not downloaded again";
    }
}

// Run after run: the tool server down keeps the archive, the server back verifies it and stores
// its signature, and from then on the archive is verified without the server.
TEST_F(EncoderInstallerTest, KeptArchiveOutlastsTheToolServerBeingDown) {
    BuildEncoderArchive(StaticDir(), Key());
    StartServer();
    fs::create_directories(Bin());
    fs::copy_file(Served(), Bin() / "ffmpeg.zip");
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/";

    ::setenv("SONAVO_TOOL_SERVER", unreachable.c_str(), 1);
    CaptionRecorder down;
    ASSERT_TRUE(Install(down));
    EXPECT_THAT(down.Captions(), ElementsAre(kDownloading, kDownloadFailed));
    // The failed run must leave the archive alone in the folder; a signature file here would mean
    // that something was stored without having come from the server.
    EXPECT_THAT(FilesBelow(Bin()), ElementsAre("ffmpeg.zip"));

    Sim().useAsPlatform();
    CaptionRecorder back;
    ASSERT_TRUE(Install(back));
    EXPECT_THAT(back.Captions(), ElementsAre(kDownloading, kInstalled));
    EXPECT_THAT(FilesBelow(Bin()), ElementsAre("ffmpeg", "ffmpeg.zip", "ffmpeg.zip.sig"));
    EXPECT_EQ(ReadFileBytes(Bin() / "ffmpeg.zip.sig"), ReadFileBytes(Served().string() + ".sig"));
    EXPECT_THAT(RequestsFor("/tool/ffmpeg.zip"), IsEmpty());
    // The first run talked to a dead address, so the simulator saw nothing of it. This single
    // request belongs to the second run.
    EXPECT_EQ(RequestsFor("/tool/ffmpeg.zip.sig").size(), 1u);

    // Removing the encoder forces the last run to unpack again, now with only the archive and its
    // stored signature to go by.
    fs::remove(Encoder());
    ::setenv("SONAVO_TOOL_SERVER", unreachable.c_str(), 1);
    CaptionRecorder offline;
    ASSERT_TRUE(Install(offline));
    EXPECT_THAT(offline.Captions(), ElementsAre(kDownloading, kInstalled));
    EXPECT_TRUE(IsExecutable(Encoder()));
}

// Links planted at the names the installation writes (pointing out of the run directory)
// never carry a byte there: each is replaced by a file of the installation's own, and the
// encoder is installed all the same.
TEST_F(EncoderInstallerTest, LinksAtTheInstallationsNamesAreReplaced) {
    BuildEncoderArchive(StaticDir(), Key());
    StartServer();
    SandboxDir outside;
    const fs::path victim = outside.path() / "victim";
    const fs::path absent = outside.path() / "absent";
    struct Case {
        const char* name;
        bool toNothing; // a link to a name outside where nothing is yet
    };
    const Case cases[] = {
        {"ffmpeg.zip.tmp", false},
        {"ffmpeg.zip", false},
        {"ffmpeg", true}, // a link to an existing file would count as an encoder already there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(RunDir() / "data");
        fs::create_directories(Bin());
        WriteFileBytes(victim, "outside");
        // The mode is set to read and write for the owner only, so that making the encoder
        // executable through a link would show up here as a changed permission, even if no byte
        // were written.
        fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
        fs::create_symlink(c.toNothing ? absent : victim, Bin() / c.name);
        CaptionRecorder tk;
        ASSERT_TRUE(Install(tk));
        EXPECT_EQ(tk.LastCaption(), kInstalled);
        EXPECT_TRUE(ReadFileBytes(victim) == "outside") << "written through the link";
        EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        // symlink_status does not follow links, so a link created at that name would count as
        // well, not just a file.
        EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
        // A plain is_regular_file would follow the link and accept the target outside. Looking at
        // the entry itself proves that the link is gone and a real file has its place.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Bin() / "ffmpeg.zip")));
        EXPECT_TRUE(ReadFileBytes(Bin() / "ffmpeg.zip") == ReadFileBytes(Served()));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Encoder())));
        EXPECT_TRUE(IsExecutable(Encoder()));
        EXPECT_FALSE(fs::exists(fs::symlink_status(Bin() / "ffmpeg.zip.tmp")));
    }
}

// The archive is downloaded into a new file: a second name of a file elsewhere, planted at the
// temporary file's name, keeps its bytes whether the download succeeds or fails.
TEST_F(EncoderInstallerTest, AHardLinkAtTheTemporaryKeepsItsBytes) {
    BuildEncoderArchive(StaticDir(), Key());
    StartServer();
    const std::string archive = ReadFileBytes(Served());
    // A tool server that gives the archive's size, then refuses every range of it.
    test::RawHttpListener refusing([&](const test::RawRequest& request) {
        // Failing only at the ranges makes the installer get as far as it can without data: it
        // knows the size and has had reason to set up its temporary file.
        if (!request.headerLine("Range").empty()) return test::HttpReply(404, "gone");
        return test::HttpReply(200, archive);
    });
    const std::string refusingAddress = refusing.url("/");
    SandboxDir outside;
    const fs::path victim = outside.path() / "victim";
    struct Case {
        const char* name;
        // "missing" is a marker and not an address: the simulator stays in use, but its archive is
        // moved away for the length of the case.
        std::string toolServer; // empty: the simulator's
        bool installed;
    };
    const Case cases[] = {
        {"installed", "", true},
        {"archive missing on the server", "missing", false},
        {"a range refused after the size came", refusingAddress, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(RunDir() / "data");
        fs::create_directories(Bin());
        WriteFileBytes(victim, "another file's bytes");
        fs::create_hard_link(victim, Bin() / "ffmpeg.zip.tmp");
        if (c.toolServer == "missing") {
            // Renaming keeps the signed archive for later cases. It is moved back as soon as the
            // worker has ended, before the results are checked.
            fs::rename(Served(), Served().string() + ".away");
        } else if (!c.toolServer.empty()) {
            ::setenv("SONAVO_TOOL_SERVER", c.toolServer.c_str(), 1);
        }
        std::optional<Status> outcome;
        // The installer is called directly, without a window, because the test needs the returned
        // status. The optional stays empty if the worker ends without delivering one.
        const WorkerHandle worker = StartWorkerThread([&] { outcome = mp3::InstallEncoder(); });
        ASSERT_TRUE(worker.WaitFor(kRunBound));
        Sim().useAsPlatform();
        if (c.toolServer == "missing") fs::rename(Served().string() + ".away", Served());
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->ok(), c.installed) << (outcome->ok() ? "" : outcome->failure().reason);
        EXPECT_TRUE(ReadFileBytes(victim) == "another file's bytes") << "the other name lost its bytes";
        EXPECT_EQ(IsExecutable(Encoder()), c.installed);
    }
}

// An archive that another program is downloading (its temporary file locked) is left to it:
// the installation fails, saying so, and removes neither that file nor any archive.
TEST_F(EncoderInstallerTest, AnArchiveAnotherProgramDownloadsIsLeftToIt) {
    BuildEncoderArchive(StaticDir(), Key());
    StartServer();
    fs::create_directories(Bin());
    const fs::path temporary = Bin() / "ffmpeg.zip.tmp";
    WriteFileBytes(temporary, "the other program's bytes");
    // The lock belongs to this object and must outlast the installer's attempt, so it lives until
    // the end of the test. It is taken through a descriptor of the test's own, separate from any
    // the installer opens.
    os::FileLock other(os::FileDescriptor(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC)));
    ASSERT_TRUE(other.locked());

    std::optional<Status> outcome;
    const WorkerHandle worker = StartWorkerThread([&] { outcome = mp3::InstallEncoder(); });
    ASSERT_TRUE(worker.WaitFor(kRunBound));
    ASSERT_TRUE(outcome.has_value());
    ASSERT_FALSE(outcome->ok());
    // Both parts of the failure are checked: the code, by which a program can tell this case from
    // a broken download, and the text that explains it to a person.
    EXPECT_EQ(outcome->failure().code, EBUSY);
    EXPECT_NE(outcome->failure().reason.find("another program is downloading the encoder archive"),
              std::string::npos)
        << outcome->failure().reason;
    EXPECT_EQ(ReadFileBytes(temporary), "the other program's bytes");
    EXPECT_THAT(FilesBelow(Bin()), ElementsAre("ffmpeg.zip.tmp"));
}

// The installer's own outcome and reports, with no window at all: what its callers go by.
TEST_F(EncoderInstallerTest, EachEndingHasItsOutcomeAndLastReport) {
    using Stage = mp3::InstallProgress::Stage;
    struct Case {
        const char* name;
        std::function<void()> setUp;        // before the server starts
        bool unreachable = false;           // the tool server's address leads nowhere
        std::optional<FailureKind> failure; // none: installed
        Stage last;
    };
    const std::string nothingListening = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/";
    const Case cases[] = {
        {"encoder present",
         [this] {
             fs::create_directories(Bin());
             WriteFileBytes(Encoder(), "#!/bin/sh\n");
         },
         false, std::nullopt, Stage::AlreadyInstalled},
        {"downloaded and unpacked", [this] { BuildEncoderArchive(StaticDir(), Key()); }, false, std::nullopt,
         Stage::Installed},
        {"archive missing on the server", [] {}, false, FailureKind::HttpStatus, Stage::DownloadFailed},
        {"nothing listening", [this] { BuildEncoderArchive(StaticDir(), Key()); }, true, FailureKind::Connect,
         Stage::DownloadFailed},
        {"signed with another key",
         [this] {
             BuildEncoderArchive(StaticDir(), Key());
             fs::create_directories(Work() / "other");
             SignFile(MakeSigningKey(Work() / "other"), Served());
         },
         false, FailureKind::NotAuthentic, Stage::NotAuthentic},
        {"no encoder in the archive",
         [this] {
             // The archive is signed with the right key, so it passes the check and the run fails
             // only at unpacking. That separates UnpackFailed from NotAuthentic.
             WriteZip(Served(), {{"readme.txt", "no encoder here"}});
             SignFile(Key(), Served());
         },
         false, FailureKind::Invalid, Stage::UnpackFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(RunDir() / "data");
        // The served files go too, because the case without an archive has an empty setUp and
        // relies on nothing being left from the case before.
        fs::remove_all(StaticDir() / "tool");
        fs::create_directories(StaticDir() / "tool");
        c.setUp();
        StartServer();
        if (c.unreachable) ::setenv("SONAVO_TOOL_SERVER", nothingListening.c_str(), 1);

        std::mutex mutex;
        std::vector<mp3::InstallProgress> reports;
        std::optional<Status> outcome;
        const WorkerHandle worker = StartWorkerThread([&] {
            Status status = mp3::InstallEncoder([&](const mp3::InstallProgress& progress) {
                std::lock_guard lock(mutex);
                reports.push_back(progress);
            });
            // The lock is taken only after InstallEncoder has returned. The report callback locks
            // the same mutex during the call, so holding it around the call would block the first
            // report for good.
            std::lock_guard lock(mutex);
            outcome = std::move(status);
        });
        ASSERT_TRUE(worker.WaitFor(kRunBound));
        ::unsetenv("SONAVO_TOOL_SERVER");

        std::lock_guard lock(mutex);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->ok(), !c.failure.has_value());
        if (c.failure && !outcome->ok()) {
            EXPECT_EQ(outcome->failure().kind, *c.failure) << outcome->failure().reason;
        }
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().stage, c.last);
        // An encoder already present gives a single report, which is both first and last, so the
        // checks on the sequence below do not apply.
        if (c.last == Stage::AlreadyInstalled) {
            EXPECT_EQ(reports.size(), 1u);
            continue;
        }
        // Downloading first, then only figures that grow, then the ending.
        EXPECT_EQ(reports.front().stage, Stage::Downloading);
        std::int64_t lastDone = 0;
        // A run that fails before any data arrives may have only its opening and its ending; the
        // loop then has nothing to do, and that is a valid sequence.
        for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
            EXPECT_EQ(reports[i].stage, Stage::Received) << "report " << i;
            EXPECT_GT(reports[i].total, 0);
            EXPECT_LE(reports[i].done, reports[i].total);
            EXPECT_GE(reports[i].done, lastDone);
            lastDone = reports[i].done;
        }
        EXPECT_EQ(fs::exists(Encoder()), !c.failure.has_value());
    }
}

// A request that joins a running installation gets that installation's outcome and reports
// nothing of its own: the first one's reports already say it all.
TEST_F(EncoderInstallerTest, AJoiningRequestGetsTheRunningOutcomeSilently) {
    BuildEncoderArchive(StaticDir(), Key(), {{"doc/noise.bin", NoiseBytes(1'500'000), 0644, false, true}});
    fs::create_directories(Work() / "other");
    SignFile(MakeSigningKey(Work() / "other"), Served()); // the run ends refusing the archive
    SimOptions slow;
    slow.rateBytesPerSecond = 1'000'000;
    StartServer(slow);

    // The counters are atomic because the worker threads raise them while this thread reads. The
    // two outcomes can stay plain, since they are read only after both workers have ended.
    std::atomic<int> firstReports = 0;
    std::atomic<int> joinedReports = 0;
    std::optional<Status> first;
    std::optional<Status> joined;
    const WorkerHandle firstWorker = StartWorkerThread(
        [&] { first = mp3::InstallEncoder([&](const mp3::InstallProgress&) { ++firstReports; }); });
    // The first report shows that an installation is under way, so the second request, started
    // only now, finds one to join.
    ASSERT_TRUE(waitFor([&] { return firstReports.load() > 0; }, kRunBound));
    const WorkerHandle joinedWorker = StartWorkerThread(
        [&] { joined = mp3::InstallEncoder([&](const mp3::InstallProgress&) { ++joinedReports; }); });
    ASSERT_TRUE(firstWorker.WaitFor(kRunBound));
    ASSERT_TRUE(joinedWorker.WaitFor(kRunBound));

    ASSERT_TRUE(first && joined);
    ASSERT_FALSE(first->ok());
    EXPECT_EQ(first->failure().kind, FailureKind::NotAuthentic);
    ASSERT_FALSE(joined->ok());
    // The joining request must get the refusal itself, not a general failure or a success for
    // having had nothing to do.
    EXPECT_EQ(joined->failure().kind, FailureKind::NotAuthentic);
    EXPECT_EQ(joinedReports.load(), 0);
    EXPECT_EQ(RequestsFor("/tool/ffmpeg.zip.sig").size(), 1u) << "one installation, not two";
}

TEST(EncoderProgressTest, CaptionShowsBytesAndWholePercent) {
    struct Case {
        std::int64_t total, done;
        const char* caption;
    };
    // Percentages round down, so 199 of 200 (99.5) shows 99 and 100 is kept for a complete
    // archive. The case with 5,000,000,000 bytes needs 64-bit arithmetic, also for the product
    // with 100. A total of 0 gives the failure caption, as no percentage can be formed from it.
    const Case cases[] = {
        {3000000, 1048576, "已下载：1048576/3000000  进度：34%"},
        {3000000, 3000000, "已下载：3000000/3000000  进度：100%"},
        {3000000, 0, "已下载：0/3000000  进度：0%"},
        {200, 199, "已下载：199/200  进度：99%"},
        {6000000000, 5000000000, "已下载：5000000000/6000000000  进度：83%"},
        {0, 0, kDownloadFailed},
    };
    for (const Case& c : cases) {
        CaptionRecorder tk;
        // The progress value takes done before total, the other way round from the fields of Case.
        jobs::ShowInstallProgress(tk, {mp3::InstallProgress::Stage::Received, c.done, c.total});
        EXPECT_EQ(tk.LastCaption(), c.caption);
    }
}

TEST(EncoderPathsTest, ArchiveAddressFollowsTheToolServer) {
    ::setenv("SONAVO_TOOL_SERVER", "https://tools.example/", 1);
    EXPECT_TRUE(mp3::Is64BitSystem()) << "the tests run as a 64-bit program";
    // The path is appended to the configured address as it stands: the slash after the host comes
    // from the variable, so a tool server has to be given with its trailing slash.
    EXPECT_EQ(mp3::EncoderArchiveAddress(), "https://tools.example/tool/ffmpeg.zip");
    ::unsetenv("SONAVO_TOOL_SERVER");
}

} // namespace
} // namespace sonavo::test
