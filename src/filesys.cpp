// The one place where dravel meets the platform. The algorithms (reading
// with early stops, overwriting in place with an undo) are written once
// over a few primitives; what differs between POSIX and Windows is in the
// two blocks of primitives and in how a destination is replaced.

// 64-bit sizes and offsets on 32-bit targets too: a 3 GiB program must be
// refused by its size, and a 2 GiB destination is not "absent".
#define _FILE_OFFSET_BITS 64

#include "filesys.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#include <shellapi.h>
#else
#include <limits.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/xattr.h>
#define HAVE_XATTR 1
#elif defined(__APPLE__)
#include <sys/xattr.h>
#define HAVE_XATTR 1
#endif
#endif

static void systemError(const char *path) { fprintf(stderr, "%s: %s\n", path, strerror(errno)); }

// Past this many bytes a stream is not read further: no C64 program comes
// near it, and an endless one must not hold the run up.
static const int64_t STREAM_BOUND = 1 << 20;

// The temporary file of a replace, owned by the run: removed on every path
// out, and by the handler when a signal ends the run.
static volatile sig_atomic_t tempActive = 0;

// Reads until `n` bytes or the end; the count, or -1 on a read error.
static int64_t readUpTo(int fd, unsigned char *buf, int64_t n);

// ---------------------------------------------------------------------------
// Primitives: POSIX

#ifndef _WIN32

typedef char pathChar;
static pathChar tempPath[PATH_MAX + 1];

typedef struct stat fileStatus;
static int statusOf(int fd, fileStatus *st) { return fstat(fd, st); }
static bool isRegular(const fileStatus &st) { return S_ISREG(st.st_mode); }

// For the temporary file: where its directory part ends, a seed for its
// name, and creating it with `mode` (the umask, or a default ACL, applies
// as to any new file) only if no file has that name yet.
static const char tempLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
static size_t directoryLength(const pathChar *path) {
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? static_cast<size_t>(slash - path + 1) : 0;
}
static unsigned long long tempSeed() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<unsigned long long>(now.tv_nsec) ^ (static_cast<unsigned long long>(getpid()) << 32) ^
         static_cast<unsigned long long>(now.tv_sec);
}
static int createNew(const pathChar *path, int mode) {
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
}

static int openRead(const char *path) { return open(path, O_RDONLY | O_CLOEXEC); }
// `create`: only a file that does not exist yet, made as any new file is.
static int openWrite(const char *path, bool create) {
  return create ? createNew(path, 0666) : open(path, O_WRONLY | O_CLOEXEC);
}

