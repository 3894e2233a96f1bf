/*
 * Runs sonavo-sim as a child process and turns its request log into objects that tests can check.
 * The constructor translates the options into arguments, spawns the child with its standard output
 * on a pipe, and returns only after reading the address and, for HTTPS, the CA path from it. Impl
 * owns the process, the pipe and the sandbox with their files, and its destructor ends the child
 * before the sandbox goes. requests() reads the log file anew at each call, from the offset that
 * clearRequests() last recorded. useAsPlatform() sets environment variables, which hold for the
 * whole process.
 */
#include "support/sim_server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio_bytes.h"
#include "support/test_fixtures.h"

extern char** environ;

namespace sonavo::test {
namespace {

// Reads one line from the child's stdout within the deadline; false at end of file or time-out.
bool ReadLine(int fd, std::string& pending, std::string& line,
              std::chrono::steady_clock::time_point deadline) {
    while (true) {
        // Bytes after the newline stay in pending, so successive calls must pass the same string:
        // when one read delivers both the address and the CA line, the second call returns without
        // touching the pipe.
        const auto newline = pending.find('\n');
        if (newline != std::string::npos) {
            line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is worked out anew each round, so interrupted polls and partial reads
        // share one deadline. Leaving here also keeps a negative value from poll(), which would
        // take it as no time limit.
        if (left.count() <= 0) return false;
        pollfd pfd{fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[512];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // Zero means that no writer is left, for instance because the child has exited; a last
        // line without a newline is not delivered.
        if (n <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// Turns the UTF-8 form of U+0080 to U+00FF back into single bytes: C3 A9 gives (03 << 6) | 29 =
// E9. Each lead byte takes exactly one byte after it, so the text must hold no character above
// U+00FF.
std::string FromLatin1(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xC0 && i + 1 < text.size()) {
            bytes += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
        } else {
            bytes += static_cast<char>(c);
        }
    }
    return bytes;
}

} // namespace

struct SimServer::Impl {
    SandboxDir files;
    pid_t pid = -1;
    int stdoutFd = -1;
    std::string host;
    std::string baseUrl;
    std::string caFile;
    std::filesystem::path log;
    std::uintmax_t logStart = 0; // bytes of the log that clearRequests() set aside

    // The cleanup sits in Impl so that it also runs when the SimServer constructor throws: impl_
    // is complete by then, the server is not. The -1 defaults mark what was never acquired.
    ~Impl() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            // The simulator ends its stalls at once on SIGTERM; the kill is for a hung one.
            int status = 0;
            // With WNOHANG waitpid returns 0 while the child still runs; the call that returns its
            // pid has also reaped it and filled status, which is why status is read only when
            // ended is true.
            const bool ended = waitFor([this, &status] { return waitpid(pid, &status, WNOHANG) == pid; },
                                       std::chrono::seconds(10));
            if (!ended) {
                kill(pid, SIGKILL);
                // SIGKILL cannot be caught, so a wait without a limit is enough here, and it
                // leaves no zombie.
                waitpid(pid, nullptr, 0);
            } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                // A clean stop exits with 0; anything else is a crash or a sanitizer report
                // (printed on its standard error) in the simulator.
                ADD_FAILURE() << "sonavo-sim ended with "
                              << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                    : "signal " + std::to_string(WTERMSIG(status)));
            }
        }
        if (stdoutFd >= 0) close(stdoutFd);
    }
};

std::string SimRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return {};
}

// Tells an absent header from one sent with an empty value; header() returns an empty string for
// both.
bool SimRequest::hasHeader(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return true;
    }
    return false;
}

