// The album job: every track on a range of pages of one album, stored under the run
// directory in a folder named after the album's category.
#include "jobs/audio_file.h"
#include "jobs/download_jobs.h"
#include "jobs/file_names.h"
#include "jobs/page_numbers.h"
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

namespace {

std::string WithTrailingSlash(std::string address) {
    if (address.empty() || address.back() != '/') address += '/';
    return address;
}

} // namespace

JobOutcome AlbumDownloadJob(Toolkit& tk) {
    const ControlRef startButton = MainControl(names::kStartButton);
    const ControlRef logBox = MainControl(names::kLogBox);
    const std::string host = os::PlatformHost();
    JobOutcome outcome;

    tk.WriteText(startButton, "正在下载中"_gbk);
    tk.WriteText(logBox, "");

    const std::string albumBoxText = tk.ReadText(MainControl(names::kAlbumBox));
    if (text::Find(albumBoxText, host) == -1) {
        tk.MessageBox("请输入Sonavo网专辑地址"_gbk, kOk);
        tk.WriteText(startButton, "开始下载"_gbk);
        outcome.refused = true;
        return outcome;
    }
    const std::string firstPageText = tk.ReadText(MainControl(names::kFirstPageBox));
    const std::string lastPageText = tk.ReadText(MainControl(names::kLastPageBox));
    if (firstPageText.empty() || lastPageText.empty()) {
        tk.MessageBox("页码不能不填"_gbk, kOk);
        tk.WriteText(startButton, "开始下载"_gbk);
        outcome.refused = true;
        return outcome;
    }

    const std::string albumAddress = WithTrailingSlash(albumBoxText);
    std::string folder = CleanAlbumFolder(text::TextBetween(albumAddress, host + "/", "/"));
    const std::string runDirectory = os::RunDirectory();
    if (!text::DirectoryExists(runDirectory + "/" + folder))
        text::CreateDirectoryPath(runDirectory + "/" + folder);

    // The pages are numbered from the two boxes as they read now; the addresses are made one
    // at a time so that a wild range cannot fill the memory before the first page.
    const long long firstPage = ReadInteger(firstPageText);
    const long long pageCount = static_cast<long long>(ReadInteger(lastPageText)) - firstPage + 1;

    const std::string siteRoot = "https://" + host + "/";
    net::JsonDocument document;
    for (long long i = 1; i <= pageCount; ++i) {
        const std::string pageAddress = WithTrailingSlash(PageAddress(albumAddress, firstPage + i - 1));
        const std::string category = text::TextBetween(pageAddress, siteRoot, "/");
        const std::string albumId = text::TextBetween(pageAddress, siteRoot + category + "/", "/");
        const std::string pageNumber = text::TextBetween(pageAddress, albumId + "/p", "/");
        document.LoadFromUrl(net::TrackListAddress(albumId, pageNumber));
        tk.AppendText(logBox, "下载地址："_gbk + pageAddress + "\r\n");

        const int trackCount = document.Count("//data.tracks");
        // A page that could not be read must not look like an empty page: say so, and count it.
        if (trackCount == 0 && document.GetText("//data.tracks") != "[]") {
            ++outcome.failedPages;
            tk.AppendText(logBox, "曲目列表读取失败.\r\n"_gbk);
        }
        for (int j = 1; j <= trackCount; ++j) {
            const std::string item = "//data.tracks[" + std::to_string(j) + "]";
            const std::string audioAddress = net::TrackAudioAddress(document.GetText(item + ".trackId"));
            const std::string title = CleanAlbumTitle(document.GetText(item + ".title"));
            const std::string fileName =
                FitName(std::to_string(j) + "." + title, ".m4a", kTemporaryNameReserve);

            if (audioAddress.empty()) {
                tk.AppendText(logBox, folder + fileName + "下载失败...\r\n"_gbk);
                ++outcome.failed;
                continue;
            }
            tk.AppendText(logBox, folder + fileName + audioAddress + "下载中...\r\n"_gbk);

            const std::optional<std::string> audio = FetchAudio(text::Trim(audioAddress));
            if (!audio) {
                tk.AppendText(logBox, " 下载失败.\r\n"_gbk);
                ++outcome.failed;
                continue;
            }
            if (folder.empty()) folder = "Sonavo";
            text::CreateDirectoryPath(runDirectory + "/" + folder);
            const std::string target = runDirectory + "/" + folder + "/" + fileName + ".m4a";
            if (!StoreAudio(target, *audio)) {
                tk.AppendText(logBox, " 下载失败.\r\n"_gbk);
                ++outcome.failed;
                continue;
            }
            mp3::ConvertToMp3(tk, target);
            tk.AppendText(logBox, " 下载完成.\r\n"_gbk);
            ++outcome.stored;
        }
    }

    tk.MessageBox("下载完毕"_gbk, kOk, std::nullopt, MainWindowName());
    tk.WriteText(startButton, "开始下载"_gbk);
    return outcome;
}

} // namespace sonavo::jobs
