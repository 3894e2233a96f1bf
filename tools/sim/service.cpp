/*
 * Answers every GET and HEAD request of a simulated audio platform: JSON replies built from a
 * catalogue, audio and blob bytes, and files from a directory, with faults injected on request.
 * OnRequest runs first and leaves the chaos decision and the Range text on the Connection; Route
 * then picks a handler, which describes its answer as a Body and passes it with a fault to
 * ServeBody. ServeBody settles status, headers and range, then installs a provider that pulls
 * bytes through Body::fill after the handler has returned. Configure must come before serving,
 * since handlers read the options without a lock; the fault counts, the chaos generator and the
 * log each have a mutex.
 */
#include "service.h"

#include <charconv>
#include <cinttypes>
#include <ctime>
#include <iterator>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "audio_bytes.h"

namespace sonavo::sim {
namespace {

using json = nlohmann::ordered_json; // members in the order the platform writes them

// The most bytes a content provider hands over in one call; each response that streams allocates
// one buffer of this size.
constexpr std::size_t kChunk = 65536;
// 4 GiB, that is 4294967296 bytes; a blob of exactly this size is still served.
constexpr std::uint64_t kMaxBlobSize = 4ULL << 30;
constexpr const char* kRawOpen = "\u27e6raw:";
constexpr const char* kRawClose = "\u27e7";

bool IsDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Track and album ids are JSON numbers in the platform's replies, and may exceed 2^53 or even
// 64 bits; those are written as a marker that Dump() turns into the bare digits.
json IdValue(const std::string& id) {
    // Text that is not a plain number stays a JSON string. So does "007", because a number would
    // lose its leading zeros, while "0" itself becomes a number.
    if (!IsDigits(id) || (id.size() > 1 && id[0] == '0')) return id;
    // Up to 19 digits always fit in 64 unsigned bits. With exactly 20 digits, comparing as text
    // equals comparing as numbers because the lengths match, so stoull cannot overflow here;
    // 18446744073709551616 is one too large and takes the marker below.
    if (id.size() < 20 || (id.size() == 20 && id <= "18446744073709551615")) return std::stoull(id);
    return std::string(kRawOpen) + id + kRawClose;
}

// Serializes a reply and strips the quotes and markers that IdValue put around oversized ids, so a
// 21-digit id leaves as a bare number of 21 digits. Replies that may hold such ids must go through
// here, not through json::dump alone.
std::string Dump(const json& value) {
    // Non-ASCII text is not escaped, which keeps the marker characters findable below. Invalid
    // UTF-8 is replaced rather than thrown on, so a bad byte in an id from the query cannot abort
    // the reply.
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string open = std::string("\"") + kRawOpen;
    const std::string close = std::string(kRawClose) + "\"";
    for (std::size_t pos = text.find(open); pos != std::string::npos; pos = text.find(open, pos)) {
        const std::size_t end = text.find(close, pos);
        if (end == std::string::npos) break;
        const std::string digits = text.substr(pos + open.size(), end - pos - open.size());
        // Only digits may lose their quotes; any other text would make the JSON invalid, so it
        // stays as it is and the search resumes at its closing marker.
        if (!IsDigits(digits)) {
            pos = end;
            continue;
        }
        text.replace(pos, end + close.size() - pos, digits);
        // Continues after the inserted digits; pos would otherwise point at text already handled.
        pos += digits.size();
    }
    return text;
}

// Accepts a number only when it fills the whole text: "12x", " 12", "+12", an empty text and a
// value beyond 64 bits all give the fallback. A leading minus is accepted, so callers that need a
// positive value check that themselves.
std::int64_t ParseNumber(const std::string& text, std::int64_t fallback) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : fallback;
}

// A single byte range "bytes=a-b", "bytes=a-" or "bytes=-n"; anything else counts as no range.
struct ByteRange {
    bool present = false;
    std::int64_t first = -1; // -1: suffix range
    std::int64_t last = -1;  // -1: to the end
};

// Each early return leaves present false, though first and last may already be set, so callers
// must test present before they use either. "bytes=0-99" gives 0 and 99, "bytes=500-" gives 500
// and -1, and "bytes=-300" gives -1 and 300, where last is a count and not a position.
ByteRange ParseRange(const std::string& header) {
    ByteRange range;
    std::string rangeText;
    for (char c : header) {
        if (c != ' ' && c != '\t') rangeText += c;
    }
    if (rangeText.rfind("bytes=", 0) != 0) return range;
    rangeText.erase(0, 6);
    const auto dash = rangeText.find('-');
    if (dash == std::string::npos || rangeText.find(',') != std::string::npos) return range;
    const std::string first = rangeText.substr(0, dash);
    const std::string last = rangeText.substr(dash + 1);
    // A bound may be missing but not malformed, and "bytes=-" with neither bound is no range.
    if ((!first.empty() && !IsDigits(first)) || (!last.empty() && !IsDigits(last)) ||
        (first.empty() && last.empty()))
        return range;
    range.first = first.empty() ? -1 : ParseNumber(first, -1);
    range.last = last.empty() ? -1 : ParseNumber(last, -1);
    // A bound too large for 64 bits comes back from ParseNumber as -1, which would otherwise read
    // as a suffix or an open end.
    if ((!first.empty() && range.first < 0) || (!last.empty() && range.last < 0)) return range;
    if (range.first >= 0 && range.last >= 0 && range.last < range.first) return range;
    range.present = true;
    return range;
}

// The status a fault mode answers with, 0 for the modes that are not a status.
int StatusFault(const std::string& mode) {
    // The whole text must match, so "503" is a status fault while "0503" or "503 " is not and
    // gives 0.
    for (int status : {404, 408, 429, 500, 502, 503, 504}) {
        if (mode == std::to_string(status)) return status;
    }
    return 0;
}

const char* ReasonPhrase(int status) {
    switch (status) {
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 416:
        return "Range Not Satisfiable";
    case 429:
        return "Too Many Requests";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    default:
        return "Internal Server Error";
    }
}

std::string ErrorPage(int status) {
    const char* reason = ReasonPhrase(status);
    const std::string title = std::to_string(status) + " " + reason;
    return "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" + title +
           "</h1></center>\r\n<hr><center>sonavo-sim</center>\r\n</body>\r\n</html>\r\n";
}

// Sole owner of an open descriptor, closed on destruction. The fill functions hold it through a
// shared_ptr, so the file stays open until the last copy of the function is gone, well after the
// handler has returned. Copying is barred because two owners would close the same number twice.
struct FileHandle {
    explicit FileHandle(int fd) : fd(fd) {}
    ~FileHandle() { close(fd); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd;
};

std::string ContentTypeOf(const std::filesystem::path& path) {
    const std::string ext = path.extension().string();
    if (ext == ".json") return "application/json; charset=utf-8";
    if (ext == ".zip") return "application/zip";
    if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    if (ext == ".m4a") return "audio/mp4";
    return "application/octet-stream";
}

// "Tue, 01 Jan 2019 00:00:00 GMT", always in English whatever the locale.
std::string HttpDate(std::time_t time) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    // The reentrant form, since requests are answered on several threads and gmtime shares one
    // static result.
    gmtime_r(&time, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

// Generated bytes never change, so they carry one fixed date.
constexpr const char* kGeneratedLastModified = "Tue, 01 Jan 2019 00:00:00 GMT";

// A strong entity tag of two numbers: what the bytes are made from, and their count (generated
// bytes), or the file's size and modification time (files, so any rewrite changes it).
std::string EntityTag(std::uint64_t first, std::uint64_t second) {
    char text[48];
    // The quotes are part of the tag, as the header needs them and ApplyRange compares them too:
    // 255 and 16 give "ff-10". Two 64-bit values take at most 36 characters with quotes, dash and
    // terminator.
    std::snprintf(text, sizeof text, "\"%" PRIx64 "-%" PRIx64 "\"", first, second);
    return text;
}

std::string FileEntityTag(const struct stat& info) {
    // Nanoseconds tell apart two rewrites of equal size within one second, as far as the file
    // system records them.
    const std::uint64_t mtimeNs = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000000000ULL +
                                  static_cast<std::uint64_t>(info.st_mtim.tv_nsec);
    return EntityTag(static_cast<std::uint64_t>(info.st_size), mtimeNs);
}

// Compares whole path components, so /srv/www2 is not inside /srv/www although the text begins
// alike. Nothing is resolved here: both paths must already be canonical. The root counts as inside
// itself.
bool IsInside(const std::filesystem::path& root, const std::filesystem::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

} // namespace

void Stopper::Stop() {
    {
        // The flag changes under the mutex so that a Sleep between testing it and starting to wait
        // cannot miss the wake-up. Notifying after the unlock spares woken threads from blocking
        // on the mutex at once.
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

bool Stopper::Stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
}

// True when the full time has passed, false when Stop ended it. After Stop it returns at once, so
// a delayed request cannot hold up shutdown; the predicate also absorbs spurious wake-ups.
bool Stopper::Sleep(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, duration, [this] { return stopped_; });
}

// What a handler wants to send, before faults and ranges are applied. The offset given to fill
// counts from the start of the whole body, not of the requested range, and the offset and count
// asked for stay within size. Since fill is copied and called after the handler returns, it must
// own or share whatever it reads.
struct Service::Body {
    int status = 200;
    std::int64_t size = 0;
    std::function<void(std::uint64_t offset, char* out, std::size_t count)> fill;
    std::string contentType;
    bool ranges = false; // honours Range requests
    std::string etag;    // validators; empty for replies that have none
    std::string lastModified;
};

Service::Service(const Catalogue& catalogue, Stopper& stopper) : catalogue_(catalogue), stopper_(stopper) {}

Service::~Service() {
    if (logFd_ >= 0) close(logFd_);
}

// Applies the options, seeds the chaos sequence and, if asked, starts an empty request log. On
// false the error text is set and the service should not be used.
bool Service::Configure(ServiceOptions options, std::string& error) {
    options_ = std::move(options);
    chaosRandom_.seed(options_.chaosSeed);
    if (!options_.requestLog.empty()) {
        // O_APPEND makes each write land at the current end of the log, even if something else
        // writes to it as well.
        logFd_ = open(options_.requestLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (logFd_ < 0) {
            error = "cannot open the request log " + options_.requestLog.string();
            return false;
        }
    }
    return true;
}

void Service::Install(httplib::Server& server) {
    // One pattern catches all paths, and httplib sends HEAD requests through GET handlers too. The
    // lambda holds this, so the service must outlive the server's use of it.
    server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Route(req, res); });
}

void Service::OnRequest(httplib::Request& req, Connection& conn) {
    // Decided before the log line is written, so that the line can name it. Only requests that
    // reach a route draw from the sequence.
    if (req.method == "GET" || req.method == "HEAD") conn.chaos = ChooseChaos();
    LogRequest(conn);
    // Ranges are answered here (clamped to the file end, with the fault modes); httplib must not
    // apply them a second time.
    for (const auto& [name, value] : conn.headers) {
        // Header names are compared without regard to case, and the first Range header wins if
        // there are several.
        if (strcasecmp(name.c_str(), "Range") == 0) {
            conn.range = value;
            break;
        }
    }
    // Left in place, these would make httplib cut a second range out of a body that ApplyRange has
    // already narrowed.
    req.ranges.clear();
    if (options_.latencyMs > 0) stopper_.Sleep(std::chrono::milliseconds(options_.latencyMs));
}

// Writes one JSON object per line from the raw request line and headers, so the log shows what the
// client sent rather than what httplib parsed.
void Service::LogRequest(const Connection& conn) {
    if (logFd_ < 0) return;
    const auto firstSpace = conn.requestLine.find(' ');
    const auto lastSpace = conn.requestLine.rfind(' ');
    std::string method = conn.requestLine.substr(0, firstSpace);
    // The target is what lies between the first and the last space, so "GET /a b HTTP/1.1" logs
    // "/a b". With a single space, or none, the target is empty.
    std::string target = firstSpace != std::string::npos && lastSpace > firstSpace
                             ? conn.requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1)
                             : std::string();
    // Takes the conversion as a parameter because the same entry may be built twice: first with
    // the text as it is, then byte by byte if that cannot be dumped.
    auto entry = [&](auto convert) {
        // An array of name and value pairs, not an object, so repeated headers and their order
        // survive.
        json headers = json::array();
        for (const auto& [name, value] : conn.headers)
            headers.push_back({convert(name), convert(value)});
        json line = {{"method", convert(method)},
                     {"target", convert(target)},
                     {"headers", headers},
                     {"connection", conn.serial()}};
        if (!conn.chaos.empty()) line["chaos"] = conn.chaos;
        return line;
    };
    std::string line;
    try {
        // The default dump is strict and throws type_error on invalid UTF-8. Dump() would silently
        // replace the bytes, and the log would no longer show them.
        line = entry([](const std::string& s) { return s; }).dump();
    } catch (const json::type_error&) {
        // Not UTF-8: every byte becomes the code point of the same value, flagged for the reader.
        json latin = entry([](const std::string& s) {
            std::string out;
            for (unsigned char c : s) {
                if (c < 0x80) {
                    out += static_cast<char>(c);
                } else {
                    // Two-byte UTF-8: the top two bits go into the first byte and the low six into
                    // the second. 0xE9 becomes 0xC3 0xA9.
                    out += static_cast<char>(0xC0 | (c >> 6));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                }
            }
            return out;
        });
        latin["latin1"] = true;
        line = latin.dump();
    }
    line += '\n';
    // The line is complete, newline included, before the lock is taken, and goes out in one write,
    // so entries of parallel requests do not mix.
    std::lock_guard lock(logMutex_);
    if (::write(logFd_, line.data(), line.size()) < 0) perror("sonavo-sim: request log");
}

// Exact paths come first, then the patterns, and whatever is left is looked up as a static file,
// including /redirect without a "to" parameter.
void Service::Route(const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    if (path == "/revision/album/v1/getTracksList") return TrackList(req, res);
    if (path == "/revision/play/v1/audio") return AudioAddress(req, res);
    if (path == "/revision/track/trackPageInfo") return TrackInfo(req, res);
    const std::string audioPrefix = "/audio/";
    const std::string audioSuffix = ".m4a";
    // The strict comparison demands at least one character of id: "/audio/12.m4a" gives "12",
    // while "/audio/.m4a" falls through to Static.
    if (path.size() > audioPrefix.size() + audioSuffix.size() && path.rfind(audioPrefix, 0) == 0 &&
        path.compare(path.size() - audioSuffix.size(), audioSuffix.size(), audioSuffix) == 0) {
        return Audio(req, res,
                     path.substr(audioPrefix.size(), path.size() - audioPrefix.size() - audioSuffix.size()));
    }
    if (path.rfind("/blob/", 0) == 0) return Blob(req, res);
    if (path == "/redirect" && req.has_param("to")) return Redirect(req, res);
    Static(req, res);
}

void Service::Redirect(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Location", req.get_param_value("to"));
    auto text = std::make_shared<const std::string>("moved");
    Body body;
    body.status = 302;
    body.size = static_cast<std::int64_t>(text->size());
    body.contentType = "text/plain";
    // The shared pointer is captured by value because this runs when the local variables of the
    // handler are gone.
    body.fill = [text](std::uint64_t offset, char* out, std::size_t count) {
        std::copy_n(text->data() + offset, count, out);
    };
    ServeBody(req, res, body, Fault{}); // only --chaos breaks it
}

// The fault of this request: ?fault= wins over the catalogue's; ?faultFrom=K limits it to the
// Range request that starts at byte K; faultTimes to the first requests it applies to.
Fault Service::ChooseFault(const httplib::Request& req, const FaultSetting& setting) {
    const Connection* conn = Connection::Current();
    // Returning here also leaves the counters alone, so a chaos request does not use up one of a
    // fault's limited times.
    if (conn && !conn->chaos.empty()) return {}; // the chaos fault replaces any other
    Fault fault{setting.mode, setting.retryAfter};
    std::string key = setting.key;
    std::int64_t times = setting.times;
    // An empty ?fault= also counts as given and so switches the catalogue's fault off. The whole
    // target is the key, so each distinct query has its own count, and the leading "?" keeps it
    // apart from catalogue keys such as "play 12".
    if (req.has_param("fault")) {
        fault.mode = req.get_param_value("fault");
        key = "?" + req.target;
        times = req.has_param("faultTimes") ? ParseNumber(req.get_param_value("faultTimes"), -1) : -1;
    }
    if (req.has_param("retryAfter")) fault.retryAfter = req.get_param_value("retryAfter");
    if (req.has_param("faultFrom")) {
        const ByteRange range = conn ? ParseRange(conn->range) : ByteRange{};
        // The fallback is -2 because a suffix range has first at -1: an unreadable faultFrom must
        // match no range at all.
        if (!range.present || range.first != ParseNumber(req.get_param_value("faultFrom"), -2)) {
            fault.mode.clear();
        }
    }
    // Counting comes after the faultFrom test, so requests the fault does not apply to are not
    // counted. A negative number of times means without limit.
    if (!fault.mode.empty() && times >= 0) {
        // Requests of one target arrive on several connections at once.
        std::lock_guard lock(faultCountMutex_);
        // Tests the old count, then raises it. With times at 2 the first two requests see 0 and 1
        // and fail, and the third sees 2 and is answered normally.
        if (faultCounts_[key]++ >= times) fault.mode.clear();
    }
    return fault;
}

// Returns the mode for one request, or an empty string for none. A miss draws one number and a hit
// draws two, so changing the draws or the order of kModes changes what a given seed produces. With
// several connections, the order of arrival decides which request gets which decision.
std::string Service::ChooseChaos() {
    static constexpr const char* kModes[] = {"reset", "stall", "503", "cut"};
    if (options_.chaosPercent <= 0) return {};
    // Plain modulo rather than a distribution: std::mt19937_64's output is the same on every
    // standard library, so a seed gives the same decisions everywhere.
    std::lock_guard lock(chaosMutex_);
    // The remainder runs from 0 to 99, so 30 percent means 0 to 29 and 100 percent hits every
    // request.
    if (chaosRandom_() % 100 >= static_cast<std::uint64_t>(options_.chaosPercent)) return {};
    return kModes[chaosRandom_() % std::size(kModes)];
}

namespace {

// The envelope shared by the JSON endpoints. It says 200 even for unknown ids; those show only in
// the data.
json Reply(json data) {
    return json{{"ret", 200}, {"msg", "成功"}, {"data", std::move(data)}};
}

} // namespace

// An unknown album, or a page outside it, is not an error: the reply is a normal one with an empty
// track list, and the total is 0 only when the album is unknown. A pageNum that is not a number
// becomes 0 and so finds no page.
void Service::TrackList(const httplib::Request& req, httplib::Response& res) {
    const std::string albumId = req.get_param_value("albumId");
    const std::int64_t pageNum = ParseNumber(req.get_param_value("pageNum"), 0);
    const CatalogueAlbum* album = catalogue_.FindAlbum(albumId);
    json tracks = json::array();
    FaultSetting fault;
    std::size_t total = 0;
    if (album) {
        total = catalogue_.AlbumTrackCount(*album);
        if (pageNum >= 1 && static_cast<std::size_t>(pageNum) <= album->pages.size()) {
            // The index runs on across pages, so the sizes of the earlier pages are added up
            // first; after a first page of 20 tracks, page 2 starts at 21.
            std::size_t index = 0;
            for (std::int64_t p = 1; p < pageNum; ++p)
                index += album->pages[p - 1].size();
            for (const std::string& id : album->pages[pageNum - 1]) {
                const CatalogueTrack* track = catalogue_.FindTrack(id);
                // Braced lists are evaluated left to right, so playCount sees the index already
                // raised: track 21 gets 10000 + 21 * 37 = 10777. An id without a catalogue entry
                // is still listed, with an empty title and duration 0.
                tracks.push_back({{"index", ++index},
                                  {"trackId", IdValue(id)},
                                  {"isPaid", false},
                                  {"tag", 0},
                                  {"title", track ? track->title : ""},
                                  {"playCount", 10000 + index * 37},
                                  {"showLikeBtn", true},
                                  {"isLike", false},
                                  {"showShareBtn", true},
                                  {"showCommentBtn", true},
                                  {"showForwardBtn", true},
                                  {"createDateFormat", "3年前"},
                                  {"url", "/" + album->category + "/" + albumId + "/" + id},
                                  {"duration", track ? track->duration : 0},
                                  {"isVideo", false},
                                  {"isVipFirst", false},
                                  {"breakSecond", 0},
                                  {"length", track ? track->duration : 0}});
            }
        }
        // Looked up outside the page check above, so a fault can also be set for a page past the
        // end of the album. The key names album and page, which gives each page its own count.
        if (auto it = album->pageFaults.find(static_cast<int>(pageNum)); it != album->pageFaults.end()) {
            fault.mode = it->second;
            fault.retryAfter = album->retryAfter;
            fault.key = "page " + albumId + " " + std::to_string(pageNum);
            if (auto times = album->pageFaultTimes.find(it->first); times != album->pageFaultTimes.end()) {
                fault.times = times->second;
            }
        }
    }
    json data = {{"albumId", IdValue(albumId)}, {"pageNum", pageNum},         {"sort", 0}, {"pageSize", 20},
                 {"trackTotalCount", total},    {"tracks", std::move(tracks)}};
    ServeJson(req, res, Dump(Reply(std::move(data))), ChooseFault(req, fault));
}

namespace {

// The catalogue's fault of one track's endpoint; counted per endpoint and track.
FaultSetting TrackFault(const CatalogueTrack* track, std::string CatalogueTrack::*mode,
                        const char* endpoint) {
    // Without a track there is no catalogue fault, but ?fault= still applies in ChooseFault. The
    // member pointer picks which fault field of the track counts; all endpoints share its
    // faultTimes, yet the endpoint in the key lets each one use up that number separately.
    if (!track) return {};
    return {track->*mode, track->faultTimes, track->retryAfter, std::string(endpoint) + " " + track->trackId};
}

} // namespace

void Service::AudioAddress(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_param_value("id");
    const CatalogueTrack* track = catalogue_.FindTrack(id);
    // Chosen before the data is built, because "no-src" acts on the JSON itself. ServeBody does
    // not know that mode and sends the reply whole.
    Fault fault = ChooseFault(req, TrackFault(track, &CatalogueTrack::audioFault, "play"));
    json data = {{"trackId", IdValue(id)}, {"canPlay", track != nullptr}, {"isPaid", false},
                 {"hasBuy", true},         {"isVipFree", false},          {"sampleDuration", 0}};
    // An unknown track has no address, as the platform answers for a track one may not fetch.
    if (track && fault.mode != "no-src") data["src"] = options_.baseUrl + "audio/" + id + ".m4a";
    ServeJson(req, res, Dump(Reply(std::move(data))), fault);
}

// For an unknown track the data is an empty object, under the same status 200.
void Service::TrackInfo(const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_param_value("trackId");
    const CatalogueTrack* track = catalogue_.FindTrack(id);
    json data = json::object();
    if (track) {
        data = {{"trackId", IdValue(id)},
                {"trackInfo",
                 {{"trackId", IdValue(id)},
                  {"title", track->title},
                  {"duration", track->duration},
                  {"isPaid", false},
                  {"playCount", 12345},
                  {"createdAt", 1546300800000LL}}},
                {"userInfo", {{"uid", 1}, {"nickname", track->nickname}, {"isVip", false}}},
                {"albumInfo", {{"albumId", 1}, {"title", "专辑"}}}};
    }
    ServeJson(req, res, Dump(Reply(std::move(data))),
              ChooseFault(req, TrackFault(track, &CatalogueTrack::infoFault, "info")));
}

// Applies the two faults that change the content and leaves those of status and transport to
// ServeBody. The body does not accept ranges, so a Range header is ignored and the full text sent.
void Service::ServeJson(const httplib::Request& req, httplib::Response& res, std::string text, Fault fault) {
    std::string type = "application/json; charset=utf-8";
    if (fault.mode == "not-json") {
        text = "<html><head><title>服务维护</title></head><body><p>系统繁忙，请稍后再试</p></body></html>";
        type = "text/html; charset=utf-8";
    } else if (fault.mode == "missing-fields") {
        // Valid JSON with the usual envelope but nothing in data, which tests a client that relies
        // on the fields being there.
        text = Dump(json{{"ret", 200}, {"msg", "成功"}, {"data", json::object()}});
    }
    auto shared = std::make_shared<const std::string>(std::move(text));
    Body body;
    body.size = static_cast<std::int64_t>(shared->size());
    body.contentType = type;
    body.fill = [shared](std::uint64_t offset, char* out, std::size_t count) {
        std::copy_n(shared->data() + offset, count, out);
    };
    ServeBody(req, res, body, std::move(fault));
}

// Sends a track's real file if the catalogue names one, otherwise generated bytes of the track's
// size. Both forms accept ranges and carry validators, so a client can resume a download.
void Service::Audio(const httplib::Request& req, httplib::Response& res, const std::string& trackId) {
    const CatalogueTrack* track = catalogue_.FindTrack(trackId);
    Fault fault = ChooseFault(req, TrackFault(track, &CatalogueTrack::fault, "audio"));
    if (!track) {
        if (fault.mode.empty()) fault.mode = "404";
        return ServeBody(req, res, Body{}, fault);
    }
    Body body;
    body.contentType = "audio/mp4";
    body.ranges = true;
    if (!track->file.empty()) {
        const int fd = open(track->file.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || fstat(fd, &info) != 0) {
            // No FileHandle owns the descriptor yet, so it has to be closed by hand when only
            // fstat failed.
            if (fd >= 0) close(fd);
            fprintf(stderr, "sonavo-sim: cannot read %s\n", track->file.c_str());
            return ServeBody(req, res, Body{}, Fault{"500", ""});
        }
        auto file = std::make_shared<FileHandle>(fd);
        // Size, tag and date come from the open descriptor, not from the path, so they describe
        // the very file that is read even if the path is replaced meanwhile.
        body.size = info.st_size;
        body.etag = FileEntityTag(info);
        body.lastModified = HttpDate(info.st_mtim.tv_sec);
        body.fill = [file](std::uint64_t offset, char* out, std::size_t count) {
            while (count > 0) {
                // pread takes its own offset and leaves the file position alone; a short read
                // simply goes round the loop again for the rest.
                const ssize_t n = pread(file->fd, out, count, static_cast<off_t>(offset));
                if (n <= 0) break;
                out += n;
                offset += static_cast<std::uint64_t>(n);
                count -= static_cast<std::size_t>(n);
            }
        };
    } else {
        body.size = track->size;
        // The seed stands for the content, so the tag differs when either the seed or the size
        // does.
        body.etag = EntityTag(SimAudioSeed(trackId), static_cast<std::uint64_t>(track->size));
        body.lastModified = kGeneratedLastModified;
        body.fill = [seed = SimAudioSeed(trackId)](std::uint64_t offset, char* out, std::size_t count) {
            SimAudioFill(seed, offset, out, count);
        };
    }
    ServeBody(req, res, body, fault);
}

void Service::Blob(const httplib::Request& req, httplib::Response& res) {
    // /blob/SIZE.bin or /blob/SIZE/any-name
    const std::string rest = req.path.substr(6);
    const auto digitsEnd = rest.find_first_not_of("0123456789");
    const std::string digits = rest.substr(0, digitsEnd);
    const std::string tail = digitsEnd == std::string::npos ? "" : rest.substr(digitsEnd);
    // The limit of 11 digits rejects long numbers before parsing. A path without digits also ends
    // up at -1, since ParseNumber refuses an empty text.
    const std::int64_t size = digits.size() <= 11 ? ParseNumber(digits, -1) : -1;
    // A slash needs a name after it, so /blob/1000/ is not found.
    const bool named = tail == ".bin" || (tail.size() > 1 && tail[0] == '/');
    Fault fault = ChooseFault(req, {});
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxBlobSize || !named) {
        if (fault.mode.empty()) fault.mode = "404";
        return ServeBody(req, res, Body{}, fault);
    }
    Body body;
    body.size = size;
    body.etag = EntityTag(SimAudioSeed("blob"), static_cast<std::uint64_t>(size));
    body.lastModified = kGeneratedLastModified;
    body.contentType = "application/octet-stream";
    body.ranges = true;
    body.fill = [seed = SimAudioSeed("blob")](std::uint64_t offset, char* out, std::size_t count) {
        SimAudioFill(seed, offset, out, count);
    };
    ServeBody(req, res, body, fault);
}

