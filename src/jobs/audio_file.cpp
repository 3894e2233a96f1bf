/*
 * Wraps a job's network calls in the retry settings, stop token and callbacks of its JobContext.
 * JSON queries pass through LoadJson and audio downloads through FetchAudioFile, and both report
 * retries to the job's events through Notice; WantedFilesFor turns the MP3 options into the files
 * to keep.
 */
#include "jobs/audio_file.h"

#include <functional>

#include "net/endpoints.h"

namespace sonavo::jobs {
namespace {

// The line shows the retries the call may make as things stand: more once progress renewed them.
net::RetryNotice Notice(const JobContext& job) {
    // Captures the job by reference, so the callback must not outlive it; retryingTrack is read at
    // each retry, not when the callback is made.
    return [&job](int retryNumber, int retryBudget, const Failure& failure, std::chrono::milliseconds delay) {
        job.events.Retrying(job.retryingTrack, retryNumber, retryBudget, failure, delay);
    };
}

} // namespace

Status LoadJson(net::JsonDocument& document, const std::string& address, const JobContext& job) {
    const std::function<Status()> attempt = [&] { return document.Load(address, job.stop); };
    return net::WithRetries(job.options.retry, job.stop, attempt, Notice(job), {}, job.waitToRetry);
}

Result<std::string> QueryAudioAddress(const std::string& trackId, const JobContext& job) {
    net::JsonDocument document;
    const Status loaded = LoadJson(document, net::AudioQueryAddress(trackId), job);
    if (!loaded) return loaded.failure();
    return document.GetText("//data.src");
}

Result<net::FetchedFile> FetchAudioFile(const std::string& audioAddress, const std::string& targetPath,
                                        const JobContext& job) {
    net::FileFetchRequest request;
    request.address = audioAddress;
    request.targetPath = targetPath;
    request.retry = job.options.retry;
    request.onRetry = Notice(job);
    request.waitToRetry = job.waitToRetry;
    // onProgress refers to this meter, so it must live until FetchToFile returns.
    TrackMeter meter(job.progress);
    request.onProgress = [&meter](std::int64_t done, std::int64_t total) { meter.Update(done, total); };
    request.stop = job.stop;
    return net::FetchToFile(request);
}

WantedFiles WantedFilesFor(const mp3::Mp3Options& options) {
    WantedFiles wanted;
    wanted.mp3 = options.convert;
    // Without conversion the .m4a stays whatever keepM4a says, so at least one file is wanted.
    wanted.m4a = !options.convert || options.keepM4a;
    return wanted;
}

} // namespace sonavo::jobs
