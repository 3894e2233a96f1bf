#include "net/file_fetch.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/request_object.h"
#include "net/web_request.h"
#include "os/file_descriptor.h"
#include "os/file_lock.h"
#include "os/files.h"
#include "text/encoding.h"
#include "text/gbk_text.h"

namespace sonavo::net {
namespace {

// What names the version of the file that the partial bytes came from; sent back as If-Range.
struct Validator {
    std::string name; // "ETag" or "Last-Modified"
    std::string value;
};

// A whole decimal number, nothing else.
std::optional<std::int64_t> ParseCount(std::string_view digits) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value < 0)
        return std::nullopt;
    return value;
}

// The validator file: the header name, its value and the whole size (-1 while unknown), a line each.
struct PartialInfo {
    Validator validator;
    std::int64_t total = -1;
};

std::optional<PartialInfo> ReadPartialInfo(const std::string& gbkPath) {
    std::string bytes;
    // Only a whole file counts: one cut by a crash ends without its last line end.
    if (!os::ReadWholeFile(gbkPath, bytes) || bytes.empty() || bytes.back() != '\n') return std::nullopt;
    std::string_view rest = bytes;
    std::string_view lines[3];
    for (auto& line : lines) {
        const std::size_t end = rest.find('\n');
        line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    PartialInfo info{{std::string(lines[0]), std::string(lines[1])}, -1};
    if ((info.validator.name != "ETag" && info.validator.name != "Last-Modified") ||
        info.validator.value.empty())
        return std::nullopt;
    if (const auto total = ParseCount(lines[2])) info.total = *total;
    return info;
}

// The reply's validator. A weak ETag never matches in If-Range, so the date serves then.
std::optional<Validator> ValidatorOf(const RequestObject& reply) {
    if (const auto tag = reply.ResponseHeader("ETag"); tag && !tag->empty() && !tag->starts_with("W/"))
        return Validator{"ETag", *tag};
    if (const auto date = reply.ResponseHeader("Last-Modified"); date && !date->empty())
        return Validator{"Last-Modified", *date};
    return std::nullopt;
}

// "bytes FIRST-LAST/TOTAL"; "*" in place of FIRST-LAST (416) or TOTAL gives -1 there.
struct ContentRange {
    std::int64_t first = -1;
    std::int64_t last = -1;
    std::int64_t total = -1;
};

std::optional<ContentRange> ParseContentRange(std::string_view value) {
    value = text::TrimAsciiWhitespace(value);
    if (!text::StartsWithIgnoreCase(value, "bytes ")) return std::nullopt;
    value = text::TrimAsciiWhitespace(value.substr(6));
    const std::size_t slash = value.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view span = value.substr(0, slash);
    const std::string_view total = value.substr(slash + 1);
    ContentRange range;
    if (total != "*") {
        const auto count = ParseCount(total);
        if (!count) return std::nullopt;
        range.total = *count;
    }
    if (span == "*") return range;
    const std::size_t dash = span.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto first = ParseCount(span.substr(0, dash));
    const auto last = ParseCount(span.substr(dash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    range.first = *first;
    range.last = *last;
    return range;
}

std::string Native(const std::string& gbkPath) {
    return text::ToFsPath(gbkPath).string();
}

Failure FileFailure(const std::string& what, const std::string& gbkPath, int code) {
    return MakeFailure(FailureKind::FileSystem,
                       what + " " + text::ToUtf8(gbkPath) + ": " + std::strerror(code), code);
}

// One FetchToFile call. The partial file stays locked from the first attempt to the last, so no
// other fetch writes it meanwhile. The lock sits on a descriptor of its own: the one that
// writes is closed before the rename, so the final name never sees a descriptor open for
// writing.
class FileFetch {
  public:
    explicit FileFetch(const FileFetchRequest& request)
        : request_(request), partialPath_(PartialPath(request.targetPath)),
          infoPath_(ValidatorPath(request.targetPath)) {}

    Result<FetchedFile> Run() {
        if (request_.address.empty() || request_.targetPath.empty())
            return MakeFailure(FailureKind::Invalid, "no address or no target file");
        if (request_.stop.stop_requested()) return MakeFailure(FailureKind::Stopped, "stopped");
        if (!http_.valid()) return MakeFailure(FailureKind::Other, "no HTTP client");
        if (const Status opened = OpenPartial(); !opened.ok()) return opened.failure();
        // A cut connection that brought bytes costs no retry: only cuts in a row use them up.
        Result<FetchedFile> result = WithRetries<FetchedFile>(
            request_.retry, request_.stop, [this] { return Attempt(); }, request_.onRetry,
            [this] { return std::exchange(storedThisAttempt_, false); });
        if (!result.ok()) DropEmptyPartial();
        writer_.close();
        file_.close();
        return result;
    }

  private:
    Status OpenPartial() {
        // Not registered as a leftover: an ending program keeps it for the next run to resume.
        const std::string native = Native(partialPath_);
        writer_ = os::FileDescriptor(::open(native.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!writer_.valid()) return FileFailure("cannot open", partialPath_, errno);
        const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
        const int openError = errno;
        file_ = os::FileLock(os::FileDescriptor(fd));
        if (fd < 0) return FileFailure("cannot open", partialPath_, openError);
        // Two writers would mix their bytes in one file.
        if (!file_.locked())
            return MakeFailure(FailureKind::FileSystem,
                               text::ToUtf8(partialPath_) + " is in use by another download", EBUSY);
        return Succeeded();
    }

    // One counted attempt. A reply that shows the partial bytes to be of no use (another
    // version of the file, a range that does not fit) costs no retry: the bytes go and the file
    // is asked for whole, once per fetch.
    Result<FetchedFile> Attempt() {
        Result<FetchedFile> result = Transfer();
        if (result.ok() || !unusable_ || startedOver_) return result;
        startedOver_ = true;
        if (!Truncate()) return *refusal_;
        os::RemoveFile(infoPath_);
        return Transfer();
    }

    // One request: from the end of the partial file when it can be resumed, else from byte 0.
    Result<FetchedFile> Transfer() {
        unusable_ = false;
        headSeen_ = false;
        bodyWanted_ = false;
        refusal_.reset();
        if (!LookAtPartial()) return *refusal_;

        PrepareWebRequest(http_, request_.address, {});
        if (rangeStart_ > 0) {
            http_.SetRequestHeader("Range", "bytes=" + std::to_string(rangeStart_) + "-");
            http_.SetRequestHeader("If-Range", validator_->value);
        }
        http_.SetBodySink([this](std::string_view piece) { return Store(piece); });
        http_.SetStopToken(request_.stop);
        http_.Send({});

        if (const auto& failure = http_.TransferFailure()) return refusal_ ? *refusal_ : *failure;
        const int status = http_.Status();
        if (status == 416 && rangeStart_ > 0) return Unsatisfiable();
        if (status < 200 || status > 299) return HttpStatusFailure(http_);
        if (!headSeen_ && !TakeHead()) return *refusal_; // a reply without a body
        if (stored_ == 0 || total_ == 0)
            return MakeFailure(FailureKind::BadReply, "the server sent an empty file");
        if (total_ > 0 && stored_ < total_)
            return MakeFailure(FailureKind::CutShort, "the reply ended after " + std::to_string(stored_) +
                                                          " of " + std::to_string(total_) + " bytes");
        return Finish();
    }

    // What the partial file and its validator file hold now.
    bool LookAtPartial() {
        struct stat info {};
        if (::fstat(writer_.get(), &info) != 0)
            return Refuse(FileFailure("cannot read", partialPath_, errno));
        stored_ = static_cast<std::int64_t>(info.st_size);
        const std::optional<PartialInfo> saved = ReadPartialInfo(infoPath_);
        validator_ = saved ? std::optional(saved->validator) : std::nullopt;
        total_ = saved ? saved->total : -1;
        rangeStart_ = stored_ > 0 && validator_ ? stored_ : 0;
        resumedFrom_ = rangeStart_;
        // Bytes of an unknown version cannot be continued safely.
        if (stored_ > 0 && rangeStart_ == 0) return Truncate();
        return true;
    }

    // The reply's status and headers, once per request, before any of its body is stored.
    bool TakeHead() {
        headSeen_ = true;
        const int status = http_.Status();
        bodyWanted_ = status >= 200 && status <= 299;
        if (!bodyWanted_) return true; // an error page is read and dropped
        return status == 206 ? TakeRange() : TakeWhole();
    }

    // A 206 continues the partial file only when it starts at its end, for a file of the size
    // known before, of the version we asked for.
    bool TakeRange() {
        const std::string header = http_.ResponseHeader("Content-Range").value_or("");
        const std::optional<ContentRange> range = ParseContentRange(header);
        const std::optional<Validator> validator = ValidatorOf(http_);
        const bool otherVersion = rangeStart_ > 0 && validator && validator->name == validator_->name &&
                                  validator->value != validator_->value;
        if (!range || range->first != stored_ || range->total <= range->last ||
            (total_ >= 0 && range->total != total_) || otherVersion) {
            unusable_ = true;
            return Refuse(
                MakeFailure(FailureKind::BadReply, "the server sent \"" + header + "\" for a file of which " +
                                                       std::to_string(stored_) + " bytes are here"));
        }
        const bool changed = total_ != range->total || rangeStart_ == 0;
        if (rangeStart_ == 0) validator_ = validator;
        total_ = range->total;
        if (changed && !WriteInfo()) return false;
        Report();
        return true;
    }

    // Any other 2xx reply is the whole file from byte 0.
    bool TakeWhole() {
        if (stored_ > 0 && !Truncate()) return false;
        resumedFrom_ = 0;
        total_ = ParseCount(http_.ResponseHeader("Content-Length").value_or("")).value_or(-1);
        validator_ = ValidatorOf(http_);
        if (!WriteInfo()) return false;
        Report();
        return true;
    }

    bool Store(std::string_view piece) {
        if (!headSeen_ && !TakeHead()) return false;
        if (!bodyWanted_) return true;
        if (total_ >= 0 && stored_ + static_cast<std::int64_t>(piece.size()) > total_)
            return Refuse(MakeFailure(FailureKind::BadReply, "the server sent more than the file's " +
                                                                 std::to_string(total_) + " bytes"));
        std::size_t written = 0;
        while (written < piece.size()) {
            const ssize_t n = ::pwrite(writer_.get(), piece.data() + written, piece.size() - written,
                                       static_cast<off_t>(stored_ + static_cast<std::int64_t>(written)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Refuse(FileFailure("cannot write", partialPath_, n < 0 ? errno : EIO));
            written += static_cast<std::size_t>(n);
        }
        stored_ += static_cast<std::int64_t>(piece.size());
        storedThisAttempt_ = storedThisAttempt_ || !piece.empty();
        Report();
        return true;
    }

    // 416 to our Range: whole when the partial file already holds the entire file, else the
    // bytes do not belong to the file the server has.
    Result<FetchedFile> Unsatisfiable() {
        const auto range = ParseContentRange(http_.ResponseHeader("Content-Range").value_or(""));
        const std::int64_t announced = range ? range->total : -1;
        const std::int64_t total = total_ >= 0 ? total_ : announced;
        if (total == stored_ && (announced < 0 || announced == stored_)) return Finish();
        unusable_ = true;
        return MakeFailure(FailureKind::BadReply, "the server has no bytes from " + std::to_string(stored_) +
                                                      " on (file of " + std::to_string(announced) +
                                                      " bytes)");
    }

    Result<FetchedFile> Finish() {
        // The bytes must be on disk before a file that is there already gives way to them, or a
        // power cut could leave neither the old file nor the new one.
        if (os::PathExists(request_.targetPath) && ::fsync(writer_.get()) != 0)
            return FileFailure("cannot flush", partialPath_, errno);
        if (!writer_.close()) return FileFailure("cannot write", partialPath_, errno);
        if (std::rename(Native(partialPath_).c_str(), Native(request_.targetPath).c_str()) != 0)
            return FileFailure("cannot rename the partial file to", request_.targetPath, errno);
        os::RemoveFile(infoPath_);
        if (request_.onProgress) request_.onProgress(stored_, stored_);
        return FetchedFile{stored_, resumedFrom_};
    }

    // Empties the partial file. Synced, so that after a power cut no old bytes stand beside the
    // validator of a newer version.
    bool Truncate() {
        if (::ftruncate(writer_.get(), 0) != 0 || ::fsync(writer_.get()) != 0)
            return Refuse(FileFailure("cannot empty", partialPath_, errno));
        stored_ = 0;
        return true;
    }

    // Written before the first body byte is stored, so that the partial bytes never outlive it.
    bool WriteInfo() {
        if (!validator_) {
            // Nothing to resume with: an older validator must not vouch for these bytes.
            if (os::RemoveFile(infoPath_) || !os::PathExists(infoPath_)) return true;
            return Refuse(FileFailure("cannot remove", infoPath_, errno));
        }
        const std::string text =
            validator_->name + "\n" + validator_->value + "\n" + std::to_string(total_) + "\n";
        // Written in place, not under a temporary name: the name beside a long track name has
        // no room for more. A file cut by a crash does not read as a validator, and the partial
        // bytes are then fetched again.
        os::FileDescriptor info(
            ::open(Native(infoPath_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!info.valid()) return Refuse(FileFailure("cannot write", infoPath_, errno));
        const ssize_t written = ::write(info.get(), text.data(), text.size());
        if (written != static_cast<ssize_t>(text.size()) || !info.close())
            return Refuse(FileFailure("cannot write", infoPath_, errno == 0 ? EIO : errno));
        return true;
    }

    // A failed fetch with nothing stored leaves nothing behind.
    void DropEmptyPartial() {
        struct stat info {};
        if (!file_.locked() || ::fstat(writer_.get(), &info) != 0 || info.st_size != 0) return;
        os::RemoveFile(partialPath_);
        os::RemoveFile(infoPath_);
    }

    // Ends the transfer from the sink with this failure; false.
    bool Refuse(Failure failure) {
        refusal_ = std::move(failure);
        return false;
    }

    void Report() const {
        if (request_.onProgress) request_.onProgress(stored_, total_);
    }

    const FileFetchRequest& request_;
    const std::string partialPath_;
    const std::string infoPath_;
    RequestObject http_;
    os::FileDescriptor writer_;
    os::FileLock file_; // the lock
    bool startedOver_ = false;
    bool storedThisAttempt_ = false; // body bytes reached the partial file since the last look

    // The request under way.
    std::int64_t stored_ = 0;      // bytes in the partial file
    std::int64_t total_ = -1;      // the whole size, -1 while unknown
    std::int64_t rangeStart_ = 0;  // the Range asked for, 0 for none
    std::int64_t resumedFrom_ = 0; // bytes kept from earlier requests
    std::optional<Validator> validator_;
    bool headSeen_ = false;
    bool bodyWanted_ = false;
    bool unusable_ = false; // the reply showed the partial bytes to be of no use
    std::optional<Failure> refusal_;
};

} // namespace

std::string PartialPath(const std::string& targetPath) {
    return targetPath + ".part";
}

std::string ValidatorPath(const std::string& targetPath) {
    return targetPath + ".part.meta";
}

Result<FetchedFile> FetchToFile(const FileFetchRequest& request) {
    return FileFetch(request).Run();
}

} // namespace sonavo::net
