// Reading the program and writing the destination, written once over the
// primitives of filesys_platform.h; what differs between platforms lives in
// their leaves. The one decision of how a destination is written is
// writeOutput, at the end.

#include "filesys.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "filesys_platform.h"

static void systemError(const char *path) { fprintf(stderr, "%s: %s\n", path, strerror(errno)); }

// Past this many bytes a stream is not read further: no C64 program comes
// near it, and an endless one must not hold the run up.
static const int64_t STREAM_BOUND = 1 << 20;

// ---------------------------------------------------------------------------
// The temporary file of a replace
//
// Its life, and what a signal that ends the run does at each step:
//
// 1. Its name is made beside the destination's target (".dravel-XXXXXX")
//    and it is created with that name only if no file has it, with signals
//    held, so that it is registered (tempActive) exactly when it exists.
//    From here a signal removes it and the run dies of that signal.
// 2. The new content is written, the destination's metadata given to it
//    (after the write, which would clear set-id bits and capabilities),
//    and it is flushed to the disk and closed. Any failure removes it.
// 3. Signals are held for the rest of the run, and it is committed: moved
//    over the target in one step. From here the destination may be new,
//    and the run ends as its outcome says, never by a signal.
// 4. Committed, it no longer exists under its name: it is unregistered,
//    and the directory entry is flushed. Refused, it is removed, and the
//    destination is overwritten in place instead.
//
// One that cannot be removed is named in a message, so that nothing is
// left behind without a word.

static char tempPath[3 * 32768 + 64];
static char backupPath[sizeof tempPath];
static volatile sig_atomic_t tempActive = 0;

static void onSignal(int sig) {
  if (tempActive) {
    tempActive = 0;
    removeFile(tempPath);
  }
  dieOf(sig);
}

// A fresh name ".dravel-XXXXXX" beside `target` in `out`; 0 when the
// directory part is too long for any name.
static int makeName(const char *target, char *out, unsigned long long *seed) {
  static const char prefix[] = ".dravel-";
  const size_t dirLength = directoryLength(target);
  if (dirLength + sizeof prefix + 6 > sizeof tempPath) {
    errno = ENAMETOOLONG;
    return 0;
  }
  memcpy(out, target, dirLength);
  memcpy(out + dirLength, prefix, sizeof prefix - 1);
  char *x = out + dirLength + sizeof prefix - 1;
  const char *letters = nameLetters();
  const size_t count = strlen(letters);
  for (int k = 0; k < 6; k++) {
    *seed = *seed * 6364136223846793005ULL + 1442695040888963407ULL;
    x[k] = letters[(*seed >> 33) % count];
  }
  x[6] = '\0';
  return 1;
}

