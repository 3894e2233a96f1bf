// The single-track job: one track page's audio, stored under the run directory in a folder
// named after the track's author.
#include "jobs/audio_file.h"
#include "jobs/download_jobs.h"
#include "jobs/file_names.h"
#include "mp3/mp3_conversion.h"
#include "net/endpoints.h"
#include "net/json_document.h"
#include "os/environment.h"
#include "text/encoding.h"
#include "text/gbk_text.h"
#include "text/text_helpers.h"
#include "toolkit/main_window_layout.h"

namespace sonavo::jobs {

using namespace text::literals;

JobOutcome SingleTrackDownloadJob(Toolkit& tk) {
    const ControlRef startButton = MainControl(names::kStartButton);
    const ControlRef logBox = MainControl(names::kLogBox);
    const ControlRef trackBox = MainControl(names::kTrackBox);
    JobOutcome outcome;

    tk.WriteText(startButton, "正在下载中"_gbk);
    tk.WriteText(logBox, "");

    if (text::Find(tk.ReadText(trackBox), os::PlatformHost()) == -1) {
        tk.MessageBox("请输入Sonavo网地址"_gbk, kOk);
        tk.WriteText(startButton, "开始下载"_gbk);
        outcome.refused = true;
        return outcome;
    }
    std::string address = tk.ReadText(trackBox);
    if (address.empty() || address.back() != '/') address += '/';
    const std::string trackId = text::TextBetweenReverse(address, "/", "/");

    net::JsonDocument document;
    document.LoadFromUrl(net::TrackPageInfoAddress(trackId));
    std::string author = CleanAuthor(document.GetText("//data.userInfo.nickname"));
    const std::string runDirectory = os::RunDirectory();
    if (!text::DirectoryExists(runDirectory + "/" + author))
        text::CreateDirectoryPath(runDirectory + "/" + author);

    const std::string audioAddress = net::TrackAudioAddress(trackId);
    const std::string title =
        FitName(CleanTrackTitle(document.GetText("//data.trackInfo.title")), ".m4a", kTemporaryNameReserve);
    tk.AppendText(logBox, "下载地址："_gbk + address + title + "\r\n");

    const std::optional<std::string> audio = FetchAudio(text::Trim(audioAddress));
    tk.AppendText(logBox, "|" + author + "." + title + ".m4a" + audioAddress + "|下载中...\r\n"_gbk);

    bool stored = false;
    if (audio) {
        if (author.empty()) author = "Sonavo";
        text::CreateDirectoryPath(runDirectory + "/" + author);
        const std::string target = runDirectory + "/" + author + "/" + title + ".m4a";
        stored = StoreAudio(target, *audio);
        if (stored) outcome.Count(mp3::ConvertToMp3(tk, target));
    }
    if (stored) {
        tk.AppendText(logBox, " 下载完成\r\n"_gbk);
        ++outcome.stored;
    } else {
        tk.AppendText(logBox, " 下载失败\r\n"_gbk);
        ++outcome.failed;
    }

    tk.MessageBox("下载完毕"_gbk, kOk, std::nullopt, MainWindowName());
    tk.WriteText(startButton, "开始下载"_gbk);
    return outcome;
}

} // namespace sonavo::jobs
