// Preloaded into a dynamically linked dravel by the tests, to make reads of
// one file go wrong in ways no real file can be made to on demand.
//   DRAVEL_SHIM_FILE  the file whose reads are changed
//   DRAVEL_SHIM_READ  "short:N" (end of file after N bytes) or "error" (EIO)

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isTarget(int fd) {
  const char *path = getenv("DRAVEL_SHIM_FILE");
  struct stat a, b;
  return path != nullptr && fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

size_t delivered = 0;

}  // namespace

extern "C" ssize_t read(int fd, void *buf, size_t count) {
  using ReadFn = ssize_t (*)(int, void *, size_t);
  static ReadFn real = reinterpret_cast<ReadFn>(dlsym(RTLD_NEXT, "read"));
  const char *mode = getenv("DRAVEL_SHIM_READ");
  if (mode == nullptr || !isTarget(fd)) return real(fd, buf, count);
  if (strcmp(mode, "error") == 0) {
    errno = EIO;
    return -1;
  }
  if (strncmp(mode, "short:", 6) == 0) {
    const size_t limit = strtoul(mode + 6, nullptr, 10);
    if (delivered >= limit) return 0;
    if (count > limit - delivered) count = limit - delivered;
    const ssize_t got = real(fd, buf, count);
    if (got > 0) delivered += static_cast<size_t>(got);
    return got;
  }
  return real(fd, buf, count);
}