// Step 1: -1 with errno when no temporary file could be made.
static int makeTemp(const char *target, int mode) {
  unsigned long long seed = nameSeed();
  for (int attempt = 0; attempt < 100; attempt++) {
    if (!makeName(target, tempPath, &seed)) return -1;
    deferSignals(true);
    const int fd = createFile(tempPath, mode);
    if (fd >= 0) tempActive = 1;
    const int saved = errno;
    deferSignals(false);
    errno = saved;
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

static void removeTemp() {
  if (!tempActive) return;
  tempActive = 0;
  if (!removeFile(tempPath)) {
    fprintf(stderr, "error: could not remove the temporary file %s: %s\n", tempPath, strerror(errno));
  }
}

// ---------------------------------------------------------------------------
// Start of the run

void startRun(int *argc, char ***argv) {
  platformStart(argc, argv);
  catchSignals(onSignal);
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

static int grewWhileRead(const char *path, int64_t expected) {
  fprintf(stderr,
          "error: %s: file grew while being read (more than %lld bytes); was it "
          "changed while being read?\n",
          path, static_cast<long long>(expected));
  return 0;
}

// Reads until `n` bytes or the end; the count, or -1 on a read error.
static int64_t readUpTo(int fd, unsigned char *buf, int64_t n) {
  int64_t got = 0;
  while (got < n) {
    const int64_t r = readSome(fd, buf + got, static_cast<size_t>(n - got));
    if (r < 0) return -1;
    if (r == 0) break;
    got += r;
  }
  return got;
}

// A regular file: its size is known before anything is read, so an
// oversized one is refused without reading it. One that is still being
// written is not patched from the size it had when it was looked at.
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
  unsigned char more;
  got = readSome(fd, &more, 1);
  if (got < 0) return systemError(path), 0;
  if (got > 0) return grewWhileRead(path, size);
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
    const int64_t r = readSome(fd, dst, static_cast<size_t>(room));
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
  if (!statusOf(fd, &st)) {
    systemError(path);
    closeFile(fd);
    return 0;
  }
  if (st.directory) {
    errno = EISDIR;
    systemError(path);
    closeFile(fd);
    return 0;
  }
  // A file of size 0 may be one whose size is made as it is read (/proc):
  // it is read as a stream, which an empty file is too.
  const bool sized = st.regular && st.size > 0;
  const int64_t size = st.size;
  const int64_t room = 2 + (sized && size - 2 < limit ? (size > 2 ? size - 2 : 0) : limit);
  src->bytes = static_cast<unsigned char *>(malloc(static_cast<size_t>(room) + spare));
  if (src->bytes == nullptr) {
    systemError(path);
    closeFile(fd);
    return 0;
  }
  src->bytes[0] = src->bytes[1] = 0;  // what a file shorter than two bytes lacks
  src->size = size;
  const int ok = sized ? readRegular(path, fd, size, load, limit, src->bytes)
                       : readStream(path, fd, load, limit, src->bytes, &src->size);
  closeFile(fd);
  return ok;
}

// A name the user may mean as something else (an image and a program on
// it) only when nothing at all answers to it: a file that cannot be read
// still exists.
int pathExists(const char *path) {
  fileStatus st;
  return statusOfPath(path, &st) || (errno != ENOENT && errno != ENOTDIR);
}

int readWhole(const char *path, int64_t limit, size_t spare, source *src) {
  src->bytes = nullptr;
  src->size = 0;
  // Looked at before it is opened: a FIFO is not read here, and opening it
  // would wait for a writer.
  fileStatus st;
  if (!statusOfPath(path, &st)) return systemError(path), 0;
  if (!st.regular || st.size > limit) return 1;
  const int fd = openRead(path);
  if (fd < 0) return systemError(path), 0;
  src->bytes = static_cast<unsigned char *>(malloc(static_cast<size_t>(st.size) + spare + 1));
  if (src->bytes == nullptr) {
    systemError(path);
    closeFile(fd);
    return 0;
  }
  // One byte more than its size says: a file that grows is not taken whole.
  const int64_t got = readUpTo(fd, src->bytes, st.size + 1);
  closeFile(fd);
  if (got < 0) return systemError(path), 0;
  if (got < st.size) return shortRead(path, got, st.size);
  if (got > st.size) return grewWhileRead(path, st.size);
  src->size = st.size;
  return 1;
}

// ---------------------------------------------------------------------------
// Writing a stream: devices, FIFOs, standard output. The bytes go as they
// come; there is nothing to replace and nothing to undo.

static int writeStream(const char *name, int fd, bool close, const unsigned char *data, size_t size) {
  int ok = writeAll(fd, data, size);
  const int saved = errno;
  if (close && !closeFile(fd) && ok) ok = 0;
  else if (!ok) errno = saved;
  if (!ok) systemError(name);
  return ok;
}

// The new file is there, but its directory entry may not survive a power
// cut: a failure, and said as what it is.
static int directoryNotFlushed(const char *path) {
  fprintf(stderr, "error: %s: the new file is in place, but its directory could not be flushed: %s\n", path,
          strerror(errno));
  return 0;
}

// ---------------------------------------------------------------------------
// Overwriting in place: the way when a replace would lose something, or
// cannot be made. Space is reserved before any old byte changes, the new
// content is flushed before success is reported, and any failure, a
// failing close among them, puts the old bytes back.

// The old content of a file overwritten in place is kept in memory to be
// put back. Past this size it is not: no C64 program comes near it, and a
// file that large is not put at risk for one.
static const int64_t BACKUP_BOUND = int64_t(64) << 20;

static int refused(const char *path, const char *why) {
  fprintf(stderr, "error: %s: %s; it was left as it is\n", path, why);
  return 0;
}

// Puts the first `changed` old bytes and the old length back through `fd`.
static bool putBack(int fd, const unsigned char *backup, int64_t changed, int64_t oldSize, const fileMeta *meta) {
  if (changed > 0 && !writeAt(fd, backup, static_cast<size_t>(changed), 0, nullptr)) return false;
  fileStatus now;
  if (!statusOf(fd, &now) || now.size != oldSize) {
    if (!setLength(fd, oldSize)) return false;
  }
  if (meta != nullptr) applyMeta(fd, meta);
  return flushFile(fd) != 0;
}

// The old content, read through an open of its own, as some FUSE file
// systems lose what is written through a descriptor that was read from.
// Null when it cannot be had whole.
static unsigned char *copyAside(const char *path, const fileStatus &st) {
  const int fd = openRead(path);
  if (fd < 0) return nullptr;
  fileStatus old;
  unsigned char *backup = nullptr;
  if (statusOf(fd, &old) && old.inode == st.inode && old.device == st.device && old.size == st.size) {
    backup = static_cast<unsigned char *>(malloc(static_cast<size_t>(st.size)));
    if (backup != nullptr && !readAt(fd, backup, static_cast<size_t>(st.size), 0)) {
      free(backup);
      backup = nullptr;
    }
  }
  const int saved = errno;
  closeFile(fd);
  errno = saved;
  return backup;
}

static int overwrite(const char *path, const unsigned char *data, size_t size) {
  // From here the destination may change, and a file made here must not be
  // left empty by a signal: the run ends as its outcome says.
  holdSignals();
  bool created = false;
  int fd = openWrite(path);
  if (fd < 0 && errno == ENOENT) {
    fd = createFile(path, 0666);
    created = fd >= 0;
  }
  if (fd < 0) return systemError(path), 0;
  fileStatus st;
  if (!statusOf(fd, &st)) {
    systemError(path);
    closeFile(fd);
    return 0;
  }
  const int64_t oldSize = st.size;
  const int64_t newSize = static_cast<int64_t>(size);
  unsigned char *backup = nullptr;
  fileMeta *meta = nullptr;
  // Nothing is overwritten that could not be put back.
  const char *cannot = nullptr;
  if (!created) {
    meta = captureMeta(path);
    if (meta != nullptr && !canRestoreMeta(meta)) {
      cannot = "a write would clear its set-id bits or file capabilities, which only its owner can give back";
    } else if (oldSize > BACKUP_BOUND) {
      cannot = "too large to keep a copy of its old content while it is overwritten";
    } else if (oldSize > 0 && (backup = copyAside(path, st)) == nullptr) {
      cannot = "its old content cannot be read, to be put back if the write failed";
    }
  }
  if (cannot != nullptr) {
    closeFile(fd);
    freeMeta(meta);
    return refused(path, cannot);
  }

  size_t written = 0;
  bool shortened = false;
  int ok = newSize <= oldSize || reserve(fd, oldSize, newSize);
  if (ok) ok = writeAt(fd, data, size, 0, &written);
  // The write may have cleared set-id bits and capabilities.
  if (ok && meta != nullptr) ok = applyMeta(fd, meta);
  // Shortened last, once nothing but the flush can fail.
  if (ok && newSize < oldSize) ok = shortened = setLength(fd, newSize);
  if (ok) ok = flushFile(fd);
  // The old bytes that may differ now: those written over, and the tail.
  const int64_t changed = shortened ? oldSize : (static_cast<int64_t>(written) < oldSize ? written : oldSize);
  if (!ok) {
    systemError(path);
    if (!created && !putBack(fd, backup, changed, oldSize, meta)) {
      fprintf(stderr, "error: %s: its old content could not be put back\n", path);
    }
  }
  // A file system may report a failure only now (an upload on close, a
  // quota): the new content did not arrive, and the old goes back.
  if (!closeFile(fd) && ok) {
    ok = 0;
    systemError(path);
    if (!created) {
      const int again = openWrite(path);
      bool undone = again >= 0 && putBack(again, backup, oldSize, oldSize, meta);
      if (again >= 0 && !closeFile(again)) undone = false;
      if (!undone) fprintf(stderr, "error: %s: its old content could not be put back\n", path);
    }
  }
  if (!ok && created && !removeFile(path)) {
    fprintf(stderr, "error: %s: the unfinished new file could not be removed: %s\n", path, strerror(errno));
  }
  if (ok && created && !flushDirectory(path)) ok = directoryNotFlushed(path);
  free(backup);
  freeMeta(meta);
  return ok;
}

// ---------------------------------------------------------------------------
// Replacing: a complete new file beside the target, moved over it in one
// step (the life of the temporary file above).

static int replace(const char *path, const destination &d, bool exists, const unsigned char *data, size_t size) {
  fileMeta *meta = exists ? captureMeta(d.target) : nullptr;
  if (exists && meta == nullptr) return overwrite(path, data, size);
  const int fd = makeTemp(d.target, exists ? 0600 : 0666);
  if (fd < 0) {
    freeMeta(meta);
    // A directory that takes no new file (not writable, say) still lets
    // the destination itself be written. A full disk or the like is
    // reported: the destination stays as it is.
    if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENAMETOOLONG) {
      return overwrite(path, data, size);
    }
    return systemError(path), 0;
  }
  int ok = writeAt(fd, data, size, 0, nullptr);
  if (!ok) systemError(path);
  if (ok && exists && !applyMeta(fd, meta)) {
    // A rename would lose what the old file has: overwrite it instead.
    closeFile(fd);
    removeTemp();
    freeMeta(meta);
    return overwrite(path, data, size);
  }
  freeMeta(meta);
  if (ok && !flushFile(fd)) {
    ok = 0;
    systemError(path);
  }
  if (!closeFile(fd) && ok) {
    ok = 0;
    systemError(path);
  }
  if (!ok) {
    removeTemp();
    return 0;
  }

  holdSignals();
  unsigned long long seed = nameSeed() ^ 0x9E3779B97F4A7C15ULL;
  bool refused = false;
  if (!makeName(d.target, backupPath, &seed) || !commit(tempPath, backupPath, d.target, exists, &refused)) {
    const int reason = errno;
    removeTemp();
    if (refused) return overwrite(path, data, size);
    errno = reason;
    return systemError(path), 0;
  }
  tempActive = 0;
  if (!flushDirectory(d.target)) return directoryNotFlushed(path);
  return 1;
}

// ---------------------------------------------------------------------------
// The decision: how the destination is written.

int writeOutput(const char *path, const unsigned char *data, size_t size) {
  if (path == nullptr) return writeStream("stdout", 1, false, data, size);
  destination d;
  if (!inspect(path, &d)) return systemError(path), 0;
  int ok = 0;
  switch (d.kind) {
    case ownStream:  // as the shell writes to it: at its position, never truncated
      ok = writeStream(path, d.descriptor, false, data, size);
      break;
    case streamFile: {
      const int fd = openWrite(path);
      ok = fd >= 0 ? writeStream(path, fd, true, data, size) : (systemError(path), 0);
      break;
    }
    case danglingLink:
      fprintf(stderr, "error: %s: not writing through a dangling symbolic link\n", path);
      break;
    case absentFile:
    case regularFile:
      // A directory that keeps every entry would keep the temporary file.
      ok = d.keepsEntries ? overwrite(path, data, size) : replace(path, d, d.kind == regularFile, data, size);
      break;
  }
  free(d.target);
  return ok;
}
