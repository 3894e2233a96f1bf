#include "net/request_object.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "net/curl_common.h"
#include "text/encoding.h"
#include "text/gbk_text.h"
#include "text/header_text.h"

namespace sonavo::net {
namespace {

using Clock = std::chrono::steady_clock;

// Defaults of a fresh object: no resolve limit, 60 s to connect, 30 s per send/receive stall.
constexpr long kDefaultResolveMs = 0;
constexpr long kDefaultConnectMs = 60000;
constexpr long kDefaultSendMs = 30000;
constexpr long kDefaultReceiveMs = 30000;
constexpr curl_off_t kMaxReserve = 256 * 1024 * 1024;

bool SameName(const std::string& a, const std::string& b) {
    return text::AsciiUpper(a) == text::AsciiUpper(b);
}

// Why the progress callback ended a transfer.
enum class Abort { None, Stalled, Stopped };

// libcurl's reading of the result, except where only we know why the transfer ended.
Failure FailureOf(CURLcode result, Abort abort, bool sinkRefused) {
    const int code = static_cast<int>(result);
    if (result == CURLE_ABORTED_BY_CALLBACK && abort == Abort::Stalled)
        return MakeFailure(FailureKind::TimedOut, "no data came in time", code);
    if (result == CURLE_ABORTED_BY_CALLBACK && abort == Abort::Stopped)
        return MakeFailure(FailureKind::Stopped, "stopped", code);
    if (result == CURLE_WRITE_ERROR && sinkRefused)
        return MakeFailure(FailureKind::FileSystem, "the body could not be stored", code);
    return FailureFromCurl(result, 0, {});
}

} // namespace

long ConnectLimitMs(long resolveMs, long connectMs) {
    // 0 is no limit for that phase; the larger given limit covers both phases together.
    return std::max(std::max(resolveMs, 0L), std::max(connectMs, 0L));
}

struct RequestObject::Impl {
    CurlEasy easy = TakeCurlEasy();

    // Kept between requests, as the object keeps them.
    long resolveMs = kDefaultResolveMs;
    long connectMs = kDefaultConnectMs;
    long sendMs = kDefaultSendMs;
    long receiveMs = kDefaultReceiveMs;
    std::string proxy;

    // Reset by Open.
    std::string verb = "GET";
    std::string address;
    bool opened = false;
    bool noRedirects = false;
    std::string user, password;
    bool haveCredentials = false;
    int credentialTarget = 1;
    std::vector<std::pair<std::string, std::string>> headers;
    BodySink sink;
    std::stop_token stop;

    // The response.
    std::string body;
    std::string headerText;
    int status = 0;
    std::optional<Failure> failure;
    bool sinkRefused = false;
    Abort abort = Abort::None;

    // Stall watch while a transfer runs.
    bool connected = false;
    Clock::time_point lastProgress;
    curl_off_t lastDown = -1, lastUp = -1;
    long stallMs = 0;

