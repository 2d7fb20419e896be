// The file-system primitives for WASI (Node's node:wasi, the page's shim).
//
// What WASI does not have shapes this leaf: no signals (nothing can reach
// a WASI program to interrupt it), no owners, modes or extended attributes
// (a new file cannot be given another's, so a replace would lose them),
// no directory flags to ask, no working directory of its own, and no
// /dev. Every write of a file is therefore a direct one, in place.

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "filesys_descriptors.h"
#include "filesys_platform.h"

// ---------------------------------------------------------------------------
// The run

void platformStart(int *, char ***) {
  // Relative paths are resolved against a working directory that starts
  // at "/": the caller's own is the one its shell or runner passes as
  // $PWD. Where there is none, "/" is where the caller put the files.
  const char *pwd = getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/') (void)!chdir(pwd);
}

void catchSignals(void (*)(int)) {}
void holdSignals() {}
void deferSignals(bool) {}
void dieOf(int sig) { _Exit(128 + sig); }

// ---------------------------------------------------------------------------
// The process's own descriptors

// The runtime follows links itself, as text, and so cannot follow the
// host's links to a descriptor: /dev/stdout leading to a pipe is "No such
// file" under Node. Where the runtime finds nothing, the names the host
// gives its descriptors stand for them, spelt exactly as the host spells
// them (no sign, space or leading zero), and only for one that is open.
static int descriptorNamed(const char *path) {
  if (strcmp(path, "/dev/stdin") == 0) return 0;
  if (strcmp(path, "/dev/stdout") == 0) return 1;
  if (strcmp(path, "/dev/stderr") == 0) return 2;
  static const char *const prefixes[] = {"/dev/fd/", "/proc/self/fd/"};
  for (const char *prefix : prefixes) {
    const size_t n = strlen(prefix);
    if (strncmp(path, prefix, n) != 0) continue;
    const char *digits = path + n;
    const size_t count = strspn(digits, "0123456789");
    if (count == 0 || count > 7 || digits[count] != '\0' || (digits[0] == '0' && count > 1)) return -1;
    return atoi(digits);
  }
  return -1;
}

// Not found by the runtime, but one of the process's own open descriptors.
static int ownNamed(const char *path) {
  if (errno != ENOENT) return -1;
  const int fd = descriptorNamed(path);
  if (fd < 0 || fcntl(fd, F_GETFD) == -1) {
    errno = ENOENT;
    return -1;
  }
  return fd;
}

// Standard output or error when it writes to the object `st`, or -1.
// Standard input is not asked: the runtime says it may be written (its
// rights are the same for all three), whatever the host opened it for.
static int ownDescriptor(const struct stat &st) {
  for (int fd = 1; fd <= 2; fd++) {
    struct stat s;
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &s) == 0 && sameObject(s, st)) return fd;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Files

int openRead(const char *path) {
  const int fd = open(path, O_RDONLY);
  return fd >= 0 ? fd : ownNamed(path);
}

int statusOfPath(const char *path, fileStatus *st) {
  struct stat s;
  if (stat(path, &s) == 0) {
    fill(s, st);
    return 1;
  }
  const int own = ownNamed(path);
  return own >= 0 && statusOf(own, st);
}

int64_t readSome(int fd, unsigned char *buf, size_t n) {
  for (;;) {
    const ssize_t r = read(fd, buf, n);
    if (r >= 0) return r;
    if (errno == EINTR) continue;
    // A directory opens as any file does, and reading it says EBADF.
    struct stat s;
    if (errno == EBADF && fstat(fd, &s) == 0 && S_ISDIR(s.st_mode)) errno = EISDIR;
    return -1;
  }
}

// No reservation to ask for; the undo covers a write that fails midway.
int reserve(int, int64_t, int64_t, bool) { return 1; }

// A host that keeps files in memory (the page's) has nothing to flush.
int flushFile(int fd) {
  if (fsync(fd) == 0) return 1;
  return errno == ENOTSUP || errno == ENOSYS || errno == EINVAL || errno == EBADF;
}

// A standard stream that openRead gave out as itself stays open: the run
// may look at it again (an image is read whole after its first bytes).
int closeFile(int fd) { return fd <= 2 || close(fd) == 0; }

// ---------------------------------------------------------------------------
// The destination

// The destination's directory is its path, kept here (a run has one
// destination): a descriptor of one opened here has fewer rights under
// Node than the preopened directory a path is resolved from, and nothing
// here can swap a name between two look-ups, as the host's other users
// could.
static char *directoryPath = nullptr;

