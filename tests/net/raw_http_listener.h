// A tiny HTTP/1.1 server on 127.0.0.1 that records every request byte for byte (header
// order and case included) and answers with whatever the test's responder returns. One
// connection at a time; a reply with "Connection: close" closes its connection, any other
// keeps it for the next request until the client hangs up or another client connects. An
// empty reply means "never answer": the connection is held open until the client gives up or
// the listener stops; a reply that ends with kThenHold is sent without it and the connection is
// then held the same way (a head without its body, a body that stops coming).
// connections() counts the connections accepted.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sonavo::test {

struct RawRequest {
    std::string head; // request line and header lines, CR LF each, without the blank line
    std::string body;

    std::string requestLine() const { return head.substr(0, head.find("\r\n")); }
    std::string method() const { return requestLine().substr(0, requestLine().find(' ')); }
    std::string target() const {
        const std::string line = requestLine();
        const auto first = line.find(' ');
        return line.substr(first + 1, line.rfind(' ') - first - 1);
    }
    // The header lines exactly as sent, in order.
    std::vector<std::string> headerLines() const {
        std::vector<std::string> lines;
        std::size_t start = head.find("\r\n");
        while (start != std::string::npos && start + 2 < head.size()) {
            const std::size_t end = head.find("\r\n", start + 2);
            lines.push_back(
                head.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2));
            start = end;
        }
        return lines;
    }
    // Names of the header lines, in order.
    std::vector<std::string> headerNames() const {
        std::vector<std::string> names;
        for (const auto& line : headerLines())
            names.push_back(line.substr(0, line.find(':')));
        return names;
    }
    // The raw line of the first header of that name (exact case), empty when absent.
    std::string headerLine(const std::string& name) const {
        for (const auto& line : headerLines())
            if (line.compare(0, name.size() + 1, name + ":") == 0) return line;
        return {};
    }
};

// Appended to a reply: send what comes before, then hold the connection open.
inline const std::string kThenHold("\0hold\0", 6);

// A complete reply that closes its connection.
inline std::string HttpReply(int status, const std::string& body,
                             const std::vector<std::string>& headerLines = {}) {
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& line : headerLines)
        reply += line + "\r\n";
    reply += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return reply;
}

// A complete 200 reply that keeps its connection open for the next request.
inline std::string KeepAliveReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class RawHttpListener {
  public:
    using Responder = std::function<std::string(const RawRequest&)>;

    explicit RawHttpListener(Responder responder) : responder_(std::move(responder)) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listenFd_, 16) != 0 ||
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }

    ~RawHttpListener() {
        stopping_ = true;
        thread_.join();
        ::close(listenFd_);
    }

    RawHttpListener(const RawHttpListener&) = delete;
    RawHttpListener& operator=(const RawHttpListener&) = delete;

    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path = "/") const { return "http://" + hostPort() + path; }

    std::vector<RawRequest> requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }
    int connections() const { return connections_; }

  private:
    // Waits up to 50 ms for the descriptor; false when nothing came or the listener stops.
    bool WaitReadable(int fd) const {
        pollfd entry{fd, POLLIN, 0};
        return !stopping_ && ::poll(&entry, 1, 50) > 0;
    }

    void Serve() {
        while (!stopping_) {
            if (!WaitReadable(listenFd_)) continue;
            const int client = ::accept(listenFd_, nullptr, nullptr);
            if (client < 0) continue;
            ++connections_;
            HandleConnection(client);
            ::close(client);
        }
    }

    // True when another client waits to be accepted.
    bool ClientWaiting() const {
        pollfd entry{listenFd_, POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0;
    }

    void HandleConnection(int client) {
        std::string data;
        while (!stopping_ && HandleRequest(client, data)) {
        }
    }

    // Serves one request of the connection; true when the connection stays for another.
    bool HandleRequest(int client, std::string& data) {
        char buffer[65536];
        // Reads the head, then the body by its Content-Length.
        std::size_t headEnd = data.find("\r\n\r\n");
        std::size_t bodyLength = 0;
        const auto readBodyLength = [&] {
            RawRequest probe{data.substr(0, headEnd), {}};
            for (const auto& line : probe.headerLines())
                if (line.size() > 15 && strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
                    bodyLength = std::stoul(line.substr(15));
        };
        if (headEnd != std::string::npos) readBodyLength();
        while (!stopping_) {
            if (headEnd != std::string::npos && data.size() >= headEnd + 4 + bodyLength) break;
            // An idle kept connection gives way to a new client.
            if (data.empty() && ClientWaiting()) return false;
            if (!WaitReadable(client)) continue;
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            data.append(buffer, static_cast<std::size_t>(got));
            if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos)
                readBodyLength();
        }
        if (stopping_) return false;
        RawRequest request{data.substr(0, headEnd), data.substr(headEnd + 4, bodyLength)};
        data.erase(0, headEnd + 4 + bodyLength);
        {
            std::lock_guard guard(lock_);
            requests_.push_back(request);
        }
        std::string reply = responder_(request);
        const bool hold = reply.empty() || reply.ends_with(kThenHold);
        if (!reply.empty() && hold) reply.resize(reply.size() - kThenHold.size());
        std::size_t sent = 0;
        while (sent < reply.size()) {
            const ssize_t put = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (put <= 0) return false;
            sent += static_cast<std::size_t>(put);
        }
        if (hold) {
            // Hold the connection until the client hangs up or we stop.
            while (!stopping_) {
                if (WaitReadable(client) && ::recv(client, buffer, sizeof buffer, 0) <= 0) return false;
            }
            return false;
        }
        const std::string replyHead = reply.substr(0, reply.find("\r\n\r\n"));
        return replyHead.find("\r\nConnection: close") == std::string::npos;
    }

    Responder responder_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<RawRequest> requests_;
};

// A loopback port on which nothing listens.
inline int UnusedLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace sonavo::test
