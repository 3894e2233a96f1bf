// The album job: every track on a range of pages of one album, stored under the run
// directory in a folder named after the album's category.
#include <optional>
#include <set>
#include <string>
#include <utility>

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

// The file name (without ".m4a") for the stem in the folder. Track numbers restart on every
// page, so two tracks of one job can share number and title: a name that this job has stored
// already is never taken again, the later track gets " (2)", " (3)", ... instead. Files of
// earlier runs are replaced as always.
std::string DistinctFileName(const std::string& stem, const std::string& folderPath,
                             const std::set<std::string>& storedTargets) {
    std::string name = FitName(stem, ".m4a", kTemporaryNameReserve);
    // One of the first storedTargets.size() + 1 numbers is free.
    for (std::size_t copy = 2;
         storedTargets.contains(folderPath + name + ".m4a") && copy <= storedTargets.size() + 1; ++copy) {
        const std::string mark = " (" + std::to_string(copy) + ")";
        name = FitName(stem, mark + ".m4a", kTemporaryNameReserve) + mark;
    }
    return name;
}

// The album address and the page boxes' texts, once they passed the checks.
struct AlbumInput {
    std::string albumBoxText;
    std::string firstPageText;
    std::string lastPageText;
};

// What one job carries from track to track.
struct AlbumRun {
    Toolkit& tk;
    const ControlRef logBox;
    const std::string runDirectory;
    std::string folder;                  // the category's folder name, perhaps empty
    std::set<std::string> storedTargets; // full paths of the files this job has stored
    JobOutcome outcome;
};

// Reads the album and page boxes; refuses (with a message, and the start button back) an
// address off the platform or an empty page box.
std::optional<AlbumInput> ReadAlbumInput(Toolkit& tk, const ControlRef& startButton,
                                         const std::string& host) {
    AlbumInput input;
    input.albumBoxText = tk.ReadText(MainControl(names::kAlbumBox));
    if (text::Find(input.albumBoxText, host) == -1) {
        tk.MessageBox("请输入Sonavo网专辑地址"_gbk, kOk);
        tk.WriteText(startButton, "开始下载"_gbk);
        return std::nullopt;
    }
    input.firstPageText = tk.ReadText(MainControl(names::kFirstPageBox));
    input.lastPageText = tk.ReadText(MainControl(names::kLastPageBox));
    if (input.firstPageText.empty() || input.lastPageText.empty()) {
        tk.MessageBox("页码不能不填"_gbk, kOk);
        tk.WriteText(startButton, "开始下载"_gbk);
        return std::nullopt;
    }
    return input;
}

// Fetches and stores one track of the page loaded in the document, then makes its MP3.
void DownloadTrack(AlbumRun& run, const net::JsonDocument& document, int j) {
    Toolkit& tk = run.tk;
    const std::string item = "//data.tracks[" + std::to_string(j) + "]";
    const std::string audioAddress = net::TrackAudioAddress(document.GetText(item + ".trackId"));
    const std::string title = CleanAlbumTitle(document.GetText(item + ".title"));
    // The folder is "Sonavo" from the first stored track on when the category gave none.
    const std::string folderPath =
        run.runDirectory + "/" + (run.folder.empty() ? "Sonavo" : run.folder) + "/";
    const std::string fileName =
        DistinctFileName(std::to_string(j) + "." + title, folderPath, run.storedTargets);

    if (audioAddress.empty()) {
        tk.AppendText(run.logBox, run.folder + fileName + "下载失败...\r\n"_gbk);
        ++run.outcome.failed;
        return;
    }
    tk.AppendText(run.logBox, run.folder + fileName + audioAddress + "下载中...\r\n"_gbk);

    const std::optional<std::string> audio = FetchAudio(text::Trim(audioAddress));
    if (!audio) {
        tk.AppendText(run.logBox, " 下载失败.\r\n"_gbk);
        ++run.outcome.failed;
        return;
    }
    if (run.folder.empty()) run.folder = "Sonavo";
    text::CreateDirectoryPath(run.runDirectory + "/" + run.folder);
    const std::string target = run.runDirectory + "/" + run.folder + "/" + fileName + ".m4a";
    if (!StoreAudio(target, *audio)) {
        tk.AppendText(run.logBox, " 下载失败.\r\n"_gbk);
        ++run.outcome.failed;
        return;
    }
    run.storedTargets.insert(target);
    run.outcome.Count(mp3::ConvertToMp3(tk, target));
    tk.AppendText(run.logBox, " 下载完成.\r\n"_gbk);
    ++run.outcome.stored;
}

// Loads one page's track list into the document and downloads its tracks.
void DownloadPage(AlbumRun& run, net::JsonDocument& document, const std::string& pageAddress,
                  const std::string& siteRoot) {
    const std::string category = text::TextBetween(pageAddress, siteRoot, "/");
    const std::string albumId = text::TextBetween(pageAddress, siteRoot + category + "/", "/");
    const std::string pageNumber = text::TextBetween(pageAddress, albumId + "/p", "/");
    document.LoadFromUrl(net::TrackListAddress(albumId, pageNumber));
    run.tk.AppendText(run.logBox, "下载地址："_gbk + pageAddress + "\r\n");

    const int trackCount = document.Count("//data.tracks");
    // A page that could not be read must not look like an empty page: say so, and count it.
    if (trackCount == 0 && document.GetText("//data.tracks") != "[]") {
        ++run.outcome.failedPages;
        run.tk.AppendText(run.logBox, "曲目列表读取失败.\r\n"_gbk);
    }
    for (int j = 1; j <= trackCount; ++j)
        DownloadTrack(run, document, j);
}

} // namespace

JobOutcome AlbumDownloadJob(Toolkit& tk) {
    const ControlRef startButton = MainControl(names::kStartButton);
    const ControlRef logBox = MainControl(names::kLogBox);
    const std::string host = os::PlatformHost();

    tk.WriteText(startButton, "正在下载中"_gbk);
    tk.WriteText(logBox, "");

    const std::optional<AlbumInput> input = ReadAlbumInput(tk, startButton, host);
    if (!input) {
        JobOutcome refused;
        refused.refused = true;
        return refused;
    }

    const std::string albumAddress = WithTrailingSlash(input->albumBoxText);
    std::string folder = CleanAlbumFolder(text::TextBetween(albumAddress, host + "/", "/"));
    AlbumRun run{tk, logBox, os::RunDirectory(), std::move(folder), {}, {}};
    if (!text::DirectoryExists(run.runDirectory + "/" + run.folder))
        text::CreateDirectoryPath(run.runDirectory + "/" + run.folder);

    // The pages are numbered from the two boxes as they read now; the addresses are made one
    // at a time so that a wild range cannot fill the memory before the first page.
    const long long firstPage = ReadInteger(input->firstPageText);
    const long long pageCount = static_cast<long long>(ReadInteger(input->lastPageText)) - firstPage + 1;

    const std::string siteRoot = "https://" + host + "/";
    net::JsonDocument document;
    for (long long i = 1; i <= pageCount; ++i)
        DownloadPage(run, document, WithTrailingSlash(PageAddress(albumAddress, firstPage + i - 1)),
                     siteRoot);

    tk.MessageBox("下载完毕"_gbk, kOk, std::nullopt, MainWindowName());
    tk.WriteText(startButton, "开始下载"_gbk);
    return run.outcome;
}

} // namespace sonavo::jobs
