// The simulator's own connection loop under cpp-httplib: it keeps the raw request head (httplib
// keeps headers in a name-sorted map, and the request log must show them in the order received),
// paces each connection's sending rate, and can end a connection with a TCP reset.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

namespace sonavo::sim {

// State of one client connection. httplib runs the handlers of a connection on its thread, so
// the handlers reach it through Current().
class Connection {
  public:
    Connection(int socket, std::int64_t rateBytesPerSecond);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    static Connection* Current();

    int socket() const { return socket_; }
    // Numbers the connections of this server from 1, in the order they were accepted: the
    // request log tells which requests shared a connection.
    std::uint64_t serial() const { return serial_; }

    // Raw bytes httplib consumed for the current request; reset when a request begins.
    std::string& recorded() { return recorded_; }

    // The current request's head as received: request line and headers in order.
    std::string requestLine;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string range; // value of the Range header, empty when none (kept from httplib)
    std::string chaos; // the fault --chaos chose for the current request, empty when none

    bool closeAfterReply = false; // close after this reply (a close-delimited body, a cut)
    bool resetAfterReply = false; // end with a TCP reset instead of an orderly close

    // Parses recorded() into requestLine and headers.
    void TakeRequestHead();
    // Sleeps as long as the rate limit asks before the next bytes of that count may go out.
    void Throttle(std::size_t bytes);
    std::size_t ThrottleStep() const;

  private:
    int socket_;
    std::uint64_t serial_;
    std::string recorded_;
    std::int64_t rate_;
    double tokens_ = 0;
    std::chrono::steady_clock::time_point refilled_;
};

struct ConnectionSettings {
    std::int64_t rateBytesPerSecond = 0;
    // Called once the request line and headers are read, before routing.
    std::function<void(httplib::Request&, Connection&)> onRequest;
};

// A cpp-httplib server (httplib::Server or httplib::SSLServer) that serves each socket through
// the loop above.
template <class Base> class HookedServer : public Base {
  public:
    template <class... Args>
    explicit HookedServer(ConnectionSettings settings, Args&&... args)
        : Base(std::forward<Args>(args)...), settings_(std::move(settings)) {}

    // httplib listens with a backlog of 5; benchmarks open many connections at once.
    void WidenBacklog();
    // Cuts every open connection, so that a stop does not wait for slow or stuck clients.
    void AbortConnections();

  private:
    bool process_and_close_socket(socket_t sock) override;

    ConnectionSettings settings_;
    std::mutex openMutex_;
    std::set<int> open_;
};

using PlainServer = HookedServer<httplib::Server>;
using TlsServer = HookedServer<httplib::SSLServer>;

extern template class HookedServer<httplib::Server>;
extern template class HookedServer<httplib::SSLServer>;

} // namespace sonavo::sim
