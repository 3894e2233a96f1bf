/*
 * Runs each client socket through its own loop instead of httplib's: an optional TLS handshake,
 * then one request after another until a limit, an error or a handler ends it. httplib reads and
 * writes through ConnectionStream, which records the bytes consumed and paces the bytes sent. Once
 * a head is read, TakeRequestHead splits the record into ordered headers before the onRequest hook
 * runs. Handlers reach the Connection through a thread-local pointer and set flags on it that
 * decide how the socket ends. The set of open sockets is shared with the stopping thread under a
 * mutex.
 */
#include "connection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace sonavo::sim {
namespace {

thread_local Connection* currentConnection = nullptr;

class CurrentConnection {
  public:
    // Tied to the scope so that an early return, such as a failed handshake, does not leave a
    // pooled thread pointing at a dead Connection.
    explicit CurrentConnection(Connection& conn) { currentConnection = &conn; }
    ~CurrentConnection() { currentConnection = nullptr; }
};

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

void AddressOf(int socket, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int rc = peer ? getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length)
                        : getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    // On failure ip and port keep the caller's values.
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        port = ntohs(in->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        port = ntohs(in6->sin6_port);
    }
    ip = text;
}

bool WaitReadable(int socket, int timeoutMs) {
    pollfd fd{socket, POLLIN, 0};
    // Also true on hang-up or error; the read that follows reports which. A timeout gives false.
    return poll(&fd, 1, timeoutMs) > 0;
}

// httplib's Stream over a socket, with or without TLS. Reads are buffered (httplib reads the
// request head one byte at a time) and what httplib consumes is recorded on the connection.
class ConnectionStream : public httplib::Stream {
  public:
    ConnectionStream(Connection& conn, SSL* ssl, int readTimeoutMs, int writeTimeoutMs)
        : conn_(conn), ssl_(ssl), readTimeoutMs_(readTimeoutMs), writeTimeoutMs_(writeTimeoutMs) {}

    bool is_readable() const override { return Buffered() || WaitReadable(conn_.socket(), readTimeoutMs_); }

    bool is_writable() const override {
        pollfd fd{conn_.socket(), POLLOUT, 0};
        return poll(&fd, 1, writeTimeoutMs_) > 0;
    }

