// File operations on GBK paths.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "os/file_descriptor.h"
#include "os/file_lock.h"
#include "os/result.h"

namespace sonavo::os {

bool PathExists(std::string_view gbkPath); // file or folder
bool IsDirectory(std::string_view gbkPath);
std::int64_t FileSize(std::string_view gbkPath); // 0 when missing
bool ReadWholeFile(std::string_view gbkPath, std::string& bytes);

// How long a write waits for the disk.
enum class WriteSync {
    Always,        // the data and the rename are on disk when the call returns
    WhenReplacing, // the data and the rename are on disk before and after it replaces an
                   // existing file; a new name is not waited for
};

// The step of WriteFileAtomically that failed, for a caller that words the failure itself.
enum class WriteStep { Name, CreateTemporary, Write, Flush, Close, Replace };
using WriteFailureWords = std::function<Failure(WriteStep step, int code)>;

// Writes to a temporary name in the same folder ("<name>.tmp-XXXXXX", made anew: never opened
// through a link), then renames it over the target (RenameIntoPlace, os/rename_into_place.h),
// so a cut file never stands under the target's name and a link at the name is replaced, not
// followed. On failure the target is untouched and the failure is FileSystem with errno as its
// code ("cannot write <path>: <errno text>"), or what `words` makes of the step and errno.
// The temporary file is registered while it exists: EndLeftovers (os/leftovers.h) removes it.
Status WriteFileAtomically(std::string_view gbkPath, std::string_view bytes,
                           WriteSync sync = WriteSync::Always, const WriteFailureWords& words = {});

bool RemoveFile(std::string_view gbkPath);

// Files the program writes in place are never written through whatever else stands at their
// name: a symbolic link there would carry the bytes to a file outside the run directory.
//
// Opens the regular file at the name for reading and writing, creating it with mode when
// missing; an existing file keeps its bytes. A symbolic link, fifo, socket or device node at
// the name is removed first (never what it leads to) and a new file made in its place. A
// folder there, or anything that still is no regular file when opened, fails: FileSystem with
// errno ("cannot open <path>: <errno text>").
Result<FileDescriptor> OpenOwnFile(std::string_view gbkPath, mode_t mode = 0644);

// A file made anew by CreateFileAnew: written through `file`, held through `lock`, a read-only
// descriptor of its own, so the writer can be closed while the file is still held.
struct NewFile {
    FileDescriptor file; // open for reading and writing
    FileLock lock;       // locked
};
// Makes a new, empty regular file at the name, for a download to write from its first byte:
// always a new inode, never a file that has other names (a hard link there), never one reached
// through a link. Whatever stood at the name is removed first, the name only: what a link
// leads to, and an old file under its other names, keep their bytes. Nothing is truncated.
// The file is locked (os/file_lock.h) before it is returned, and the name is checked to lead to
// it once it is: two writers that make the same name at once never both hold it.
// Failures (FileSystem, errno as the code):
// - EBUSY "<path> is in use by another download": a regular file at the name that a FileLock
//   holds stays as it is, its writer's;
// - "cannot lock <path>: ..." with what flock said (ENOLCK, ...) when a lock cannot be taken
//   at all: the file is not made, never written unlocked;
// - EISDIR for a folder at the name, and what unlink or open said.
Result<NewFile> CreateFileAnew(std::string_view gbkPath, mode_t mode = 0644);
// CreateFileAnew of a download target that an ending program removes (os/leftovers.h): the new
// file is registered once it is made and held, under the registry's lock, so EndLeftovers
// removes the file this call made, or it is never made. A file that another download holds is
// neither registered nor touched. Failures as CreateFileAnew's; ECANCELED once the program ends.
Result<NewFile> CreateRegisteredFile(std::string_view gbkPath, mode_t mode = 0644);

// Removes a symbolic link, fifo, socket or device node at the name; a regular file and a folder
// stay. True when something was removed.
bool RemoveUnlessRegular(std::string_view gbkPath);
// Sets the mode of the regular file at the name itself, never of what a link there leads to.
bool SetRegularFileMode(std::string_view gbkPath, mode_t mode);
bool CreateSingleDirectory(std::string_view gbkPath);

// An absolute '/' path whose last component is a usable file name.
bool IsValidFullFilePath(std::string_view gbkPath);
// Renames (unless a download still holds the file) when the new path passes IsValidFullFilePath.
bool RenameIfValidTarget(std::string_view oldGbkPath, std::string_view newGbkPath);

} // namespace sonavo::os
