/*
 * Builds job requests from the window's controls and writes job events back as GBK log lines,
 * button captions and message boxes. Started changes the start button's caption and empties the
 * log; Refused, RunDirectoryUnlockable and Finished put the caption back, so each way a job ends
 * must pass through one of them. The job kind picks between album and single-track wording. Some
 * lines name no track and rely on the line TrackStarted wrote before them, so the order of events
 * matters.
 */
#include "toolkit/window_job_log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "text/encoding.h"
#include "text/gbk_text.h"
#include "toolkit/main_window_layout.h"
#include "toolkit/mp3_window.h"

namespace sonavo::jobs {

using namespace text::literals;

namespace {

ControlRef StartButton() {
    return MainControl(names::kStartButton);
}

// Shared by both request readers. It leaves parallelTracks untouched; ReadAlbumRequest sets that
// itself.
JobOptions ReadOptions(Toolkit& tk) {
    JobOptions options;
    options.skipStored = tk.ReadChecked(MainControl(names::kSkipStoredBox));
    options.mp3 = ReadMp3Options(tk);
    return options;
}

// Whole seconds, to the nearest (a half rounds down, so 1 s and 2 s with their jitter read the
// same in every run); a wait that is not none never reads as "0 s".
std::string Seconds(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) return "0";
    // 1500 ms gives 1999 / 1000 = 1 and 1501 ms gives 2; 300 ms gives 0, which is raised to 1.
    return std::to_string(std::max<long long>((delay.count() + 499) / 1000, 1));
}

} // namespace

// The page boxes are handed on as typed, without a check here; an empty or negative page comes
// back as a Refusal. The parallel count is the one number parsed here.
AlbumRequest ReadAlbumRequest(Toolkit& tk) {
    AlbumRequest request;
    request.address = tk.ReadText(MainControl(names::kAlbumBox));
    request.firstPage = tk.ReadText(MainControl(names::kFirstPageBox));
    request.lastPage = tk.ReadText(MainControl(names::kLastPageBox));
    request.options = ReadOptions(tk);
    // Tracks at once: a whole number, held to 1..kMaxParallelTracks; a box that holds no
    // number (empty, "2.5", "三") gives the default.
    const std::string typed = text::TrimBlanks(tk.ReadText(MainControl(names::kParallelTracksBox)));
    // A view into typed, which therefore has to stay alive and unchanged until the parsing is
    // done.
    std::string_view digits(typed);
    // from_chars accepts a leading '-' but no '+', so "+4" is cut to "4" first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    long long count = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    // The whole text must be consumed: "2.5" stops at the '.' and gives the default. A number too
    // long for long long is consumed in full but leaves count at 0, so its sign decides between
    // the two ends of the range.
    if (digits.empty() || end != digits.data() + digits.size() || error == std::errc::invalid_argument)
        count = kDefaultParallelTracks;
    else if (error == std::errc::result_out_of_range)
        count = digits.front() == '-' ? 1 : kMaxParallelTracks;
    // Clamped while still long long, so the cast to int cannot cut off high digits. "0" and "-3"
    // both become 1.
    request.options.parallelTracks = static_cast<int>(std::clamp<long long>(count, 1, kMaxParallelTracks));
    return request;
}

TrackRequest ReadTrackRequest(Toolkit& tk) {
    TrackRequest request;
    request.address = tk.ReadText(MainControl(names::kTrackBox));
    request.options = ReadOptions(tk);
    return request;
}

// Gives the bare reason without brackets or line end, since Retrying and TrackFailed each wrap it
// differently. A kind without a case of its own gets the general download error.
std::string FailureText(const Failure& failure) {
    switch (failure.kind) {
    case FailureKind::Connect:
        return "连接失败"_gbk;
    case FailureKind::TimedOut:
        return "连接超时"_gbk;
    case FailureKind::CutShort:
        return "连接中断"_gbk;
    case FailureKind::HttpStatus:
        return "HTTP " + std::to_string(failure.httpStatus);
    case FailureKind::BadReply:
        return "回复有误"_gbk;
    case FailureKind::FileSystem:
        return "文件写入失败"_gbk;
    case FailureKind::Untrusted:
        return "证书不受信任"_gbk;
    default:
        return "下载出错"_gbk;
    }
}

