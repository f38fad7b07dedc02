#pragma once

#include <stdexcept>
#include <string>

namespace tabbito {

// The input/output error that a failed step of the record file raises: the code shown to the
// user (2, 3, 4, 5, or the raw errno for everything else) and its fixed message.
class RecordError : public std::runtime_error
{
public:
    // Builds the error for a Linux errno, mapped onto the program's fixed messages by name.
    explicit RecordError(int osError);

    int code() const noexcept { return m_code; }
    int osError() const noexcept { return m_osError; }

private:
    int m_code;
    int m_osError;
};

// The code that the user sees for an errno: 2 file not found, 3 invalid filename, 4 too many
// open files, 5 access denied, or errno itself.
int recordErrorCode(int osError) noexcept;

// "File not found", "Invalid filename", "Too many open files", "File access denied",
// or "I/O error <code>".
std::string recordErrorMessage(int osError);

} // namespace tabbito
