/*
 * Asks a server about a file by starting a GET and abandoning it when the first body bytes arrive.
 * QueryDownloadSize and ContentLocationOf each set up an easy handle, then hand it to
 * HeaderProbe::Run, which installs the callbacks and performs the transfer. The header callback
 * gathers values into the probe, the body callback breaks the transfer off, and Run turns
 * libcurl's result into a status or a failure. The gathered fields are meaningful only after Run
 * has returned a status.
 */
#include "net/download_probe.h"

#include <ctime>
#include <string_view>
#include <utility>

#include "net/content_range.h"
#include "text/encoding.h"
#include "text/gbk_text.h"
#include "text/header_text.h"

namespace sonavo::net {

using text::literals::operator""_gbk;

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kHeaderTimeoutSeconds = 60; // size and name queries wait this long at most

// Reads the headers of the final reply and ends the request before its body.
struct HeaderProbe {
    std::string contentLength;
    std::string contentLocation;
    std::string etag;
    std::string lastModified;
    std::string retryAfter;
    // Lets Run tell the write error that OnBody provokes on purpose from any other write error.
    bool bodyStarted = false;
    std::stop_token stop; // ends the request while it waits for the server

    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto& probe = *static_cast<HeaderProbe*>(self);
        const std::string_view line(data, size * count);
        if (text::StartsWith(line, "HTTP/")) { // a new reply, after a redirect
            // Without this reset, a value sent only by a redirect, such as its Content-Length,
            // would be taken for one of the final reply.
            probe.contentLength.clear();
            probe.contentLocation.clear();
            probe.etag.clear();
            probe.lastModified.clear();
            probe.retryAfter.clear();
        } else if (const auto length = text::ReceivedHeaderValue(line, "Content-Length");
                   length && !length->empty()) {
            probe.contentLength = std::string(*length);
        } else if (const auto location = text::ReceivedHeaderValue(line, "Content-Location");
                   location && !location->empty()) {
            probe.contentLocation = std::string(*location);
        } else if (const auto wait = text::ReceivedHeaderValue(line, "Retry-After")) {
            probe.retryAfter = std::string(*wait);
        } else if (const auto tag = text::ReceivedHeaderValue(line, "ETag")) {
            probe.etag = std::string(*tag);
        } else if (const auto date = text::ReceivedHeaderValue(line, "Last-Modified")) {
            probe.lastModified = std::string(*date);
        }
        // Any other count would make libcurl abort the transfer with a write error.
        return size * count;
    }

    static size_t OnBody(char*, size_t, size_t, void* self) {
        static_cast<HeaderProbe*>(self)->bodyStarted = true;
        // Taking fewer bytes than offered ends the transfer with CURLE_WRITE_ERROR, which Run
        // accepts as success once bodyStarted is set.
        return 0; // the headers are all we want
    }

    // libcurl calls this at least once a second, data or not.
    static int OnTransferInfo(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        // A nonzero return makes libcurl end with CURLE_ABORTED_BY_CALLBACK, which Run reports as
        // Stopped.
        return static_cast<HeaderProbe*>(self)->stop.stop_requested() ? 1 : 0;
    }

    // The status of the final reply; a failure when no reply arrived.
    Result<long> Run(CURL* handle) {
        // The callbacks receive this probe as a raw pointer, so it must stay in place until the
        // transfer has ended.
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
        curl_easy_setopt(handle, CURLOPT_TIMEOUT, kHeaderTimeoutSeconds);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &HeaderProbe::OnHeader);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &HeaderProbe::OnBody);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
        // A default-constructed token can never be triggered, so a probe without one skips the
        // progress callback. NOPROGRESS has to be 0 for libcurl to call it at all.
        if (stop.stop_possible()) {
            curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &HeaderProbe::OnTransferInfo);
            curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
            curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        }
        const CURLcode result = curl_easy_perform(handle);
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        // A reply without a body never reaches OnBody and ends with CURLE_OK; one with a body ends
        // with the provoked write error. Both have complete headers.
        if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && bodyStarted)) return status;
        if (result == CURLE_ABORTED_BY_CALLBACK) return MakeFailure(FailureKind::Stopped, "stopped");
        return FailureFromCurl(result, status, retryAfter);
    }
};

} // namespace

