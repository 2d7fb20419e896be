// The file-system primitives on Linux, the BSDs and macOS.

// 64-bit sizes and offsets on 32-bit targets too: a 3 GiB program must be
// refused by its size, and a 2 GiB destination is not "absent".
#define _FILE_OFFSET_BITS 64
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1  // statx, O_PATH
#endif

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#define HAVE_XATTR 1
#elif defined(__APPLE__)
#include <sys/xattr.h>
#define HAVE_XATTR 1
#endif

#include "filesys_platform.h"

// ---------------------------------------------------------------------------
// The run

void platformStart(int *, char ***) {
  // A descriptor 0, 1 or 2 that the caller closed would be taken by the
  // next file opened, and a message for standard error would go into the
  // destination. A placeholder open in the wrong direction keeps the number
  // taken and makes every use fail as on a closed descriptor.
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int placeholder = open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
      if (placeholder >= 0 && placeholder != fd) {
        dup2(placeholder, fd);
        close(placeholder);
      }
    }
  }
  // Past a file size limit, or to a reader that has gone, a write must
  // fail and be reported, not end the run without a word.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

// Every signal whose default ends the process and that a user or the
// system sends to end or poke a run (SIGPIPE and SIGXFSZ are ignored).
static const int endingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                    SIGVTALRM, SIGPROF, SIGXCPU,
#ifdef SIGPWR
                                    SIGPWR,
#endif
};
static sigset_t endingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : endingSignals) sigaddset(&set, sig);
  return set;
}

void catchSignals(void (*handler)(int)) {
  for (int sig : endingSignals) {
    // One that was ignored when we started (nohup) stays ignored.
    if (signal(sig, handler) == SIG_IGN) signal(sig, SIG_IGN);
  }
}

static bool held = false;

void holdSignals() {
  const sigset_t set = endingSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  held = true;
}

static sigset_t beforeDeferring;

void deferSignals(bool defer) {
  if (held) return;
  // Back to the mask the run had, which may hold some of them already.
  if (!defer) {
    sigprocmask(SIG_SETMASK, &beforeDeferring, nullptr);
    return;
  }
  const sigset_t set = endingSet();
  sigprocmask(SIG_BLOCK, &set, &beforeDeferring);
}

void dieOf(int sig) {
  signal(sig, SIG_DFL);
  raise(sig);
}

// ---------------------------------------------------------------------------
// Files

int openRead(const char *path) { return open(path, O_RDONLY | O_CLOEXEC); }
int openWrite(const char *path) { return open(path, O_WRONLY | O_CLOEXEC); }
int createFile(const char *path, int mode) {
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
}

static void fill(const struct stat &s, fileStatus *st) {
  st->size = static_cast<int64_t>(s.st_size);
  st->regular = S_ISREG(s.st_mode);
  st->directory = S_ISDIR(s.st_mode);
  st->device = static_cast<uint64_t>(s.st_dev);
  st->inode = static_cast<uint64_t>(s.st_ino);
}

int statusOfPath(const char *path, fileStatus *st) {
  struct stat s;
  if (stat(path, &s) != 0) return 0;
  fill(s, st);
  return 1;
}

int statusOf(int fd, fileStatus *st) {
  struct stat s;
  if (fstat(fd, &s) != 0) return 0;
  fill(s, st);
  return 1;
}

int64_t readSome(int fd, unsigned char *buf, size_t n) {
  for (;;) {
    const ssize_t r = read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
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

int setLength(int fd, int64_t size) {
  while (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return 0;
  }
  return 1;
}

// Only a file system's own reservation is used: writing zeros instead
// misleads some FUSE file systems (fusefat loses the data written over
// them), and where there is no reservation the undo covers a failure.
int reserve(int fd, int64_t from, int64_t to) {
#if defined(__linux__)
  if (fallocate(fd, 0, static_cast<off_t>(from), static_cast<off_t>(to - from)) == 0) return 1;
  return errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
#elif defined(__FreeBSD__)
  const int r = posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(to - from));
  if (r == 0 || r == EINVAL || r == EOPNOTSUPP || r == ENODEV) return 1;
  errno = r;
  return 0;
#else
  (void)fd;
  (void)from;
  (void)to;
  return 1;
#endif
}

// A file system that cannot flush (some FUSE ones) says so; its data is
// then as safe as it can make it.
static bool cannotFlush(int e) { return e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP; }

int flushFile(int fd) {
#if defined(__APPLE__)
  // fsync on macOS leaves the data in the drive's cache.
  if (fcntl(fd, F_FULLFSYNC) == 0) return 1;
#endif
  while (fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return cannotFlush(errno);
  }
  return 1;
}

// A failing close is a failure to write (NFS, FUSE report errors there);
// the descriptor is gone either way, so EINTR is not retried.
int closeFile(int fd) { return close(fd) == 0 || errno == EINTR; }

int removeFile(const char *path) { return unlink(path) == 0; }

// ---------------------------------------------------------------------------
// Names beside a file

size_t directoryLength(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? static_cast<size_t>(slash - path + 1) : 0;
}

unsigned long long nameSeed() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<unsigned long long>(now.tv_nsec) ^ (static_cast<unsigned long long>(getpid()) << 32) ^
         static_cast<unsigned long long>(now.tv_sec);
}

