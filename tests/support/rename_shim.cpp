// Preloaded into wine (and so into the wineserver it starts, which does
// the renames of the Windows program), to make the last rename of a
// ReplaceFileW fail as no real file system can be made to on demand.
//   DRAVEL_SHIM_RENAME  N: the first N renames of a ".dravel-" file to a
//                       name of another kind fail with EACCES

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace {

bool isOurs(const char *path) {
  const char *slash = strrchr(path, '/');
  return strncmp(slash != nullptr ? slash + 1 : path, ".dravel-", 8) == 0;
}

long failed = 0;

// Into the destination's name: the step that puts a file of dravel's in
// its place, or back.
bool refuse(const char *from, const char *to) {
  const char *count = getenv("DRAVEL_SHIM_RENAME");
  if (count == nullptr || !isOurs(from) || isOurs(to) || failed >= strtol(count, nullptr, 10)) return false;
  failed++;
  errno = EACCES;
  return true;
}

}  // namespace

extern "C" int rename(const char *from, const char *to) {
  using RenameFn = int (*)(const char *, const char *);
  static RenameFn real = reinterpret_cast<RenameFn>(dlsym(RTLD_NEXT, "rename"));
  return refuse(from, to) ? -1 : real(from, to);
}

extern "C" int renameat(int fromDir, const char *from, int toDir, const char *to) {
  using RenameatFn = int (*)(int, const char *, int, const char *);
  static RenameatFn real = reinterpret_cast<RenameatFn>(dlsym(RTLD_NEXT, "renameat"));
  return refuse(from, to) ? -1 : real(fromDir, from, toDir, to);
}