void Service::Static(const httplib::Request& req, httplib::Response& res) {
    Fault fault = ChooseFault(req, {});
    // Holds fault by reference and may overwrite it. "ignore-range" has no meaning without a file
    // and would send an empty 200, so it turns into 404; other faults stay in force.
    auto notFound = [&] {
        if (fault.mode.empty() || fault.mode == "ignore-range") fault.mode = "404";
        ServeBody(req, res, Body{}, fault);
    };
    if (options_.staticDir.empty()) return notFound();
    // The leading slash must go: joining an absolute path to root would replace root instead of
    // extending it.
    const std::filesystem::path relative = std::filesystem::path(req.path).relative_path();
    // A NUL byte would end the path early at c_str() and open a different name from the one
    // checked.
    if (relative.empty() || req.path.find('\0') != std::string::npos) return notFound();
    for (const auto& part : relative) {
        if (part == "..") return notFound();
    }
    std::error_code ec;
    const auto root = std::filesystem::canonical(options_.staticDir, ec);
    if (ec) return notFound();
    // canonical also resolves symbolic links and fails if the target does not exist. The
    // containment test has to follow it, because a link inside the directory may lead out of it.
    const auto full = std::filesystem::canonical(root / relative, ec);
    if (ec || !IsInside(root, full) || !std::filesystem::is_regular_file(full, ec)) return notFound();
    const int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        if (fd >= 0) close(fd);
        return notFound();
    }
    auto file = std::make_shared<FileHandle>(fd);
    Body body;
    body.size = info.st_size;
    body.contentType = ContentTypeOf(full);
    body.ranges = true;
    body.etag = FileEntityTag(info);
    body.lastModified = HttpDate(info.st_mtim.tv_sec);
    body.fill = [file](std::uint64_t offset, char* out, std::size_t count) {
        while (count > 0) {
            const ssize_t n = pread(file->fd, out, count, static_cast<off_t>(offset));
            if (n <= 0) {
                // The length has already been announced, so zeros stand in for the missing bytes
                // rather than what the buffer held from the chunk before.
                std::fill_n(out, count, '\0'); // the file shrank meanwhile
                break;
            }
            out += n;
            offset += static_cast<std::uint64_t>(n);
            count -= static_cast<std::size_t>(n);
        }
    };
    ServeBody(req, res, body, fault);
}

