#include "recorderror.h"

#include <cerrno>

namespace tabbito {

namespace {

// The program's own code for the errnos it names, or 0 for any other errno. Decided by the
// errno's name, never its number: EIO is 5 on Linux, yet it is "I/O error 5", not access denied.
int namedCode(int osError) noexcept
{
    switch (osError) {
    case ENOENT:
        return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return 3;
    case EMFILE:
    case ENFILE:
        return 4;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
        return 5;
    default:
        return 0;
    }
}

} // namespace

int recordErrorCode(int osError) noexcept
{
    const int code = namedCode(osError);
    return code != 0 ? code : osError;
}

std::string recordErrorMessage(int osError)
{
    switch (namedCode(osError)) {
    case 2:
        return "File not found";
    case 3:
        return "Invalid filename";
    case 4:
        return "Too many open files";
    case 5:
        return "File access denied";
    default:
        return "I/O error " + std::to_string(osError);
    }
}

RecordError::RecordError(int osError)
    : std::runtime_error(recordErrorMessage(osError)), m_code(recordErrorCode(osError)),
      m_osError(osError)
{
}

} // namespace tabbito
