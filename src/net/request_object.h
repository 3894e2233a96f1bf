// A request object with the operations the web access routine needs (time-outs, proxy,
// open, redirect switch, credentials, headers, send, response body/headers/status), on
// libcurl. One easy handle per object; an object keeps its connection between requests and
// must not be used by two threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "os/result.h"

namespace sonavo::net {

// The one limit for resolving a host and connecting to it (TLS handshake included), from the
// object's resolve and connect time-outs in milliseconds; 0 for none.
long ConnectLimitMs(long resolveMs, long connectMs);

// Takes the response body piece by piece as it arrives; false ends the transfer (a failure of
// kind FileSystem).
using BodySink = std::function<bool(std::string_view piece)>;

class RequestObject {
  public:
    RequestObject();
    ~RequestObject();
    RequestObject(const RequestObject&) = delete;
    RequestObject& operator=(const RequestObject&) = delete;

    bool valid() const;

    // Milliseconds for resolve, connect, send and receive (a receive/send stall longer than
    // this ends the request).
    void SetTimeouts(long resolveMs, long connectMs, long sendMs, long receiveMs);
    void SetProxy(int setting, const std::string& proxyAddress); // 2: named proxy
    void Open(const std::string& verb, const std::string& address);
    void SetNoRedirects(bool noRedirects); // Option 6 set to false
    void SetCredentials(const std::string& user, const std::string& password,
                        int target); // 0 server, 1 proxy
    void SetRequestHeader(const std::string& name, const std::string& value);
    // For the request opened last (Open forgets both). With a sink the body goes there instead
    // of into ResponseBody(); when the sink is first called, Status() and the response headers
    // already describe the reply the body belongs to (the final one, after redirects).
    void SetBodySink(BodySink sink);
    // A stop ends the transfer within about a second (failure of kind Stopped).
    void SetStopToken(std::stop_token stop);
    // Sends the body and waits for the whole response.
    void Send(const std::string& body);

    const std::string& ResponseBody() const;
    std::string TakeResponseBody();            // moves the body out; the object's body is empty afterwards
    std::string GetAllResponseHeaders() const; // status line first, CR LF between lines
    int Status() const;                        // 0 when no response arrived
    // The value of the first response header of that name (letter case ignored).
    std::optional<std::string> ResponseHeader(std::string_view name) const;
    // Why the last Send got no whole reply: nothing when a reply came and its body ended whole
    // (whatever its status). TimedOut also for a stall, FileSystem when the sink refused,
    // Stopped; else libcurl's result as FailureFromCurl reads it (Connect, TimedOut, CutShort
    // for a reset or a short body, ..., Other), with that result as the code.
    const std::optional<Failure>& TransferFailure() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The failure a reply with a status outside 2xx stands for: HttpStatus with that status and the
// wait the server asked for in its Retry-After header.
Failure HttpStatusFailure(const RequestObject& request);

} // namespace sonavo::net
