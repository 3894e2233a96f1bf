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

// Port 0 picks a free port, rate 0 means no limit, and an empty catalogue name selects the demo
// one.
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
    int chaosPercent = 0;
    std::uint64_t seed = 0;
};

constexpr const char* kUsage =
    "usage: sonavo-sim [--port N] [--bind ADDRESS] [--http] [--catalogue FILE] [--static DIR]\n"
    "                  [--ca-out FILE] [--cert FILE --key FILE] [--request-log FILE]\n"
    "                  [--rate BYTES_PER_SEC] [--latency-ms N] [--stall-seconds N]\n"
    "                  [--chaos PERCENT] [--seed N]\n";

// A repeated option overwrites the earlier value. Checks that involve two options or a range run
// after the loop, so the order of arguments does not matter.
bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options without a value are handled before the check for a following argument, so --http
        // may come last.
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
        // The next argument is taken whatever it looks like: in "--port --http" the value is
        // "--http", which stoi rejects.
        const std::string value = argv[++i];
        // The number conversions throw for text without a leading number and for values out of
        // range, such as port 99999999999; both end as the same message.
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
            else if (arg == "--chaos")
                options.chaosPercent = std::stoi(value);
            else if (arg == "--seed")
                options.seed = std::stoull(value);
            else {
                std::cerr << "sonavo-sim: unknown option " << arg << "\n";
                return false;
            }
        } catch (const std::exception&) {
            std::cerr << "sonavo-sim: bad value for " << arg << ": " << value << "\n";
            return false;
        }
    }
    if (options.chaosPercent < 0 || options.chaosPercent > 100) {
        std::cerr << "sonavo-sim: --chaos takes a percentage from 0 to 100\n";
        return false;
    }
    // True when just one of the two was given.
    if (options.cert.empty() != options.key.empty()) {
        std::cerr << "sonavo-sim: --cert and --key go together\n";
        return false;
    }
    return true;
}

bool ReadFile(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    // On failure bytes is left as it was; an empty file succeeds with empty text.
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // A failed open shows up here too, since the stream then stays in its failed state.
    return static_cast<bool>(out);
}

bool LoadIdentity(const Options& options, ServerIdentity& id) {
    // unique_ptr skips its deleter for null, so a file that did not open is not passed to fclose.
    std::unique_ptr<FILE, decltype(&fclose)> certFile(fopen(options.cert.c_str(), "r"), &fclose);
    std::unique_ptr<FILE, decltype(&fclose)> keyFile(fopen(options.key.c_str(), "r"), &fclose);
    if (!certFile || !keyFile) return false;
    // Only the first certificate in the file is read. caCert stays empty, and WriteCaFile uses
    // that to recognise a given identity.
    id.cert.reset(PEM_read_X509(certFile.get(), nullptr, nullptr, nullptr));
    id.key.reset(PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr));
    return id.cert && id.key;
}

