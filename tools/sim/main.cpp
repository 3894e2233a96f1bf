// sonavo-sim: a local HTTPS (or HTTP) stand-in for the audio platform, the tool server and the
// update server, used by the tests, the demo and the benchmarks. Options: README.md.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <pthread.h>
#include <stdlib.h>

#include <openssl/pem.h>

#include "catalogue.h"
#include "certificates.h"
#include "connection.h"
#include "service.h"

namespace {

using namespace sonavo::sim;

struct Options {
    int port = 0;
    std::string bind = "127.0.0.1";
    bool http = false;
    std::string catalogue;
    std::string staticDir;
    std::string caOut;
    std::string cert;
    std::string key;
    std::string requestLog;
    std::int64_t rate = 0;
    int latencyMs = 0;
    int stallSeconds = 30;
};

constexpr const char* kUsage =
    "usage: sonavo-sim [--port N] [--bind ADDRESS] [--http] [--catalogue FILE] [--static DIR]\n"
    "                  [--ca-out FILE] [--cert FILE --key FILE] [--request-log FILE]\n"
    "                  [--rate BYTES_PER_SEC] [--latency-ms N] [--stall-seconds N]\n";

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--http") {
            options.http = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        }
        if (i + 1 >= argc) {
            std::cerr << "sonavo-sim: " << arg << " needs a value\n";
            return false;
        }
        const std::string value = argv[++i];
        try {
            if (arg == "--port")
                options.port = std::stoi(value);
            else if (arg == "--bind")
                options.bind = value;
            else if (arg == "--catalogue")
                options.catalogue = value;
            else if (arg == "--static")
                options.staticDir = value;
            else if (arg == "--ca-out")
                options.caOut = value;
            else if (arg == "--cert")
                options.cert = value;
            else if (arg == "--key")
                options.key = value;
            else if (arg == "--request-log")
                options.requestLog = value;
            else if (arg == "--rate")
                options.rate = std::stoll(value);
            else if (arg == "--latency-ms")
                options.latencyMs = std::stoi(value);
            else if (arg == "--stall-seconds")
                options.stallSeconds = std::stoi(value);
            else {
                std::cerr << "sonavo-sim: unknown option " << arg << "\n";
                return false;
            }
        } catch (const std::exception&) {
            std::cerr << "sonavo-sim: bad value for " << arg << ": " << value << "\n";
            return false;
        }
    }
    if (options.cert.empty() != options.key.empty()) {
        std::cerr << "sonavo-sim: --cert and --key go together\n";
        return false;
    }
    return true;
}