    static size_t OnBody(char* data, size_t size, size_t count, void* self) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->sink) {
            bool taken = false;
            try {
                taken = impl->sink(std::string_view(data, size * count));
            } catch (...) { // nothing may unwind through libcurl
            }
            impl->sinkRefused = !taken;
            return taken ? size * count : 0;
        }
        if (impl->body.empty()) {
            // Room for the announced length at once, rather than growing step by step;
            // a length beyond reason is not trusted.
            curl_off_t length = -1;
            curl_easy_getinfo(impl->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            if (length > 0 && length <= kMaxReserve) impl->body.reserve(static_cast<std::size_t>(length));
        }
        impl->body.append(data, size * count);
        return size * count;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto* impl = static_cast<Impl*>(self);
        const std::string_view line(data, size * count);
        // Every status line starts a new header block: only the final response's headers
        // (after redirects, 100 Continue or a proxy's CONNECT reply) are kept.
        if (line.starts_with("HTTP/")) impl->headerText.clear();
        impl->headerText.append(line);
        // The blank line ends a header block: from here on a body sink can tell which reply its
        // bytes belong to. A failed transfer still ends with status 0 (RunTransfer).
        if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(impl->easy.get(), CURLINFO_RESPONSE_CODE, &code);
            impl->status = static_cast<int>(code);
        }
        return size * count;
    }

    // Called once the connection stands (new, or reused from the shared cache, where no
    // connect time is recorded) and the request is about to go out.
    static int OnConnected(void* self, char*, char*, int, int) {
        auto* impl = static_cast<Impl*>(self);
        impl->connected = true;
        impl->lastProgress = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    static int OnProgress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto* impl = static_cast<Impl*>(self);
        if (impl->stop.stop_requested()) {
            impl->abort = Abort::Stopped;
            return 1;
        }
        const auto now = Clock::now();
        // Until the connection stands, the connect time-out applies; afterwards any pause in
        // the flow of bytes longer than the send/receive time-out ends the transfer.
        if (!impl->connected || down != impl->lastDown || up != impl->lastUp) {
            impl->lastDown = down;
            impl->lastUp = up;
            impl->lastProgress = now;
            return 0;
        }
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - impl->lastProgress);
        if (impl->stallMs <= 0 || idle.count() <= impl->stallMs) return 0;
        impl->abort = Abort::Stalled;
        return 1;
    }

    void ClearResponse() {
        body.clear();
        headerText.clear();
        status = 0;
        failure.reset();
    }

    void SetHeader(const std::string& name, const std::string& value) {
        for (auto& header : headers) {
            if (SameName(header.first, name)) {
                header.second = value;
                return;
            }
        }
        headers.emplace_back(name, value);
    }

    bool HasHeader(const std::string& name) const {
        for (const auto& header : headers)
            if (SameName(header.first, name)) return true;
        return false;
    }

    void Perform(const std::string& requestBody);

  private:
    // The steps of Perform, in the order they run.
    void ApplyTimeouts(CURL* handle);
    void ApplyProxyAndCredentials(CURL* handle) const;
    void ApplyVerbAndBody(CURL* handle, const std::string& requestBody) const;
    void BuildHeaderLists(CurlSlist& headerList, CurlSlist& proxyHeaders) const;
    void RunTransfer(CURL* handle);
};

void RequestObject::Impl::Perform(const std::string& requestBody) {
    CURL* handle = easy.get();
    curl_easy_reset(handle); // keeps the connections, sessions and DNS entries
    ApplyCommonSettings(handle);

    const std::string url = AddressForCurl(address);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    ApplyRedirectRules(handle, url, !noRedirects);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);

    ApplyTimeouts(handle);
    ApplyProxyAndCredentials(handle);
    ApplyVerbAndBody(handle, requestBody);

    CurlSlist headerList;
    CurlSlist proxyHeaders;
    BuildHeaderLists(headerList, proxyHeaders);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
    if (proxyHeaders) curl_easy_setopt(handle, CURLOPT_PROXYHEADER, proxyHeaders.get());

    RunTransfer(handle);
    // The lists die with this call: libcurl must not keep pointers to them.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_PROXYHEADER, nullptr);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
}

// Time-outs: one limit for resolving and connecting (TLS handshake included), then stalls.
void RequestObject::Impl::ApplyTimeouts(CURL* handle) {
    const long connectLimit = ConnectLimitMs(resolveMs, connectMs);
    if (connectLimit > 0) curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connectLimit);
    stallMs = std::max(sendMs, receiveMs);
    if (sendMs > 0 && receiveMs > 0) stallMs = std::min(sendMs, receiveMs);
    connected = false;
    lastProgress = Clock::now();
    lastDown = lastUp = -1;
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &Impl::OnConnected);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
}

void RequestObject::Impl::ApplyProxyAndCredentials(CURL* handle) const {
    if (!proxy.empty()) {
        curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(handle, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    }
    if (!haveCredentials) return;
    if (credentialTarget == 0) {
        curl_easy_setopt(handle, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(handle, CURLOPT_PASSWORD, password.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
    } else {
        curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, user.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, password.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
    }
}

// POST and PUT always carry a body (perhaps empty), as does any verb given one; HEAD asks
// for headers only.
void RequestObject::Impl::ApplyVerbAndBody(CURL* handle, const std::string& requestBody) const {
    const bool sendsBody = verb == "POST" || verb == "PUT" || !requestBody.empty();
    if (sendsBody) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, requestBody.data());
        if (verb != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, verb.c_str());
    } else if (verb == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        if (verb != "GET") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, verb.c_str());
    }
}

// Exactly the headers that were set, in their order; the ones libcurl would add by itself
// (Accept, a form Content-Type, Expect) are suppressed unless set here.
void RequestObject::Impl::BuildHeaderLists(CurlSlist& headerList, CurlSlist& proxyHeaders) const {
    for (const auto& [name, value] : headers) {
        // Proxy credentials go to the proxy alone, never through the tunnel to the server.
        const bool forProxy = SameName(name, "Proxy-Authorization");
        CurlSlist& list = forProxy ? proxyHeaders : headerList;
        if (forProxy && proxy.empty()) continue;
        AppendToSlist(list, value.empty() ? name + ";" : name + ": " + value);
    }
    for (const char* suppressed : {"Accept", "Content-Type", "Expect"})
        if (!HasHeader(suppressed)) AppendToSlist(headerList, std::string(suppressed) + ":");
}

