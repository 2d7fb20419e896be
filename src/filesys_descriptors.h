// What the POSIX and the WASI leaf share, by including this file: the
// plain descriptor loops and an open file's status, which define those
// primitives of filesys_platform.h alike, and how an object that a name
// led to is told apart. Exactly one leaf is built into a program, so each is defined once.
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filesys_platform.h"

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

int setLength(int fd, int64_t size) {
  while (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return 0;
  }
  return 1;
}

// A file's status as the file-system unit takes it.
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

// Two names lead to one object when these agree, whatever their spelling.
static bool sameObject(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// `fd`, opened by a name once more, when it is still the object `st`;
// else it is closed, and -1 with EAGAIN: something else took the name.
static int stillTheObject(int fd, const struct stat &st) {
  if (fd < 0) return -1;
  struct stat now;
  if (fstat(fd, &now) == 0 && sameObject(now, st)) return fd;
  close(fd);
  errno = EAGAIN;
  return -1;
}

// The object `st` a name led to, settled when it is one of the process's
// own streams (`own`, else -1): 1; or a directory, which is not written:
// 0 with EISDIR. -1 for anything else, which is still to be opened.
static int ownOrDirectory(destination *d, const struct stat &st, int own) {
  if (own >= 0) {
    d->kind = ownStream;
    d->descriptor = own;
    return 1;
  }
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return 0;
  }
  return -1;
}

// inspect's way out when the destination may not be written: what it had
// opened closed, errno kept.
static int notWritten(destination *d) {
  const int saved = errno;
  releaseDestination(d);
  errno = saved;
  return 0;
}
