// The fuzz targets hand each input to the code under test as a file, as the
// programs meet archives and indexes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

inline const std::string& FuzzFileName() {
  static const std::string name = [] {
    char pattern[] = "/tmp/kivo-fuzz-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) std::abort();
    close(fd);
    return std::string(pattern);
  }();
  return name;
}

inline void WriteFuzzFile(const uint8_t* data, size_t size) {
  int fd = open(FuzzFileName().c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < size) {
    ssize_t put = write(fd, data + done, size - done);
    if (put <= 0) std::abort();
    done += static_cast<size_t>(put);
  }
  close(fd);
}