void Service::ServeBody(const httplib::Request& req, httplib::Response& res, const Body& source,
                        Fault fault) {
    Connection* conn = Connection::Current();
    // A copy, because a status or chaos fault may replace the whole body.
    Body body = source;
    std::string mode = std::move(fault.mode);
    std::string retryAfter;
    // The error page replaces status, content and validators together, and clearing the mode lets
    // the page itself go out undamaged. Retry-After is sent only along with such a status.
    if (const int status = StatusFault(mode)) {
        body = ErrorBody(status);
        retryAfter = std::move(fault.retryAfter);
        mode.clear();
    }
    // A chaos fault breaks whatever the route answered, an error page included.
    const bool chaos = conn && !conn->chaos.empty();
    if (chaos && conn->chaos == "503") {
        body = ErrorBody(503);
        retryAfter = "1";
    } else if (chaos) {
        mode = conn->chaos;
    }
    // Set before ApplyRange, which cuts ranges only out of a 200.
    res.status = body.status;
    if (!retryAfter.empty()) res.set_header("Retry-After", retryAfter);
    if (!body.etag.empty()) res.set_header("ETag", body.etag);
    if (!body.lastModified.empty()) res.set_header("Last-Modified", body.lastModified);
    // Answered before any range is looked at, so the reply keeps its status and validators but has
    // length 0, even for a Range request.
    if (mode == "empty") {
        res.set_content("", body.contentType);
        return;
    }

    // A chaos fault also breaks replies that have no body bytes to break (HEAD, empty files, 416):
    // reset and cut end the connection after the headers, stall holds the headers back.
    const bool head = req.method == "HEAD";
    // Does nothing for ordinary faults: those act on body bytes only and leave replies without any
    // intact.
    auto endWithoutBody = [&] {
        if (!chaos) return;
        if (mode == "stall") stopper_.Sleep(std::chrono::seconds(options_.stallSeconds));
        if (mode == "reset") conn->resetAfterReply = true;
        if (mode == "cut" || mode == "stall") conn->closeAfterReply = true;
    };
    std::uint64_t start = 0;
    std::uint64_t length = static_cast<std::uint64_t>(body.size);
    // False means that a 416 is already complete in res. Otherwise start and length now describe
    // the part to send, and the checks below work on that part, not on the whole body.
    if (!ApplyRange(req, conn, body, mode, res, start, length)) return endWithoutBody();
    if (mode == "no-length") return ProvideCloseDelimited(res, conn, body, start, length);
    if (length == 0) {
        res.set_content("", body.contentType);
        return endWithoutBody();
    }
    // The provider is installed for HEAD as well, so that Content-Length is the real one. httplib
    // does not call it then, which is why chaos has to act here.
    if (head) endWithoutBody();
    ProvideSized(res, body, start, length, mode);
}

