// The file-system primitives on Linux, the BSDs and macOS.

// 64-bit sizes and offsets on 32-bit targets too: a 3 GiB program must be
// refused by its size, and a 2 GiB destination is not "absent".
#define _FILE_OFFSET_BITS 64
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1  // statx, O_PATH, renameat2, syncfs
#endif

#include <dirent.h>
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
#include <sys/syscall.h>
#include <sys/xattr.h>
#define HAVE_XATTR 1
#elif defined(__APPLE__)
#include <sys/xattr.h>
#define HAVE_XATTR 1
#endif

#include "filesys_descriptors.h"
#include "filesys_platform.h"

// ---------------------------------------------------------------------------
// The run

// What a closed standard stream was given in its place: a pipe of the
// run's own, both of its ends kept open so that no open of it ever waits.
// An object of its own, so that a name leading to it (/dev/stdin with
// descriptor 0 closed) is told from any other file.
static bool havePlaceholder = false;
static struct stat placeholder;

static bool isPlaceholder(const struct stat &st) { return havePlaceholder && sameObject(st, placeholder); }

void platformStart(int *, char ***) {
  // A descriptor 0, 1 or 2 that the caller closed would be taken by the
  // next file opened, and a message for standard error would go into the
  // destination. The placeholder's end open in the wrong direction keeps
  // the number taken and makes every use fail as on a closed descriptor.
  int ends[2] = {-1, -1};
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (!havePlaceholder) {
      int made[2];
      if (pipe(made) != 0) break;
      ends[0] = fcntl(made[0], F_DUPFD_CLOEXEC, 3);
      ends[1] = fcntl(made[1], F_DUPFD_CLOEXEC, 3);
      close(made[0]);
      close(made[1]);
      if (ends[0] < 0 || ends[1] < 0 || fstat(ends[0], &placeholder) != 0) break;
      havePlaceholder = true;
    }
    dup2(fd == 0 ? ends[1] : ends[0], fd);
  }
  // Past a file size limit, or to a reader that has gone, a write must
  // fail and be reported, not end the run without a word.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
}

// Whether the default action of `sig` ends the process: all but those
// that stop or continue it or are ignored by default.
static bool endsTheRun(int sig) {
  switch (sig) {
    case SIGKILL:  // neither caught nor held by anyone
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGURG:
    case SIGWINCH:
#ifdef SIGINFO
    case SIGINFO:
#endif
      return false;
    default:
      return true;
  }
}

static int lastSignal() {
#ifdef SIGRTMAX
  return SIGRTMAX;
#else
  return NSIG - 1;
#endif
}

// The signals caught: those that holding and deferring hold.
static sigset_t caught;

// A signal the C library keeps to itself (glibc's two below SIGRTMIN,
// for its threads, which a single-threaded run never uses) can be neither
// caught nor held through it: it is held from the kernel's side for the
// whole run.
static void holdForTheRun(int sig) {
#if defined(__linux__) && defined(SYS_rt_sigprocmask)
  unsigned long long mask = 1ULL << (sig - 1);
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &mask, nullptr, sizeof mask);
#else
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigprocmask(SIG_BLOCK, &one, nullptr);
#endif
}

// Lets go of those in `blocked` that were not blocked `before`: never by
// setting a whole mask, which would let go of those held for the run.
static void letGo(const sigset_t &blocked, const sigset_t &before) {
  sigset_t go;
  sigemptyset(&go);
  for (int sig = 1; sig <= lastSignal(); sig++) {
    if (sigismember(&blocked, sig) == 1 && sigismember(&before, sig) != 1) sigaddset(&go, sig);
  }
  sigprocmask(SIG_UNBLOCK, &go, nullptr);
}

void catchSignals(void (*handler)(int)) {
  sigemptyset(&caught);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigfillset(&action.sa_mask);  // one at a time: the handler ends the run
  // Held meanwhile: one that was ignored when we started (nohup) stays
  // ignored, as do those platformStart ignores, without a moment in which
  // the handler would take it.
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  for (int sig = 1; sig <= lastSignal(); sig++) {
    if (!endsTheRun(sig)) continue;
    struct sigaction was;
    if (sigaction(sig, &action, &was) != 0) {
      holdForTheRun(sig);
    } else if (was.sa_handler == SIG_IGN) {
      sigaction(sig, &was, nullptr);
    } else {
      sigaddset(&caught, sig);
    }
  }
  letGo(all, before);
}

