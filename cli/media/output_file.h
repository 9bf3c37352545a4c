// Where the output bytes go. A new or replaced regular file is written to a
// temporary file beside it and renamed into place only once complete; an
// existing file that is not a regular file (a device, a pipe) is written in
// place and never replaced.
#ifndef PELLORAN_CLI_MEDIA_OUTPUT_FILE_H
#define PELLORAN_CLI_MEDIA_OUTPUT_FILE_H

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace pelloran {

class OutputFile {
 public:
  // Checks OUTPUT before any work: its directory exists, it is not INPUT
  // (by file identity), and an existing regular file needs `overwrite`.
  // Throws CliError.
  OutputFile(const std::string &path, const struct stat &input, bool overwrite);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  const std::string &path() const { return path_; }
  bool inPlace() const { return inPlace_; }

  // Creates the temporary file (or opens the target in place). Throws CliError.
  void Open();
  int fd() const { return fd_; }
  bool seekable() const { return !inPlace_; }
  // A stdio stream over fd(), made on first use and closed by Commit.
  FILE *stream();
  const std::string &temporaryPath() const { return temporaryPath_; }

  // Flushes everything to the file and renames it into place. Throws CliError
  // when a write or the rename fails; the temporary file is then removed.
  void Commit();

 private:
  void Discard();

  std::string path_;
  std::string target_;  // path_ with symbolic links resolved: the file that gets replaced
  std::string directory_;
  bool inPlace_ = false;
  mode_t mode_ = 0644;
  int fd_ = -1;
  FILE *stream_ = nullptr;
  std::string temporaryPath_;
  bool committed_ = false;
};

}  // namespace pelloran

#endif  // PELLORAN_CLI_MEDIA_OUTPUT_FILE_H
