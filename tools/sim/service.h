// The simulator's routes: the platform's three API endpoints, track audio, /blob/ files and the
// static folder, with the fault modes, the added latency and the request log.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include <httplib.h>

#include "catalogue.h"
#include "connection.h"

namespace sonavo::sim {

// Lets long waits (stalls, latency) end early when the simulator shuts down.
class Stopper {
  public:
    void Stop();
    bool Stopped();
    // Waits that long; false when stopped meanwhile.
    bool Sleep(std::chrono::milliseconds duration);

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
};

struct ServiceOptions {
    std::string baseUrl; // "https://127.0.0.1:PORT/", set once the port is known
    std::filesystem::path staticDir;
    std::filesystem::path requestLog;
    int latencyMs = 0;
    int stallSeconds = 30;
};

class Service {
  public:
    Service(const Catalogue& catalogue, Stopper& stopper);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // False with a message in error when the request log cannot be opened.
    bool Configure(ServiceOptions options, std::string& error);
    void SetBaseUrl(const std::string& baseUrl) { options_.baseUrl = baseUrl; }

    void Install(httplib::Server& server);
    void OnRequest(httplib::Request& req, Connection& conn);

  private:
    struct Body;
    void Route(const httplib::Request& req, httplib::Response& res);
    void TrackList(const httplib::Request& req, httplib::Response& res);
    void AudioAddress(const httplib::Request& req, httplib::Response& res);
    void TrackInfo(const httplib::Request& req, httplib::Response& res);
    void Audio(const httplib::Request& req, httplib::Response& res, const std::string& trackId);
    void Blob(const httplib::Request& req, httplib::Response& res);
    void Static(const httplib::Request& req, httplib::Response& res);
    void ServeJson(const httplib::Request& req, httplib::Response& res, std::string json, std::string fault);
    void ServeBody(const httplib::Request& req, httplib::Response& res, const Body& body, std::string fault);
    // The steps of ServeBody.
    static Body ErrorBody(int status);
    // Narrows start/length to a Range the request asked for; false when it was answered
    // with 416 instead.
    static bool ApplyRange(const Connection* conn, const Body& body, const std::string& fault,
                           httplib::Response& res, std::uint64_t& start, std::uint64_t& length);
    void ProvideCloseDelimited(httplib::Response& res, Connection* conn, const Body& body,
                               std::uint64_t start, std::uint64_t length);
    void ProvideSized(httplib::Response& res, const Body& body, std::uint64_t start, std::uint64_t length,
                      const std::string& fault);
    void LogRequest(const Connection& conn);

    const Catalogue& catalogue_;
    Stopper& stopper_;
    ServiceOptions options_;
    int logFd_ = -1;
    std::mutex logMutex_;
};

} // namespace sonavo::sim
