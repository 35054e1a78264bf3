/*
 * Takes one member out of a ZIP archive, into a file or into memory. Both Extract functions open
 * the archive, look the member up with FindZipMember, decode it with ExtractMemberData and close
 * the descriptor whether or not that worked. A failed step skips the later ones and leaves its
 * reason in error.
 */
#include "unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unzip_outfile.h"

namespace unzip {

int OpenArchive(const std::string& host_name, uint64_t& size, std::string& error) {
  // O_NONBLOCK lets the open of a named pipe return at once, and the fstat below then turns it
  // away. Checking the descriptor, not the name, means the file checked is the file read.
  int fd = open(host_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = strerror(errno);
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    error = "not a regular file";
    return -1;
  }
  size = static_cast<uint64_t>(info.st_size);
  return fd;
}

bool WriteMember(int archive_fd, const ZipMember& member, const std::string& name, int directory_fd,
                 uint64_t max_bytes, bool remove_on_signal, std::string& error) {
  OutputFile output;
  // Commit runs only after the extraction has succeeded; a failure anywhere in the chain ends in
  // Discard.
  bool ok = output.Create(directory_fd, remove_on_signal, error) &&
            ExtractMemberData(archive_fd, member, output.fd(), max_bytes, error) &&
            output.Commit(name, error);
  if (!ok) output.Discard();
  return ok;
}

bool ExtractMemberOf(const std::string& host_archive, const std::string& member, int directory_fd,
                     uint64_t max_bytes, std::string& error) {
  uint64_t size = 0;
  int archive_fd = OpenArchive(host_archive, size, error);
  if (archive_fd < 0) return false;
  ZipMember found;
  bool ok = FindZipMember(archive_fd, size, member, found, error) &&
            WriteMember(archive_fd, found, member, directory_fd, max_bytes, false, error);
  close(archive_fd);
  return ok;
}

bool ExtractMemberToMemory(const std::string& host_archive, const std::string& member,
                           uint64_t max_bytes, std::vector<uint8_t>& data, std::string& error) {
  data.clear();
  uint64_t size = 0;
  int archive_fd = OpenArchive(host_archive, size, error);
  if (archive_fd < 0) return false;
  ZipMember found;
  bool ok = FindZipMember(archive_fd, size, member, found, error) &&
            ExtractMemberData(archive_fd, found, data, max_bytes, error);
  close(archive_fd);
  if (!ok) data.clear();
  return ok;
}

}  // namespace unzip