const char *nameLetters() { return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"; }

// ---------------------------------------------------------------------------
// Inspecting the destination

// /dev/stdout and its kin name a descriptor of this process: written as
// the shell writes to them, through the descriptor itself. Opening them
// anew would start a regular file over from its first byte, and a rename
// would replace the file the caller's other output goes to. Any spelling
// counts (/dev//stdout, /proc/<our pid>/fd/1), and so does a link to one.
static int descriptorNamed(const char *path) {
  // The path without repeated slashes and "." parts.
  char clean[PATH_MAX + 1];
  size_t n = 0;
  for (const char *p = path; *p != '\0' && n < PATH_MAX;) {
    if (*p == '/' && n > 0 && clean[n - 1] == '/') {
      p++;
    } else if (*p == '.' && n > 0 && clean[n - 1] == '/' && (p[1] == '/' || p[1] == '\0')) {
      p += p[1] == '/' ? 2 : 1;
    } else {
      clean[n++] = *p++;
    }
  }
  clean[n] = '\0';
  if (strcmp(clean, "/dev/stdin") == 0) return 0;
  if (strcmp(clean, "/dev/stdout") == 0) return 1;
  if (strcmp(clean, "/dev/stderr") == 0) return 2;
  char self[64];
  snprintf(self, sizeof self, "/proc/%ld/fd/", static_cast<long>(getpid()));
  const char *const prefixes[] = {"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/", self};
  for (const char *prefix : prefixes) {
    const size_t k = strlen(prefix);
    if (strncmp(clean, prefix, k) != 0 || clean[k] == '\0') continue;
    char *end = nullptr;
    const long fd = strtol(clean + k, &end, 10);
    if (*end == '\0' && fd >= 0 && fd <= INT_MAX) return static_cast<int>(fd);
  }
  return -1;
}

static int ownDescriptor(const char *path) {
  char at[PATH_MAX + 1];
  snprintf(at, sizeof at, "%s", path);
  for (int depth = 0; depth < 8; depth++) {
    const int fd = descriptorNamed(at);
    if (fd >= 0) return fd;
    char text[PATH_MAX + 1];
    const ssize_t n = readlink(at, text, PATH_MAX);
    if (n <= 0) return -1;
    text[n] = '\0';
    // A relative link is read from its own directory.
    const char *slash = strrchr(at, '/');
    if (text[0] == '/' || slash == nullptr) {
      snprintf(at, sizeof at, "%s", text);
    } else {
      char joined[PATH_MAX + 1];
      const int len = snprintf(joined, sizeof joined, "%.*s/%s", static_cast<int>(slash - at), at, text);
      if (len < 0 || len > PATH_MAX) return -1;
      memcpy(at, joined, static_cast<size_t>(len) + 1);
    }
  }
  return -1;
}

// The directory part of `path` as a path of its own.
static void directoryOf(const char *path, char *dir, size_t size) {
  const char *slash = strrchr(path, '/');
  size_t n = slash == nullptr ? 1 : static_cast<size_t>(slash - path) + (slash == path);
  if (n >= size) n = size - 1;
  memcpy(dir, slash == nullptr ? "." : path, n);
  dir[n] = '\0';
}

// Whether the directory lets no entry go (append-only or immutable), so
// that a temporary file made in it would stay. Where its flags cannot be
// read, a layer over another file system (FUSE, NFS, SMB) may still pass
// such a directory on: it counts as keeping its entries.
static bool keepsEntries(const char *target) {
#ifdef __linux__
  char dir[PATH_MAX + 1];
  directoryOf(target, dir, sizeof dir);
  const unsigned long long wanted = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  struct statx sx;
  // Needs no read permission on the directory, unlike the ioctl.
  if (statx(AT_FDCWD, dir, 0, STATX_TYPE, &sx) == 0 && (sx.stx_attributes_mask & wanted) == wanted) {
    return (sx.stx_attributes & wanted) != 0;
  }
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    int flags = 0;
    const bool known = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    close(fd);
    if (known) return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  }
  struct statfs fs;
  if (statfs(dir, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x65735546UL:  // FUSE
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x01021997UL:  // 9P
      return true;
    default:
      return false;
  }
#else
  (void)target;
  return false;
#endif
}

int inspect(const char *path, destination *d) {
  d->kind = absentFile;
  d->target = nullptr;
  d->descriptor = -1;
  d->keepsEntries = false;
  const int own = ownDescriptor(path);
  if (own >= 0 && fcntl(own, F_GETFD) != -1) {
    d->kind = ownStream;
    d->descriptor = own;
    return 1;
  }
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno != ENOENT) return 0;
    d->target = strdup(path);
    if (d->target == nullptr) return 0;
    d->keepsEntries = keepsEntries(path);
    return 1;
  }
  if (S_ISLNK(st.st_mode)) {
    // Followed as an open follows it, so that the kernel's own rules
    // (protected symlinks in sticky directories) decide, and replaced
    // where the kernel found its end.
#ifdef O_PATH
    const int fd = open(path, O_PATH | O_CLOEXEC);
#else
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#endif
    if (fd < 0) {
      if (errno != ENOENT) return 0;
      d->kind = danglingLink;
      return 1;
    }
    const bool known = fstat(fd, &st) == 0;
    // Only a regular file is replaced, and so needs the place it is at;
    // a pipe or device at the end is written through the link.
    const bool regular = known && S_ISREG(st.st_mode);
#ifdef __linux__
    char proc[64], resolved[PATH_MAX + 1];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const ssize_t n = regular ? readlink(proc, resolved, PATH_MAX) : -1;
    if (n > 0 && resolved[0] == '/') {
      resolved[n] = '\0';
      d->target = strdup(resolved);
    }
#endif
    const int saved = errno;
    close(fd);
    errno = saved;
    if (!known) return 0;
    if (d->target == nullptr) d->target = regular ? realpath(path, nullptr) : strdup(path);
    if (d->target == nullptr) return 0;
  } else {
    d->target = strdup(path);
    if (d->target == nullptr) return 0;
  }
  if (S_ISDIR(st.st_mode)) {
    free(d->target);
    d->target = nullptr;
    errno = EISDIR;
    return 0;
  }
  if (!S_ISREG(st.st_mode)) {
    d->kind = streamFile;
    return 1;
  }
  // Replacing is not a way around a destination that may not be written.
  if (faccessat(AT_FDCWD, d->target, W_OK, AT_EACCESS) != 0) {
    const int saved = errno;
    free(d->target);
    d->target = nullptr;
    errno = saved;
    return 0;
  }
  d->kind = regularFile;
  d->keepsEntries = keepsEntries(d->target);
  return 1;
}