static ssize_t readSome(int fd, unsigned char *buf, size_t n) {
  for (;;) {
    const ssize_t r = read(fd, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

static int writeAll(int fd, const unsigned char *buf, size_t n) {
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

// Adds what it wrote to *done, if given, also when it fails midway.
static int writeAt(int fd, const unsigned char *buf, size_t n, int64_t at, size_t *done = nullptr) {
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

static int readAt(int fd, unsigned char *buf, size_t n, int64_t at) {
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

static int setLength(int fd, int64_t size) {
  while (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return 0;
  }
  return 1;
}

static int removeFile(const pathChar *path) { return unlink(path) == 0; }
static void removeNamed(const char *path) { unlink(path); }

// Signals that would end the run are held while a file is overwritten in
// place, so that it is never left half old, half new.
static sigset_t heldSignals;
static void holdSignals(bool hold) { sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &heldSignals, nullptr); }

#else

// ---------------------------------------------------------------------------
// Primitives: Windows

typedef wchar_t pathChar;
static pathChar tempPath[32768 + 16];

typedef struct _stat64 fileStatus;
static int statusOf(int fd, fileStatus *st) { return _fstat64(fd, st); }
static bool isRegular(const fileStatus &st) { return (st.st_mode & _S_IFMT) == _S_IFREG; }

// The errno values whose texts the C runtime shares with POSIX, for the
// Win32 failures dravel can meet; anything else as "Invalid argument".
static int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    default:
      return EINVAL;
  }
}

// A UTF-8 path as Windows takes it: UTF-16, made absolute and given the
// \\?\ prefix, so that paths past 260 characters work. Device names
// (NUL, CON, \\.\...) come back as \\.\NAME. Null with errno on failure.
static wchar_t *widePath(const char *path) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (n <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  wchar_t *given = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * static_cast<size_t>(n)));
  if (given == nullptr) return nullptr;
  MultiByteToWideChar(CP_UTF8, 0, path, -1, given, n);
  const DWORD need = GetFullPathNameW(given, 0, nullptr, nullptr);
  wchar_t *full = need > 0 ? static_cast<wchar_t *>(malloc(sizeof(wchar_t) * (need + 8))) : nullptr;
  if (full == nullptr || GetFullPathNameW(given, need, full + 8, nullptr) == 0) {
    errno = full == nullptr && need > 0 ? ENOMEM : errnoOf(GetLastError());
    free(full);
    free(given);
    return nullptr;
  }
  free(given);
  wchar_t *p = full + 8;
  if (wcsncmp(p, L"\\\\.\\", 4) == 0 || wcsncmp(p, L"\\\\?\\", 4) == 0) {
    memmove(full, p, sizeof(wchar_t) * (wcslen(p) + 1));
  } else if (wcsncmp(p, L"\\\\", 2) == 0) {  // \\server\share -> \\?\UNC\server\share
    p += 2 - 8;
    memcpy(p, L"\\\\?\\UNC\\", sizeof(wchar_t) * 8);
    memmove(full, p, sizeof(wchar_t) * (wcslen(p) + 1));
  } else {
    memcpy(full + 4, L"\\\\?\\", sizeof(wchar_t) * 4);
    memmove(full, full + 4, sizeof(wchar_t) * (wcslen(full + 4) + 1));
  }
  return full;
}

static bool isDevice(const wchar_t *wide) { return wcsncmp(wide, L"\\\\.\\", 4) == 0; }

static int openWide(const char *path, int flags, int mode) {
  wchar_t *wide = widePath(path);
  if (wide == nullptr) return -1;
  int fd = _wopen(wide, flags | _O_BINARY | _O_NOINHERIT, mode);
  if (fd < 0 && errno == EACCES) {
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) errno = EISDIR;
  }
  free(wide);
  return fd;
}

static int openRead(const char *path) { return openWide(path, _O_RDONLY, 0); }
static int openWrite(const char *path, bool create) {
  return create ? openWide(path, _O_WRONLY | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE) : openWide(path, _O_WRONLY, 0);
}

static int readSome(int fd, unsigned char *buf, size_t n) {
  return _read(fd, buf, n > 0x40000000 ? 0x40000000u : static_cast<unsigned>(n));
}

static int writeAll(int fd, const unsigned char *buf, size_t n, size_t *done = nullptr) {
  while (n > 0) {
    const int w = _write(fd, buf, n > 0x40000000 ? 0x40000000u : static_cast<unsigned>(n));
    if (w < 0) return 0;
    buf += w;
    n -= static_cast<size_t>(w);
    if (done != nullptr) *done += static_cast<size_t>(w);
  }
  return 1;
}

static int writeAt(int fd, const unsigned char *buf, size_t n, int64_t at, size_t *done = nullptr) {
  return _lseeki64(fd, at, SEEK_SET) == at && writeAll(fd, buf, n, done);
}

static int readAt(int fd, unsigned char *buf, size_t n, int64_t at) {
  return _lseeki64(fd, at, SEEK_SET) == at && readUpTo(fd, buf, static_cast<int64_t>(n)) == static_cast<int64_t>(n);
}

static int setLength(int fd, int64_t size) {
  const errno_t e = _chsize_s(fd, size);
  if (e != 0) errno = e;
  return e == 0;
}

static int removeFile(const pathChar *path) { return DeleteFileW(path) != 0; }
static void removeNamed(const char *path) {
  wchar_t *wide = widePath(path);
  if (wide != nullptr) DeleteFileW(wide);
  free(wide);
}

