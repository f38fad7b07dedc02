#pragma once

#include <string_view>

namespace tabbito {

// Makes the missing file with the content: through a dangling link the kernel makes the link's
// file, under its own rules, as any program's write would. The new file is private to its
// user (mode 0600) from its first moment, whatever the umask. False, with nothing written, when
// there is a file already: another process may have made it since the caller looked. A file
// that this call made and could not fill is removed again; one made through a link stays,
// empty. Failures throw RecordError.
bool createFile(const char *name, std::string_view content);

} // namespace tabbito
