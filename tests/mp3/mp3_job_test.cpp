// The MP3 step of both jobs as a user runs them: sonavo-cli with --mp3 / --no-keep-m4a against
// sonavo-sim, which serves real audio files and the signed encoder archive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mp3/mp3_conversion.h"
#include "mp3/mp3_test_support.h"
#include "net/raw_http_listener.h"
#include "support/program_run.h"

namespace sonavo::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs sonavo-cli with the arguments, its output dropped; the exit status, -1 when it did not
// end normally.
int RunCli(const std::vector<std::string>& args) {
    return RunProgramCaptured(SONAVO_CLI_PATH, args, {}).status;
}

class Mp3JobTest : public EncoderServerTest {
  protected:
    Mp3JobTest() {
        MakeToneM4a(Work() / "tone1.m4a", 1.0);
        MakeToneM4a(Work() / "tone2.m4a", 1.5);
        BuildEncoderArchive(StaticDir(), Key());
        const std::string tone1 = (Work() / "tone1.m4a").string();
        const std::string tone2 = (Work() / "tone2.m4a").string();
        SimOptions options;
        options.catalogueJson = R"({"albums":[{"category":"yinyue","albumId":"777","pages":[
              [{"trackId":"7770001","title":"第1首","file":")" +
                                tone1 + R"("},
               {"trackId":"7770002","title":"say \"hi\" about.mp3","file":")" +
                                tone2 + R"("}],
              [{"trackId":"7770003","title":"第3首 out.mp3","file":")" +
                                tone1 + R"("}]]}],
            "tracks":[{"trackId":"8880001","title":"单曲 \"引号\" about.mp3","nickname":"演示者","file":")" +
                                tone2 + R"("}]})";
        StartServer(options);
    }

    std::string Album() const { return "https://" + Sim().host() + "/yinyue/777/"; }
    std::string Track() const { return "https://" + Sim().host() + "/yinyue/777/8880001"; }

    int Run(std::vector<std::string> args) {
        args.push_back("--run-dir");
        args.push_back(RunDir().string());
        return RunCli(args);
    }

    // Stored audio files (not the encoder's, nor an album's playlist), relative to the run
    // directory.
    std::vector<std::string> AudioFiles() const {
        std::vector<std::string> files;
        for (const std::string& file : FilesBelow(RunDir()))
            if (file.rfind("data/", 0) != 0 && !file.ends_with(".m3u8")) files.push_back(file);
        return files;
    }

    std::vector<SimRequest> ToolRequests() const {
        std::vector<SimRequest> found;
        for (const SimRequest& request : Sim().requests())
            if (request.target.rfind("/tool/", 0) == 0) found.push_back(request);
        return found;
    }
};

// The stored names of the catalogue: per page, number + "." + title without spaces and quotes.
const std::vector<std::string> kAlbumStems = {"yinyue/1.第1首", "yinyue/2.sayhiabout.mp3",
                                              "yinyue/1.第3首out.mp3"};
const std::string kTrackStem = "演示者/单曲引号about.mp3";

std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> WithExtensions(const std::vector<std::string>& stems, bool m4a, bool mp3) {
    std::vector<std::string> names;
    for (const std::string& stem : stems) {
        if (m4a) names.push_back(stem + ".m4a");
        if (mp3) names.push_back(stem + ".mp3");
    }
    return Sorted(names);
}