SimServer::SimServer(SimOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.log = d.files.path() / "requests.jsonl";
    // Port 0 leaves the choice of a free port to the system, so the real address has to be read
    // back from the child's output.
    std::vector<std::string> args = {SONAVO_SIM_PATH, "--port", "0", "--request-log", d.log.string()};
    if (!options.catalogueJson.empty()) {
        const auto catalogue = d.files.path() / "catalogue.json";
        WriteFileBytes(catalogue, options.catalogueJson);
        args.insert(args.end(), {"--catalogue", catalogue.string()});
    }
    if (!options.staticDir.empty()) args.insert(args.end(), {"--static", options.staticDir.string()});
    if (options.http) {
        args.push_back("--http");
    } else {
        args.insert(args.end(), {"--ca-out", (d.files.path() / "ca.pem").string()});
    }
    if (options.rateBytesPerSecond > 0)
        args.insert(args.end(), {"--rate", std::to_string(options.rateBytesPerSecond)});
    if (options.stallSeconds > 0)
        args.insert(args.end(), {"--stall-seconds", std::to_string(options.stallSeconds)});
    if (options.latencyMs > 0) args.insert(args.end(), {"--latency-ms", std::to_string(options.latencyMs)});
    if (options.chaosPercent > 0 || options.chaosSeed != 0) {
        args.insert(args.end(), {"--chaos", std::to_string(options.chaosPercent), "--seed",
                                 std::to_string(options.chaosSeed)});
    }

    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child; only the copy that dup2 puts on its
    // standard output stays open there.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("sonavo-sim: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&d.pid, SONAVO_SIM_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While this process held a write end, the pipe would never report end of file, and a child
    // that died early would be noticed only at the deadline.
    close(pipeFds[1]);
    d.stdoutFd = pipeFds[0];
    // posix_spawn returns the error number instead of setting errno. The pid may be undefined
    // after a failure, so it is reset before the destructor can send a signal to it.
    if (rc != 0) {
        d.pid = -1;
        throw std::runtime_error(std::string("cannot start ") + SONAVO_SIM_PATH + ": " + strerror(rc));
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string pending;
    std::string line;
    if (!ReadLine(d.stdoutFd, pending, line, deadline)) throw std::runtime_error("sonavo-sim did not start");
    d.baseUrl = line;
    const auto hostStart = line.find("://");
    if (hostStart == std::string::npos) throw std::runtime_error("sonavo-sim printed no address: " + line);
    d.host = line.substr(hostStart + 3, line.find('/', hostStart + 3) - hostStart - 3);
    if (!options.http) {
        if (!ReadLine(d.stdoutFd, pending, line, deadline) || line.rfind("ca: ", 0) != 0) {
            throw std::runtime_error("sonavo-sim printed no CA file");
        }
        d.caFile = line.substr(4);
    }
}

// Defaulted here and not in the header because unique_ptr needs the complete Impl to delete it.
SimServer::~SimServer() = default;

std::string SimServer::host() const {
    return impl_->host;
}
std::string SimServer::baseUrl() const {
    return impl_->baseUrl;
}
std::string SimServer::caFile() const {
    return impl_->caFile;
}

void SimServer::useAsPlatform() const {
    setenv("SONAVO_PLATFORM_HOST", impl_->host.c_str(), 1);
    setenv("SONAVO_TOOL_SERVER", impl_->baseUrl.c_str(), 1);
    if (impl_->caFile.empty()) {
        // Drops the CA path that an earlier HTTPS simulator may have left in the environment.
        unsetenv("SONAVO_CA_FILE");
    } else {
        setenv("SONAVO_CA_FILE", impl_->caFile.c_str(), 1);
    }
}

std::vector<SimRequest> SimServer::requests() const {
    std::vector<SimRequest> result;
    std::ifstream in(impl_->log, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(impl_->logStart));
    std::string line;
    // Only whole lines: the simulator may be writing the next one.
    while (std::getline(in, line) && !in.eof()) {
        const auto entry = nlohmann::json::parse(line);
        // The flag belongs to the single log entry and applies to its method, target and headers
        // alike.
        const bool latin1 = entry.value("latin1", false);
        auto text = [latin1](const nlohmann::json& value) {
            return latin1 ? FromLatin1(value.get<std::string>()) : value.get<std::string>();
        };
        SimRequest request;
        request.method = text(entry.at("method"));
        request.target = text(entry.at("target"));
        for (const auto& header : entry.at("headers"))
            request.headers.emplace_back(text(header[0]), text(header[1]));
        request.connection = entry.value("connection", std::uint64_t{0});
        result.push_back(std::move(request));
    }
    return result;
}

void SimServer::clearRequests() {
    std::error_code ec;
    const auto size = std::filesystem::file_size(impl_->log, ec);
    // Only the offset moves; the file the child writes to is left alone. If its size cannot be
    // read, reading starts at the beginning.
    impl_->logStart = ec ? 0 : size;
}

std::string SimAudioBytes(const std::string& trackId, std::int64_t size) {
    return sim::SimAudioBytes(trackId, size);
}

} // namespace sonavo::test