// Removes the folder of a CA file that the simulator chose itself.
struct TempDir {
    std::filesystem::path path;
    ~TempDir() {
        std::error_code ec;
        // An empty path means no folder was made. The error_code form keeps a failed removal from
        // throwing out of the destructor.
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// Gives the bound port, or a value of 0 or less on failure. It is a template because WidenBacklog
// belongs to HookedServer, not to the httplib base.
template <class ServerType> int BindPort(ServerType& server, const Options& options) {
    int port = options.port;
    if (port == 0) {
        port = server.bind_to_any_port(options.bind);
    } else if (!server.bind_to_port(options.bind, port)) {
        port = -1;
    }
    // Only a successful bind leaves a socket whose backlog can be changed.
    if (port > 0) server.WidenBacklog();
    return port;
}

// Stop signals are taken by sigwait in the main thread; every thread started afterwards
// inherits the mask.
sigset_t BlockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Unblocked, these signals would by default end the process at once, skipping the destructor
    // that removes the temporary CA folder.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN); // a client that hangs up must not end the simulator
    return stopSignals;
}

// The catalogue from --catalogue, else the built-in demo one.
bool LoadCatalogue(const Options& options, Catalogue& catalogue) {
    std::string catalogueText = Catalogue::DemoJson();
    // The text starts as the demo catalogue and is replaced only when a file was named.
    if (!options.catalogue.empty() && !ReadFile(options.catalogue, catalogueText)) {
        std::cerr << "sonavo-sim: cannot read the catalogue " << options.catalogue << "\n";
        return false;
    }
    std::string error;
    if (!catalogue.Parse(catalogueText, error)) {
        std::cerr << "sonavo-sim: bad catalogue: " << error << "\n";
        return false;
    }
    return true;
}

// The rate is missing here because the connection loop applies it; main passes it through
// ConnectionSettings.
bool ConfigureService(Service& service, const Options& options) {
    ServiceOptions serviceOptions;
    serviceOptions.staticDir = options.staticDir;
    serviceOptions.requestLog = options.requestLog;
    serviceOptions.latencyMs = options.latencyMs;
    serviceOptions.stallSeconds = options.stallSeconds;
    serviceOptions.chaosPercent = options.chaosPercent;
    serviceOptions.chaosSeed = options.seed;
    std::string error;
    if (!service.Configure(serviceOptions, error)) {
        std::cerr << "sonavo-sim: " << error << "\n";
        return false;
    }
    return true;
}

// The server of the kind asked for, and what the TLS one needs kept alive beside it.
struct Servers {
    // MakeServer fills exactly one of plain and tls when it succeeds. Call server() only after
    // that, as it dereferences tls whenever plain is empty.
    std::unique_ptr<PlainServer> plain;
    std::unique_ptr<TlsServer> tls;
    ServerIdentity identity;
    // Lives as long as the servers, so a temporary CA file stays readable until the simulator
    // ends.
    TempDir caDir;
    std::string caPath;

    httplib::Server& server() { return plain ? static_cast<httplib::Server&>(*plain) : *tls; }
};

// The steps below return the exit status of a failed start-up, 0 when they succeeded.

// The given certificate and key, or a fresh identity of our own.
int LoadServerIdentity(const Options& options, Servers& servers) {
    if (!options.cert.empty()) {
        // Unusable input from the user gives status 2, as in main; a failure of the simulator's
        // own steps gives 1.
        if (!LoadIdentity(options, servers.identity)) {
            std::cerr << "sonavo-sim: cannot load " << options.cert << " and " << options.key << "\n";
            return 2;
        }
        // Clients can be pointed at the given certificate itself; a non-empty path also tells
        // WriteCaFile that no temporary folder is needed.
        servers.caPath = options.cert;
        return 0;
    }
    std::string error;
    servers.identity = MakeServerIdentity(error);
    // Checking one pointer is enough, because MakeServerIdentity returns them all empty on
    // failure.
    if (!servers.identity.cert) {
        std::cerr << "sonavo-sim: " << error << "\n";
        return 1;
    }
    return 0;
}

// Writes the CA certificate where clients will look for it: --ca-out, else a temporary
// folder of our own; a given certificate file is already in place.
int WriteCaFile(const Options& options, Servers& servers) {
    const ServerIdentity& identity = servers.identity;
    // A fresh identity publishes its CA; a given one has no CA here, so its own certificate takes
    // that place.
    const std::string caPem = CertificatePem(identity.caCert ? identity.caCert.get() : identity.cert.get());
    if (!options.caOut.empty()) {
        servers.caPath = options.caOut;
    } else if (servers.caPath.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "sonavo-sim-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern holds the real folder name
        // afterwards.
        if (!mkdtemp(pattern.data())) {
            std::cerr << "sonavo-sim: cannot make a temporary folder\n";
            return 1;
        }
        // Setting the path hands the folder to TempDir for removal. A file named by --ca-out is
        // never registered there and remains.
        servers.caDir.path = pattern;
        servers.caPath = (servers.caDir.path / "ca.pem").string();
    }
    // A given certificate must not be overwritten with the single certificate read from it. The
    // comparison also covers --ca-out naming that same file.
    if (servers.caPath != options.cert && !WriteFile(servers.caPath, caPem)) {
        std::cerr << "sonavo-sim: cannot write " << servers.caPath << "\n";
        return 1;
    }
    return 0;
}

int MakeServer(const Options& options, const ConnectionSettings& settings, Servers& servers) {
    // Plain HTTP needs no identity or CA file, so caPath stays empty.
    if (options.http) {
        servers.plain = std::make_unique<PlainServer>(settings);
        return 0;
    }
    // The identity must be loaded first: WriteCaFile reads both its certificates and the path it
    // may have set.
    if (const int status = LoadServerIdentity(options, servers); status != 0) return status;
    if (const int status = WriteCaFile(options, servers); status != 0) return status;
    servers.tls =
        std::make_unique<TlsServer>(settings, servers.identity.cert.get(), servers.identity.key.get());
    // The constructor does not report a bad certificate or key by itself, so it is asked for here.
    if (!servers.tls->is_valid()) {
        std::cerr << "sonavo-sim: the TLS set-up failed\n";
        return 1;
    }
    return 0;
}

// A connection keeps its worker for its whole life, idle waits included, so 128 threads serve up
// to 128 connections at once and later ones queue.
void TuneServer(httplib::Server& server) {
    // Benchmarks hold many connections open at once; httplib's own pool is sized by the cores.
    server.new_task_queue = [] { return new httplib::ThreadPool(128); };
    // These limits are read by process_and_close_socket: 1000 requests per connection and 10 idle
    // seconds between them.
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(10);
    server.set_read_timeout(10);
    server.set_write_timeout(30);
}

std::string BaseUrl(const Options& options, int port) {
    const std::string host =
        options.bind.find(':') != std::string::npos ? "[" + options.bind + "]" : options.bind;
    return std::string(options.http ? "http" : "https") + "://" + host + ":" + std::to_string(port) + "/";
}

// Serves until a stop signal arrives, then ends every connection.
void ServeUntilStopped(Servers& servers, Stopper& stopper, const sigset_t& stopSignals) {
    httplib::Server& server = servers.server();
    // Listening blocks, so it gets its own thread while this one waits for a signal.
    std::thread listener([&server] { server.listen_after_bind(); });
    int signal = 0;
    sigwait(&stopSignals, &signal);
    stopper.Stop();
    // Invalidates the server socket, which ends the keep-alive waits in WaitForRequest;
    // connections in the middle of a transfer are cut by the calls below.
    server.stop();
    if (servers.plain) servers.plain->AbortConnections();
    if (servers.tls) servers.tls->AbortConnections();
    // Returns once the listener has shut down its worker pool, so it has to come after the
    // connections are cut.
    listener.join();
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::cerr << kUsage;
        return 2;
    }
    // Must precede the first thread, or that thread could take the signal in place of sigwait.
    const sigset_t stopSignals = BlockStopSignals();

