/*
 * Maps files into memory as shared, writable views, or gives plain zeroed memory when map_file
 * cannot open its path. Both entry points settle the length first and then hand descriptor and
 * length to MapAndClose, which uses the descriptor up; paths that fail earlier close it
 * themselves.
 */
#include "ruvoapi/map_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace ruvoapi {
namespace {

// Maps `len` bytes of `fd` shared and read-write, then closes `fd`.
void* MapAndClose(int fd, size_t len) {
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

namespace IPC_WRAPPER {

void* MapFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  // A failed seek gives -1, so the test below covers it along with an empty file, which mmap would
  // refuse.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 1) {
    ::close(fd);
    return nullptr;
  }
  return MapAndClose(fd, static_cast<size_t>(size));
}

}  // namespace IPC_WRAPPER

void* map_file(const std::string& path, int64_t size) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (size <= 0) return nullptr;
    void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  off_t len = static_cast<off_t>(size);
  if (size > 0) {
    // The length is set before mapping because touching a page wholly past the file's end raises
    // SIGBUS.
    if (::ftruncate(fd, len) != 0) {
      ::close(fd);
      return nullptr;
    }
  } else {
    len = ::lseek(fd, 0, SEEK_END);
    if (len < 1) {
      ::close(fd);
      return nullptr;
    }
  }
  return MapAndClose(fd, static_cast<size_t>(len));
}

}  // namespace ruvoapi
