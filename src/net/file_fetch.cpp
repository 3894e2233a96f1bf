#include "net/file_fetch.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/content_range.h"
#include "net/request_object.h"
#include "net/web_request.h"
#include "os/file_descriptor.h"
#include "os/file_lock.h"
#include "os/files.h"
#include "os/rename_into_place.h"
#include "text/encoding.h"
#include "text/gbk_text.h"

namespace sonavo::net {
namespace {

// What names the version of the file that the partial bytes came from; sent back as If-Range.
struct Validator {
    std::string name; // "ETag" or "Last-Modified"
    std::string value;
};

// The validator file: the header name, its value and the whole size (-1 while unknown), a line each.
struct PartialInfo {
    Validator validator;
    std::int64_t total = -1;
};

using text::NativePath;

// The bytes of the regular file at the name, when it has at most limit of them. A link there is
// not followed (what it leads to is no file of ours) and a fifo is not waited on.
std::optional<std::string> ReadOwnSmallFile(const std::string& gbkPath, std::size_t limit) {
    os::FileDescriptor file(
        ::open(NativePath(gbkPath).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size > static_cast<off_t>(limit))
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n =
            ::pread(file.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

std::optional<PartialInfo> ReadPartialInfo(const std::string& gbkPath) {
    // Three short lines; anything longer is not ours.
    const std::optional<std::string> read = ReadOwnSmallFile(gbkPath, 4096);
    const std::string bytes = read.value_or("");
    // Only a whole file counts: one cut by a crash ends without its last line end.
    if (bytes.empty() || bytes.back() != '\n') return std::nullopt;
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
    if (const auto total = ParseByteCount(lines[2])) info.total = *total;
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

Failure FileFailure(const std::string& what, const std::string& gbkPath, int code) {
    return MakeFailure(FailureKind::FileSystem,
                       what + " " + text::ToUtf8(gbkPath) + ": " + std::strerror(code), code);
}

// Opens (creating when missing) a file this fetch writes in place, never through whatever else
// stands at its name (os::OpenOwnFile), nor through a second name of a file elsewhere: a hard
// link there is replaced too, the file it shares stays as it is.
Result<os::FileDescriptor> OpenOwnFile(const std::string& gbkPath) {
    for (int round = 0; round < 2; ++round) {
        Result<os::FileDescriptor> file = os::OpenOwnFile(gbkPath);
        if (!file) return file;
        struct stat info {};
        if (::fstat(file->get(), &info) != 0) return FileFailure("cannot open", gbkPath, errno);
        if (info.st_nlink <= 1) return file;
        if (::unlink(NativePath(gbkPath).c_str()) != 0 && errno != ENOENT)
            return FileFailure("cannot remove what stands at", gbkPath, errno);
    }
    return FileFailure("cannot open", gbkPath, EMLINK);
}

// One FetchToFile call. The partial file exists only while it holds bytes: it is made, and
// locked, with the first body byte of a reply (its validator written before the bytes it vouches
// for), and an unusable one goes at once, so that a program ended before the first byte leaves nothing
// behind. While it exists it stays locked, so no other fetch writes it meanwhile. The lock
// sits on a descriptor of its own: the one that writes is closed before the rename, so the
// final name never sees a descriptor open for writing.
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
        if (const Status opened = OpenExistingPartial(); !opened.ok()) return opened.failure();
        // Only an attempt that got meaningfully further than every one before it earns more
        // retries: one that started again from byte 0, or a drip, uses them up.
        Result<FetchedFile> result = WithRetries<FetchedFile>(
            request_.retry, request_.stop, [this] { return Attempt(); }, request_.onRetry,
            [this] { return progress_.Advanced(stored_, total_); }, request_.waitToRetry);
        if (!result.ok()) DropEmptyPartial();
        ClosePartial();
        return result;
    }

  private:
    // A partial file left by an earlier fetch, to be resumed; a link or other non-regular file
    // at its name is removed, and an empty one goes.
    Status OpenExistingPartial() {
        struct stat info {};
        if (::lstat(NativePath(partialPath_).c_str(), &info) != 0) {
            if (errno == ENOENT) return Succeeded();
            return FileFailure("cannot open", partialPath_, errno);
        }
        if (!OpenPartial()) return *refusal_;
        stored_ = 0;
        if (::fstat(writer_.get(), &info) != 0) return FileFailure("cannot read", partialPath_, errno);
        if (info.st_size == 0 && !Discard()) return *refusal_;
        return Succeeded();
    }

    // Opens the partial file left by an earlier fetch and locks it; one with other names is
    // replaced by a new file, never resumed into. False with the refusal set.
    bool OpenPartial() {
        // Not registered as a leftover: an ending program keeps it for the next run to resume.
        Result<os::FileDescriptor> writer = OpenOwnFile(partialPath_);
        if (!writer) return Refuse(writer.failure());
        writer_ = std::move(*writer);
        const int fd =
            ::open(NativePath(partialPath_).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        const int openError = errno;
        file_ = os::FileLock(os::FileDescriptor(fd));
        if (fd < 0) return Refuse(FileFailure("cannot open", partialPath_, openError));
        struct stat written {};
        struct stat locked {};
        if (::fstat(writer_.get(), &written) != 0 || ::fstat(fd, &locked) != 0 ||
            written.st_dev != locked.st_dev || written.st_ino != locked.st_ino)
            return Refuse(FileFailure("cannot lock", partialPath_, EBUSY));
        // Two writers would mix their bytes in one file; a file that cannot be locked at all
        // is never written unlocked.
        if (!file_.locked()) {
            if (file_.error() != EWOULDBLOCK)
                return Refuse(FileFailure("cannot lock", partialPath_, file_.error()));
            return Refuse(MakeFailure(FailureKind::FileSystem,
                                      text::ToUtf8(partialPath_) + " is in use by another download", EBUSY));
        }
        return true;
    }

    void ClosePartial() {
        writer_.close();
        file_.close();
    }

    // One counted attempt. A reply that shows the partial bytes to be of no use (another
    // version of the file, a range that does not fit) costs no retry: the bytes go and the file
    // is asked for whole, once per fetch.
    Result<FetchedFile> Attempt() {
        Result<FetchedFile> result = TransferPieces();
        if (result.ok() || !unusable_ || startedOver_) return result;
        startedOver_ = true;
        if (!Discard()) return *refusal_;
        return TransferPieces();
    }

    // Requests until one fails or the file is whole. A server that answers a range with a
    // smaller piece, whole and as announced, is asked for the next piece at once: that is no
    // fault. Only pieces that move the end of the partial file forward go on, so this ends.
    Result<FetchedFile> TransferPieces() {
        continuing_ = false;
        std::int64_t reached = -1;
        for (;;) {
            Result<FetchedFile> result = Transfer();
            if (!pieceWhole_ || stored_ <= reached) return result;
            reached = stored_;
            continuing_ = true;
        }
    }

    // One request: from the end of the partial file when it can be resumed, else from byte 0.
    Result<FetchedFile> Transfer() {
        unusable_ = false;
        headSeen_ = false;
        bodyWanted_ = false;
        pieceWhole_ = false;
        pieceEnd_ = -1;
        refusal_.reset();
        if (!LookAtPartial()) return *refusal_;

        PrepareWebRequest(http_, request_.address, {});
        if (request_.stallLimit.count() > 0) {
            const long stallMs = static_cast<long>(request_.stallLimit.count());
            http_.SetTimeouts(kConnectLimitMs, kConnectLimitMs, stallMs, stallMs);
        }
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
        if (total_ > 0 && stored_ < total_) {
            // The next request resumes from the validator on disk: without one it would start over.
            pieceWhole_ = status == 206 && stored_ == pieceEnd_ && validator_.has_value();
            return MakeFailure(FailureKind::CutShort, "the reply ended after " + std::to_string(stored_) +
                                                          " of " + std::to_string(total_) + " bytes");
        }
        return Finish();
    }

    // What the partial file and its validator file hold now.
    bool LookAtPartial() {
        stored_ = 0;
        struct stat info {};
        if (writer_.valid() && ::fstat(writer_.get(), &info) != 0)
            return Refuse(FileFailure("cannot read", partialPath_, errno));
        if (writer_.valid()) stored_ = static_cast<std::int64_t>(info.st_size);
        // A validator without partial bytes vouches for nothing.
        const std::optional<PartialInfo> saved = stored_ > 0 ? ReadPartialInfo(infoPath_) : std::nullopt;
        validator_ = saved ? std::optional(saved->validator) : std::nullopt;
        total_ = saved ? saved->total : -1;
        rangeStart_ = stored_ > 0 && validator_ ? stored_ : 0;
        if (!continuing_) resumedFrom_ = rangeStart_;
        infoChanged_ = false;
        // Bytes of an unknown version cannot be continued safely.
        if (stored_ > 0 && rangeStart_ == 0) return Discard();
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
        infoChanged_ = total_ != range->total || rangeStart_ == 0;
        if (rangeStart_ == 0) validator_ = validator;
        total_ = range->total;
        pieceEnd_ = range->last + 1;
        Report();
        return true;
    }

    // Any other 2xx reply is the whole file from byte 0.
    bool TakeWhole() {
        if (stored_ > 0 && !Discard()) return false;
        resumedFrom_ = 0;
        total_ = ParseByteCount(http_.ResponseHeader("Content-Length").value_or("")).value_or(-1);
        validator_ = ValidatorOf(http_);
        infoChanged_ = true;
        Report();
        return true;
    }

    bool Store(std::string_view piece) {
        if (!headSeen_ && !TakeHead()) return false;
        if (!bodyWanted_ || piece.empty()) return true;
        if (total_ >= 0 && stored_ + static_cast<std::int64_t>(piece.size()) > total_)
            return Refuse(MakeFailure(FailureKind::BadReply, "the server sent more than the file's " +
                                                                 std::to_string(total_) + " bytes"));
        // The first byte makes the partial file; its validator is on disk before any byte it
        // vouches for.
        if (!writer_.valid() && !CreatePartial()) return false;
        if (infoChanged_ && !WriteInfo()) return false;
        infoChanged_ = false;
        std::size_t written = 0;
        while (written < piece.size()) {
            const ssize_t n = ::pwrite(writer_.get(), piece.data() + written, piece.size() - written,
                                       static_cast<off_t>(stored_ + static_cast<std::int64_t>(written)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Refuse(FileFailure("cannot write", partialPath_, n < 0 ? errno : EIO));
            written += static_cast<std::size_t>(n);
        }
        stored_ += static_cast<std::int64_t>(piece.size());
        Report();
        return true;
    }

    // A new, empty partial file, locked before anything is written to it. Whatever stood at the
    // name without a lock is of no known version; it goes by its name only, never emptied, so a
    // second name of it elsewhere keeps its bytes.
    bool CreatePartial() {
        Result<os::NewFile> created = os::CreateFileAnew(partialPath_);
        if (!created) {
            const int code = created.failure().code;
            // Two writers would mix their bytes in one file.
            if (code == EBUSY)
                return Refuse(MakeFailure(FailureKind::FileSystem,
                                          text::ToUtf8(partialPath_) + " is in use by another download",
                                          EBUSY));
            return Refuse(FileFailure("cannot create", partialPath_, code));
        }
        writer_ = std::move(created->file);
        file_ = std::move(created->lock);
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
        // The rename replaces whatever stands at the target, a link included, by our file.
        if (!os::RenameIntoPlace(NativePath(partialPath_), NativePath(request_.targetPath)))
            return FileFailure("cannot rename the partial file to", request_.targetPath, errno);
        os::RemoveFile(infoPath_);
        if (request_.onProgress) request_.onProgress(stored_, stored_);
        return FetchedFile{stored_, resumedFrom_};
    }

    // The partial bytes are of no use: the partial file and its validator go, and the next body
    // byte makes a new one. The folder is synced, so that after a power cut no old bytes stand
    // beside the validator of a newer version.
    bool Discard() {
        if (writer_.valid() && ::unlink(NativePath(partialPath_).c_str()) != 0 && errno != ENOENT)
            return Refuse(FileFailure("cannot remove", partialPath_, errno));
        ClosePartial();
        stored_ = 0;
        if (!os::RemoveFile(infoPath_) && errno != ENOENT)
            return Refuse(FileFailure("cannot remove", infoPath_, errno));
        os::SyncFolderOf(NativePath(partialPath_));
        return true;
    }

    // Written before the body bytes it vouches for are stored, so that they never outlive it.
    bool WriteInfo() {
        if (!validator_) {
            // Nothing to resume with: an older validator must not vouch for these bytes.
            if (os::RemoveFile(infoPath_) || errno == ENOENT) return true;
            return Refuse(FileFailure("cannot remove", infoPath_, errno));
        }
        const std::string text =
            validator_->name + "\n" + validator_->value + "\n" + std::to_string(total_) + "\n";
        // Written in place, not under a temporary name: the name beside a long track name has
        // no room for more. A file cut by a crash does not read as a validator, and the partial
        // bytes are then fetched again.
        Result<os::NewFile> info = os::CreateFileAnew(infoPath_);
        if (!info) return Refuse(FileFailure("cannot create", infoPath_, info.failure().code));
        const ssize_t written = ::write(info->file.get(), text.data(), text.size());
        if (written != static_cast<ssize_t>(text.size()) || !info->file.close())
            return Refuse(FileFailure("cannot write", infoPath_, errno == 0 ? EIO : errno));
        return true;
    }

    // A failed fetch with nothing stored leaves nothing behind.
    void DropEmptyPartial() {
        struct stat info {};
        if (!file_.locked() || ::fstat(writer_.get(), &info) != 0 || info.st_size != 0) return;
        Discard();
    }

    // Ends the transfer from the sink with this failure; false.
    bool Refuse(Failure failure) {
        refusal_ = std::move(failure);
        return false;
    }

    void Report() const {
        if (request_.onProgress) request_.onProgress(stored_, total_);
    }

    // Resolving and connecting, as WebRequest allows them, when a shorter stall limit is asked for.
    static constexpr long kConnectLimitMs = 15000;

    const FileFetchRequest& request_;
    const std::string partialPath_;
    const std::string infoPath_;
    RequestObject http_;
    os::FileDescriptor writer_; // the partial file, while it exists
    os::FileLock file_;         // the lock on it
    bool startedOver_ = false;
    DownloadProgress progress_;

    // The request under way.
    std::int64_t stored_ = 0;      // bytes in the partial file
    std::int64_t total_ = -1;      // the whole size, -1 while unknown
    std::int64_t rangeStart_ = 0;  // the Range asked for, 0 for none
    std::int64_t resumedFrom_ = 0; // bytes kept from earlier attempts
    std::optional<Validator> validator_;
    bool headSeen_ = false;
    bool bodyWanted_ = false;
    bool infoChanged_ = false;   // the validator file must be written before the next body byte
    bool unusable_ = false;      // the reply showed the partial bytes to be of no use
    bool continuing_ = false;    // the request follows a whole piece of the same attempt
    std::int64_t pieceEnd_ = -1; // the end of the range a 206 announced
    bool pieceWhole_ = false;    // a 206 brought its whole range, short of the file's end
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
