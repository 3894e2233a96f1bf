#include "os/files.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/file_descriptor.h"
#include "os/file_lock.h"
#include "os/leftovers.h"
#include "os/rename_into_place.h"
#include "text/encoding.h"
#include "text/gbk_text.h"

namespace sonavo::os {

namespace {

using text::NativePath;

bool StatPath(std::string_view gbkPath, struct stat& st) {
    if (gbkPath.empty()) return false;
    return ::stat(NativePath(gbkPath).c_str(), &st) == 0;
}

Failure FileFailure(const char* what, std::string_view gbkPath, int code) {
    return MakeFailure(FailureKind::FileSystem,
                       std::string(what) + " " + std::string(gbkPath) + ": " + std::strerror(code), code);
}

const char* WhatFailed(WriteStep step) {
    switch (step) {
    case WriteStep::Name:
        return "invalid file name";
    case WriteStep::CreateTemporary:
        return "cannot create a temporary file beside";
    case WriteStep::Write:
        return "cannot write";
    case WriteStep::Flush:
        return "cannot flush";
    case WriteStep::Close:
        return "cannot close";
    case WriteStep::Replace:
        break;
    }
    return "cannot replace";
}

} // namespace

bool PathExists(std::string_view gbkPath) {
    struct stat st;
    return StatPath(gbkPath, st);
}

bool IsDirectory(std::string_view gbkPath) {
    struct stat st;
    return StatPath(gbkPath, st) && S_ISDIR(st.st_mode);
}

std::int64_t FileSize(std::string_view gbkPath) {
    struct stat st;
    if (!StatPath(gbkPath, st) || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::int64_t>(st.st_size);
}

bool ReadWholeFile(std::string_view gbkPath, std::string& bytes) {
    if (gbkPath.empty()) return false;
    FileDescriptor fd(::open(NativePath(gbkPath).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    std::string content;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    bytes = std::move(content);
    return true;
}

Status WriteFileAtomically(std::string_view gbkPath, std::string_view bytes, WriteSync sync,
                           const WriteFailureWords& words) {
    const auto failure = [&](WriteStep step, int code) -> Status {
        return words ? words(step, code) : FileFailure(WhatFailed(step), gbkPath, code);
    };
    if (gbkPath.empty() || gbkPath.back() == '/') return failure(WriteStep::Name, EINVAL);
    const std::string target = NativePath(gbkPath);
    // Registered while it exists, so an ending program removes it (os/leftovers.h). mkostemp
    // makes the file anew (O_EXCL): a link planted at the name is never opened.
    std::string temporary = target + ".tmp-XXXXXX";
    FileDescriptor fd(CreateTemporaryFile(temporary));
    if (fd.get() < 0) return failure(WriteStep::CreateTemporary, errno);
    // From here on every failure removes the temporary file; the target stays as it was.
    auto fail = [&](WriteStep step, int code) -> Status {
        fd.close();
        RemoveTemporaryFile(temporary);
        return failure(step, code);
    };

    // Keep the permissions of the file being replaced; new files get the usual 0644.
    struct stat existing;
    const bool replacing = ::stat(target.c_str(), &existing) == 0;
    const mode_t mode = replacing ? (existing.st_mode & 07777) : 0644;
    ::fchmod(fd.get(), mode);

    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(WriteStep::Write, errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // Synced before the rename, a power cut leaves the old file or the new one, never a cut one.
    if ((sync == WriteSync::Always || replacing) && ::fsync(fd.get()) != 0)
        return fail(WriteStep::Flush, errno);
    if (!fd.close()) return fail(WriteStep::Close, errno);
    const FolderSync folderSync = sync == WriteSync::Always ? FolderSync::Always : FolderSync::WhenReplacing;
    if (!RenameTemporaryFile(temporary, target, folderSync)) return fail(WriteStep::Replace, errno);
    return Succeeded();
}

bool RemoveFile(std::string_view gbkPath) {
    if (gbkPath.empty()) return false;
    return ::unlink(NativePath(gbkPath).c_str()) == 0;
}

namespace {

// Something at the name that is neither a regular file nor a folder: a link (to anything), a
// fifo, a socket, a device node.
bool IsForeign(const std::string& native) {
    struct stat st;
    return ::lstat(native.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

} // namespace

Result<FileDescriptor> OpenOwnFile(std::string_view gbkPath, mode_t mode) {
    if (gbkPath.empty()) return FileFailure("cannot open", gbkPath, ENOENT);
    const std::string native = NativePath(gbkPath);
    // Bounded: something that keeps putting a link back at the name wins only a failure.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (IsForeign(native) && ::unlink(native.c_str()) != 0 && errno != ENOENT)
            return FileFailure("cannot remove what stands at", gbkPath, errno);
        // O_NONBLOCK: a fifo put there since the look above must not hold the open.
        FileDescriptor fd(
            ::open(native.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
        if (!fd.valid()) {
            if (errno == ELOOP || errno == ENXIO) continue; // a link or a socket came meanwhile
            return FileFailure("cannot open", gbkPath, errno);
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return FileFailure("cannot open", gbkPath, errno);
        if (!S_ISREG(st.st_mode)) {
            fd.close();
            continue;
        }
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            return FileFailure("cannot open", gbkPath, errno);
        return fd;
    }
    return FileFailure("cannot open", gbkPath, ELOOP);
}

Result<NewFile> CreateFileAnew(std::string_view gbkPath, mode_t mode) {
    if (gbkPath.empty() || gbkPath.back() == '/') return FileFailure("cannot create", gbkPath, EINVAL);
    const std::string native = NativePath(gbkPath);
    const auto sameFile = [](const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    };
    // Bounded: a name that keeps changing under us wins only a failure.
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct stat standing;
        // Held until the new file is made, so no other writer takes the old one meanwhile.
        FileLock old;
        if (::lstat(native.c_str(), &standing) == 0) {
            if (S_ISDIR(standing.st_mode)) return FileFailure("cannot create", gbkPath, EISDIR);
            if (S_ISREG(standing.st_mode)) {
                FileDescriptor probe(::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                struct stat opened;
                if (!probe.valid() || ::fstat(probe.get(), &opened) != 0 || !sameFile(opened, standing))
                    continue; // replaced since the look above
                old = FileLock(std::move(probe));
                if (old.error() == EWOULDBLOCK)
                    return MakeFailure(FailureKind::FileSystem,
                                       std::string(gbkPath) + " is in use by another download", EBUSY);
                if (!old.locked()) return FileFailure("cannot lock", gbkPath, old.error());
            }
            if (::unlink(native.c_str()) != 0 && errno != ENOENT)
                return FileFailure("cannot remove what stands at", gbkPath, errno);
        } else if (errno != ENOENT) {
            return FileFailure("cannot create", gbkPath, errno);
        }

        FileDescriptor file(::open(native.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file.valid()) {
            if (errno == EEXIST) continue; // another writer was quicker: look again
            return FileFailure("cannot create", gbkPath, errno);
        }
        FileLock lock(FileDescriptor(::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)));
        struct stat made;
        struct stat locked;
        struct stat named;
        if (::fstat(file.get(), &made) != 0) return FileFailure("cannot create", gbkPath, errno);
        // Another writer took the name between our open and our lock: it holds it now.
        if (lock.fd() < 0 || ::fstat(lock.fd(), &locked) != 0 || !sameFile(made, locked)) continue;
        if (!lock.locked()) {
            if (lock.error() == EWOULDBLOCK) continue;
            const int error = lock.error();
            ::unlink(native.c_str()); // ours, and never to be written unlocked
            return FileFailure("cannot lock", gbkPath, error);
        }
        if (::lstat(native.c_str(), &named) != 0 || !sameFile(named, made)) continue;
        return NewFile{std::move(file), std::move(lock)};
    }
    return FileFailure("cannot create", gbkPath, EAGAIN);
}

Result<NewFile> CreateRegisteredFile(std::string_view gbkPath, mode_t mode) {
    std::optional<Result<NewFile>> made;
    const bool registered = MakeRegisteredFile(NativePath(gbkPath), [&] {
        made = CreateFileAnew(gbkPath, mode);
        return made->ok();
    });
    if (registered) return std::move(*made);
    if (!made) return MakeFailure(FailureKind::FileSystem, "the program is ending", ECANCELED);
    if (!made->ok()) return std::move(*made);
    return FileFailure("cannot create", gbkPath, ENOMEM);
}

bool RemoveUnlessRegular(std::string_view gbkPath) {
    if (gbkPath.empty()) return false;
    const std::string native = NativePath(gbkPath);
    return IsForeign(native) && ::unlink(native.c_str()) == 0;
}

bool SetRegularFileMode(std::string_view gbkPath, mode_t mode) {
    if (gbkPath.empty()) return false;
    const std::string native = NativePath(gbkPath);
    FileDescriptor fd(::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.valid())
        return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd.get(), mode) == 0;
    // A file of ours without read permission cannot be opened to change it: look at the name.
    return errno == EACCES && ::lstat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::chmod(native.c_str(), mode) == 0;
}

bool CreateSingleDirectory(std::string_view gbkPath) {
    if (gbkPath.empty()) return false;
    return ::mkdir(NativePath(gbkPath).c_str(), 0777) == 0;
}

bool IsValidFullFilePath(std::string_view gbkPath) {
    if (gbkPath.empty() || gbkPath.front() != '/') return false;
    // '/' is never the second byte of a double-byte character, so the byte search is safe.
    const std::string_view name = gbkPath.substr(gbkPath.rfind('/') + 1);
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t length = text::CharLength(name, i);
        if (length == 1 && std::string_view("?/\\<>*|:\"").find(name[i]) != std::string_view::npos)
            return false;
        i += length;
    }
    return true;
}

bool RenameIfValidTarget(std::string_view oldGbkPath, std::string_view newGbkPath) {
    if (!IsValidFullFilePath(newGbkPath)) return false;
    return RenameUnlessLocked(oldGbkPath, newGbkPath);
}

} // namespace sonavo::os