WindowJobLog::WindowJobLog(Toolkit& tk, JobKind kind) : tk_(tk), kind_(kind) {}

// Callers supply the "\r\n" themselves. Their plain ASCII pieces need no _gbk, because ASCII bytes
// are the same in GBK.
void WindowJobLog::Log(const std::string& gbkText) {
    tk_.AppendText(MainControl(names::kLogBox), gbkText);
}

void WindowJobLog::Started() {
    tk_.WriteText(StartButton(), "正在下载中"_gbk);
    tk_.WriteText(MainControl(names::kLogBox), "");
}

// A value without a case would show no box, but the caption is still put back below the switch.
void WindowJobLog::Refused(Refusal refusal) {
    switch (refusal) {
    case Refusal::NotAlbumAddress:
        tk_.MessageBox("请输入Sonavo网专辑地址"_gbk, kOk);
        break;
    case Refusal::PageNumberMissing:
        tk_.MessageBox("页码不能不填"_gbk, kOk);
        break;
    case Refusal::PageNumberNegative:
        tk_.MessageBox("页码不能小于0"_gbk, kOk);
        break;
    case Refusal::NotTrackAddress:
        tk_.MessageBox("请输入Sonavo网地址"_gbk, kOk);
        break;
    case Refusal::RunDirectoryBusy:
        tk_.MessageBox("另一个下载任务正在使用这个文件夹"_gbk, kOk);
        break;
    }
    tk_.WriteText(StartButton(), "开始下载"_gbk);
}

// Translates the errno value of the failed lock into a reason. A code not listed is shown as its
// number, so 5 reads "系统错误 5". The path is already GBK and is joined unconverted.
void WindowJobLog::RunDirectoryUnlockable(const os::RunDirectoryLockProblem& problem) {
    std::string reason;
    switch (problem.error) {
    case ELOOP:
        reason = "是一个链接"_gbk;
        break;
    case ENOTDIR:
        reason = "不是文件夹"_gbk;
        break;
    case EISDIR:
        reason = "是一个文件夹"_gbk;
        break;
    case EACCES:
    case EPERM:
        reason = "没有写入权限"_gbk;
        break;
    case EROFS:
        reason = "只读文件系统"_gbk;
        break;
    case ENOSPC:
        reason = "磁盘已满"_gbk;
        break;
    case ENOLCK:
        reason = "文件系统不支持加锁"_gbk;
        break;
    default:
        reason = "系统错误 "_gbk + std::to_string(problem.error);
        break;
    }
    tk_.MessageBox("无法锁定文件夹："_gbk + problem.gbkPath + "（"_gbk + reason + "）"_gbk, kOk);
    tk_.WriteText(StartButton(), "开始下载"_gbk);
}

void WindowJobLog::PageStarted(const std::string& pageAddress) {
    Log("下载地址："_gbk + pageAddress + "\r\n");
}

void WindowJobLog::PageUnreadable() {
    Log("曲目列表读取失败.\r\n"_gbk);
}

void WindowJobLog::AlbumEnded(long long pageNumber) {
    Log("第"_gbk + std::to_string(pageNumber) + "页没有曲目，专辑到此结束.\r\n"_gbk);
}

void WindowJobLog::TrackPageRead(const std::string& pageAddress, const std::string& title) {
    Log("下载地址："_gbk + pageAddress + title + "\r\n");
}

// For a single track with author A, title B and address X the line reads "|A.B.m4aX|下载中...". It is
// written even when the address is empty, since TrackFailed does not name a single track.
void WindowJobLog::TrackStarted(const TrackLabel& track, const std::string& audioAddress) {
    if (kind_ == JobKind::Album) {
        // An album track without an audio address says so in its one line (TrackFailed).
        if (!audioAddress.empty()) Log(track.folder + track.fileName + audioAddress + "下载中...\r\n"_gbk);
    } else {
        Log("|" + track.author + "." + track.title + ".m4a" + audioAddress + "|下载中...\r\n"_gbk);
    }
}

