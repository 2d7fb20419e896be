// The file-system primitives on Windows.

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>
#include <shellapi.h>

#include "filesys_platform.h"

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

static int lastError() {
  errno = errnoOf(GetLastError());
  return 0;
}

// A device: \\.\ and a name with no further part (\\.\COM1, \\.\NUL, which
// NUL and CON become), or a named pipe. \\.\C:\dir\file.prg is a file.
static bool isDevice(const wchar_t *wide) {
  if (wcsncmp(wide, L"\\\\.\\", 4) != 0) return false;
  return wcschr(wide + 4, L'\\') == nullptr || _wcsnicmp(wide + 4, L"pipe\\", 5) == 0;
}

// A UTF-8 path as Windows takes it: UTF-16, made absolute and given the
// \\?\ prefix, so that paths past 260 characters work. Devices stay
// \\.\NAME. Null with errno on failure.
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
  if (isDevice(p) || wcsncmp(p, L"\\\\?\\", 4) == 0) {
    memmove(full, p, sizeof(wchar_t) * (wcslen(p) + 1));
  } else if (wcsncmp(p, L"\\\\.\\", 4) == 0) {  // a file through the device namespace
    p[2] = L'?';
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

static char *utf8Of(const wchar_t *wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  char *s = n > 0 ? static_cast<char *>(malloc(static_cast<size_t>(n))) : nullptr;
  if (s == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, s, n, nullptr, nullptr);
  return s;
}

// ---------------------------------------------------------------------------
// The run

void platformStart(int *argc, char ***argv) {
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
    utf8[i] = utf8Of(wide[i]);
    if (utf8[i] == nullptr) return;
  }
  LocalFree(wide);
  if (utf8 == nullptr) return;
  *argc = count;
  *argv = utf8;
}

// Ctrl-C arrives on a thread of its own, so holding and deferring are a
// word the handler reads rather than a signal mask.
static void (*runHandler)(int) = nullptr;
static volatile LONG held = 0, deferred = 0, pending = 0;

static void onSignal(int sig) {
  signal(sig, onSignal);
  if (held) return;
  if (deferred) {
    InterlockedExchange(&pending, sig);
    return;
  }
  runHandler(sig);
}

void catchSignals(void (*handler)(int)) {
  runHandler = handler;
  // All that the C runtime raises without a fault of the program's own
  // (a handler returning from one of those would meet the fault again).
  static const int ending[] = {SIGINT, SIGBREAK, SIGTERM, SIGABRT};
  for (int sig : ending) {
    if (signal(sig, onSignal) == SIG_IGN) signal(sig, SIG_IGN);
  }
}

void holdSignals() { InterlockedExchange(&held, 1); }

void deferSignals(bool defer) {
  InterlockedExchange(&deferred, defer ? 1 : 0);
  const LONG sig = defer ? 0 : InterlockedExchange(&pending, 0);
  if (sig != 0 && !held) runHandler(static_cast<int>(sig));
}

void dieOf(int sig) {
  signal(sig, SIG_DFL);
  raise(sig);
}

// ---------------------------------------------------------------------------
// Files

static int openWide(const char *path, int flags, int mode) {
  wchar_t *wide = widePath(path);
  if (wide == nullptr) return -1;
  const int fd = _wopen(wide, flags | _O_BINARY | _O_NOINHERIT, mode);
  if (fd < 0 && errno == EACCES) {
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) errno = EISDIR;
  }
  free(wide);
  return fd;
}

int openRead(const char *path) { return openWide(path, _O_RDONLY, 0); }

int statusOf(int fd, fileStatus *st) {
  struct _stat64 s;
  if (_fstat64(fd, &s) != 0) return 0;
  st->size = static_cast<int64_t>(s.st_size);
  st->regular = (s.st_mode & _S_IFMT) == _S_IFREG;
  st->directory = (s.st_mode & _S_IFMT) == _S_IFDIR;
  st->device = 0;
  st->inode = 0;
  BY_HANDLE_FILE_INFORMATION info;
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (st->regular && h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info)) {
    st->device = info.dwVolumeSerialNumber;
    st->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  return 1;
}