// The file `name` in the directory, malloc'd; null with errno.
static char *pathIn(int, const char *name) {
  if (directoryPath == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const size_t n = strlen(directoryPath) + strlen(name) + 2;
  char *path = static_cast<char *>(malloc(n));
  if (path == nullptr) return nullptr;
  snprintf(path, n, "%s/%s", directoryPath, name);
  return path;
}

// The object `st` by its name once more, never another that took the name.
static int openObject(const char *path, const struct stat &st, int flags) {
  return stillTheObject(open(path, flags), st);
}

void releaseDestination(destination *d) {
  if (d->descriptor >= 0 && d->kind != ownStream) close(d->descriptor);
  if (d->directory >= 0) {
    free(directoryPath);
    directoryPath = nullptr;
  }
  free(d->name);
  d->descriptor = d->directory = -1;
  d->name = nullptr;
}

int inspect(const char *path, destination *d) {
  // A directory's flags cannot be asked for, and whether a temporary file
  // made in it could be removed again cannot be told: every write is a
  // direct one.
  *d = destination{absentFile, -1, nullptr, -1, fileStatus{}, true, true};
  const char *slash = strrchr(path, '/');
  const char *name = slash != nullptr ? slash + 1 : path;
  if (*name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    errno = EISDIR;
    return 0;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    if (errno != ENOENT) return 0;
    d->descriptor = ownNamed(path);
    if (d->descriptor >= 0) {
      d->kind = ownStream;
      return 1;
    }
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
      d->kind = danglingLink;
      return 1;
    }
  } else {
    const int settled = ownOrDirectory(d, st, ownDescriptor(st));
    if (settled >= 0) return settled;
    // The runtime decides whether it may be written.
    d->descriptor = openObject(path, st, O_WRONLY);
    if (d->descriptor < 0) return 0;
    d->kind = S_ISREG(st.st_mode) ? regularFile : streamFile;
    fill(st, &d->status);
  }
  d->name = strdup(name);
  directoryPath = slash == nullptr ? strdup(".") : strndup(path, slash == path ? 1 : static_cast<size_t>(slash - path));
  if (d->name == nullptr || directoryPath == nullptr) return notWritten(d);
  d->directory = 0;
  return 1;
}

int reopenFile(const destination *d, bool forWriting) {
  struct stat st;
  char *path = pathIn(d->directory, d->name);
  if (path == nullptr || fstat(d->descriptor, &st) != 0) {
    free(path);
    return -1;
  }
  const int fd = openObject(path, st, forWriting ? O_WRONLY : O_RDONLY);
  const int saved = errno;
  free(path);
  errno = saved;
  return fd;
}

// There are no modes to give: `mode` has nothing to go to.
int createIn(int directory, const char *name, int) {
  char *path = pathIn(directory, name);
  if (path == nullptr) return -1;
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL);
  const int saved = errno;
  free(path);
  errno = saved;
  return fd;
}

int removeIn(int directory, const char *name) {
  char *path = pathIn(directory, name);
  const int ok = path != nullptr && unlink(path) == 0;
  const int saved = errno;
  free(path);
  errno = saved;
  return ok;
}

// No process identifiers: the clocks alone.
unsigned long long nameSeed() {
  timespec real, mono;
  clock_gettime(CLOCK_REALTIME, &real);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  return static_cast<unsigned long long>(real.tv_nsec) ^ static_cast<unsigned long long>(real.tv_sec) << 20 ^
         static_cast<unsigned long long>(mono.tv_nsec) << 32;
}

const char *nameLetters() { return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"; }

// ---------------------------------------------------------------------------
// Metadata and commit: there are no owners, modes or attributes to give
// another file, so no replace is ever made (inspect says every directory
// keeps its entries); the commit is still the one a replace would need.

fileMeta *captureMeta(int) { return nullptr; }
int applyMeta(int, const fileMeta *) { return 0; }
void freeMeta(fileMeta *) {}
restoreBlock whatCannotBeRestored(const fileMeta *) { return restorable; }

int commit(const destination *d, const char *temp, bool exists, bool *refused) {
  *refused = false;
  char *from = pathIn(d->directory, temp), *to = pathIn(d->directory, d->name);
  int ok = 0;
  if (from != nullptr && to != nullptr) {
    if (exists) {
      ok = rename(from, to) == 0;
    } else if (link(from, to) == 0) {
      unlink(from);
      ok = 1;
    }
    *refused = !ok && (errno == EPERM || errno == EACCES || errno == EXDEV || errno == ENOTSUP || errno == ENOSYS);
  }
  const int saved = errno;
  free(from);
  free(to);
  errno = saved;
  return ok;
}

// Entries are the host's to keep.
int flushDirectory(const destination *) { return 1; }
