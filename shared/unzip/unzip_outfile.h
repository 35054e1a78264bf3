// The one file an extraction makes, written so that no partial file is ever
// left under the member's name and nothing is written outside the output
// directory.
//
// The data goes to a fresh hidden temporary name inside the output directory,
// created with O_CREAT | O_EXCL | O_NOFOLLOW (so a planted file or symbolic
// link is never opened, let alone written through). Only complete, checked
// data is renamed to the member's name; rename replaces a directory entry
// that stands there (a leftover file, or a symbolic link) without following
// it. On failure the temporary file is removed; in the extraction tool, also
// when SIGINT, SIGTERM or SIGHUP arrives (a program with handlers of its own
// empties its temporary directory on its next run instead).
#pragma once

#include <string>

namespace unzip {

// Opens the output directory, never through a symbolic link: its descriptor,
// or -1 with error set.
int OpenOutputDirectory(const std::string& directory, std::string& error);

// The temporary file being written. One per process.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file in the directory open on directory_fd (which
  // stays the caller's). With remove_on_signal, SIGINT, SIGTERM and SIGHUP
  // remove it and end the process. False with error set when it fails.
  bool Create(int directory_fd, bool remove_on_signal, std::string& error);
  int fd() const { return fd_; }
  // Closes the temporary file and gives it the name final_name (a bare name)
  // in the output directory. False with error set (the temporary file is gone).
  bool Commit(const std::string& final_name, std::string& error);
  // Closes and removes the temporary file.
  void Discard();

 private:
  int directory_fd_ = -1;
  int fd_ = -1;
  std::string temporary_name_;
};

}  // namespace unzip