bool RemoteFile::OtherVersionThan(const RemoteFile& reply) const {
    if (!etag.empty() && !reply.etag.empty()) return etag != reply.etag;
    return !lastModified.empty() && !reply.lastModified.empty() && lastModified != reply.lastModified;
}

// Not the negation of OtherVersionThan: when the two sides share no kind of validator, both return
// false. Where both have an ETag it decides alone, so equal dates do not outweigh differing tags.
bool RemoteFile::SameVersionAs(const RemoteFile& reply) const {
    if (!etag.empty() && !reply.etag.empty()) return etag == reply.etag;
    return !lastModified.empty() && !reply.lastModified.empty() && lastModified == reply.lastModified;
}

Result<RemoteFile> QueryDownloadSize(const std::string& curlUrl, std::stop_token stop) {
    CurlEasy easy = MakeCurlEasy();
    CurlSlist headers;
    if (!easy || !AppendDownloadHeaders(headers))
        return MakeFailure(FailureKind::Other, "cannot prepare the request");
    ApplyCommonSettings(easy.get());
    curl_easy_setopt(easy.get(), CURLOPT_URL, curlUrl.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
    ApplyRedirectRules(easy.get(), curlUrl, true);
    // libcurl keeps only the pointer to this list, so headers must live until Run returns.
    curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
    HeaderProbe probe;
    probe.stop = std::move(stop);
    const Result<long> status = probe.Run(easy.get());
    if (!status) return status.failure();
    // The length of an error page is not the size of the file.
    if (*status < 200 || *status > 299) return FailureFromCurl(CURLE_OK, *status, probe.retryAfter);
    RemoteFile file;
    file.size = ParseByteCount(probe.contentLength).value_or(-1);
    // With a weak tag dropped, validator() falls back to the Last-Modified date.
    if (!probe.etag.starts_with("W/")) file.etag = probe.etag;
    file.lastModified = probe.lastModified;
    return file;
}

std::string ContentLocationOf(const std::string& url) {
    CurlEasy easy = MakeCurlEasy();
    if (!easy) return {};
    // The agent name carries the milliseconds since the system started.
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // For example, 12 s and 345678901 ns give 12000 + 345 = 12345.
    const long long ms = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
    const std::string agent = "我的下载"_gbk + std::to_string(ms);
    // Unlike QueryDownloadSize, which takes an address already in libcurl's form, this function
    // converts it itself.
    const std::string curlUrl = AddressForCurl(url);
    ApplyCommonSettings(easy.get());
    curl_easy_setopt(easy.get(), CURLOPT_URL, curlUrl.c_str());
    // A GET like the download itself (some servers answer HEAD differently); the probe ends
    // it once the headers are in.
    curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
    // Redirects are not followed, so the Content-Location comes from the reply of this very
    // address.
    ApplyRedirectRules(easy.get(), curlUrl, false);
    curl_easy_setopt(easy.get(), CURLOPT_USERAGENT, agent.c_str());
    HeaderProbe probe;
    // A reply of any status counts here; only a transfer without a usable reply gives the empty
    // name. No stop token is set, so the time limits in Run bound the wait.
    if (!probe.Run(easy.get())) return {};
    return probe.contentLocation;
}

bool AppendDownloadHeaders(CurlSlist& headers) {
    // Stops at the first line that cannot be added; QueryDownloadSize then gives up before sending
    // anything.
    for (const char* line : kDownloadHeaderLines)
        if (!AppendToSlist(headers, line)) return false;
    return true;
}

} // namespace sonavo::net