    ssize_t read(char* ptr, size_t size) override {
        // The socket is read only when the buffer is empty. Bytes beyond what httplib takes stay
        // buffered and unrecorded, so the start of a following request is not mixed into this
        // one's record.
        if (begin_ == end_) {
            const ssize_t n = RawRead(buffer_.data(), buffer_.size());
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t take = std::min(size, end_ - begin_);
        std::copy_n(buffer_.data() + begin_, take, ptr);
        begin_ += take;
        conn_.recorded().append(ptr, take);
        return static_cast<ssize_t>(take);
    }

    ssize_t write(const char* ptr, size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            // At 100000 bytes per second the step is 2000, so a 10000-byte body leaves in five
            // pieces about 20 ms apart. Without a rate it goes in one piece.
            const std::size_t piece = std::min(size - done, conn_.ThrottleStep());
            conn_.Throttle(piece);
            if (!RawWrite(ptr + done, piece)) return -1;
            done += piece;
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        AddressOf(conn_.socket(), true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        AddressOf(conn_.socket(), false, ip, port);
    }
    socket_t socket() const override { return conn_.socket(); }

    // Waits up to the keep-alive time for the next request; false when none comes or the server stops.
    bool WaitForRequest(int keepAliveMs, const std::atomic<socket_t>& serverSocket) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(keepAliveMs);
        while (serverSocket != INVALID_SOCKET) {
            // Buffered bytes must be checked first, as poll sees only what is still in the kernel.
            if (Buffered() || WaitReadable(conn_.socket(), 0)) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // Waits in slices of 50 ms so that a stop, which invalidates the server socket, is
            // noticed well before the keep-alive time is over.
            WaitReadable(conn_.socket(), 50);
        }
        return false;
    }

  private:
    // OpenSSL may hold decrypted bytes of a record already taken from the socket.
    bool Buffered() const { return begin_ < end_ || (ssl_ && SSL_pending(ssl_) > 0); }

    ssize_t RawRead(char* ptr, std::size_t size) {
        if (ssl_) {
            if (SSL_pending(ssl_) <= 0 && !WaitReadable(conn_.socket(), readTimeoutMs_)) return -1;
            const int n = SSL_read(ssl_, ptr, static_cast<int>(size));
            // 0 stands for an orderly TLS close, -1 for an error, in the manner of recv.
            return n > 0 ? n : (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        if (!WaitReadable(conn_.socket(), readTimeoutMs_)) return -1;
        return recv(conn_.socket(), ptr, size, 0);
    }

    bool RawWrite(const char* ptr, std::size_t size) {
        // In OpenSSL's default mode a successful write covers the whole buffer, so only the plain
        // socket needs a loop for partial sends.
        if (ssl_) return SSL_write(ssl_, ptr, static_cast<int>(size)) == static_cast<int>(size);
        while (size > 0) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
            const ssize_t n = send(conn_.socket(), ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            ptr += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    Connection& conn_;
    SSL* ssl_;
    int readTimeoutMs_;
    int writeTimeoutMs_;
    std::array<char, 16384> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

void SetSocketTimeouts(int socket, int readMs, int writeMs) {
    // 1500 ms becomes 1 s and 500000 us.
    timeval read{readMs / 1000, (readMs % 1000) * 1000};
    timeval write{writeMs / 1000, (writeMs % 1000) * 1000};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &read, sizeof read);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &write, sizeof write);
    int on = 1;
    // Without this the kernel could hold back small throttled pieces to merge them, which would
    // distort the pacing.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Lets the bytes already sent reach the client before the reset, so that it sees part of a body
// and then the reset, not a reset alone.
void ResetConnection(int socket) {
    // Waits at most 200 times 10 ms, two seconds, for the client to acknowledge what was sent.
    for (int i = 0; i < 200; ++i) {
        int unsent = 0;
        if (ioctl(socket, SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Zero linger time makes the later close send a reset; nothing is sent here yet.
    linger hard{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

} // namespace

namespace {
// Atomic because worker threads build connections at the same time; incrementing before use makes
// the first serial 1.
std::atomic<std::uint64_t> lastSerial{0};
} // namespace

Connection::Connection(int socket, std::int64_t rateBytesPerSecond)
    : socket_(socket), serial_(++lastSerial), rate_(rateBytesPerSecond),
      refilled_(std::chrono::steady_clock::now()) {}

Connection* Connection::Current() {
    return currentConnection;
}

// The close and reset flags are not cleared here, since either one ends the loop before another
// request.
void Connection::TakeRequestHead() {
    requestLine.clear();
    headers.clear();
    range.clear();
    chaos.clear();
    std::size_t pos = 0;
    bool first = true;
    while (pos < recorded_.size()) {
        std::size_t end = recorded_.find('\n', pos);
        if (end == std::string::npos) end = recorded_.size();
        std::string line = recorded_.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            requestLine = line;
            first = false;
            continue;
        }
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Splits at the first colon only: "Host: localhost:8443" gives "Host" and
        // "localhost:8443".
        headers.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
    recorded_.clear();
}

// A fiftieth of a second's bytes within limits: a rate of 10000 gives 200, raised to 512; 10000000
// gives 200000, cut to 65536.
std::size_t Connection::ThrottleStep() const {
    if (rate_ <= 0) return SIZE_MAX;
    return static_cast<std::size_t>(std::clamp<std::int64_t>(rate_ / 50, 512, 65536));
}

// The count must not exceed ThrottleStep: the bucket holds no more than that, so a larger request
// would wait forever. write cuts its pieces to fit.
void Connection::Throttle(std::size_t bytes) {
    if (rate_ <= 0) return;
    // Token bucket holding at most a step's worth, so pauses do not save up a burst.
    const double capacity = static_cast<double>(ThrottleStep());
    while (true) {
        const auto now = std::chrono::steady_clock::now();
        tokens_ = std::min(capacity, tokens_ + std::chrono::duration<double>(now - refilled_).count() *
                                                   static_cast<double>(rate_));
        refilled_ = now;
        if (tokens_ >= static_cast<double>(bytes)) {
            tokens_ -= static_cast<double>(bytes);
            return;
        }
        // With 500 tokens, 2000 bytes at 100000 per second wait 15 ms; the loop then measures the
        // real time passed.
        const double wait = (static_cast<double>(bytes) - tokens_) / static_cast<double>(rate_);
        std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
}

template <class Base> void HookedServer<Base>::WidenBacklog() {
    // A second listen on a bound, listening socket just changes its backlog, so this must follow a
    // successful bind.
    if (this->svr_sock_ != INVALID_SOCKET) ::listen(this->svr_sock_, 512);
}

template <class Base> void HookedServer<Base>::AbortConnections() {
    // Shutdown wakes workers blocked on the socket but leaves the descriptor open; the worker that
    // owns it closes it.
    std::lock_guard lock(openMutex_);
    for (int socket : open_)
        shutdown(socket, SHUT_RDWR);
}

template <class Base> bool HookedServer<Base>::process_and_close_socket(socket_t sock) {
    {
        std::lock_guard lock(openMutex_);
        open_.insert(sock);
    }
    // Declared before the TLS object so that it is destroyed after it. Erasing and closing under
    // one lock keeps AbortConnections from hitting a descriptor number already reused by another
    // connection.
    struct Forget {
        HookedServer& server;
        int sock;
        ~Forget() {
            std::lock_guard lock(server.openMutex_);
            server.open_.erase(sock);
            close(sock);
        }
    } forget{*this, sock};

    const int readMs = static_cast<int>(this->read_timeout_sec_ * 1000 + this->read_timeout_usec_ / 1000);
    const int writeMs = static_cast<int>(this->write_timeout_sec_ * 1000 + this->write_timeout_usec_ / 1000);
    SetSocketTimeouts(sock, readMs, writeMs);

    Connection conn(sock, settings_.rateBytesPerSecond);
    CurrentConnection current(conn);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, &SSL_free);
    // Decided at compile time because the plain server has no ssl_context.
    if constexpr (std::is_base_of_v<httplib::SSLServer, Base>) {
        ssl.reset(SSL_new(this->ssl_context()));
        if (!ssl || SSL_set_fd(ssl.get(), sock) != 1 || SSL_accept(ssl.get()) != 1) return false;
    }

    ConnectionStream stream(conn, ssl.get(), readMs, writeMs);
    bool ok = false;
    for (std::size_t left = this->keep_alive_max_count_;
         left > 0 &&
         stream.WaitForRequest(static_cast<int>(this->keep_alive_timeout_sec_ * 1000), this->svr_sock_);
         --left) {
        bool closed = false;
        // Body bytes of the previous request were recorded after its head was taken, so they are
        // dropped here.
        conn.recorded().clear();
        // When left is 1, httplib is told that this is the connection's last request.
        ok = this->process_request(stream, left == 1, closed, [&](httplib::Request& req) {
            conn.TakeRequestHead();
            if (settings_.onRequest) settings_.onRequest(req, conn);
        });
        if (!ok || closed || conn.closeAfterReply || conn.resetAfterReply) break;
    }

    if (conn.resetAfterReply) {
        // No TLS or socket shutdown on this path: an orderly close would reach the client before
        // the reset.
        ResetConnection(sock);
    } else {
        // OpenSSL forbids SSL_shutdown after a fatal error, hence the check of ok.
        if (ssl && ok) SSL_shutdown(ssl.get());
        shutdown(sock, SHUT_RDWR);
    }
    return ok;
}

// The member templates are defined in this file, so both kinds are instantiated here for the
// header's extern declarations.
template class HookedServer<httplib::Server>;
template class HookedServer<httplib::SSLServer>;

} // namespace sonavo::sim
