#include "jobs/audio_file.h"

#include <functional>

#include "net/endpoints.h"

namespace sonavo::jobs {
namespace {

net::RetryNotice Notice(const JobContext& job) {
    return [&job](int retryNumber, const Failure& failure, std::chrono::milliseconds delay) {
        job.events.Retrying(retryNumber, job.options.retry.retries, failure, delay);
    };
}

} // namespace

Status LoadJson(net::JsonDocument& document, const std::string& address, const JobContext& job) {
    const std::function<Status()> attempt = [&] { return document.Load(address, job.stop); };
    return net::WithRetries(job.options.retry, job.stop, attempt, Notice(job));
}

std::string QueryAudioAddress(const std::string& trackId, const JobContext& job) {
    net::JsonDocument document;
    if (!LoadJson(document, net::AudioQueryAddress(trackId), job)) return {};
    return document.GetText("//data.src");
}

Result<net::FetchedFile> FetchAudioFile(const std::string& audioAddress, const std::string& targetPath,
                                        const JobContext& job) {
    net::FileFetchRequest request;
    request.address = audioAddress;
    request.targetPath = targetPath;
    request.retry = job.options.retry;
    request.onRetry = Notice(job);
    TrackMeter meter(job.progress);
    request.onProgress = [&meter](std::int64_t done, std::int64_t total) { meter.Update(done, total); };
    request.stop = job.stop;
    return net::FetchToFile(request);
}

} // namespace sonavo::jobs