void RequestObject::Impl::RunTransfer(CURL* handle) {
    ClearResponse();
    sinkRefused = false;
    abort = Abort::None;
    if (stop.stop_requested()) {
        failure = MakeFailure(FailureKind::Stopped, "stopped");
        return;
    }
    const CURLcode result = curl_easy_perform(handle);
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    // A failed or broken transfer leaves nothing behind: no body, no headers, status 0.
    if (result != CURLE_OK || code == 0) {
        ClearResponse();
        failure = result != CURLE_OK ? FailureOf(result, abort, sinkRefused)
                                     : MakeFailure(FailureKind::Other, "no HTTP reply");
    } else {
        status = static_cast<int>(code);
    }
}

RequestObject::RequestObject() : impl_(std::make_unique<Impl>()) {}

RequestObject::~RequestObject() {
    RecycleCurlEasy(std::move(impl_->easy));
}

bool RequestObject::valid() const {
    return impl_->easy != nullptr;
}

void RequestObject::SetTimeouts(long resolveMs, long connectMs, long sendMs, long receiveMs) {
    impl_->resolveMs = std::max(0L, resolveMs);
    impl_->connectMs = std::max(0L, connectMs);
    impl_->sendMs = std::max(0L, sendMs);
    impl_->receiveMs = std::max(0L, receiveMs);
}

void RequestObject::SetProxy(int setting, const std::string& proxyAddress) {
    impl_->proxy = setting == 2 ? proxyAddress : std::string();
}

void RequestObject::Open(const std::string& verb, const std::string& address) {
    impl_->verb = verb;
    impl_->address = address;
    impl_->opened = true;
    impl_->noRedirects = false;
    impl_->haveCredentials = false;
    impl_->user.clear();
    impl_->password.clear();
    impl_->headers.clear();
    impl_->sink = nullptr;
    impl_->stop = {};
    impl_->ClearResponse();
}

void RequestObject::SetNoRedirects(bool noRedirects) {
    impl_->noRedirects = noRedirects;
}

void RequestObject::SetCredentials(const std::string& user, const std::string& password, int target) {
    impl_->user = user;
    impl_->password = password;
    impl_->credentialTarget = target == 0 ? 0 : 1;
    impl_->haveCredentials = true;
}

void RequestObject::SetRequestHeader(const std::string& name, const std::string& value) {
    // A name libcurl could not send as one header line is refused.
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
        return;
    impl_->SetHeader(name, value);
}

void RequestObject::SetBodySink(BodySink sink) {
    impl_->sink = std::move(sink);
}

void RequestObject::SetStopToken(std::stop_token stop) {
    impl_->stop = std::move(stop);
}

void RequestObject::Send(const std::string& body) {
    if (!impl_->easy || !impl_->opened) {
        impl_->ClearResponse();
        impl_->failure =
            MakeFailure(FailureKind::Other, impl_->easy ? "no request opened" : "no HTTP client");
        return;
    }
    impl_->Perform(body);
}

const std::string& RequestObject::ResponseBody() const {
    return impl_->body;
}

std::string RequestObject::TakeResponseBody() {
    return std::exchange(impl_->body, std::string());
}

std::string RequestObject::GetAllResponseHeaders() const {
    return impl_->headerText;
}

int RequestObject::Status() const {
    return impl_->status;
}

std::optional<std::string> RequestObject::ResponseHeader(std::string_view name) const {
    const std::string_view headerText = impl_->headerText;
    std::size_t start = 0;
    while (start < headerText.size()) {
        std::size_t end = headerText.find('\n', start);
        end = end == std::string_view::npos ? headerText.size() : end + 1;
        if (const auto value = text::ReceivedHeaderValue(headerText.substr(start, end - start), name))
            return std::string(*value);
        start = end;
    }
    return std::nullopt;
}

const std::optional<Failure>& RequestObject::TransferFailure() const {
    return impl_->failure;
}

Failure HttpStatusFailure(const RequestObject& request) {
    return FailureFromCurl(CURLE_OK, request.Status(), request.ResponseHeader("Retry-After").value_or(""));
}

} // namespace sonavo::net