void WindowJobLog::TrackSkipped(const TrackLabel& track) {
    if (kind_ == JobKind::Album)
        Log(track.folder + track.fileName + " 已下载，跳过.\r\n"_gbk);
    else
        Log("|" + track.author + "." + track.title + ".m4a|已下载，跳过\r\n"_gbk);
}

// Without a track the name stays empty and the line starts with the blank. Retry 1 of 3 after HTTP
// 503 with a delay of 2000 ms then ends in "HTTP 503，2秒后重试(1/3)...".
void WindowJobLog::Retrying(const TrackLabel* track, int retryNumber, int retries, const Failure& failure,
                            std::chrono::milliseconds delay) {
    // Before its first line a track is named as that line names it.
    std::string name;
    if (track)
        name = kind_ == JobKind::Album ? track->folder + track->fileName
                                       : "|" + track->author + "." + track->title + ".m4a|";
    Log(name + " " + FailureText(failure) + "，"_gbk + Seconds(delay) + "秒后重试("_gbk +
        std::to_string(retryNumber) + "/" + std::to_string(retries) + ")...\r\n");
}

// noAddress decides only whether an album line names its track, because TrackStarted wrote none
// for it. The reason depends on why alone: when that is empty, the text says there is no audio
// address.
void WindowJobLog::TrackFailed(const TrackLabel& track, bool noAddress, const std::optional<Failure>& why) {
    // The reason in full-width brackets, before the line's own end.
    const std::string reason = "（"_gbk + (why ? FailureText(*why) : "没有音频地址"_gbk) + "）"_gbk;
    if (kind_ == JobKind::Track)
        Log(" 下载失败"_gbk + reason + "\r\n");
    else if (noAddress)
        Log(track.folder + track.fileName + "下载失败"_gbk + reason + "...\r\n");
    else
        Log(" 下载失败"_gbk + reason + ".\r\n");
}

// The download counts as complete whatever became of the MP3; a failed conversion adds a second
// line after this one.
void WindowJobLog::TrackStored(const TrackLabel&, mp3::Mp3Result mp3) {
    const char* end = kind_ == JobKind::Album ? ".\r\n" : "\r\n";
    Log(" 下载完成"_gbk + end);
    LogMp3Failure(mp3);
}

// Names the track itself, unlike TrackStored, so it does not depend on an earlier TrackStarted
// line.
void WindowJobLog::TrackConverted(const TrackLabel& track, mp3::Mp3Result mp3) {
    if (kind_ == JobKind::Album)
        Log(track.folder + track.fileName + " 已下载，转换MP3.\r\n"_gbk);
    else
        Log("|" + track.author + "." + track.title + ".m4a|已下载，转换MP3\r\n"_gbk);
    LogMp3Failure(mp3);
}

// Writes nothing for other results, so callers pass every result on without testing it. The line
// end follows the job kind, as in TrackStored.
void WindowJobLog::LogMp3Failure(mp3::Mp3Result mp3) {
    const char* end = kind_ == JobKind::Album ? ".\r\n" : "\r\n";
    if (mp3 == mp3::Mp3Result::EncoderMissing) Log(" 未能安装MP3转换组件，没有生成MP3"_gbk + end);
    if (mp3 == mp3::Mp3Result::EncoderFailed) Log(" MP3转换失败"_gbk + end);
}

// A stopped job gets a log line but no message box. Otherwise the box appears even when nothing
// was found, after the log line saying so, and carries the outcome line as an extra argument.
void WindowJobLog::Finished(const JobOutcome& outcome) {
    if (outcome.stopped) {
        Log("下载已停止.\r\n"_gbk);
    } else {
        // A job that found nothing must not end as if it had done its work.
        if (outcome.NothingFound()) Log("没有找到可下载的音频。\r\n"_gbk);
        tk_.MessageBox("下载完毕"_gbk, kOk, std::nullopt, MainWindowName(), OutcomeLine(outcome));
    }
    tk_.WriteText(StartButton(), "开始下载"_gbk);
}

} // namespace sonavo::jobs