// ---------------------------------------------------------------------------
// Metadata: owner, group, mode and extended attributes (the ACL and file
// capabilities are among them)

#ifdef HAVE_XATTR
#if defined(__APPLE__)
static ssize_t listNames(const char *path, char *buf, size_t n) { return listxattr(path, buf, n, 0); }
static ssize_t listNamesFd(int fd, char *buf, size_t n) { return flistxattr(fd, buf, n, 0); }
static ssize_t getValue(const char *path, const char *name, void *buf, size_t n) {
  return getxattr(path, name, buf, n, 0, 0);
}
static ssize_t getValueFd(int fd, const char *name, void *buf, size_t n) { return fgetxattr(fd, name, buf, n, 0, 0); }
static int setValueFd(int fd, const char *name, const void *v, size_t n) { return fsetxattr(fd, name, v, n, 0, 0); }
static int removeValueFd(int fd, const char *name) { return fremovexattr(fd, name, 0); }
#else
// By path, following a link as an open follows it: the file to be
// written, never the link.
static ssize_t listNames(const char *path, char *buf, size_t n) { return listxattr(path, buf, n); }
static ssize_t listNamesFd(int fd, char *buf, size_t n) { return flistxattr(fd, buf, n); }
static ssize_t getValue(const char *path, const char *name, void *buf, size_t n) {
  return getxattr(path, name, buf, n);
}
static ssize_t getValueFd(int fd, const char *name, void *buf, size_t n) { return fgetxattr(fd, name, buf, n); }
static int setValueFd(int fd, const char *name, const void *v, size_t n) { return fsetxattr(fd, name, v, n, 0); }
static int removeValueFd(int fd, const char *name) { return fremovexattr(fd, name); }
#endif