// Names that differ only in letter case are one name here. A new file has
// no mode beyond not being read-only: `mode` is not used.
static const char tempLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
static size_t directoryLength(const pathChar *path) {
  const wchar_t *slash = wcsrchr(path, L'\\');
  return slash != nullptr ? static_cast<size_t>(slash - path + 1) : 0;
}
static unsigned long long tempSeed() {
  return GetTickCount64() ^ (static_cast<unsigned long long>(GetCurrentProcessId()) << 32);
}
static int createNew(const pathChar *path, int) {
  return _wopen(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

// Ctrl-C arrives on a thread of its own; holding it is not needed there.
static void holdSignals(bool) {}

#endif

// ---------------------------------------------------------------------------
// Start of the run

static void removeTemp() {
  if (!tempActive) return;
  tempActive = 0;
  if (!removeFile(tempPath)) {
#ifdef _WIN32
    fprintf(stderr, "error: could not remove the temporary file %ls: %s\n", tempPath,
            strerror(errnoOf(GetLastError())));
#else
    fprintf(stderr, "error: could not remove the temporary file %s: %s\n", tempPath, strerror(errno));
#endif
  }
}

// Removes the temporary file, then dies of the same signal.
static void onSignal(int sig) {
  if (tempActive) {
    tempActive = 0;
    removeFile(tempPath);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

static void catchSignal(int sig) {
  // One that was ignored when we started (nohup) stays ignored.
  if (signal(sig, onSignal) == SIG_IGN) signal(sig, SIG_IGN);
}

void startRun(int *argc, char ***argv) {
  catchSignal(SIGINT);
  catchSignal(SIGTERM);
#ifndef _WIN32
  catchSignal(SIGHUP);
  sigemptyset(&heldSignals);
  sigaddset(&heldSignals, SIGINT);
  sigaddset(&heldSignals, SIGTERM);
  sigaddset(&heldSignals, SIGHUP);
  // Past a file size limit a write must fail and be reported, not kill us.
  signal(SIGXFSZ, SIG_IGN);
  (void)argc;
  (void)argv;
#else
  // The program goes out as it is: no CR before LF, no end at 0x1A, and
  // messages end in "\n" as everywhere else.
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  // The C runtime's arguments are in the ANSI code page, which cannot hold
  // every file name; the wide command line can.
  int count = 0;
  wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return;
  char **utf8 = static_cast<char **>(calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
  for (int i = 0; utf8 != nullptr && i < count; i++) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    utf8[i] = static_cast<char *>(malloc(n > 0 ? static_cast<size_t>(n) : 1));
    if (utf8[i] == nullptr) return;
    utf8[i][0] = '\0';
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, utf8[i], n, nullptr, nullptr);
  }
  LocalFree(wide);
  if (utf8 == nullptr) return;
  *argc = count;
  *argv = utf8;
#endif
}

// ---------------------------------------------------------------------------
// Reading the program

static int shortRead(const char *path, int64_t got, int64_t expected) {
  fprintf(stderr,
          "error: %s: file ended early (%lld of %lld bytes read); was it "
          "changed while being read?\n",
          path, static_cast<long long>(got), static_cast<long long>(expected));
  return 0;
}

static int64_t readUpTo(int fd, unsigned char *buf, int64_t n) {
  int64_t got = 0;
  while (got < n) {
    const auto r = readSome(fd, buf + got, static_cast<size_t>(n - got));
    if (r < 0) return -1;
    if (r == 0) break;
    got += r;
  }
  return got;
}

// A regular file: its size is known before anything is read, so an
// oversized one is refused without reading it.
static int readRegular(const char *path, int fd, int64_t size, uint16_t load, int64_t limit,
                       unsigned char *buf) {
  const int64_t head = size < 2 ? size : 2;
  int64_t got = readUpTo(fd, buf, head);
  if (got < 0) return systemError(path), 0;
  if (got < head) return shortRead(path, got, size);
  if ((buf[0] | buf[1] << 8) != load || size - 2 > limit) return 1;
  got = readUpTo(fd, buf + 2, size - 2);
  if (got < 0) return systemError(path), 0;
  if (got < size - 2) return shortRead(path, got + 2, size);
  return 1;
}

// A pipe, FIFO or device: its status says nothing about its length, so it
// is read to its end, or until it shows it cannot be a program. Bytes past
// the limit are counted, not kept.
static int readStream(const char *path, int fd, uint16_t load, int64_t limit, unsigned char *buf,
                      int64_t *size) {
  int64_t total = readUpTo(fd, buf, 2);
  if (total < 0) return systemError(path), 0;
  if (total < 2 || (buf[0] | buf[1] << 8) != load) {
    *size = total;
    return 1;
  }
  const int64_t capacity = limit + 2;
  unsigned char spill[4096];
  while (total < STREAM_BOUND) {
    unsigned char *dst = total < capacity ? buf + total : spill;
    int64_t room = total < capacity ? capacity - total : static_cast<int64_t>(sizeof spill);
    if (room > STREAM_BOUND - total) room = STREAM_BOUND - total;
    const auto r = readSome(fd, dst, static_cast<size_t>(room));
    if (r < 0) return systemError(path), 0;
    if (r == 0) break;
    total += r;
  }
  *size = total;
  return 1;
}

int readProgram(const char *path, uint16_t load, int64_t limit, size_t spare, source *src) {
  src->bytes = nullptr;
  src->size = 0;
  const int fd = openRead(path);
  if (fd < 0) return systemError(path), 0;
  fileStatus st;
  if (statusOf(fd, &st) != 0) {
    systemError(path);
    close(fd);
    return 0;
  }
  const bool regular = isRegular(st);
  const int64_t size = static_cast<int64_t>(st.st_size);
  const int64_t room = 2 + (regular && size - 2 < limit ? (size > 2 ? size - 2 : 0) : limit);
  src->bytes = static_cast<unsigned char *>(malloc(static_cast<size_t>(room) + spare));
  if (src->bytes == nullptr) {
    systemError(path);
    close(fd);
    return 0;
  }
  src->bytes[0] = src->bytes[1] = 0;  // what a file shorter than two bytes lacks
  src->size = size;
  const int ok = regular ? readRegular(path, fd, size, load, limit, src->bytes)
                         : readStream(path, fd, load, limit, src->bytes, &src->size);
  close(fd);
  return ok;
}

// A name the user may mean as something else (an image and a program on
// it) only when nothing at all answers to it: a file that cannot be read
// still exists.
int pathExists(const char *path) {
#ifndef _WIN32
  struct stat st;
  return stat(path, &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
#else
  wchar_t *wide = widePath(path);
  if (wide == nullptr) return 0;
  const DWORD attributes = GetFileAttributesW(wide);
  const DWORD error = GetLastError();
  free(wide);
  return attributes != INVALID_FILE_ATTRIBUTES ||
         (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_INVALID_NAME);
#endif
}

int readWhole(const char *path, int64_t limit, size_t spare, source *src) {
  src->bytes = nullptr;
  src->size = 0;
#ifndef _WIN32
  // Not blocking: a FIFO must not wait here for a writer, it is not read.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
#else
  const int fd = openRead(path);
#endif
  if (fd < 0) return systemError(path), 0;
  fileStatus st;
  if (statusOf(fd, &st) != 0) {
    systemError(path);
    close(fd);
    return 0;
  }
  const int64_t size = static_cast<int64_t>(st.st_size);
  if (!isRegular(st) || size > limit) {
    close(fd);
    return 1;
  }
  src->bytes = static_cast<unsigned char *>(malloc(static_cast<size_t>(size) + spare));
  if (src->bytes == nullptr) {
    systemError(path);
    close(fd);
    return 0;
  }
  const int64_t got = readUpTo(fd, src->bytes, size);
  close(fd);
  if (got < 0) return systemError(path), 0;
  if (got < size) return shortRead(path, got, size);
  src->size = size;
  return 1;
}

// ---------------------------------------------------------------------------
// Overwriting in place: the way when a replace would lose something, or
// cannot be made. Space is reserved before any old byte changes, and a
// failure puts the old bytes back.

// Makes the file at least `to` bytes long without touching bytes below
// `from`, so that a full disk or a size limit shows before the old content
// is touched. Only a file system's own reservation is used: writing zeros
// instead misleads some FUSE file systems (fusefat loses the data written
// over them), and where there is no reservation the undo covers a failure.
static int reserve(int fd, int64_t from, int64_t to) {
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

// `fd` is open for writing only; the old bytes are read through an open
// of their own (`oldFd`, -1 for none), as some FUSE file systems lose what
// is written through a descriptor that was read from.
static int overwrite(const char *path, int fd, bool created, int oldFd, const unsigned char *data,
                     size_t size) {
  fileStatus st;
  if (statusOf(fd, &st) != 0) {
    systemError(path);
    close(fd);
    return 0;
  }
  const int64_t oldSize = static_cast<int64_t>(st.st_size);
  const int64_t newSize = static_cast<int64_t>(size);
  // Only the bytes that the new content covers can be lost before the end.
  const size_t kept = static_cast<size_t>(oldSize < newSize ? oldSize : newSize);
  unsigned char *backup = nullptr;
  fileStatus old;
  if (oldFd >= 0 && kept > 0 && statusOf(oldFd, &old) == 0 && old.st_ino == st.st_ino && old.st_dev == st.st_dev) {
    backup = static_cast<unsigned char *>(malloc(kept));
    if (backup != nullptr && !readAt(oldFd, backup, kept, 0)) {
      free(backup);
      backup = nullptr;
    }
  }

  holdSignals(true);
  size_t written = 0;  // how much of the old content has been overwritten
  int ok = newSize <= oldSize || reserve(fd, oldSize, newSize);
  if (ok) ok = writeAt(fd, data, size, 0, &written);
  if (ok && newSize < oldSize) ok = setLength(fd, newSize);
  if (!ok) {
    systemError(path);
    if (!created) {
      const size_t lost = written < kept ? written : kept;
      bool undone = lost == 0 || (backup != nullptr && writeAt(fd, backup, lost, 0));
      fileStatus now;
      if (undone && (statusOf(fd, &now) != 0 || static_cast<int64_t>(now.st_size) != oldSize)) {
        undone = setLength(fd, oldSize);
      }
      if (!undone) fprintf(stderr, "error: %s: its old content could not be put back\n", path);
    }
  }
  if (close(fd) != 0 && ok) {
    systemError(path);
    ok = 0;
  }
  holdSignals(false);
  free(backup);
  return ok;
}

// In place: the destination's own file, and with it everything it has.
static int writeInPlace(const char *path, const unsigned char *data, size_t size) {
  bool created = false;
  int fd = openWrite(path, false);
  if (fd < 0 && errno == ENOENT) {
    fd = openWrite(path, true);
    created = fd >= 0;
  }
  if (fd < 0) return systemError(path), 0;
  const int oldFd = created ? -1 : openRead(path);
  const int ok = overwrite(path, fd, created, oldFd, data, size);
  if (oldFd >= 0) close(oldFd);
  if (!ok && created) removeNamed(path);
  return ok;
}

// Writes all of `data` and closes `fd`, which is closed either way; on
// failure errno says why the first failing step failed.
static int writeAndClose(int fd, const unsigned char *data, size_t size) {
  if (!writeAll(fd, data, size)) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return 0;
  }
  return close(fd) == 0;
}

// Devices, FIFOs and the like take the bytes as they come.
static int writePlain(const char *path, int fd, const unsigned char *data, size_t size) {
  if (!writeAndClose(fd, data, size)) return systemError(path), 0;
  return 1;
}

static int writeStdout(const unsigned char *data, size_t size) {
  if (!writeAndClose(1, data, size)) return systemError("stdout"), 0;
  return 1;
}

// ---------------------------------------------------------------------------
// The temporary file of a replace

// Builds ".dravel-XXXXXX" beside `target` in tempPath and creates it
// with `mode`; -1 with errno when no name could be had.
static int makeTemp(const pathChar *target, int mode) {
  static const char prefix[] = ".dravel-";
  const size_t dirLength = directoryLength(target);
  if (dirLength + sizeof prefix + 6 > sizeof tempPath / sizeof tempPath[0]) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(tempPath, target, sizeof(pathChar) * dirLength);
  pathChar *x = tempPath + dirLength;
  for (const char *p = prefix; *p != '\0'; p++) *x++ = static_cast<pathChar>(*p);
  unsigned long long seed = tempSeed();
  for (int attempt = 0; attempt < 100; attempt++) {
    for (int k = 0; k < 6; k++) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      x[k] = static_cast<pathChar>(tempLetters[(seed >> 33) % (sizeof tempLetters - 1)]);
    }
    x[6] = 0;
    const int fd = createNew(tempPath, mode);
    if (fd >= 0) {
      tempActive = 1;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// Replacing: POSIX

#ifndef _WIN32

#ifdef HAVE_XATTR
#if defined(__APPLE__)
static ssize_t listNames(const char *path, char *buf, size_t n) { return listxattr(path, buf, n, XATTR_NOFOLLOW); }
static ssize_t listNamesFd(int fd, char *buf, size_t n) { return flistxattr(fd, buf, n, 0); }
static ssize_t getValue(const char *path, const char *name, void *buf, size_t n) {
  return getxattr(path, name, buf, n, 0, XATTR_NOFOLLOW);
}
static ssize_t getValueFd(int fd, const char *name, void *buf, size_t n) { return fgetxattr(fd, name, buf, n, 0, 0); }
static int setValueFd(int fd, const char *name, const void *v, size_t n) { return fsetxattr(fd, name, v, n, 0, 0); }
static int removeValueFd(int fd, const char *name) { return fremovexattr(fd, name, 0); }
#else
static ssize_t listNames(const char *path, char *buf, size_t n) { return llistxattr(path, buf, n); }
static ssize_t listNamesFd(int fd, char *buf, size_t n) { return flistxattr(fd, buf, n); }
static ssize_t getValue(const char *path, const char *name, void *buf, size_t n) {
  return lgetxattr(path, name, buf, n);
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

// Gives the temporary file exactly the extended attributes of the target,
// the ACL among them (it is one): the same names with the same values.
static bool sameAttributes(int fd, const char *target) {
  char *want, *have;
  ssize_t wantLength, haveLength;
  if (!names(target, -1, &want, &wantLength)) return false;
  if (!names(nullptr, fd, &have, &haveLength)) {
    free(want);
    return false;
  }
  bool ok = true;
  for (const char *p = want; ok && p < want + wantLength; p += strlen(p) + 1) {
    unsigned char *wanted = nullptr, *had = nullptr;
    ssize_t wn = 0, hn = -1;
    ok = value(target, -1, p, &wanted, &wn);
    if (ok && listed(have, haveLength, p) && value(nullptr, fd, p, &had, &hn) && hn == wn &&
        memcmp(had, wanted, static_cast<size_t>(wn)) == 0) {
      hn = -2;  // already the same
    }
    if (ok && hn != -2) ok = setValueFd(fd, p, wanted, static_cast<size_t>(wn)) == 0;
    free(wanted);
    free(had);
  }
  // What the new file got by itself (a default ACL, say) and the old one
  // did not have goes.
  for (const char *p = have; ok && p < have + haveLength; p += strlen(p) + 1) {
    if (!listed(want, wantLength, p)) ok = removeValueFd(fd, p) == 0;
  }
  free(want);
  free(have);
  return ok;
}
#endif

// Whether the temporary file now carries everything the target has: owner,
// group, permission bits, ACL and extended attributes. Where any of them
// cannot be given to it, a rename would lose it, and the target is
// overwritten instead. The decision is this one function.
static bool takeOver(int fd, const char *target, const struct stat &old) {
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
    // Only a privileged user can give a file away; a member of the group
    // can at least give it the group, which is all a shared file needs
    // when the owner is already the same.
    if (fchown(fd, old.st_uid, old.st_gid) != 0 && now.st_uid == old.st_uid) {
      (void)!fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
  }
  // After the owner, which may clear the set-id bits.
  if (fchmod(fd, old.st_mode & 07777) != 0) return false;
#ifdef HAVE_XATTR
  if (!sameAttributes(fd, target)) return false;
#else
  (void)target;
#endif
  if (fstat(fd, &now) != 0) return false;
  return now.st_uid == old.st_uid && now.st_gid == old.st_gid && (now.st_mode & 07777) == (old.st_mode & 07777);
}

// A directory whose entries may be added but not renamed or removed
// (append-only) would keep every temporary file: none is made there.
static bool keepsEntries(const char *target) {
#ifdef __linux__
  const char *slash = strrchr(target, '/');
  char dir[PATH_MAX + 1];
  const size_t n = slash == nullptr ? 1 : static_cast<size_t>(slash - target) + (slash == target);
  if (n >= sizeof dir) return false;
  memcpy(dir, slash == nullptr ? "." : target, n);
  dir[n] = '\0';
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  const bool kept = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  close(fd);
  return kept;
#else
  (void)target;
  return false;
#endif
}

static int writeFile(const char *path, const unsigned char *data, size_t size) {
  // A symbolic link stays; the file it leads to is what gets replaced.
  struct stat st;
  const bool isLink = lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
  char *resolved = isLink ? realpath(path, nullptr) : nullptr;
  const bool dangling = isLink && resolved == nullptr;  // opening it creates the file it names
  const char *target = resolved != nullptr ? resolved : path;
  const bool exists = !dangling && stat(target, &st) == 0;

  int ok;
  if (dangling) {
    ok = writeInPlace(path, data, size);
  } else if (exists && !S_ISREG(st.st_mode)) {  // devices, FIFOs: written, never replaced
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ok = fd >= 0 ? writePlain(path, fd, data, size) : (systemError(path), 0);
  } else if (exists && faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0) {
    // Replacing is not a way around a destination that may not be written.
    systemError(path);
    ok = 0;
  } else if (keepsEntries(target)) {
    ok = writeInPlace(path, data, size);
  } else {
    const int fd = makeTemp(target, exists ? 0600 : 0666);
    if (fd < 0) {
      // A directory that takes no new file (not writable, say) still lets
      // the destination itself be written. A full disk or the like is
      // reported: the destination stays as it is.
      if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENAMETOOLONG) {
        ok = writeInPlace(path, data, size);
      } else {
        systemError(path);
        ok = 0;
      }
    } else if (exists && !takeOver(fd, target, st)) {
      close(fd);
      removeTemp();
      ok = writeInPlace(path, data, size);
    } else {
      ok = writeAndClose(fd, data, size);
      if (!ok) {
        systemError(path);
        removeTemp();
      } else if (rename(tempPath, target) == 0) {
        tempActive = 0;
      } else {
        const int reason = errno;
        removeTemp();
        // Refused here (a sticky directory, a mount point, another file
        // system), although the destination itself may be written.
        if (reason == EPERM || reason == EACCES || reason == EBUSY || reason == EXDEV || reason == EROFS ||
            reason == EOPNOTSUPP || reason == ENOSYS) {
          ok = writeInPlace(path, data, size);
        } else {
          errno = reason;
          systemError(path);
          ok = 0;
        }
      }
    }
  }
  free(resolved);
  return ok;
}

#else

// ---------------------------------------------------------------------------
// Replacing: Windows

// A virus scanner or the search indexer may hold a file for a moment:
// a replace is tried again for about a second before it counts as failed.
static bool momentary(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

// The name the file system has for an existing file, which may differ in
// letter case from the one given: the replace keeps it.
static void existingCase(wchar_t *wide) {
  WIN32_FIND_DATAW found;
  const HANDLE h = FindFirstFileW(wide, &found);
  if (h == INVALID_HANDLE_VALUE) return;
  FindClose(h);
  wchar_t *name = wcsrchr(wide, L'\\');
  if (name != nullptr && wcslen(found.cFileName) == wcslen(name + 1) && _wcsicmp(found.cFileName, name + 1) == 0) {
    wcscpy(name + 1, found.cFileName);
  }
}

static int writeFile(const char *path, const unsigned char *data, size_t size) {
  wchar_t *wide = widePath(path);
  if (wide == nullptr) return systemError(path), 0;
  int ok;
  const DWORD attributes = GetFileAttributesW(wide);
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && !isDevice(wide)) existingCase(wide);
  if (isDevice(wide)) {  // NUL, CON, COM1: written, never replaced
    const int fd = _wopen(wide, _O_WRONLY | _O_BINARY | _O_NOINHERIT);
    ok = fd >= 0 ? writePlain(path, fd, data, size) : (systemError(path), 0);
  } else if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = EISDIR;
    systemError(path);
    ok = 0;
  } else if (exists && (attributes & FILE_ATTRIBUTE_READONLY)) {
    // Replacing is not a way around a destination that may not be written.
    errno = EACCES;
    systemError(path);
    ok = 0;
  } else {
    const int fd = makeTemp(wide, 0666);
    if (fd < 0) {
      if (errno == EACCES || errno == ENAMETOOLONG) {
        ok = writeInPlace(path, data, size);
      } else {
        systemError(path);
        ok = 0;
      }
    } else {
      ok = writeAndClose(fd, data, size);
      if (!ok) {
        systemError(path);
        removeTemp();
      } else {
        // ReplaceFileW keeps the destination's attributes, ACL and streams.
        DWORD error = ERROR_SUCCESS;
        for (int attempt = 0; attempt < 20; attempt++) {
          const BOOL done = exists ? ReplaceFileW(wide, tempPath, nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                                                  nullptr, nullptr)
                                   : MoveFileExW(tempPath, wide, MOVEFILE_REPLACE_EXISTING);
          error = done ? ERROR_SUCCESS : GetLastError();
          if (error == ERROR_SUCCESS || !momentary(error)) break;
          Sleep(50);
        }
        if (error == ERROR_SUCCESS) {
          tempActive = 0;
        } else {
          removeTemp();
          errno = errnoOf(error);
          systemError(path);
          ok = 0;
        }
      }
    }
  }
  free(wide);
  return ok;
}

#endif

int writeOutput(const char *path, const unsigned char *data, size_t size) {
  return path == nullptr ? writeStdout(data, size) : writeFile(path, data, size);
}
