// Starts sonavo-sim (the local HTTPS stand-in for the platform, the tool server and the
// update server) as a child process on a free loopback port, and reads its request log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sonavo::test {

struct SimOptions {
    std::string catalogueJson;       // UTF-8 JSON catalogue; empty: the built-in demo catalogue
    std::filesystem::path staticDir; // served at "/" for paths that are not API or audio paths; may be empty
    bool http = false;               // plain HTTP instead of HTTPS
    std::int64_t rateBytesPerSecond = 0; // per connection; 0: unlimited
    int latencyMs = 0;                   // added before every reply
    int stallSeconds = 0;                // length of the "stall" fault; 0: the simulator's default (30 s)
    int chaosPercent = 0;                // share of requests answered with a random fault; 0: none
    std::uint64_t chaosSeed = 0;         // seeds their sequence; either set: --chaos is passed
};

struct SimRequest {
    std::string method;
    std::string target;                                       // path and query as received
    std::vector<std::pair<std::string, std::string>> headers; // in the order received
    std::uint64_t connection = 0; // the connection it came on: numbered from 1 as accepted
    // Value of the first header of that name (case-insensitive), empty when absent.
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

class SimServer {
  public:
    explicit SimServer(SimOptions options = {});
    ~SimServer(); // stops the child
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    std::string host() const;    // "127.0.0.1:PORT"
    std::string baseUrl() const; // "https://127.0.0.1:PORT/" (http:// with SimOptions::http)
    std::string caFile() const;  // PEM file of the simulator's CA

    // Points this process at the simulator: SONAVO_PLATFORM_HOST, SONAVO_CA_FILE and
    // SONAVO_TOOL_SERVER (= baseUrl()).
    void useAsPlatform() const;

    // Every request received so far, in order (read from the simulator's request log).
    std::vector<SimRequest> requests() const;
    void clearRequests();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The bytes the simulator serves as the audio of a track (or a /blob/ file) of that size:
// deterministic, so tests can compare downloads byte for byte.
std::string SimAudioBytes(const std::string& trackId, std::int64_t size);

} // namespace sonavo::test
