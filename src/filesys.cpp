// Reading the program and writing the destination, written once over the
// primitives of filesys_platform.h; what differs between platforms lives in
// their leaves. The one decision of how a destination is written is
// writeOutput, at the end.

#include "filesys.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "filesys_platform.h"

int systemError(const char *path) {
  fprintf(stderr, "%s: %s\n", path, strerror(errno));
  return 0;
}

// Past this many bytes a stream is not read further: no C64 program comes
// near it, and an endless one must not hold the run up.
static const int64_t STREAM_BOUND = 1 << 20;

// ---------------------------------------------------------------------------
// The temporary file of a replace
//
// Its life is three calls, the only code besides the signal handler that
// touches its registry, and what a signal that ends the run does at each
// step:
//
// 1. tempCreate: a fresh name ".dravel-XXXXXX" in the destination's
//    directory, created only if no file has it, with signals deferred, so
//    that it is registered exactly when it exists. From here a signal
//    removes it and the run dies of that signal.
// 2. The caller writes the new content, gives it the destination's
//    metadata (after the write, which would clear set-id bits and
//    capabilities), flushes it to the disk and closes it.
// 3. tempCommit: signals are held for the rest of the run, and it is moved
//    over the destination in one step. From here the destination may be
//    new, and the run ends as its outcome says, never by a signal.
//    Committed, it no longer exists under its name: it is unregistered.
//    tempDiscard, after any failure or a commit that did not happen: it is
//    removed and unregistered, with signals deferred, so that a signal
//    meanwhile finds it either registered or gone.
//
// One that cannot be removed is named in a message, so that nothing is
// left behind without a word.

static int tempDirectory = -1;
static char tempName[16];
// Lock-free, and so safe to read and clear in a signal handler.
static std::atomic<int> tempActive{0};

static void onSignal(int sig) {
  if (tempActive.exchange(0) != 0) removeIn(tempDirectory, tempName);
  dieOf(sig);
}

// A fresh name ".dravel-XXXXXX" in `out`.
static void makeName(char *out, unsigned long long *seed) {
  static const char prefix[] = ".dravel-";
  memcpy(out, prefix, sizeof prefix - 1);
  char *x = out + sizeof prefix - 1;
  const char *letters = nameLetters();
  const size_t count = strlen(letters);
  for (int k = 0; k < 6; k++) {
    *seed = *seed * 6364136223846793005ULL + 1442695040888963407ULL;
    x[k] = letters[(*seed >> 33) % count];
  }
  x[6] = '\0';
}

