// The primitives that the file-system unit (filesys.cpp) is written over.
// Each platform leaf (filesys_posix.cpp, filesys_windows.cpp, ...) defines
// all of them, and a leaf never calls back into filesys.cpp: what is
// decided is decided there, what is done is done here.
//
// Paths are UTF-8, as the run has them. Unless a contract says otherwise, a
// call returns 1 (or a descriptor) when done and 0 (or -1) with errno set
// when not. No primitive writes a message, but for commit naming a file it
// had to leave behind on the way, which no caller could know of.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// The run

// Standard streams usable (a closed one gets a placeholder that fails
// every use with EBADF, so that no file opened later becomes "standard
// error"), binary mode, signals that must fail a write rather than end the
// run, and where the platform's arguments are not UTF-8, UTF-8 ones
// (they replace *argv).
void platformStart(int *argc, char ***argv);

// Has `handler` called for each signal that ends a run (interrupt,
// termination, hang-up), except one that was ignored at start. The
// handler ends the run itself.
void catchSignals(void (*handler)(int));

// While held, those signals wait, and nothing of a run that has begun to
// change the destination is cut short. Holding never ends before the run
// does: a signal that came meanwhile then has nothing left to interrupt.
void holdSignals();

// While deferred, those signals wait and come when deferring ends: a
// file of the run's own is made and registered in between, so that the
// handler sees it registered exactly when it exists.
void deferSignals(bool defer);

// Ends the process by `sig` as if it had not been caught. Async-signal-safe.
void dieOf(int sig);

// ---------------------------------------------------------------------------
// Files

struct fileStatus {
  int64_t size;
  bool regular;    // a plain file: its size says how long it is
  bool directory;
  uint64_t device, inode;  // which file: two descriptors of one file agree
};

int openRead(const char *path);
// An existing file (or device) for writing, never truncated or created.
int openWrite(const char *path);
// A file that does not exist yet; `mode` goes through the umask or the
// directory's default ACL, as for any new file.
int createFile(const char *path, int mode);
int statusOf(int fd, fileStatus *st);
// The same for the file at `path`, following links, without opening it;
// ENOENT (or ENOTDIR) when nothing has that name.
int statusOfPath(const char *path, fileStatus *st);
// What one read gives: a count, 0 at the end, -1 on an error.
int64_t readSome(int fd, unsigned char *buf, size_t n);
// At the descriptor's position, as a stream takes it.
int writeAll(int fd, const unsigned char *buf, size_t n);
// At offset `at`; adds what it wrote to *done (if given), also when it
// fails midway.
int writeAt(int fd, const unsigned char *buf, size_t n, int64_t at, size_t *done);
// Exactly `n` bytes from offset `at`.
int readAt(int fd, unsigned char *buf, size_t n, int64_t at);
int setLength(int fd, int64_t size);
// Makes the file at least `to` bytes long without touching the bytes
// below `from`, so that a full disk shows before any old byte changes.
// 1 also where the file system has no way to reserve space.
int reserve(int fd, int64_t from, int64_t to);
// The file's data and size on the disk, so that they survive a power cut.
int flushFile(int fd);
int closeFile(int fd);
// Async-signal-safe where the platform has signals.
int removeFile(const char *path);

// ---------------------------------------------------------------------------
// Names beside a file

// How long the directory part of `path` is, its last separator included.
size_t directoryLength(const char *path);
// Varies from run to run and process to process.
unsigned long long nameSeed();
// The letters a name may be made of there (no two that the file system
// takes for the same one).
const char *nameLetters();

// ---------------------------------------------------------------------------
// The three hooks of a replace

enum destinationKind {
  absentFile,    // nothing has the name: a new file is made
  regularFile,   // replaced by a complete file, or overwritten in place
  streamFile,    // a device, FIFO or socket: written as it comes
  ownStream,     // one of this process's own descriptors (/dev/stdout)
  danglingLink,  // a symbolic link to nothing: not written through
};

struct destination {
  destinationKind kind;
  // Where a replace puts the new file: the path, or the file a symbolic
  // link leads to, followed as an open would follow it. malloc'd.
  char *target;
  int descriptor;     // ownStream: the descriptor to write
  // The directory lets no entry go (append-only), or may not and cannot
  // tell: a temporary file made there could never be removed.
  bool keepsEntries;
};

// Looks at what `path` names. 0 with errno when it may not be written at
// all: a directory (EISDIR), a file that may not be written, a link that
// an open would not follow (EACCES).
int inspect(const char *path, destination *d);

// What a file has beyond its bytes that a replace must keep: owner,
// group, permission bits (set-id bits among them), ACL, extended
// attributes (file capabilities among them). Null when it cannot be read
// or the platform cannot give it to another file; then the file is only
// ever overwritten in place.
struct fileMeta;
fileMeta *captureMeta(const char *path);
// Gives the file open at `fd` exactly `meta`, after its data is written
// (a write clears set-id bits and capabilities); 1 when it now has all of
// it, 0 when any part cannot be given.
int applyMeta(int fd, const fileMeta *meta);
void freeMeta(fileMeta *meta);
// Whether this process, writing the file itself, could give back what the
// write clears (set-id bits, file capabilities): only the owner, or a
// privileged user, can.
int canRestoreMeta(const fileMeta *meta);

// Puts the complete file at `temp` in the place of `target` in one step.
// `backup` is a free name beside them that the platform may use on the
// way; nothing is left under it afterwards. On failure `target` is as it
// was and `temp` is still there; *refused says the place would not take a
// renamed file at all (a sticky directory, a mount point), so that the
// target may be overwritten in place instead.
int commit(const char *temp, const char *backup, const char *target, bool exists, bool *refused);

// The directory entry of `target` on the disk (after a commit). 1 also
// where the platform or the file system keeps entries on its own.
int flushDirectory(const char *target);