int statusOfPath(const char *path, fileStatus *st) {
  wchar_t *wide = widePath(path);
  if (wide == nullptr) return 0;
  WIN32_FILE_ATTRIBUTE_DATA data;
  const BOOL found = !isDevice(wide) && GetFileAttributesExW(wide, GetFileExInfoStandard, &data);
  const DWORD error = GetLastError();
  const bool device = isDevice(wide);
  free(wide);
  if (device) {  // NUL, CON: there, but no file
    st->size = 0;
    st->regular = st->directory = false;
    st->device = st->inode = 0;
    return 1;
  }
  if (!found) {
    // A name with * or ? cannot be a file's on Windows: nothing has it.
    errno = error == ERROR_INVALID_NAME ? ENOENT : errnoOf(error);
    return 0;
  }
  st->directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  st->regular = !st->directory;
  st->size = static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
  st->device = st->inode = 0;
  return 1;
}

int64_t readSome(int fd, unsigned char *buf, size_t n) {
  return _read(fd, buf, n > 0x40000000 ? 0x40000000u : static_cast<unsigned>(n));
}

static int writeCounted(int fd, const unsigned char *buf, size_t n, size_t *done) {
  while (n > 0) {
    const int w = _write(fd, buf, n > 0x40000000 ? 0x40000000u : static_cast<unsigned>(n));
    if (w < 0) return 0;
    buf += w;
    n -= static_cast<size_t>(w);
    if (done != nullptr) *done += static_cast<size_t>(w);
  }
  return 1;
}

int writeAll(int fd, const unsigned char *buf, size_t n) { return writeCounted(fd, buf, n, nullptr); }

int writeAt(int fd, const unsigned char *buf, size_t n, int64_t at, size_t *done) {
  return _lseeki64(fd, at, SEEK_SET) == at && writeCounted(fd, buf, n, done);
}

int readAt(int fd, unsigned char *buf, size_t n, int64_t at) {
  if (_lseeki64(fd, at, SEEK_SET) != at) return 0;
  while (n > 0) {
    const int64_t r = readSome(fd, buf, n);
    if (r <= 0) return 0;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return 1;
}

int setLength(int fd, int64_t size) {
  const errno_t e = _chsize_s(fd, size);
  if (e != 0) errno = e;
  return e == 0;
}

// Windows has no reservation that leaves the bytes below `from` alone and
// can be told apart from a write; the undo covers a failure.
int reserve(int, int64_t, int64_t, bool) { return 1; }

int flushFile(int fd) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return 0;
  return FlushFileBuffers(h) ? 1 : lastError();
}

int closeFile(int fd) { return _close(fd) == 0; }

// ---------------------------------------------------------------------------
// Names in a directory

// Windows has no descriptor of a directory to work in: the destination's
// directory is its full path, kept here (a run has one destination).
static wchar_t *directoryPath = nullptr;