static bool held = false;

void holdSignals() {
  sigprocmask(SIG_BLOCK, &caught, nullptr);
  held = true;
}

// The mask before deferring began.
static sigset_t beforeDeferring;

void deferSignals(bool defer) {
  if (held) return;
  if (defer) {
    sigprocmask(SIG_BLOCK, &caught, &beforeDeferring);
  } else {
    letGo(caught, beforeDeferring);
  }
}

void dieOf(int sig) {
  signal(sig, SIG_DFL);
  // Raised while the handler blocks it, it comes once unblocked: now.
  raise(sig);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  _exit(128 + sig);
}

// ---------------------------------------------------------------------------
// Files

int openRead(const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0 || !havePlaceholder) return fd;
  struct stat st;
  if (fstat(fd, &st) == 0 && isPlaceholder(st)) {
    close(fd);
    errno = ENOENT;
    return -1;
  }
  return fd;
}

int statusOfPath(const char *path, fileStatus *st) {
  struct stat s;
  if (stat(path, &s) != 0) return 0;
  fill(s, st);
  return 1;
}

int64_t readSome(int fd, unsigned char *buf, size_t n) {
  for (;;) {
    const ssize_t r = read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Only a file system's own reservation is used: writing zeros instead
// misleads some FUSE file systems (fusefat loses the data written over
// them), and where there is none the undo covers a failure. Where the
// length must stay, only Linux can reserve.
int reserve(int fd, int64_t from, int64_t to, bool lengthen) {
#if defined(__linux__)
  const int mode = lengthen ? 0 : FALLOC_FL_KEEP_SIZE;
  if (fallocate(fd, mode, static_cast<off_t>(from), static_cast<off_t>(to - from)) == 0) return 1;
  return errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
#elif defined(__FreeBSD__)
  if (!lengthen) return 1;
  const int r = posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(to - from));
  if (r == 0 || r == EINVAL || r == EOPNOTSUPP || r == ENODEV) return 1;
  errno = r;
  return 0;
#else
  (void)fd;
  (void)from;
  (void)to;
  (void)lengthen;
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

// ---------------------------------------------------------------------------
// Names in a directory

int createIn(int directory, const char *name, int mode) {
  return openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
}

int removeIn(int directory, const char *name) {
  while (unlinkat(directory, name, 0) != 0) {
    if (errno != EINTR) return 0;
  }
  return 1;
}

unsigned long long nameSeed() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<unsigned long long>(now.tv_nsec) ^ (static_cast<unsigned long long>(getpid()) << 32) ^
         static_cast<unsigned long long>(now.tv_sec);
}

const char *nameLetters() { return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"; }

// ---------------------------------------------------------------------------
// Resolving the destination

// A directory is only searched, never read: one that may be written but
// not read is still a place for a file.
#if defined(O_PATH)
static const int SEARCH = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
static const int SEARCH = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
static const int SEARCH = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// The directory part of `path`, open, and the name after it.
static int openDirectoryOf(const char *path, const char **name) {
  const char *slash = strrchr(path, '/');
  *name = slash != nullptr ? slash + 1 : path;
  if (slash == nullptr) return open(".", SEARCH);
  if (slash == path) return open("/", SEARCH);
  char *dir = strndup(path, static_cast<size_t>(slash - path));
  if (dir == nullptr) return -1;
  const int fd = open(dir, SEARCH);
  const int saved = errno;
  free(dir);
  errno = saved;
  return fd;
}

// Whether `fd` is a descriptor of this process open for writing on the
// object `st`.
static bool writesTo(int fd, const struct stat &st) {
  struct stat s;
  if (fstat(fd, &s) != 0 || !sameObject(s, st)) return false;
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

// The process's own descriptor that writes to the object `st`, or -1: the
// caller means that stream (a redirection of the shell's, a pipe, a
// descriptor passed on), at its position, however the name that led
// there was spelt. Which descriptors there are, the system lists; without
// a list, the standard three. The run's own are never open for writing
// here.
static int ownDescriptor(const struct stat &st) {
#if defined(__linux__)
  DIR *list = opendir("/proc/self/fd");
#else
  DIR *list = opendir("/dev/fd");
#endif
  int found = -1;
  if (list == nullptr) {
    for (int fd = 0; fd <= 2 && found < 0; fd++) {
      if (writesTo(fd, st)) found = fd;
    }
    return found;
  }
  while (const dirent *e = readdir(list)) {
    // The system's own names for its descriptors: plain decimal numbers.
    char *end = nullptr;
    const long fd = strtol(e->d_name, &end, 10);
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || *end != '\0' || fd > INT_MAX) continue;
    if (fd == dirfd(list) || (found >= 0 && fd >= found)) continue;
    if (writesTo(static_cast<int>(fd), st)) found = static_cast<int>(fd);
  }
  closedir(list);
  return found;
}

// What `name` in `directory` leads to, links followed by the kernel. On
// Linux it is opened for nothing but this (O_PATH), so that a FIFO does
// not wait for a reader and a device is not started, and *object is it;
// elsewhere it is only looked at (*object is -1) and opened once known.
static int lookUp(int directory, const char *name, int *object, struct stat *st) {
#if defined(O_PATH)
  *object = openat(directory, name, O_PATH | O_CLOEXEC);
  if (*object < 0) return 0;
  if (fstat(*object, st) == 0) return 1;
  const int saved = errno;
  close(*object);
  *object = -1;
  errno = saved;
  return 0;
#else
  *object = -1;
  return fstatat(directory, name, st, 0) == 0;
#endif
}

// The object found, opened with `flags`: the same object, never one that
// took its name meanwhile (EAGAIN then). Through /proc the kernel opens
// it again from the descriptor, checking `flags` against the file itself.
static int openObject(int directory, const char *name, int object, const struct stat &st, int flags) {
#if defined(__linux__)
  if (object >= 0) {
    char self[48];
    snprintf(self, sizeof self, "/proc/self/fd/%d", object);
    const int fd = open(self, flags | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    // No /proc here: the name once more, and the object checked.
  }
#else
  (void)object;
#endif
  return stillTheObject(openat(directory, name, flags | O_CLOEXEC), st);
}

// Whether the directory lets no entry go (append-only or immutable), so
// that a temporary file made in it would stay. Where its flags cannot be
// read, a layer over another file system (FUSE, NFS, SMB) may still pass
// such a directory on: it counts as keeping its entries.
static bool keepsEntries(int directory) {
#ifdef __linux__
  const unsigned long long wanted = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  struct statx sx;
  // Needs no read permission on the directory, unlike the ioctl.
  if (statx(directory, "", AT_EMPTY_PATH, STATX_TYPE, &sx) == 0 && (sx.stx_attributes_mask & wanted) == wanted) {
    return (sx.stx_attributes & wanted) != 0;
  }
  const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    int flags = 0;
    const bool known = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    close(fd);
    if (known) return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  }
  struct statfs fs;
  if (fstatfs(directory, &fs) != 0) return false;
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
  (void)directory;
  return false;
#endif
}

// A regular file reached through links is replaced where it is: its own
// directory and name, as the kernel recorded the path it opened, once the
// name there is found to be that very file. Otherwise only the file itself
// can be written (renamable stays false).
static void findPlace(destination *d, const char *path, const struct stat &st) {
  struct stat here;
  if (fstatat(d->directory, d->name, &here, AT_SYMLINK_NOFOLLOW) == 0 && sameObject(here, st)) {
    d->renamable = true;
    return;
  }
  char *real = nullptr;
#if defined(__linux__)
  char self[48], buf[PATH_MAX + 1];
  snprintf(self, sizeof self, "/proc/self/fd/%d", d->descriptor);
  const ssize_t n = readlink(self, buf, PATH_MAX);
  if (n > 0 && buf[0] == '/') {
    buf[n] = '\0';
    real = strdup(buf);
  }
#endif
  if (real == nullptr) real = realpath(path, nullptr);
  if (real == nullptr) return;
  const char *name;
  const int directory = openDirectoryOf(real, &name);
  if (directory >= 0 && *name != '\0' && fstatat(directory, name, &here, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameObject(here, st)) {
    char *own = strdup(name);
    if (own != nullptr) {
      close(d->directory);
      free(d->name);
      d->directory = directory;
      d->name = own;
      d->renamable = true;
    }
  }
  if (!d->renamable && directory >= 0) close(directory);
  free(real);
}

void releaseDestination(destination *d) {
  if (d->descriptor >= 0 && d->kind != ownStream) close(d->descriptor);
  if (d->directory >= 0) close(d->directory);
  free(d->name);
  d->descriptor = d->directory = -1;
  d->name = nullptr;
}

// What the name leads to, classified and opened for writing.
static int classify(destination *d, const char *path, int object, const struct stat &st) {
  if (isPlaceholder(st)) {  // the stream it named is closed
    errno = ENOENT;
    return 0;
  }
  const int settled = ownOrDirectory(d, st, ownDescriptor(st));
  if (settled >= 0) return settled;
  // The kernel decides whether it may be written: replacing is no way
  // around a file that may not be. A FIFO waits for its reader here, as
  // the shell's open does.
  d->descriptor = openObject(d->directory, d->name, object, st, O_WRONLY | O_NOCTTY);
  if (d->descriptor < 0) return 0;
  if (!S_ISREG(st.st_mode)) {
    d->kind = streamFile;
    return 1;
  }
  d->kind = regularFile;
  fill(st, &d->status);
  findPlace(d, path, st);
  d->keepsEntries = keepsEntries(d->directory);
  return 1;
}

int inspect(const char *path, destination *d) {
  *d = destination{absentFile, -1, nullptr, -1, fileStatus{}, false, false};
  const char *name;
  d->directory = openDirectoryOf(path, &name);
  if (d->directory < 0) return 0;
  // A trailing slash, "." or "..": the name of a directory.
  if (*name == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    errno = EISDIR;
    return notWritten(d);
  }
  d->name = strdup(name);
  if (d->name == nullptr) return notWritten(d);
  int object = -1;
  struct stat st;
  if (!lookUp(d->directory, d->name, &object, &st)) {
    struct stat link;
    if (errno != ENOENT) return notWritten(d);
    if (fstatat(d->directory, d->name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
      d->kind = danglingLink;
      return 1;
    }
    d->kind = absentFile;
    d->keepsEntries = keepsEntries(d->directory);
    return 1;
  }
  const int ok = classify(d, path, object, st);
  if (object >= 0) {
    const int saved = errno;
    close(object);
    errno = saved;
  }
  return ok ? 1 : notWritten(d);
}

int reopenFile(const destination *d, bool forWriting) {
  struct stat st;
  if (fstat(d->descriptor, &st) != 0) return -1;
  return openObject(d->directory, d->name, d->descriptor, st, (forWriting ? O_WRONLY : O_RDONLY) | O_NOCTTY);
}

// ---------------------------------------------------------------------------
// Metadata: owner, group, mode, extended attributes (the ACL and file
// capabilities are among them) and inode flags, all from the open file

#ifdef HAVE_XATTR
#if defined(__APPLE__)
static ssize_t listNames(int fd, char *buf, size_t n) { return flistxattr(fd, buf, n, 0); }
static ssize_t getValue(int fd, const char *name, void *buf, size_t n) { return fgetxattr(fd, name, buf, n, 0, 0); }
static int setValue(int fd, const char *name, const void *v, size_t n) { return fsetxattr(fd, name, v, n, 0, 0); }
static int removeValue(int fd, const char *name) { return fremovexattr(fd, name, 0); }
#else
static ssize_t listNames(int fd, char *buf, size_t n) { return flistxattr(fd, buf, n); }
static ssize_t getValue(int fd, const char *name, void *buf, size_t n) { return fgetxattr(fd, name, buf, n); }
static int setValue(int fd, const char *name, const void *v, size_t n) { return fsetxattr(fd, name, v, n, 0); }
static int removeValue(int fd, const char *name) { return fremovexattr(fd, name); }
#endif

static bool unsupported(int e) { return e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS; }

// A name list (names ended by NUL) into malloc'd memory; null with *n = 0
// for none. False when it cannot be known. Only what the caller may see
// is listed: trusted.* attributes, for one, only to a privileged user.
static bool names(int fd, char **list, ssize_t *n) {
  *list = nullptr;
  *n = 0;
  for (int attempt = 0; attempt < 4; attempt++) {
    const ssize_t need = listNames(fd, nullptr, 0);
    if (need < 0) return unsupported(errno);
    if (need == 0) return true;
    char *buf = static_cast<char *>(malloc(static_cast<size_t>(need)));
    if (buf == nullptr) return false;
    const ssize_t got = listNames(fd, buf, static_cast<size_t>(need));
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
static bool value(int fd, const char *name, unsigned char **v, ssize_t *n) {
  const ssize_t need = getValue(fd, name, nullptr, 0);
  if (need < 0) return false;
  *v = static_cast<unsigned char *>(malloc(static_cast<size_t>(need) + 1));
  if (*v == nullptr) return false;
  *n = getValue(fd, name, *v, static_cast<size_t>(need));
  if (*n < 0) {
    free(*v);
    return false;
  }
  return true;
}
#endif

#ifdef __linux__
// The inode flags a file carries that its owner may set (chattr's d, A,
// S, c, C, ...). Append-only and immutable never come here: such a file
// cannot be opened for writing.
static const int CARRIED_FLAGS = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                                 FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL;

static bool noFlags(int e) { return e == ENOTTY || e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS || e == EINVAL; }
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
  bool flagsKnown;  // the file system has inode flags
  int flags;        // of them, those in CARRIED_FLAGS
};

void freeMeta(fileMeta *meta) {
  if (meta == nullptr) return;
  for (int i = 0; i < meta->count; i++) free(meta->values[i]);
  free(meta->values);
  free(meta->lengths);
  free(meta->names);
  free(meta);
}

fileMeta *captureMeta(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return nullptr;
  fileMeta *meta = static_cast<fileMeta *>(calloc(1, sizeof(fileMeta)));
  if (meta == nullptr) return nullptr;
  meta->uid = st.st_uid;
  meta->gid = st.st_gid;
  meta->mode = st.st_mode & 07777;
#ifdef HAVE_XATTR
  if (!names(fd, &meta->names, &meta->namesLength)) {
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
    if (!value(fd, p, &meta->values[i], &meta->lengths[i])) {
      freeMeta(meta);
      return nullptr;
    }
  }
#endif
#ifdef __linux__
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    meta->flagsKnown = true;
    meta->flags = flags & CARRIED_FLAGS;
  } else if (!noFlags(errno)) {
    freeMeta(meta);
    return nullptr;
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
  if (!names(fd, &have, &haveLength)) return false;
  bool ok = true;
  int i = 0;
  for (const char *p = meta->names; ok && p < meta->names + meta->namesLength; p += strlen(p) + 1, i++) {
    unsigned char *had = nullptr;
    ssize_t hn = -1;
    const bool same = listed(have, haveLength, p) && value(fd, p, &had, &hn) && hn == meta->lengths[i] &&
                      memcmp(had, meta->values[i], static_cast<size_t>(hn)) == 0;
    free(had);
    if (!same) ok = setValue(fd, p, meta->values[i], static_cast<size_t>(meta->lengths[i])) == 0;
  }
  for (const char *p = have; ok && p < have + haveLength; p += strlen(p) + 1) {
    if (!listed(meta->names, meta->namesLength, p)) ok = removeValue(fd, p) == 0;
  }
  free(have);
  return ok;
}
#endif

#ifdef __linux__
static bool sameFlags(int fd, const fileMeta *meta) {
  if (!meta->flagsKnown) return true;
  int now = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &now) != 0) return noFlags(errno) && meta->flags == 0;
  if ((now & CARRIED_FLAGS) == meta->flags) return true;
  int wanted = (now & ~CARRIED_FLAGS) | meta->flags;
  return ioctl(fd, FS_IOC_SETFLAGS, &wanted) == 0 && ioctl(fd, FS_IOC_GETFLAGS, &now) == 0 &&
         (now & CARRIED_FLAGS) == meta->flags;
}
#endif

restoreBlock whatCannotBeRestored(const fileMeta *meta) {
  const uid_t me = geteuid();
  if (me == 0) return restorable;
  // The kernel clears set-user-ID, and set-group-ID with group execute, on
  // a write by anyone without CAP_FSETID; only the owner sets them again,
  // set-group-ID only as a member of the file's group.
  const bool setUid = (meta->mode & S_ISUID) != 0;
  const bool setGid = (meta->mode & S_ISGID) != 0 && (meta->mode & S_IXGRP) != 0;
  if ((setUid || setGid) && me != meta->uid) return setIdBits;
  if (setGid && getegid() != meta->gid) {
    gid_t groups[256];
    const int n = getgroups(256, groups);
    bool member = false;
    for (int i = 0; i < n; i++) member = member || groups[i] == meta->gid;
    if (!member) return setIdBits;
  }
#ifdef HAVE_XATTR
  // File capabilities go with any write, and setting them takes a
  // privilege (CAP_SETFCAP), whoever owns the file.
  if (listed(meta->names, meta->namesLength, "security.capability")) return fileCapabilities;
#endif
  return restorable;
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
#ifdef __linux__
  if (!sameFlags(fd, meta)) return 0;
#endif
  if (fstat(fd, &now) != 0) return 0;
  return now.st_uid == meta->uid && now.st_gid == meta->gid && (now.st_mode & 07777) == meta->mode;
}

// ---------------------------------------------------------------------------
// Commit

// Refused by the place (a sticky directory, a mount point, another file
// system, one without such renames), although the destination itself may
// be written.
static bool refusedHere(int e) {
  return e == EPERM || e == EACCES || e == EBUSY || e == EXDEV || e == EROFS || e == EOPNOTSUPP || e == ENOSYS;
}

// A new name that fails if anything has it by now: a rename that never
// replaces, or where there is none, a second link and the first one gone.
static int placeNew(const destination *d, const char *temp, bool *refused) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (renameat2(d->directory, temp, d->directory, d->name, RENAME_NOREPLACE) == 0) return 1;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    *refused = errno != EEXIST && refusedHere(errno);
    return 0;
  }
#endif
  if (linkat(d->directory, temp, d->directory, d->name, 0) != 0) {
    *refused = errno != EEXIST && (refusedHere(errno) || errno == EMLINK);
    return 0;
  }
  if (!removeIn(d->directory, temp)) {
    fprintf(stderr, "error: %s: the new file also stays as %s: %s\n", d->name, temp, strerror(errno));
  }
  return 1;
}

int commit(const destination *d, const char *temp, bool exists, bool *refused) {
  *refused = false;
  if (!exists) return placeNew(d, temp, refused);
  if (renameat(d->directory, temp, d->directory, d->name) == 0) return 1;
  *refused = refusedHere(errno);
  return 0;
}

static int flushDescriptor(int fd) {
  while (fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return cannotFlush(errno) || errno == EBADF || errno == EROFS;
  }
  return 1;
}

int flushDirectory(const destination *d) {
  const int fd = openat(d->directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    const int ok = flushDescriptor(fd);
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
  }
#ifdef __linux__
  // A directory that may be written but not read (mode 0300) cannot be
  // opened to be flushed; the file system that holds it is flushed whole,
  // through the file, which is on it.
  if (errno != EACCES) return 0;
  int file = d->descriptor;
  if (file < 0) file = openat(d->directory, d->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file < 0) file = openat(d->directory, d->name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file < 0) {
    errno = EACCES;
    return 0;
  }
  const int ok = syncfs(file) == 0;
  const int saved = errno;
  if (file != d->descriptor) close(file);
  errno = saved;
  return ok;
#else
  return 0;
#endif
}