// Step 1: -1 with errno when no temporary file could be made.
static int tempCreate(int directory, int mode) {
  unsigned long long seed = nameSeed();
  for (int attempt = 0; attempt < 100; attempt++) {
    char name[sizeof tempName];
    makeName(name, &seed);
    deferSignals(true);
    const int fd = createIn(directory, name, mode);
    if (fd >= 0) {
      memcpy(tempName, name, sizeof name);
      tempDirectory = directory;
      tempActive = 1;
    }
    const int saved = errno;
    deferSignals(false);
    errno = saved;
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Step 3, the commit.
static int tempCommit(const destination &d, bool exists, bool *refused) {
  holdSignals();
  if (!commit(&d, tempName, exists, refused)) return 0;
  tempActive = 0;
  return 1;
}

// Step 3, the discard; errno is kept for the caller's message.
static void tempDiscard(const char *path) {
  const int reason = errno;
  deferSignals(true);
  const int removed = removeIn(tempDirectory, tempName);
  const int why = errno;
  tempActive = 0;
  deferSignals(false);
  if (!removed) {
    fprintf(stderr, "error: %s: could not remove the temporary file %s beside it: %s\n", path, tempName,
            strerror(why));
  }
  errno = reason;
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
  if (got < 0) return systemError(path);
  if (got < head) return shortRead(path, got, size);
  if ((buf[0] | buf[1] << 8) != load || size - 2 > limit) return 1;
  got = readUpTo(fd, buf + 2, size - 2);
  if (got < 0) return systemError(path);
  if (got < size - 2) return shortRead(path, got + 2, size);
  unsigned char more;
  got = readSome(fd, &more, 1);
  if (got < 0) return systemError(path);
  if (got > 0) return grewWhileRead(path, size);
  return 1;
}

// A pipe, FIFO or device: its status says nothing about its length, so it
// is read to its end, or until it shows it cannot be a program. Bytes past
// the limit are counted, not kept.
static int readStream(const char *path, int fd, uint16_t load, int64_t limit, unsigned char *buf,
                      int64_t *size) {
  int64_t total = readUpTo(fd, buf, 2);
  if (total < 0) return systemError(path);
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
    if (r < 0) return systemError(path);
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
  if (fd < 0) return systemError(path);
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

int readWhole(const char *path, int64_t limit, int64_t expected, size_t spare, source *src) {
  src->bytes = nullptr;
  src->size = 0;
  // Looked at before it is opened: a FIFO is not read here, and opening it
  // would wait for a writer.
  fileStatus st;
  if (!statusOfPath(path, &st)) return systemError(path);
  // A size of 0 says nothing (/proc makes such files as they are read): no
  // whole file to take, and no size to hold against another.
  if (!st.regular || st.size == 0) return 1;
  // Changed since the first read: whatever it is now, it is not the file
  // that read looked at.
  if (expected >= 0 && st.size > expected) return grewWhileRead(path, expected);
  if (expected >= 0 && st.size < expected) return shortRead(path, st.size, expected);
  if (st.size > limit) return 1;
  const int fd = openRead(path);
  if (fd < 0) return systemError(path);
  src->bytes = static_cast<unsigned char *>(malloc(static_cast<size_t>(st.size) + spare + 1));
  if (src->bytes == nullptr) {
    systemError(path);
    closeFile(fd);
    return 0;
  }
  // One byte more than its size says: a file that grows is not taken whole.
  const int64_t got = readUpTo(fd, src->bytes, st.size + 1);
  closeFile(fd);
  if (got < 0) return systemError(path);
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
// cannot be made. It is not atomic: a cut while the bytes are written
// leaves old and new ones mixed, which is why a replace comes first. What
// can be ordered is ordered: the space is reserved first; the new bytes
// over the old ones are flushed before the length changes, so that a cut
// leaves the new program followed by the old tail (which still loads and
// runs) and never the new length over old bytes; success is reported once
// all is flushed; and any failure, a failing close among them, puts the
// old bytes back. Everything is done on the file that was looked up,
// whose metadata was read: never on one found by its name later.

// The old content of a file overwritten in place is kept in memory to be
// put back. Past this size it is not: no C64 program comes near it, and a
// file that large is not put at risk for one.
static const int64_t BACKUP_BOUND = int64_t(64) << 20;

static int refused(const char *path, const char *why) {
  fprintf(stderr, "error: %s: %s; it was left as it is\n", path, why);
  return 0;
}

// What a failure must put back, and the way back: a descriptor of the
// file's own, opened before anything changes.
struct oldFile {
  int64_t size;
  unsigned char *bytes;  // null for an empty file
  fileMeta *meta;        // null where the platform has none
  int undo;
};

// The old content, read through an open of its own of the same file.
// Null when it cannot be had whole.
static unsigned char *copyAside(const destination &d, int64_t size) {
  const int fd = reopenFile(&d, false);
  if (fd < 0) return nullptr;
  unsigned char *bytes = static_cast<unsigned char *>(malloc(static_cast<size_t>(size)));
  if (bytes != nullptr && !readAt(fd, bytes, static_cast<size_t>(size), 0)) {
    free(bytes);
    bytes = nullptr;
  }
  const int saved = errno;
  closeFile(fd);
  errno = saved;
  return bytes;
}

static void forgetOld(oldFile *old) {
  if (old->undo >= 0) closeFile(old->undo);
  free(old->bytes);
  freeMeta(old->meta);
}

// The check: nothing is overwritten that could not be put back.
static int keepOld(const char *path, const destination &d, oldFile *old) {
  old->size = d.status.size;
  old->bytes = nullptr;
  old->meta = captureMeta(d.descriptor);
  old->undo = -1;
  const char *cannot = nullptr;
  switch (old->meta != nullptr ? whatCannotBeRestored(old->meta) : restorable) {
    case setIdBits:
      cannot = "a write would clear its set-id bits, which only its owner can give back";
      break;
    case fileCapabilities:
      cannot = "a write would clear its file capabilities, which only a privileged user can give back";
      break;
    case restorable:
      break;
  }
  if (cannot == nullptr && old->size > BACKUP_BOUND) {
    cannot = "too large to keep a copy of its old content while it is overwritten";
  } else if (cannot == nullptr && ((old->size > 0 && (old->bytes = copyAside(d, old->size)) == nullptr) ||
                                   (old->undo = reopenFile(&d, true)) < 0)) {
    cannot = "its old content cannot be read, to be put back if the write failed";
  }
  if (cannot == nullptr) return 1;
  forgetOld(old);
  return refused(path, cannot);
}

// The write. *changed says how many of the old bytes may differ now.
static int writeInPlace(int fd, const oldFile &old, const unsigned char *data, int64_t size, int64_t *changed) {
  const int64_t overlap = size < old.size ? size : old.size;
  if (size > old.size && !reserve(fd, old.size, size, false)) return 0;
  size_t written = 0;
  int ok = writeAt(fd, data, static_cast<size_t>(overlap), 0, &written);
  *changed = static_cast<int64_t>(written);
  if (ok && size != old.size) {
    // The new bytes over the old ones on the disk before the length moves.
    ok = flushFile(fd);
    if (ok && size > old.size) ok = writeAt(fd, data + overlap, static_cast<size_t>(size - overlap), overlap, nullptr);
    if (ok && size < old.size) {
      *changed = old.size;
      ok = setLength(fd, size);
    }
  }
  // Last, as every write or shortening may have cleared set-id bits and
  // capabilities.
  if (ok && old.meta != nullptr) ok = applyMeta(fd, old.meta);
  if (ok) ok = flushFile(fd);
  return ok;
}

// The undo, the one way back from any failure: the first `changed` old
// bytes, the old length and what the file had, through the file's own
// descriptor for it, flushed.
static bool putBack(const oldFile &old, int64_t changed) {
  if (changed > 0 && !writeAt(old.undo, old.bytes, static_cast<size_t>(changed), 0, nullptr)) return false;
  fileStatus now;
  if ((!statusOf(old.undo, &now) || now.size != old.size) && !setLength(old.undo, old.size)) return false;
  if (old.meta != nullptr) applyMeta(old.undo, old.meta);
  return flushFile(old.undo) != 0;
}

static int overwriteFile(const char *path, destination &d, const unsigned char *data, size_t size) {
  oldFile old;
  if (!keepOld(path, d, &old)) return 0;
  int64_t changed = 0;
  int ok = writeInPlace(d.descriptor, old, data, static_cast<int64_t>(size), &changed);
  int reason = errno;
  // A file system may report a failure only when the file is closed (an
  // upload, a quota): the new content did not arrive, and the old goes
  // back.
  if (!closeFile(d.descriptor) && ok) {
    ok = 0;
    reason = errno;
    changed = old.size;
  }
  d.descriptor = -1;
  if (!ok) {
    errno = reason;
    systemError(path);
    const bool undone = putBack(old, changed);
    if (!closeFile(old.undo) || !undone) fprintf(stderr, "error: %s: its old content could not be put back\n", path);
    old.undo = -1;
  }
  forgetOld(&old);
  return ok;
}

// A destination that did not exist, made with its own name in place.
static int writeNew(const char *path, const destination &d, const unsigned char *data, size_t size) {
  const int fd = createIn(d.directory, d.name, 0666);
  if (fd < 0) return systemError(path);
  // Its full length first: a full disk or a size limit shows before a
  // byte is written, and one that cannot be removed again stays empty.
  int ok = reserve(fd, 0, static_cast<int64_t>(size), true) && writeAt(fd, data, size, 0, nullptr) && flushFile(fd);
  if (!ok) systemError(path);
  if (!closeFile(fd) && ok) ok = systemError(path);
  if (!ok) {
    if (!removeIn(d.directory, d.name)) {
      fprintf(stderr, "error: %s: the unfinished new file could not be removed: %s\n", path, strerror(errno));
    }
    return 0;
  }
  return flushDirectory(&d) ? 1 : directoryNotFlushed(path);
}

static int overwrite(const char *path, destination &d, const unsigned char *data, size_t size) {
  // From here the destination may change, and a file made here must not be
  // left empty by a signal: the run ends as its outcome says.
  holdSignals();
  return d.kind == absentFile ? writeNew(path, d, data, size) : overwriteFile(path, d, data, size);
}

// ---------------------------------------------------------------------------
// Replacing: a complete new file beside the destination, moved over it in
// one step (the life of the temporary file above).

enum outcome { done, failed, overwriteInstead };

// No file can be made beside the destination, which may still be written
// itself: a directory that takes no new file.
static bool noRoomBeside(int e) { return e == EACCES || e == EPERM || e == EROFS; }

static outcome replace(const char *path, const destination &d, const unsigned char *data, size_t size) {
  const bool exists = d.kind == regularFile;
  fileMeta *meta = nullptr;
  // What the old file has must be known, to be given to the new one.
  if (exists && (meta = captureMeta(d.descriptor)) == nullptr) return overwriteInstead;
  const int fd = tempCreate(d.directory, exists ? 0600 : 0666);
  if (fd < 0) {
    freeMeta(meta);
    return noRoomBeside(errno) ? overwriteInstead : (systemError(path), failed);
  }
  outcome result = done;
  if (!writeAt(fd, data, size, 0, nullptr)) {
    result = failed;
  } else if (exists && !applyMeta(fd, meta)) {
    result = overwriteInstead;  // a rename would lose what the old file has
  } else if (!flushFile(fd)) {
    result = failed;
  }
  if (result == failed) systemError(path);
  if (!closeFile(fd) && result == done) {
    systemError(path);
    result = failed;
  }
  freeMeta(meta);
  if (result != done) {
    tempDiscard(path);
    return result;
  }
  bool refusedHere = false;
  if (!tempCommit(d, exists, &refusedHere)) {
    tempDiscard(path);
    return refusedHere ? overwriteInstead : (systemError(path), failed);
  }
  return flushDirectory(&d) ? done : (directoryNotFlushed(path), failed);
}

// ---------------------------------------------------------------------------
// The decision: how the destination is written.

int writeOutput(const char *path, const unsigned char *data, size_t size) {
  if (path == nullptr) return writeStream("stdout", 1, false, data, size);
  destination d;
  if (!inspect(path, &d)) return systemError(path);
  int ok = 0;
  switch (d.kind) {
    case ownStream:  // as the shell writes to it: at its position, never truncated
      ok = writeStream(path, d.descriptor, false, data, size);
      break;
    case streamFile:
      ok = writeStream(path, d.descriptor, true, data, size);
      d.descriptor = -1;
      break;
    case danglingLink:
      fprintf(stderr, "error: %s: not writing through a dangling symbolic link\n", path);
      break;
    case absentFile:
    case regularFile: {
      // A directory that keeps every entry would keep the temporary file,
      // and a file whose own name was not found can only be written itself.
      const bool inPlace = d.keepsEntries || (d.kind == regularFile && !d.renamable);
      const outcome o = inPlace ? overwriteInstead : replace(path, d, data, size);
      ok = o == overwriteInstead ? overwrite(path, d, data, size) : o == done;
      break;
    }
  }
  releaseDestination(&d);
  return ok;
}
