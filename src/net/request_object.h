// A request object with the operations the web access routine needs (time-outs, proxy,
// open, redirect switch, credentials, headers, send, response body/headers/status), on
// libcurl. One easy handle per object; an object keeps its connection between requests and
// must not be used by two threads at once.
#pragma once

#include <memory>
#include <string>

namespace sonavo::net {

// The one limit for resolving a host and connecting to it (TLS handshake included), from the
// object's resolve and connect time-outs in milliseconds; 0 for none.
long ConnectLimitMs(long resolveMs, long connectMs);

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
    // Sends the body and waits for the whole response.
    void Send(const std::string& body);

    const std::string& ResponseBody() const;
    std::string TakeResponseBody();            // moves the body out; the object's body is empty afterwards
    std::string GetAllResponseHeaders() const; // status line first, CR LF between lines
    int Status() const;                        // 0 when no response arrived

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace sonavo::net
