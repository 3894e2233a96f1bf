// One HTTP request, returning the response body. Every parameter but the address may be
// omitted: an omitted optional or a null pointer means "not given".
#pragma once

#include <optional>
#include <string>

#include "net/request_object.h"

namespace sonavo::net {

struct WebRequestOptions {
    std::optional<int> method; // 0 GET, 1 POST, 2 HEAD, 3 PUT, 4 OPTIONS, 5 DELETE, 6 TRACE, 7 CONNECT
    std::optional<std::string> bodyText;    // sent when bodyBytes is empty
    std::string* cookies = nullptr;         // in/out; whether given decides if cookies are sent and merged
    std::string* receivedCookies = nullptr; // out
    std::optional<std::string> extraHeaders;
    std::string* responseHeaders = nullptr; // out
    int* statusCode = nullptr;              // out; 0 when no response arrived
    std::optional<bool> noRedirect;
    std::optional<std::string> bodyBytes;
    std::optional<std::string> proxyAddress;
    std::optional<int> timeoutSeconds; // -1 keeps the object's own; below 1 means 15
    std::optional<std::string> proxyUser;
    std::optional<std::string> proxyPassword;
    std::optional<int> credentialTarget;      // 1 proxy (default), 0 server
    RequestObject* sharedRequest = nullptr;   // borrowed for this call
    std::optional<bool> mergeCookies;         // default true
    std::optional<bool> completeHeaders;      // default true
    std::optional<bool> normalizeHeaderNames; // default true
};

std::string WebRequest(const std::string& address, const WebRequestOptions& options = {});

// What WebRequest does to the request object before it sends: time-outs, proxy, Open with the
// verb, the redirect switch, credentials, the cookie header (options.cookies is rewritten as
// WebRequest rewrites it) and the request headers. A caller that sends by itself (a streamed
// fetch, say) thereby sends exactly what WebRequest would. sharedRequest is not looked at.
void PrepareWebRequest(RequestObject& request, const std::string& address, const WebRequestOptions& options);

} // namespace sonavo::net