// The file `name` in the directory as Windows takes it; null with errno.
static wchar_t *pathIn(int, const char *name) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
  if (directoryPath == nullptr || n <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  const size_t dirLength = wcslen(directoryPath);
  wchar_t *wide = static_cast<wchar_t *>(malloc(sizeof(wchar_t) * (dirLength + 1 + static_cast<size_t>(n))));
  if (wide == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(wide, directoryPath, sizeof(wchar_t) * dirLength);
  wide[dirLength] = L'\\';
  MultiByteToWideChar(CP_UTF8, 0, name, -1, wide + dirLength + 1, n);
  return wide;
}

int createIn(int directory, const char *name, int) {
  // A new file has no mode beyond not being read-only.
  wchar_t *wide = pathIn(directory, name);
  if (wide == nullptr) return -1;
  const int fd = _wopen(wide, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  free(wide);
  return fd;
}

int removeIn(int directory, const char *name) {
  wchar_t *wide = pathIn(directory, name);
  if (wide == nullptr) return 0;
  const int ok = DeleteFileW(wide) ? 1 : lastError();
  free(wide);
  return ok;
}

unsigned long long nameSeed() {
  return GetTickCount64() ^ (static_cast<unsigned long long>(GetCurrentProcessId()) << 32);
}

// Names that differ only in letter case are one name here.
const char *nameLetters() { return "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"; }

// ---------------------------------------------------------------------------
// Resolving the destination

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

static bool sameFile(int fd, const fileStatus &st) {
  fileStatus other;
  return statusOf(fd, &other) && other.regular && other.inode != 0 && other.device == st.device &&
         other.inode == st.inode;
}

void releaseDestination(destination *d) {
  if (d->descriptor >= 0 && d->kind != ownStream) _close(d->descriptor);
  if (d->directory >= 0) {
    free(directoryPath);
    directoryPath = nullptr;
  }
  free(d->name);
  d->descriptor = d->directory = -1;
  d->name = nullptr;
}

static int notWritten(destination *d, wchar_t *wide) {
  const int saved = errno;
  free(wide);
  releaseDestination(d);
  errno = saved;
  return 0;
}

int inspect(const char *path, destination *d) {
  *d = destination{absentFile, -1, nullptr, -1, fileStatus{}, false, true};
  wchar_t *wide = widePath(path);
  if (wide == nullptr) return 0;
  if (isDevice(wide)) {  // NUL, CON, COM1: written, never replaced
    free(wide);
    d->kind = streamFile;
    d->descriptor = openWide(path, _O_WRONLY, 0);
    return d->descriptor >= 0;
  }
  const DWORD attributes = GetFileAttributesW(wide);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return lastError(), notWritten(d, wide);
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    errno = EISDIR;
    return notWritten(d, wide);
  } else {
    existingCase(wide);
    // Windows decides whether it may be written (a read-only file may
    // not); others may still read it, and a replace may still move it.
    const HANDLE h = CreateFileW(wide, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError(), notWritten(d, wide);
    d->descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (d->descriptor < 0) {
      CloseHandle(h);
      return notWritten(d, wide);
    }
    d->kind = regularFile;
    if (!statusOf(d->descriptor, &d->status)) return notWritten(d, wide);
    // The same file as a standard stream (dravel -o out.prg > out.prg):
    // written through that stream, at its position.
    for (int fd = 1; fd <= 2; fd++) {
      if (!sameFile(fd, d->status)) continue;
      _close(d->descriptor);
      d->kind = ownStream;
      d->descriptor = fd;
      free(wide);
      return 1;
    }
  }
  wchar_t *name = wcsrchr(wide, L'\\');
  if (name == nullptr) {
    errno = EINVAL;
    return notWritten(d, wide);
  }
  *name = L'\0';
  d->name = utf8Of(name + 1);
  if (d->name == nullptr) return notWritten(d, wide);
  directoryPath = wide;
  d->directory = 0;
  return 1;
}

int reopenFile(const destination *d, bool forWriting) {
  wchar_t *wide = pathIn(d->directory, d->name);
  if (wide == nullptr) return -1;
  const int fd = _wopen(wide, (forWriting ? _O_WRONLY : _O_RDONLY) | _O_BINARY | _O_NOINHERIT, 0);
  free(wide);
  if (fd < 0 || sameFile(fd, d->status)) return fd;
  _close(fd);
  errno = EAGAIN;
  return -1;
}

// ---------------------------------------------------------------------------
// Metadata: ReplaceFileW gives the new file the old one's attributes, ACL
// and streams, so there is nothing to carry over by hand.

struct fileMeta {
  int unused;
};

fileMeta *captureMeta(int) { return static_cast<fileMeta *>(calloc(1, sizeof(fileMeta))); }
int applyMeta(int, const fileMeta *) { return 1; }
void freeMeta(fileMeta *meta) { free(meta); }
// A write clears nothing on Windows that the writer could not give back.
restoreBlock whatCannotBeRestored(const fileMeta *) { return restorable; }

// ---------------------------------------------------------------------------
// Commit

// A virus scanner or the search indexer may hold a file for a moment:
// a replace is tried again for about a second before it counts as failed.
static bool momentary(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_UNABLE_TO_REMOVE_REPLACED;
}

static DWORD retried(BOOL (*step)(const wchar_t *, const wchar_t *, const wchar_t *), const wchar_t *a,
                     const wchar_t *b, const wchar_t *backup) {
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 20; attempt++) {
    error = step(a, b, backup) ? ERROR_SUCCESS : GetLastError();
    if (error == ERROR_SUCCESS || !momentary(error)) break;
    Sleep(50);
  }
  return error;
}

// Always with a backup name: the old file then has a name of ours at every
// step. Without one, a failed last rename (1176) leaves the old file gone,
// and wine makes a name of its own in a buffer of MAX_PATH characters that
// a long directory overruns.
static BOOL replaceStep(const wchar_t *target, const wchar_t *temp, const wchar_t *backup) {
  return ReplaceFileW(target, temp, backup, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
}
// Only to a name that nothing has: a file that came there meanwhile is
// never replaced.
static BOOL moveStep(const wchar_t *from, const wchar_t *to, const wchar_t *) {
  return MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH);
}
static BOOL deleteStep(const wchar_t *path, const wchar_t *, const wchar_t *) { return DeleteFileW(path); }

// The old file under the backup name, named so that it is not lost without
// a word.
static void reportBackup(const wchar_t *backup, const char *what, DWORD error) {
  char *name = utf8Of(backup);
  fprintf(stderr, "error: %s %s: %s\n", what, name != nullptr ? name : "(the backup name)", strerror(errnoOf(error)));
  free(name);
}

int commit(const destination *d, const char *temp, bool exists, bool *refused) {
  *refused = false;
  // The backup name: the temporary file's, which was free, with more to it.
  char backup[64];
  snprintf(backup, sizeof backup, "%s-OLD", temp);
  wchar_t *wTemp = pathIn(d->directory, temp), *wBackup = pathIn(d->directory, backup),
          *wTarget = pathIn(d->directory, d->name);
  DWORD error = ERROR_NOT_ENOUGH_MEMORY;
  if (wTemp != nullptr && wBackup != nullptr && wTarget != nullptr) {
    if (!exists) {
      error = retried(moveStep, wTemp, wTarget, nullptr);
    } else if (GetFileAttributesW(wBackup) != INVALID_FILE_ATTRIBUTES) {
      // ReplaceFileW would put the old file over whatever has that name.
      error = ERROR_FILE_EXISTS;
    } else {
      // The states ReplaceFileW documents for its failures, with a backup
      // name: 1175, 1176 and any other error leave the old file under its
      // own name and no backup; 1177 leaves it under the backup name, from
      // where it goes back; the new one keeps the temporary name in each.
      error = retried(replaceStep, wTarget, wTemp, wBackup);
      if (error == ERROR_SUCCESS) {
        const DWORD kept = retried(deleteStep, wBackup, nullptr, nullptr);
        if (kept != ERROR_SUCCESS) reportBackup(wBackup, "the old file stays as", kept);
      } else if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        const DWORD stuck = retried(moveStep, wBackup, wTarget, nullptr);
        if (stuck != ERROR_SUCCESS) reportBackup(wBackup, "the old file could not be moved back from", stuck);
      }
    }
  }
  free(wTemp);
  free(wBackup);
  free(wTarget);
  if (error == ERROR_SUCCESS) return 1;
  errno = errnoOf(error);
  return 0;
}

// NTFS writes directory entries back through its own journal.
int flushDirectory(const destination *) { return 1; }
