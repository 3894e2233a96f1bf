// The simulator's routes: the platform's three API endpoints, track audio, /blob/ files and the
// static folder, with the fault modes, the added latency and the request log.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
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
    int chaosPercent = 0; // share of requests that get a random fault; 0: none
    std::uint64_t chaosSeed = 0;
};

// The fault a request gets: a mode of the README's table, and the Retry-After of a status fault.
struct Fault {
    std::string mode;
    std::string retryAfter;
};

// A fault the catalogue sets for one endpoint of one entry.
struct FaultSetting {
    std::string mode;
    std::int64_t times = -1; // breaks only the first that many requests; -1: all
    std::string retryAfter;
    std::string key; // names the endpoint and entry whose requests are counted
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
    void Redirect(const httplib::Request& req, httplib::Response& res);
    // ?fault= wins over the catalogue's setting; both may be limited to a number of requests.
    Fault ChooseFault(const httplib::Request& req, const FaultSetting& setting);
    // With --chaos: a fault for this request, or none.
    std::string ChooseChaos();
    void ServeJson(const httplib::Request& req, httplib::Response& res, std::string json, Fault fault);
    void ServeBody(const httplib::Request& req, httplib::Response& res, const Body& body, Fault fault);
    // The steps of ServeBody.
    static Body ErrorBody(int status);
    // Narrows start/length to a Range the request asked for; false when it was answered
    // with 416 instead.
    static bool ApplyRange(const httplib::Request& req, const Connection* conn, const Body& body,
                           const std::string& fault, httplib::Response& res, std::uint64_t& start,
                           std::uint64_t& length);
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
    std::mutex faultCountMutex_;
    std::map<std::string, std::int64_t> faultCounts_; // requests seen per FaultSetting::key or target
    std::mutex chaosMutex_;
    std::mt19937_64 chaosRandom_; // one sequence for the whole run, so a seed repeats it
};

} // namespace sonavo::sim
