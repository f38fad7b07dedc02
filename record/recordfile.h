#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tabbito {

// The taken record lives in the current directory at the moment of each operation.
inline constexpr const char *recordFileName = "Tabbito.ini";

// A first line longer than this can never equal a date text, so reading stops there: a huge
// file with no line end neither exhausts memory nor stalls the start.
inline constexpr std::size_t maxLineLength = 4096;

// The line read by the day status refresh, or the placeholder it wrote.
extern std::string LastTaken;

// True when an entry named Tabbito.ini exists and is not a directory; false when there is none.
// Throws RecordError when the name cannot be looked up (a link the kernel refuses to follow).
bool recordExists();

// The bytes up to the first CR, the first Ctrl-Z or the end of the file (at most
// maxLineLength of them). Holds a shared lock while reading, where the file system has locks,
// waiting a moment for a writer to finish. Throws RecordError.
std::string readFirstLine();

// Replaces the record with text followed by CR LF, or makes it when it is missing, writing in
// the record itself. At every moment, and after any crash, the record reads as its old line or
// as the new one; after a failure, as its old line (save a double fault, see inplace.h). The
// file opened and locked is the file written: a symbolic link stays a link, and the record
// keeps its owner, group, mode, ACL, attributes, flags and links. Holds an exclusive lock while
// writing, where the file system has locks. Throws RecordError.
void writeLine(std::string_view text);

// Makes the missing record with text followed by CR LF, readable and writable by its user
// alone from its first moment, whatever the umask; it is empty until the line is in. Returns
// false, and writes nothing, when there is a record already (another copy may have made it
// since the caller looked): the caller then reads that one. Throws RecordError.
bool createRecord(std::string_view text);

} // namespace tabbito
