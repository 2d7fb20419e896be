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
// Files

// /dev/stdin and its kin: there is no /dev or /proc, but the descriptors
// they name are there.
static int ownDescriptor(const char *path) {
  if (strcmp(path, "/dev/stdin") == 0) return 0;
  if (strcmp(path, "/dev/stdout") == 0) return 1;
  if (strcmp(path, "/dev/stderr") == 0) return 2;
  static const char *const prefixes[] = {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/"};
  for (const char *prefix : prefixes) {
    const size_t n = strlen(prefix);
    if (strncmp(path, prefix, n) != 0 || path[n] == '\0') continue;
    char *end = nullptr;
    const long fd = strtol(path + n, &end, 10);
    if (*end == '\0' && fd >= 0 && fd <= 1 << 20) return static_cast<int>(fd);
  }
  return -1;
}

int openRead(const char *path) {
  const int own = ownDescriptor(path);
  return own >= 0 ? own : open(path, O_RDONLY);
}
int openWrite(const char *path) { return open(path, O_WRONLY); }
// There are no modes to give: `mode` has nothing to go to.
int createFile(const char *path, int) { return open(path, O_WRONLY | O_CREAT | O_EXCL); }

static void fill(const struct stat &s, fileStatus *st) {
  st->size = static_cast<int64_t>(s.st_size);
  st->regular = S_ISREG(s.st_mode);
  st->directory = S_ISDIR(s.st_mode);
  st->device = static_cast<uint64_t>(s.st_dev);
  st->inode = static_cast<uint64_t>(s.st_ino);
}

int statusOf(int fd, fileStatus *st) {
  struct stat s;
  if (fstat(fd, &s) != 0) return 0;
  fill(s, st);
  return 1;
}

int statusOfPath(const char *path, fileStatus *st) {
  const int own = ownDescriptor(path);
  if (own >= 0) return statusOf(own, st);
  struct stat s;
  if (stat(path, &s) != 0) return 0;
  fill(s, st);
  return 1;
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

int writeAll(int fd, const unsigned char *buf, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return 1;
}

int writeAt(int fd, const unsigned char *buf, size_t n, int64_t at, size_t *done) {
  while (n > 0) {
    const ssize_t w = pwrite(fd, buf, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    buf += w;
    n -= static_cast<size_t>(w);
    at += w;
    if (done != nullptr) *done += static_cast<size_t>(w);
  }
  return 1;
}

int readAt(int fd, unsigned char *buf, size_t n, int64_t at) {
  while (n > 0) {
    const ssize_t r = pread(fd, buf, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    buf += r;
    n -= static_cast<size_t>(r);
    at += r;
  }
  return 1;
}

int setLength(int fd, int64_t size) { return ftruncate(fd, static_cast<off_t>(size)) == 0; }

// No reservation to ask for; the undo covers a write that fails midway.
int reserve(int, int64_t, int64_t) { return 1; }

// A host that keeps files in memory (the page's) has nothing to flush.
int flushFile(int fd) {
  if (fsync(fd) == 0) return 1;
  return errno == ENOTSUP || errno == ENOSYS || errno == EINVAL || errno == EBADF;
}

int closeFile(int fd) { return close(fd) == 0; }
int removeFile(const char *path) { return unlink(path) == 0; }

// ---------------------------------------------------------------------------
// Names beside a file: asked for only by a replace, which never happens
// here (see inspect), but given as everywhere.

size_t directoryLength(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? static_cast<size_t>(slash - path + 1) : 0;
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
// The hooks of a replace

int inspect(const char *path, destination *d) {
  d->kind = absentFile;
  d->target = nullptr;
  d->descriptor = -1;
  // A directory's flags cannot be asked for, and whether a temporary file
  // made in it could be removed again cannot be told: every write is a
  // direct one.
  d->keepsEntries = true;
  const int own = ownDescriptor(path);
  if (own >= 0) {
    d->kind = ownStream;
    d->descriptor = own;
    return 1;
  }
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno != ENOENT) return 0;
  } else if (S_ISLNK(st.st_mode) && stat(path, &st) != 0) {
    if (errno != ENOENT) return 0;
    d->kind = danglingLink;
    return 1;
  } else if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return 0;
  } else {
    d->kind = S_ISREG(st.st_mode) ? regularFile : streamFile;
  }
  // Written in place through the path, a link included: no target apart.
  d->target = strdup(path);
  return d->target != nullptr;
}

// There are no owners, modes or attributes to give another file.
fileMeta *captureMeta(const char *) { return nullptr; }
int canRestoreMeta(const fileMeta *) { return 1; }
int applyMeta(int, const fileMeta *) { return 0; }
void freeMeta(fileMeta *) {}

int commit(const char *temp, const char *, const char *target, bool, bool *refused) {
  *refused = false;
  if (rename(temp, target) == 0) return 1;
  *refused = errno == EPERM || errno == EACCES || errno == EXDEV || errno == ENOTSUP || errno == ENOSYS;
  return 0;
}

// Entries are the host's to keep.
int flushDirectory(const char *) { return 1; }