    Catalogue catalogue;
    if (!LoadCatalogue(options, catalogue)) return 2;
    Stopper stopper;
    Service service(catalogue, stopper);
    if (!ConfigureService(service, options)) return 2;

    ConnectionSettings settings;
    settings.rateBytesPerSecond = options.rate;
    // Holds service by reference; service is declared before servers and so outlives them.
    settings.onRequest = [&service](httplib::Request& req, Connection& conn) {
        service.OnRequest(req, conn);
    };

    Servers servers;
    if (const int status = MakeServer(options, settings, servers); status != 0) return status;
    TuneServer(servers.server());
    service.Install(servers.server());

    // The conditional calls BindPort with the concrete type, which server() would hide.
    const int port = servers.plain ? BindPort(*servers.plain, options) : BindPort(*servers.tls, options);
    if (port <= 0) {
        std::cerr << "sonavo-sim: cannot listen on " << options.bind << ":" << options.port << "\n";
        return 1;
    }
    const std::string baseUrl = BaseUrl(options, port);
    // Has to wait for the bind, since with port 0 the real number is known only now.
    service.SetBaseUrl(baseUrl);

    // Printed after the bind, so whoever reads this line can connect at once; early connections
    // wait in the backlog.
    std::cout << baseUrl << "\n";
    // Made absolute because a client may run in another working directory.
    if (!options.http) std::cout << "ca: " << std::filesystem::absolute(servers.caPath).string() << "\n";
    // Output to a pipe is buffered, and a waiting parent process would otherwise not see these
    // lines while the simulator runs.
    std::cout << std::flush;

    ServeUntilStopped(servers, stopper, stopSignals);
    return 0;
}
