#pragma once

#include "descriptor.h"

namespace tabbito {

// Readers share a file and a writer holds it alone. A lock held by another process is waited
// for about a second at most, then EWOULDBLOCK is thrown; where no timer can be made to end
// the wait, by tries a few milliseconds apart. Where the file system keeps no locks, the file is
// used unlocked, as a plain file.
void lockFile(const Descriptor &file, int operation);

// Whether the name, followed through its links, leads to the file of that status; false when
// nothing has the name.
bool nameLeadsTo(const char *name, const struct stat &status);

// Opens the name as openFile does and locks the file as lockFile does, and gives the locked
// file's status. Another program may put a new file in the record's place (an editor's save,
// a file sync tool) while the lock is sought: so after every lock the name must still lead to
// the locked file, else the name is opened again, within the same second. The descriptor is
// -1, with errno set, when the open fails.
Descriptor openLocked(const char *name, int flags, int operation, struct stat &status);

} // namespace tabbito
