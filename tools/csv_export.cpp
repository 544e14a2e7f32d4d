#include "tools/csv_export.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvenor {

namespace {

constexpr const char* lineEnd = "\r\n";

// umask can only be read by setting it. The program has one thread, so nothing creates a file
// in the instant the mask is 0.
mode_t currentUmask()
{
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::string parentDirectory(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool writeAll(int fd, const std::string& content)
{
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool canWriteDirectoryOf(const std::string& path)
{
    return ::faccessat(AT_FDCWD, parentDirectory(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

enum class InPlace
{
    Existing, // the file is there
    ThroughLink, // a symbolic link to nothing yet: the kernel creates its target
    New, // nothing at path: made here, and removed again if the save fails
};

// Writes content into the file at path itself, as a plain save does: the file keeps its inode,
// owner, group, mode and every other name it has. Not all or nothing: a failure part-way leaves
// an existing file cut short, so this is only the way out where a replacement cannot be made;
// the failure is reported either way.
FileSaveResult writeInPlace(const std::string& path, const std::string& content, InPlace kind)
{
    // Without O_CREAT for an existing file: in a sticky folder the kernel may refuse O_CREAT on
    // another user's file (fs.protected_regular) although it lets that file be written.
    // O_NONBLOCK keeps a FIFO put there meanwhile from holding the open.
    int flags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    if (kind == InPlace::ThroughLink)
        flags |= O_CREAT;
    else if (kind == InPlace::New)
        flags |= O_CREAT | O_EXCL;
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0)
        return FileSaveResult::CannotCreate;
    auto fail = [&](bool open, FileSaveResult result) {
        if (open)
            ::close(fd);
        if (kind == InPlace::New)
            ::unlink(path.c_str());
        return result;
    };

    struct stat info
    {
    };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return fail(true, FileSaveResult::CannotCreate);
    if (::ftruncate(fd, 0) != 0 || !writeAll(fd, content) || ::fsync(fd) != 0)
        return fail(true, FileSaveResult::WriteFailed);
    if (::close(fd) != 0)
        return fail(false, FileSaveResult::WriteFailed);
    return FileSaveResult::Saved;
}

enum class Replacement
{
    Done,
    Failed, // not every byte reached the temporary file; the earlier file is untouched
    NotPossible, // no temporary file, or it cannot stand in for the earlier one
};

// The all-or-nothing way: a temporary file beside target, renamed over it once every byte was
// written, synced and closed. existing is target's state when it exists, or null.
Replacement replaceWithTemporary(
    const std::string& target, const std::string& content, const struct stat* existing)
{
    // A short fixed name, so that a file name near the length limit still leaves room for it.
    std::string temporary = parentDirectory(target) + "/.kalvenor-save-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return Replacement::NotPossible;
    auto discard = [&](bool open, Replacement result) {
        if (open)
            ::close(fd);
        ::unlink(temporary.c_str());
        return result;
    };

    // mkstemp creates 0600 for us alone; the new file must look like the one it replaces (or a
    // plain create, 0666 less the umask). Only root may hand a file to another owner, and only
    // a member to another group: where that fails the replacement would change hands, so the
    // earlier file is written in place instead.
    const mode_t mode = existing ? (existing->st_mode & 0777) : (0666 & ~currentUmask());
    if (existing && ::fchown(fd, existing->st_uid, existing->st_gid) != 0)
        return discard(true, Replacement::NotPossible);
    if (::fchmod(fd, mode) != 0)
        return discard(true, Replacement::NotPossible);

    if (!writeAll(fd, content) || ::fsync(fd) != 0)
        return discard(true, Replacement::Failed);
    // close can report a deferred write error (NFS, quota); the descriptor is gone either way.
    if (::close(fd) != 0)
        return discard(false, Replacement::Failed);
    // A sticky folder refuses to rename over another user's file; a mount point cannot be
    // renamed over. The earlier file is still whole then.
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return discard(false, Replacement::NotPossible);
    return Replacement::Done;
}

// All or nothing where a replacement can be made; where it cannot stand in for the file, the
// file written in place (kind says how it is opened).
FileSaveResult replaceOrWriteInPlace(const std::string& target, const std::string& content,
    const struct stat* existing, InPlace kind)
{
    switch (replaceWithTemporary(target, content, existing)) {
    case Replacement::Done:
        return FileSaveResult::Saved;
    case Replacement::Failed:
        return FileSaveResult::WriteFailed;
    case Replacement::NotPossible:
        break;
    }
    return writeInPlace(target, content, kind);
}

} // namespace

std::string registerTableCsv(const std::vector<RegisterRow>& rows)
{
    std::string csv = "Adresse hex.;Adresse dez.;Wert hex.;Wert dez.";
    csv += lineEnd;
    for (const RegisterRow& row : rows) {
        csv += row[0] + ';' + row[1] + ';' + row[2] + ';' + row[3];
        csv += lineEnd;
    }
    return csv;
}

FileSaveResult saveFileReplacing(const std::string& path, const std::string& content)
{
    struct stat info
    {
    };
    const bool isLink = ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);

    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return FileSaveResult::CannotCreate;
        // A link to nothing yet: create its target, and keep the link.
        if (isLink)
            return writeInPlace(path, content, InPlace::ThroughLink);
        return replaceOrWriteInPlace(path, content, nullptr, InPlace::New);
    }

    // A directory, device or pipe is nothing a rename should swap out.
    if (!S_ISREG(info.st_mode))
        return FileSaveResult::CannotCreate;
    // A write-protected file must refuse, as it would refuse being opened for writing, even
    // where its folder would allow a rename.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return FileSaveResult::CannotCreate;

    // A link stays a link: its target is replaced.
    std::string target = path;
    if (isLink) {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved)
            return writeInPlace(path, content, InPlace::Existing);
        target = resolved;
        std::free(resolved);
    }

    // A new inode would leave the file's other names with the old content; a folder that takes
    // no new files takes no temporary file either.
    if (info.st_nlink > 1 || !canWriteDirectoryOf(target))
        return writeInPlace(target, content, InPlace::Existing);

    return replaceOrWriteInPlace(target, content, &info, InPlace::Existing);
}

} // namespace kalvenor
