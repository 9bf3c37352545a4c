/*
 * Decides in the constructor, before any output exists, where the bytes will go. An existing file
 * that is neither regular nor a directory is written in place. A new file, or a regular file being
 * replaced, is written to a temporary file beside the resolved target. Open must run before fd()
 * or stream() are used, and Commit then flushes, syncs, closes and renames in that order. The
 * destructor calls Discard, which closes whatever is still open and unlinks the temporary file
 * unless Commit finished, so a failure before the rename leaves a replaced file as it was.
 */
#include "cli/media/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/cli_error.h"
#include "cli/interrupt.h"

namespace pelloran {

namespace {

// "a/b/c" gives "a/b", "c" gives "." and "/c" gives "/", so the result can always be passed to
// stat.
std::string ParentDirectory(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "a/b/c" gives "c"; a name without a slash is returned whole.
std::string BaseName(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string ErrnoText(int error) { return std::strerror(error); }

OutputFile::OutputFile(const std::string &path, const struct stat &input, bool overwrite)
    : path_(path) {
  if (path.empty()) throw CliError("OUTPUT is an empty path", kExitUsage);
  struct stat existing;
  if (::stat(path.c_str(), &existing) == 0) {
    // stat follows links, so comparing device and inode also catches INPUT reached through a hard
    // link or a symbolic link.
    if (existing.st_dev == input.st_dev && existing.st_ino == input.st_ino) {
      throw CliError(path + ": OUTPUT is the same file as INPUT; refusing to write over it");
    }
    if (S_ISDIR(existing.st_mode)) throw CliError(path + ": OUTPUT is a directory");
    // A device or pipe returns here, skipping both the overwrite check and the directory checks
    // below.
    if (!S_ISREG(existing.st_mode)) {
      inPlace_ = true;
      return;
    }
    if (!overwrite) throw CliError(path + ": already exists (use --overwrite to replace it)");
    // Resolving the links makes the rename replace the file a link points to, not the link, and
    // puts the temporary file in that file's directory.
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) throw CliError(path + ": " + ErrnoText(errno));
    target_ = resolved;
    std::free(resolved);
    // Keeps the replaced file's permission bits, including the setuid, setgid and sticky bits.
    mode_ = existing.st_mode & 07777;
  } else {
    // Only ENOENT means the name is free; any other stat failure is reported as it is.
    if (errno != ENOENT) throw CliError(path + ": " + ErrnoText(errno));
    struct stat link;
    // lstat succeeding after stat found nothing means a dangling link.
    if (::lstat(path.c_str(), &link) == 0) {
      throw CliError(path + ": OUTPUT is a symbolic link to a missing file");
    }
    target_ = path;
    // The umask can only be read by setting it, so it is restored at once; a mask of 022 gives
    // mode 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode_ = 0666 & ~mask;
  }
  directory_ = ParentDirectory(target_);
  struct stat directory;
  if (::stat(directory_.c_str(), &directory) != 0) {
    if (errno == ENOENT) throw CliError(path + ": directory " + directory_ + " does not exist");
    throw CliError(path + ": " + directory_ + ": " + ErrnoText(errno));
  }
  if (!S_ISDIR(directory.st_mode)) throw CliError(path + ": " + directory_ + " is not a directory");
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Open() {
  if (inPlace_) {
    do {
      // An interrupted open is retried, and ThrowIfInterrupted can end the loop first by throwing.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
      if (fd_ < 0 && errno == EINTR) ThrowIfInterrupted();
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw CliError(path_ + ": cannot open for writing: " + ErrnoText(errno));
    return;
  }
  // A hidden name in the same directory, such as "d/.out.png.pelloran-XXXXXX", keeps the final
  // rename within one filesystem.
  const std::string pattern = directory_ + "/." + BaseName(target_) + ".pelloran-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp rewrites the six X characters in place, so it needs a writable, null-terminated copy.
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) {
    throw CliError(path_ + ": cannot create a file in " + directory_ + ": " + ErrnoText(errno));
  }
  temporaryPath_ = name.data();
  // mkostemp creates the file with mode 0600; this applies the mode chosen in the constructor.
  if (::fchmod(fd_, mode_) != 0) {
    throw CliError(path_ + ": cannot set permissions: " + ErrnoText(errno));
  }
}

FILE *OutputFile::stream() {
  if (stream_ == nullptr) {
    // The stream takes over fd_, so Commit and Discard close the stream or the descriptor, never
    // both.
    stream_ = ::fdopen(fd_, "wb");
    if (stream_ == nullptr) throw CliError(path_ + ": " + ErrnoText(errno));
  }
  return stream_;
}

void OutputFile::Commit() {
  const auto writeFailed = [this](int error) {
    return CliError(path_ + ": write failed: " + ErrnoText(error));
  };
  if (stream_ != nullptr && std::fflush(stream_) != 0) throw writeFailed(errno);
  // A device or pipe has nothing to sync; a regular file must be on disk before it replaces one.
  if (!inPlace_ && ::fsync(fd_) != 0) throw writeFailed(errno);
  const int closed = stream_ != nullptr ? std::fclose(stream_) : ::close(fd_);
  // errno is saved before the handles are cleared and before anything else can change it.
  const int closeError = errno;
  stream_ = nullptr;
  fd_ = -1;
  if (closed != 0) throw writeFailed(closeError);
  // An interrupt that arrives after the data is written still stops before the rename, and Discard
  // then removes the temporary file.
  ThrowIfInterrupted();
  if (!inPlace_) {
    if (::rename(temporaryPath_.c_str(), target_.c_str()) != 0) {
      throw CliError(path_ + ": cannot move the finished file into place: " + ErrnoText(errno));
    }
  }
  // Once set, the destructor's Discard no longer unlinks the renamed file's old temporary name.
  committed_ = true;
}

void OutputFile::Discard() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  stream_ = nullptr;
  fd_ = -1;
  // Files written in place have no temporary path, so nothing is unlinked for them.
  if (!temporaryPath_.empty() && !committed_) ::unlink(temporaryPath_.c_str());
  temporaryPath_.clear();
}

}  // namespace pelloran
