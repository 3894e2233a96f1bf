// What an ending process must not leave behind: files it is still writing under temporary
// names, and the child programs it is waiting for. Whatever creates such a file or starts such
// a child registers it here, and EndLeftovers() takes all of them away at once, from an exit
// routine or from a signal. Paths here are native file system paths (UTF-8), not GBK.
#pragma once

#include <functional>
#include <string>

#include <sys/types.h>

#include "os/rename_into_place.h"

namespace sonavo::os {

// mkostemp(O_CLOEXEC) on nativeTemplate (ending in "XXXXXX", filled in here), the new file
// registered for removal until it is renamed, removed or forgotten. The open descriptor, or -1
// with errno set (ECANCELED once EndLeftovers has run).
int CreateTemporaryFile(std::string& nativeTemplate);

// Runs `make` under the registry's lock and registers the file when it returns true, so that
// EndLeftovers either removes what make made or make never runs (os::CreateRegisteredFile).
// False, with errno ECANCELED, once EndLeftovers has run; false when make returned false.
bool MakeRegisteredFile(const std::string& nativePath, const std::function<bool()>& make);

// Registers a file that some other code creates and writes, once it holds it. False when
// the process is ending: the caller should not create it then.
bool RegisterTemporaryFile(const std::string& nativePath);
// The file is no longer ours to remove (it got its final name some other way, or is gone).
void ForgetTemporaryFile(const std::string& nativePath);
// RenameIntoPlace (os/rename_into_place.h) of a registered file; once renamed it is no longer
// removed. errno as rename's.
bool RenameTemporaryFile(const std::string& nativeFrom, const std::string& nativeTo,
                         FolderSync sync = FolderSync::WhenReplacing);
// unlink(2) of a registered file, which is then forgotten.
bool RemoveTemporaryFile(const std::string& nativePath);

// Starts a child with `spawn` (which returns its pid, or -1) and registers it, both under the
// registry's lock, so that EndLeftovers either sees the child or it never starts. The child
// must lead a process group of its own: EndLeftovers ends the whole group. -1 when spawn failed
// or the process is ending (errno ECANCELED).
pid_t StartRegisteredChild(const std::function<pid_t()>& spawn);
// Waits for a registered child to end (block) or looks whether it has ended (not block), and
// reaps it. The child leaves the registry before it is reaped, so EndLeftovers never signals a
// pid that has been reaped and may belong to some other process by now. True with the wait
// status once the child has ended; status -1 when the child was reaped elsewhere.
bool ReapRegisteredChild(pid_t pid, bool block, int& status);

// Kills every registered child's process group, waits (briefly) until the children are dead so
// that none of them creates a file again, and removes every registered file. From then on no
// registered child starts and no temporary file is created. Any thread, more than once.
void EndLeftovers();

} // namespace sonavo::os
