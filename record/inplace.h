#pragma once

#include <string_view>

namespace tabbito {

// The content is written into the file itself, whole or kept out: the file passes through its
// old content followed by padding bytes, and through the new content followed by the tail of
// the old. So the content must end in a way its reader sees, and the reader must take neither
// the padding after the old content nor whatever follows the new.
struct Content
{
    std::string_view bytes;
    char padding;
};

// Replaces the file's content in place, or makes the file when it is missing. Writing into the
// file keeps all that it is: its owner, group, mode, ACL, attributes, flags, links and mounts;
// a link stays a link, and one swapped in after the open never redirects the write. A failure
// leaves the old content, save a double fault (a write that fails part way, when putting the
// old bytes back fails too, or the file may be written but not read): the first bytes of the
// new content then stand over the old. Failures throw RecordError.
void replaceFile(const char *name, Content content);

} // namespace tabbito
