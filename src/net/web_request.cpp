#include "net/web_request.h"

#include <algorithm>
#include <array>
#include <optional>

#include "text/encoding.h"
#include "text/gbk_text.h"
#include "text/header_text.h"

namespace sonavo::net {
namespace {

constexpr std::array<const char*, 8> kVerbs = {"GET",     "POST",   "HEAD",  "PUT",
                                               "OPTIONS", "DELETE", "TRACE", "CONNECT"};

constexpr const char* kUserAgent = "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";

// Appends "\r\n" + line when the header text lacks the search text (case ignored).
void AddWhenMissing(std::string& headerText, std::string_view search, const std::string& line) {
    if (text::Find(headerText, search, 1, true) == -1) {
        headerText += "\r\n";
        headerText += line;
    }
}

void SetHeaderLine(RequestObject& request, const std::string& line) {
    request.SetRequestHeader(text::HeaderLineName(line), text::HeaderLineValue(line));
}

// The verb's number, anything out of range read as GET.
int MethodNumber(const WebRequestOptions& options) {
    const int method = options.method.value_or(0);
    return method < 0 || method > 7 ? 0 : method;
}

void ApplyTimeout(RequestObject& request, const WebRequestOptions& options) {
    if (const int seconds = options.timeoutSeconds.value_or(0); seconds != -1) {
        const long ms = seconds >= 1 ? static_cast<long>(std::min(seconds, 24 * 3600)) * 1000 : 15000;
        request.SetTimeouts(ms, ms, ms, ms);
    }
}

// The caller's extra headers, completed with what a browser would send and with names
// normalised, as each option asks.
std::string RequestHeaderText(const std::string& address, const WebRequestOptions& options, int method) {
    std::string headerText = options.extraHeaders.value_or("");
    if (options.completeHeaders.value_or(true)) {
        AddWhenMissing(headerText, "Accept:", "Accept: */*");
        AddWhenMissing(headerText, "Referer:", "Referer: " + address);
        AddWhenMissing(headerText, "Accept-Language:", "Accept-Language: zh-cn");
        AddWhenMissing(headerText, "User-Agent:", std::string("User-Agent: ") + kUserAgent);
        if (method == 1)
            AddWhenMissing(headerText, "Content-Type:", "Content-Type: application/x-www-form-urlencoded");
    }
    if (options.normalizeHeaderNames.value_or(true)) headerText = text::NormalizeHeaderNames(headerText);
    return headerText;
}

// Credentials only ever go with a named proxy, for the server as well.
void ApplyCredentials(RequestObject& request, const WebRequestOptions& options) {
    const int credentialTarget = options.credentialTarget.value_or(1);
    const std::string proxyAddress = options.proxyAddress.value_or("");
    const std::string proxyUser = options.proxyUser.value_or("");
    const std::string proxyPassword = options.proxyPassword.value_or("");
    if (proxyAddress.empty() || proxyUser.empty() || (credentialTarget != 0 && credentialTarget != 1)) return;
    request.SetCredentials(proxyUser, proxyPassword, credentialTarget);
    if (credentialTarget == 1)
        request.SetRequestHeader("Proxy-Authorization",
                                 "Basic " + text::Base64Encode(proxyUser + ":" + proxyPassword));
}

// The caller's cookies go out as they are, less a leading "Cookie:" they may carry.
void SetCookieHeader(RequestObject& request, const WebRequestOptions& options) {
    if (!options.cookies) return;
    std::string& cookies = *options.cookies;
    if (!cookies.empty() && text::Find(cookies, "Cookie:", 1, true) != -1)
        cookies = text::Replace(cookies, "Cookie:", "", 1, std::nullopt, false);
    request.SetRequestHeader("Cookie", cookies);
}

void SetHeaderLines(RequestObject& request, const std::string& headerText) {
    if (headerText.find("\r\n") == std::string::npos) {
        if (!headerText.empty()) SetHeaderLine(request, headerText);
        return;
    }
    std::size_t start = 0;
    while (start <= headerText.size()) {
        std::size_t end = headerText.find("\r\n", start);
        if (end == std::string::npos) end = headerText.size();
        const std::string line = headerText.substr(start, end - start);
        start = end + 2;
        if (line.empty()) continue;
        // The connection is kept alive anyway; a request for it is not passed on.
        if (text::HeaderLineName(line) == "Connection" && text::HeaderLineValue(line) == "keep-alive")
            continue;
        SetHeaderLine(request, line);
    }
}

// Hands the response headers, status and cookies to the caller's outputs; returns the body.
std::string CollectResponse(RequestObject& request, bool ownRequest, const WebRequestOptions& options) {
    // The caller's own object keeps its response; ours is dropped, so its body moves out.
    std::string body = ownRequest ? request.TakeResponseBody() : request.ResponseBody();
    const std::string headers = request.GetAllResponseHeaders();
    if (options.responseHeaders) *options.responseHeaders = headers;
    if (options.statusCode) *options.statusCode = request.Status();

    std::string received = text::CollectReceivedCookies(headers);
    if (options.mergeCookies.value_or(true) && options.cookies)
        received = text::MergeCookies(*options.cookies, received);
    if (options.receivedCookies) *options.receivedCookies = received;
    return body;
}

} // namespace

void PrepareWebRequest(RequestObject& request, const std::string& address, const WebRequestOptions& options) {
    const std::string proxyAddress = options.proxyAddress.value_or("");
    const int method = MethodNumber(options);
    const std::string verb = kVerbs[static_cast<std::size_t>(method)];

    ApplyTimeout(request, options);
    if (!proxyAddress.empty()) request.SetProxy(2, proxyAddress);
    request.Open(verb, address);
    if (options.noRedirect.value_or(false)) request.SetNoRedirects(true);

    const std::string headerText = RequestHeaderText(address, options, method);
    ApplyCredentials(request, options);
    SetCookieHeader(request, options);
    SetHeaderLines(request, headerText);
}

std::string WebRequest(const std::string& address, const WebRequestOptions& options) {
    std::optional<RequestObject> ownRequest;
    RequestObject* request = options.sharedRequest;
    if (!request) {
        ownRequest.emplace();
        request = &*ownRequest;
    }
    if (!request->valid()) return {};

    PrepareWebRequest(*request, address, options);
    // Bytes go out as they are; a text body goes out as UTF-8.
    const std::string bodyBytes = options.bodyBytes.value_or("");
    request->Send(!bodyBytes.empty() ? bodyBytes : text::ToUtf8(options.bodyText.value_or("")));
    return CollectResponse(*request, ownRequest.has_value(), options);
}

} // namespace sonavo::net
