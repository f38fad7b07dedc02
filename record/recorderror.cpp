#include "recorderror.h"

#include <cerrno>

namespace tabbito {

namespace {

// The errnos the program names, with the code and the message the user sees. Chosen by the
// errno's name, never its number: EIO is 5 on Linux, yet it is "I/O error 5", not access denied.
struct NamedError
{
    int osError;
    int code;
    const char *message;
};

constexpr NamedError namedErrors[] = {
    {ENOENT, 2, "File not found"},         {ENOTDIR, 3, "Invalid filename"},
    {ENAMETOOLONG, 3, "Invalid filename"}, {ELOOP, 3, "Invalid filename"},
    {EMFILE, 4, "Too many open files"},    {ENFILE, 4, "Too many open files"},
    {EACCES, 5, "File access denied"},     {EPERM, 5, "File access denied"},
    {EISDIR, 5, "File access denied"},     {EROFS, 5, "File access denied"},
    {ETXTBSY, 5, "File access denied"},
};

const NamedError *namedError(int osError) noexcept
{
    for (const NamedError &named : namedErrors) {
        if (named.osError == osError)
            return &named;
    }
    return nullptr;
}

} // namespace

int recordErrorCode(int osError) noexcept
{
    const NamedError *named = namedError(osError);
    return named != nullptr ? named->code : osError;
}

std::string recordErrorMessage(int osError)
{
    const NamedError *named = namedError(osError);
    return named != nullptr ? named->message : "I/O error " + std::to_string(osError);
}

RecordError::RecordError(int osError)
    : std::runtime_error(recordErrorMessage(osError)), m_code(recordErrorCode(osError)),
      m_osError(osError)
{
}

} // namespace tabbito