TEST_F(Mp3JobTest, AlbumFollowsTheMp3Options) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool m4a, mp3;
    };
    const Case cases[] = {
        {"MP3 ticked", {"--mp3"}, true, true},
        {"MP3 ticked, .m4a not kept", {"--mp3", "--no-keep-m4a"}, false, true},
        {"MP3 unticked", {}, true, false},
        {"MP3 unticked, .m4a not kept", {"--no-keep-m4a"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(RunDir() / "yinyue");
        fs::remove_all(RunDir() / "data");
        Sim().clearRequests();
        std::vector<std::string> args = {"album", Album(), "1", "2"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(Run(args), 0);
        EXPECT_EQ(AudioFiles(), WithExtensions(kAlbumStems, c.m4a, c.mp3));
        if (c.mp3) {
            for (const std::string& stem : kAlbumStems)
                EXPECT_EQ(ProbeFormatName(RunDir() / (stem + ".mp3")), "mp3") << stem;
            EXPECT_TRUE(IsExecutable(Encoder())) << "installed by the first conversion";
        } else {
            EXPECT_THAT(ToolRequests(), IsEmpty()) << "no encoder download without MP3";
            EXPECT_FALSE(fs::exists(RunDir() / "data" / "bin"));
        }
        // The same run again finds every track stored, also when only its .mp3 was kept.
        Sim().clearRequests();
        ASSERT_EQ(Run(args), 0);
        for (const SimRequest& request : Sim().requests())
            EXPECT_EQ(request.target.rfind("/audio/", 0), std::string::npos) << request.target;
        EXPECT_EQ(AudioFiles(), WithExtensions(kAlbumStems, c.m4a, c.mp3));
    }
}

TEST_F(Mp3JobTest, TrackWithQuotesAndMp3InItsTitle) {
    ASSERT_EQ(Run({"track", Track(), "--mp3", "--no-keep-m4a"}), 0);
    EXPECT_THAT(AudioFiles(), ElementsAre(kTrackStem + ".mp3"));
    EXPECT_EQ(ProbeFormatName(RunDir() / (kTrackStem + ".mp3")), "mp3");

    // Encoder in place now: the next run converts without asking the tool server again
    // (fetching the track again although its .mp3 is stored).
    Sim().clearRequests();
    ASSERT_EQ(Run({"track", Track(), "--mp3", "--redownload"}), 0);
    EXPECT_EQ(AudioFiles(), WithExtensions({kTrackStem}, true, true));
    EXPECT_EQ(ProbeFormatName(RunDir() / (kTrackStem + ".mp3")), "mp3");
    EXPECT_THAT(ToolRequests(), IsEmpty());
}

// A loopback port whose connections the system accepts but nobody answers: a tool server that
// is there and never replies.
class SilentServer {
  public:
    SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback listener");
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    int fd_;
    int port_ = 0;
};

// The encoder cannot be installed: every track is stored and logged as usual with a line saying
// that its MP3 is missing, the program waits for the installation once, not once per track,
// and ends with 1 and the reason.
TEST_F(Mp3JobTest, MissingEncoderFailsTheRunAfterOneWait) {
    SimOptions options;
    options.catalogueJson = R"({"albums":[{"category":"qinggan","albumId":"5","pages":[
      [{"trackId":"501","title":"a","size":3000}, {"trackId":"502","title":"b","size":3000},
       {"trackId":"503","title":"c","size":3000}, {"trackId":"504","title":"d","size":3000}]]}]})";
    SimServer platform(options);
    platform.useAsPlatform();
    SilentServer toolServer;
    ::setenv("SONAVO_TOOL_SERVER", toolServer.BaseUrl().c_str(), 1);
    SandboxDir scratch;

    const auto started = std::chrono::steady_clock::now();
    const ProgramRun run = RunProgramCaptured(SONAVO_CLI_PATH,
                                              {"album", "https://" + platform.host() + "/qinggan/5/", "1",
                                               "1", "--mp3", "--run-dir", RunDir().string()},
                                              scratch.path());
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(run.status, 1);
    // One wait for the installer is at least 20 s and below 40 s.
    EXPECT_LT(took, std::chrono::milliseconds(mp3::kInstallWaitMs + 15000));
    std::string log;
    const std::pair<std::string, std::string> tracks[] = {
        {"1.a", "501"}, {"2.b", "502"}, {"3.c", "503"}, {"4.d", "504"}};
    for (const auto& [name, id] : tracks)
        log += "qinggan" + name + platform.baseUrl() + "audio/" + id +
               ".m4a下载中...\r\n 下载完成.\r\n 未能安装MP3转换组件，没有生成MP3.\r\n";
    EXPECT_EQ(run.out, "下载地址：https://" + platform.host() + "/qinggan/5/p1/\r\n" + log);
    EXPECT_THAT(run.err, ::testing::StartsWith("下载完毕\n"));
    EXPECT_THAT(run.err, ::testing::HasSubstr("no MP3 made for 4 tracks"));
    EXPECT_EQ(AudioFiles(),
              Sorted({"qinggan/1.a.m4a", "qinggan/2.b.m4a", "qinggan/3.c.m4a", "qinggan/4.d.m4a"}));
}

// Each kind of missing MP3 fails the run with its reason on standard error and a line in the
// log after the track's own.
TEST_F(Mp3JobTest, MissingMp3FailsTheRunWithItsReason) {
    struct Case {
        const char* name;
        const char* encoder; // the script placed as the encoder; none: not installed
        const char* reason;
        const char* logLine; // after the track's lines
    };
    const Case cases[] = {
        {"not installable", nullptr,
         "sonavo-cli: no MP3 made for 1 track: the encoder is not installed and could not be installed from "
         "the tool server\n",
         " 未能安装MP3转换组件，没有生成MP3\r\n"},
        {"encoder fails", "#!/bin/sh\nexit 1\n", "sonavo-cli: no MP3 made for 1 track: the encoder failed\n",
         " MP3转换失败\r\n"},
    };
    // Nothing listens there: the installation fails at once.
    ::setenv("SONAVO_TOOL_SERVER", ("http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/").c_str(),
             1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(RunDir());
        if (c.encoder) {
            fs::create_directories(Bin());
            WriteFileBytes(Encoder(), c.encoder);
            fs::permissions(Encoder(), fs::perms::owner_all);
        }
        SandboxDir scratch;
        const ProgramRun run = RunProgramCaptured(
            SONAVO_CLI_PATH, {"track", Track(), "--mp3", "--run-dir", RunDir().string()}, scratch.path());
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.out, ::testing::EndsWith(std::string("|下载中...\r\n 下载完成\r\n") + c.logLine));
        EXPECT_EQ(run.err, std::string("下载完毕\n") + c.reason);
        EXPECT_THAT(AudioFiles(), ElementsAre(kTrackStem + ".m4a"));
    }
}

} // namespace
} // namespace sonavo::test
