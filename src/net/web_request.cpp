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

} // namespace

std::string WebRequest(const std::string& address, const WebRequestOptions& options) {
    const bool mergeCookies = options.mergeCookies.value_or(true);
    const bool completeHeaders = options.completeHeaders.value_or(true);
    const bool normalizeHeaderNames = options.normalizeHeaderNames.value_or(true);
    const int credentialTarget = options.credentialTarget.value_or(1);
    const std::string proxyAddress = options.proxyAddress.value_or("");
    const std::string proxyUser = options.proxyUser.value_or("");
    const std::string proxyPassword = options.proxyPassword.value_or("");

    int method = options.method.value_or(0);
    if (method < 0 || method > 7) method = 0;
    const std::string verb = kVerbs[static_cast<std::size_t>(method)];

    std::optional<RequestObject> ownRequest;
    RequestObject* request = options.sharedRequest;
    if (!request) {
        ownRequest.emplace();
        request = &*ownRequest;
    }
    if (!request->valid()) return {};

    if (const int seconds = options.timeoutSeconds.value_or(0); seconds != -1) {
        const long ms = seconds >= 1 ? static_cast<long>(std::min(seconds, 24 * 3600)) * 1000 : 15000;
        request->SetTimeouts(ms, ms, ms, ms);
    }
    if (!proxyAddress.empty()) request->SetProxy(2, proxyAddress);
    request->Open(verb, address);
    if (options.noRedirect.value_or(false)) request->SetNoRedirects(true);

    std::string headerText = options.extraHeaders.value_or("");
    if (completeHeaders) {
        AddWhenMissing(headerText, "Accept:", "Accept: */*");
        AddWhenMissing(headerText, "Referer:", "Referer: " + address);
        AddWhenMissing(headerText, "Accept-Language:", "Accept-Language: zh-cn");
        AddWhenMissing(headerText, "User-Agent:", std::string("User-Agent: ") + kUserAgent);
        if (method == 1)
            AddWhenMissing(headerText, "Content-Type:", "Content-Type: application/x-www-form-urlencoded");
    }
    if (normalizeHeaderNames) headerText = text::NormalizeHeaderNames(headerText);

    // Credentials only ever go with a named proxy, for the server as well.
    if (!proxyAddress.empty() && !proxyUser.empty() && (credentialTarget == 0 || credentialTarget == 1)) {
        request->SetCredentials(proxyUser, proxyPassword, credentialTarget);
        if (credentialTarget == 1)
            request->SetRequestHeader("Proxy-Authorization",
                                      "Basic " + text::Base64Encode(proxyUser + ":" + proxyPassword));
    }

    if (options.cookies) {
        std::string& cookies = *options.cookies;
        if (!cookies.empty() && text::Find(cookies, "Cookie:", 1, true) != -1)
            cookies = text::Replace(cookies, "Cookie:", "", 1, std::nullopt, false);
        request->SetRequestHeader("Cookie", cookies);
    }

    if (headerText.find("\r\n") == std::string::npos) {
        if (!headerText.empty()) SetHeaderLine(*request, headerText);
    } else {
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
            SetHeaderLine(*request, line);
        }
    }

    // Bytes go out as they are; a text body goes out as UTF-8.
    const std::string bodyBytes = options.bodyBytes.value_or("");
    request->Send(!bodyBytes.empty() ? bodyBytes : text::ToUtf8(options.bodyText.value_or("")));

    // The caller's own object keeps its response; ours is dropped, so its body moves out.
    std::string body = ownRequest ? request->TakeResponseBody() : request->ResponseBody();
    const std::string headers = request->GetAllResponseHeaders();
    if (options.responseHeaders) *options.responseHeaders = headers;
    if (options.statusCode) *options.statusCode = request->Status();

    std::string received = text::CollectReceivedCookies(headers);
    if (mergeCookies && options.cookies) received = text::MergeCookies(*options.cookies, received);
    if (options.receivedCookies) *options.receivedCookies = received;
    return body;
}

} // namespace sonavo::net