// Leaves ranges off and the validators empty, so an error page carries no ETag and is not cut by a
// Range header.
Service::Body Service::ErrorBody(int status) {
    auto page = std::make_shared<const std::string>(ErrorPage(status));
    Body body;
    body.status = status;
    body.size = static_cast<std::int64_t>(page->size());
    body.contentType = "text/html";
    body.fill = [page](std::uint64_t offset, char* out, std::size_t count) {
        std::copy_n(page->data() + offset, count, out);
    };
    return body;
}

// Narrows start and length to the requested range and sets 206. True without a usable range leaves
// both as they were, for a full reply; false is returned only for 416.
bool Service::ApplyRange(const httplib::Request& req, const Connection* conn, const Body& body,
                         const std::string& fault, httplib::Response& res, std::uint64_t& start,
                         std::uint64_t& length) {
    const ByteRange range =
        conn && body.ranges && fault != "ignore-range" ? ParseRange(conn->range) : ByteRange{};
    // Sent under "ignore-range" too, so the server claims to support ranges and then answers with
    // the whole file.
    if (body.ranges) res.set_header("Accept-Ranges", "bytes");
    if (!range.present || res.status != 200) return true;
    // If-Range: the range only while the file is the one the client started on (an entity tag
    // compared strongly, or a date compared as text with Last-Modified), else the whole new file.
    if (req.has_header("If-Range")) {
        const std::string validator = req.get_header_value("If-Range");
        // The tags made here are strong and begin with a quote, so a weak W/ tag never matches and
        // the whole file is sent.
        const bool isTag = validator.rfind("\"", 0) == 0 || validator.rfind("W/", 0) == 0;
        const std::string& current = isTag ? body.etag : body.lastModified;
        if (current.empty() || validator != current) return true;
    }
    const std::int64_t size = body.size;
    std::int64_t first = range.first;
    // An end that is missing or too far is clamped: for 1000 bytes, "bytes=900-5000" becomes 900
    // to 999, a length of 100.
    std::int64_t last = range.last < 0 || range.last >= size ? size - 1 : range.last;
    if (first < 0) { // suffix: the last n bytes
        // For 1000 bytes, "bytes=-300" gives 700 to 999. A suffix longer than the file starts at 0
        // and so covers all of it.
        first = std::max<std::int64_t>(0, size - range.last);
        last = size - 1;
    }
    // Also catches an empty file, and "bytes=-0", whose first position computes to exactly size.
    if (first >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_content("", "text/plain");
        return false;
    }
    start = static_cast<std::uint64_t>(first);
    // Both ends are inclusive, hence the one added: 0 to 0 is one byte.
    length = static_cast<std::uint64_t>(last - first + 1);
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                        std::to_string(size));
    return true;
}