bool ReadFile(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

bool LoadIdentity(const Options& options, ServerIdentity& id) {
    std::unique_ptr<FILE, decltype(&fclose)> certFile(fopen(options.cert.c_str(), "r"), &fclose);
    std::unique_ptr<FILE, decltype(&fclose)> keyFile(fopen(options.key.c_str(), "r"), &fclose);
    if (!certFile || !keyFile) return false;
    id.cert.reset(PEM_read_X509(certFile.get(), nullptr, nullptr, nullptr));
    id.key.reset(PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
    return id.cert && id.key;
}

// Removes the folder of a CA file that the simulator chose itself.
struct TempDir {
    std::filesystem::path path;
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

template <class ServerType> int BindPort(ServerType& server, const Options& options) {
    int port = options.port;
    if (port == 0) {
        port = server.bind_to_any_port(options.bind);
    } else if (!server.bind_to_port(options.bind, port)) {
        port = -1;
    }
    if (port > 0) server.WidenBacklog();
    return port;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::cerr << kUsage;
        return 2;
    }

    // Stop signals are taken by sigwait below; every thread started from here inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN); // a client that hangs up must not end the simulator

    std::string catalogueText = Catalogue::DemoJson();
    if (!options.catalogue.empty() && !ReadFile(options.catalogue, catalogueText)) {
        std::cerr << "sonavo-sim: cannot read the catalogue " << options.catalogue << "\n";
        return 2;
    }
    Catalogue catalogue;
    std::string error;
    if (!catalogue.Parse(catalogueText, error)) {
        std::cerr << "sonavo-sim: bad catalogue: " << error << "\n";
        return 2;
    }

    Stopper stopper;
    Service service(catalogue, stopper);
    ServiceOptions serviceOptions;
    serviceOptions.staticDir = options.staticDir;
    serviceOptions.requestLog = options.requestLog;
    serviceOptions.latencyMs = options.latencyMs;
    serviceOptions.stallSeconds = options.stallSeconds;
    if (!service.Configure(serviceOptions, error)) {
        std::cerr << "sonavo-sim: " << error << "\n";
        return 2;
    }

    ConnectionSettings settings;
    settings.rateBytesPerSecond = options.rate;
    settings.onRequest = [&service](httplib::Request& req, Connection& conn) {
        service.OnRequest(req, conn);
    };

    std::unique_ptr<PlainServer> plain;
    std::unique_ptr<TlsServer> tls;
    ServerIdentity identity;
    TempDir caDir;
    std::string caPath;
    int port = -1;
    if (options.http) {
        plain = std::make_unique<PlainServer>(settings);
    } else {
        if (!options.cert.empty()) {
            if (!LoadIdentity(options, identity)) {
                std::cerr << "sonavo-sim: cannot load " << options.cert << " and " << options.key << "\n";
                return 2;
            }
            caPath = options.cert;
        } else {
            identity = MakeServerIdentity(error);
            if (!identity.cert) {
                std::cerr << "sonavo-sim: " << error << "\n";
                return 1;
            }
        }
        const std::string caPem =
            CertificatePem(identity.caCert ? identity.caCert.get() : identity.cert.get());
        if (!options.caOut.empty()) {
            caPath = options.caOut;
        } else if (caPath.empty()) {
            std::string pattern = (std::filesystem::temp_directory_path() / "sonavo-sim-XXXXXX").string();
            if (!mkdtemp(pattern.data())) {
                std::cerr << "sonavo-sim: cannot make a temporary folder\n";
                return 1;
            }
            caDir.path = pattern;
            caPath = (caDir.path / "ca.pem").string();
        }
        if (caPath != options.cert && !WriteFile(caPath, caPem)) {
            std::cerr << "sonavo-sim: cannot write " << caPath << "\n";
            return 1;
        }
        tls = std::make_unique<TlsServer>(settings, identity.cert.get(), identity.key.get());
        if (!tls->is_valid()) {
            std::cerr << "sonavo-sim: the TLS set-up failed\n";
            return 1;
        }
    }

    httplib::Server& server = plain ? static_cast<httplib::Server&>(*plain) : *tls;
    // Benchmarks hold many connections open at once; httplib's own pool is sized by the cores.
    server.new_task_queue = [] { return new httplib::ThreadPool(128); };
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(10);
    server.set_read_timeout(10);
    server.set_write_timeout(30);
    service.Install(server);

    port = plain ? BindPort(*plain, options) : BindPort(*tls, options);
    if (port <= 0) {
        std::cerr << "sonavo-sim: cannot listen on " << options.bind << ":" << options.port << "\n";
        return 1;
    }
    const std::string host =
        options.bind.find(':') != std::string::npos ? "[" + options.bind + "]" : options.bind;
    const std::string baseUrl =
        std::string(options.http ? "http" : "https") + "://" + host + ":" + std::to_string(port) + "/";
    service.SetBaseUrl(baseUrl);

    std::cout << baseUrl << "\n";
    if (!options.http) std::cout << "ca: " << std::filesystem::absolute(caPath).string() << "\n";
    std::cout << std::flush;

    std::thread listener([&server] { server.listen_after_bind(); });
    int signal = 0;
    sigwait(&stopSignals, &signal);
    stopper.Stop();
    server.stop();
    if (plain) plain->AbortConnections();
    if (tls) tls->AbortConnections();
    listener.join();
    return 0;
}