static bool unsupported(int e) { return e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS; }

// A name list (names ended by NUL) into malloc'd memory; null with *n = 0
// for none. False when it cannot be known.
static bool names(const char *path, int fd, char **list, ssize_t *n) {
  *list = nullptr;
  *n = 0;
  for (int attempt = 0; attempt < 4; attempt++) {
    const ssize_t need = path != nullptr ? listNames(path, nullptr, 0) : listNamesFd(fd, nullptr, 0);
    if (need < 0) return unsupported(errno);
    if (need == 0) return true;
    char *buf = static_cast<char *>(malloc(static_cast<size_t>(need)));
    if (buf == nullptr) return false;
    const ssize_t got = path != nullptr ? listNames(path, buf, static_cast<size_t>(need))
                                        : listNamesFd(fd, buf, static_cast<size_t>(need));
    if (got >= 0) {
      *list = buf;
      *n = got;
      return true;
    }
    free(buf);
    if (errno != ERANGE) return false;  // grew meanwhile: ask again
  }
  return false;
}

static bool listed(const char *list, ssize_t n, const char *name) {
  for (const char *p = list; p < list + n; p += strlen(p) + 1) {
    if (strcmp(p, name) == 0) return true;
  }
  return false;
}

// A value into malloc'd memory (never null on success), its length in *n.
static bool value(const char *path, int fd, const char *name, unsigned char **v, ssize_t *n) {
  const ssize_t need = path != nullptr ? getValue(path, name, nullptr, 0) : getValueFd(fd, name, nullptr, 0);
  if (need < 0) return false;
  *v = static_cast<unsigned char *>(malloc(static_cast<size_t>(need) + 1));
  if (*v == nullptr) return false;
  *n = path != nullptr ? getValue(path, name, *v, static_cast<size_t>(need))
                       : getValueFd(fd, name, *v, static_cast<size_t>(need));
  if (*n < 0) {
    free(*v);
    return false;
  }
  return true;
}
#endif

struct fileMeta {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  char *names;  // NUL-ended names, `namesLength` bytes
  ssize_t namesLength;
  int count;
  unsigned char **values;
  ssize_t *lengths;
};

void freeMeta(fileMeta *meta) {
  if (meta == nullptr) return;
  for (int i = 0; i < meta->count; i++) free(meta->values[i]);
  free(meta->values);
  free(meta->lengths);
  free(meta->names);
  free(meta);
}

fileMeta *captureMeta(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return nullptr;
  fileMeta *meta = static_cast<fileMeta *>(calloc(1, sizeof(fileMeta)));
  if (meta == nullptr) return nullptr;
  meta->uid = st.st_uid;
  meta->gid = st.st_gid;
  meta->mode = st.st_mode & 07777;
#ifdef HAVE_XATTR
  if (!names(path, -1, &meta->names, &meta->namesLength)) {
    freeMeta(meta);
    return nullptr;
  }
  for (const char *p = meta->names; p < meta->names + meta->namesLength; p += strlen(p) + 1) meta->count++;
  meta->values = static_cast<unsigned char **>(calloc(static_cast<size_t>(meta->count) + 1, sizeof(unsigned char *)));
  meta->lengths = static_cast<ssize_t *>(calloc(static_cast<size_t>(meta->count) + 1, sizeof(ssize_t)));
  if (meta->values == nullptr || meta->lengths == nullptr) {
    freeMeta(meta);
    return nullptr;
  }
  int i = 0;
  for (const char *p = meta->names; p < meta->names + meta->namesLength; p += strlen(p) + 1, i++) {
    if (!value(path, -1, p, &meta->values[i], &meta->lengths[i])) {
      freeMeta(meta);
      return nullptr;
    }
  }
#endif
  return meta;
}

