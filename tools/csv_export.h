#pragma once

#include "commands/operator_view.h"

#include <string>
#include <vector>

namespace kalvenor {

// A register table as CSV text: the header line, then one line per row with the four cells
// exactly as shown, joined by ';', no quoting; every line ends in CR LF.
std::string registerTableCsv(const std::vector<RegisterRow>& rows);

enum class FileSaveResult
{
    Saved,
    CannotCreate, // the file could not be made at all (no such directory, not writable, ...)
    WriteFailed, // created, but not every byte reached the disk; the earlier file is untouched
};

// Replaces the file at path with content, all or nothing wherever that can be done: the bytes
// go to a temporary file in the same directory, which is renamed over the file only after every
// byte was written, synced and closed without error; on failure the temporary file is removed
// and the earlier file stays as it was. A new file gets the mode a plain create gives (0666 less
// the umask); a replaced one keeps its mode, owner and group.
//
// Where a replacement would fail or change what the file is, the file is written in place, as a
// plain save does, with every write, the sync and the close checked: a directory that takes no
// new files, a file with more than one name, a file that would change owner or group (another
// user's file, a sticky directory), a symbolic link to nothing yet (its target is created). A
// symbolic link always stays a link; its target gets the content. A file the caller may not write
// is not replaced, and a failed save is never reported as saved.
[[nodiscard]] FileSaveResult saveFileReplacing(const std::string& path, const std::string& content);

} // namespace kalvenor