// Close-delimited: no Content-Length and no chunked coding.
void Service::ProvideCloseDelimited(httplib::Response& res, Connection* conn, const Body& body,
                                    std::uint64_t start, std::uint64_t length) {
    // Shared because the provider is stored as a copyable function whose captures are const: a
    // vector held by value would be copied with it and could not be written to.
    auto buffer = std::make_shared<std::vector<char>>(kChunk);
    auto fill = body.fill;
    Stopper* stopper = &stopper_;
    // The client recognises the end of the body only by the connection closing, so the connection
    // cannot be kept for another request.
    if (conn) conn->closeAfterReply = true;
    res.set_header("Connection", "close");
    res.set_content_provider(body.contentType, [=](std::size_t offset, httplib::DataSink& sink) {
        if (stopper->Stopped()) return false;
        // Here offset counts the bytes sent so far within the range, hence start + offset below.
        if (offset >= length) {
            sink.done();
            return true;
        }
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, length - offset));
        fill(start + offset, buffer->data(), take);
        return sink.write(buffer->data(), take);
    });
}

// A body of announced length; the reset, short-range, cut and stall faults end it early.
void Service::ProvideSized(httplib::Response& res, const Body& body, std::uint64_t start,
                           std::uint64_t length, const std::string& fault) {
    auto buffer = std::make_shared<std::vector<char>>(kChunk);
    auto fill = body.fill;
    Stopper* stopper = &stopper_;
    std::uint64_t sendLimit = length;
    // Half of the announced length is sent: 500 bytes of 1000. A length of 1 gives 0, so the
    // headers go out but no body. Modes not named here leave the limit at the full length.
    if (fault == "reset" || fault == "short-range" || fault == "cut") sendLimit = length / 2;
    // A stall lets through at most 1024 bytes: all 1024 of a large file, but 500 of 1000.
    if (fault == "stall") sendLimit = std::min<std::uint64_t>(length / 2, 1024);
    const bool reset = fault == "reset";
    const bool stall = fault == "stall";
    const auto stallTime = std::chrono::seconds(options_.stallSeconds);
    res.set_content_provider(static_cast<std::size_t>(length), body.contentType,
                             [=](std::size_t offset, std::size_t count, httplib::DataSink& sink) {
                                 // Reached only under a fault, since httplib stops asking once the
                                 // full length is sent. Returning false short of that length makes
                                 // httplib give up the reply and the connection; a stall first
                                 // waits, and a reset marks the connection that is current on this
                                 // thread.
                                 if (offset >= sendLimit) {
                                     if (stall) stopper->Sleep(stallTime);
                                     if (reset && Connection::Current())
                                         Connection::Current()->resetAfterReply = true;
                                     return false;
                                 }
                                 if (stopper->Stopped()) return false;
                                 // Never crosses the limit, so the break falls on an exact byte:
                                 // 300000 bytes with "cut" go out as 65536, 65536 and 18928, which
                                 // makes 150000.
                                 const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(
                                     {kChunk, static_cast<std::uint64_t>(count), sendLimit - offset}));
                                 fill(start + offset, buffer->data(), take);
                                 return sink.write(buffer->data(), take);
                             });
}

} // namespace sonavo::sim