#ifdef HAVE_XATTR
// The file at `fd` gets exactly the attributes in `meta`: the same names
// with the same values, and none that it got by itself (a default ACL).
static bool sameAttributes(int fd, const fileMeta *meta) {
  char *have;
  ssize_t haveLength;
  if (!names(nullptr, fd, &have, &haveLength)) return false;
  bool ok = true;
  int i = 0;
  for (const char *p = meta->names; ok && p < meta->names + meta->namesLength; p += strlen(p) + 1, i++) {
    unsigned char *had = nullptr;
    ssize_t hn = -1;
    const bool same = listed(have, haveLength, p) && value(nullptr, fd, p, &had, &hn) && hn == meta->lengths[i] &&
                      memcmp(had, meta->values[i], static_cast<size_t>(hn)) == 0;
    free(had);
    if (!same) ok = setValueFd(fd, p, meta->values[i], static_cast<size_t>(meta->lengths[i])) == 0;
  }
  for (const char *p = have; ok && p < have + haveLength; p += strlen(p) + 1) {
    if (!listed(meta->names, meta->namesLength, p)) ok = removeValueFd(fd, p) == 0;
  }
  free(have);
  return ok;
}
#endif

int canRestoreMeta(const fileMeta *meta) {
  const uid_t me = geteuid();
  if (me == 0) return 1;
  // The kernel clears set-user-ID, and set-group-ID with group execute, on
  // a write by anyone without CAP_FSETID; only the owner sets them again,
  // set-group-ID only as a member of the file's group.
  const bool setUid = (meta->mode & S_ISUID) != 0;
  const bool setGid = (meta->mode & S_ISGID) != 0 && (meta->mode & S_IXGRP) != 0;
  if ((setUid || setGid) && me != meta->uid) return 0;
  if (setGid && getegid() != meta->gid) {
    gid_t groups[256];
    const int n = getgroups(256, groups);
    bool member = false;
    for (int i = 0; i < n; i++) member = member || groups[i] == meta->gid;
    if (!member) return 0;
  }
#ifdef HAVE_XATTR
  // File capabilities go with any write, and only a privileged user sets them.
  if (listed(meta->names, meta->namesLength, "security.capability")) return 0;
#endif
  return 1;
}

int applyMeta(int fd, const fileMeta *meta) {
  struct stat now;
  if (fstat(fd, &now) != 0) return 0;
  if (now.st_uid != meta->uid || now.st_gid != meta->gid) {
    // Only a privileged user can give a file away; a member of the group
    // can at least give it the group, which is all a shared file needs
    // when the owner is already the same.
    if (fchown(fd, meta->uid, meta->gid) != 0 && now.st_uid == meta->uid) {
      (void)!fchown(fd, static_cast<uid_t>(-1), meta->gid);
    }
    if (fstat(fd, &now) != 0) return 0;
  }
  // After the owner, which clears set-id bits; only when it differs, as
  // another user writing a shared file in place may not change its mode.
  if ((now.st_mode & 07777) != meta->mode && fchmod(fd, meta->mode) != 0) return 0;
#ifdef HAVE_XATTR
  if (!sameAttributes(fd, meta)) return 0;
#endif
  if (fstat(fd, &now) != 0) return 0;
  return now.st_uid == meta->uid && now.st_gid == meta->gid && (now.st_mode & 07777) == meta->mode;
}

// ---------------------------------------------------------------------------
// Commit

int commit(const char *temp, const char *, const char *target, bool, bool *refused) {
  *refused = false;
  if (rename(temp, target) == 0) return 1;
  // Refused here (a sticky directory, a mount point, another file system),
  // although the destination itself may be written.
  const int e = errno;
  *refused = e == EPERM || e == EACCES || e == EBUSY || e == EXDEV || e == EROFS || e == EOPNOTSUPP || e == ENOSYS;
  return 0;
}

int flushDirectory(const char *target) {
  char dir[PATH_MAX + 1];
  directoryOf(target, dir, sizeof dir);
  // A directory that may be written but not read cannot be opened to be
  // flushed; its file system writes the entry back in its own time.
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 1;
  int ok = 1;
  while (fsync(fd) != 0) {
    if (errno == EINTR) continue;
    ok = cannotFlush(errno) || errno == EBADF || errno == EROFS;
    break;
  }
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}
