// Fetches every address of a list with WebRequest, one after another on one thread, the way
// the download jobs fetch an album's audio (address only, default headers and time-out), and
// writes each body to OUT_DIR/<line number>.m4a. Prints the wall time of the whole loop.
//
// Usage: web_request_bench URL_LIST OUT_DIR
// Exit status 1 when any fetch did not give status 200 with a body.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "net/web_request.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: web_request_bench URL_LIST OUT_DIR\n";
        return 2;
    }
    std::ifstream list(argv[1]);
    std::vector<std::string> addresses;
    for (std::string line; std::getline(list, line);)
        if (!line.empty()) addresses.push_back(line);
    if (addresses.empty()) {
        std::cerr << "web_request_bench: no addresses in " << argv[1] << "\n";
        return 2;
    }

    const std::string outDir = argv[2];
    int failures = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        int status = 0;
        sonavo::net::WebRequestOptions options;
        options.statusCode = &status; // an output only: the request is the job's address-only GET
        const std::string body = sonavo::net::WebRequest(addresses[i], options);
        if (status != 200 || body.empty()) {
            std::cerr << "web_request_bench: " << addresses[i] << " gave status " << status << "\n";
            ++failures;
        }
        std::ofstream(outDir + "/" + std::to_string(i + 1) + ".m4a", std::ios::binary)
            .write(body.data(), static_cast<std::streamsize>(body.size()));
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    std::printf("webrequest_loop_seconds %.3f\n", seconds.count());
    return failures == 0 ? 0 : 1;
}
