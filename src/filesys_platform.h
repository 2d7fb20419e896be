// The primitives that the file-system unit (filesys.cpp) is written over.
// Each platform leaf (filesys_posix.cpp, filesys_windows.cpp, ...) defines
// all of them, and a leaf never calls back into filesys.cpp: what is
// decided is decided there, what is done is done here. tests/support has a
// leaf that keeps its files in memory, so that every branch of the write
// can be driven from a test.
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
// error"; a name that leads to the placeholder is one of nothing, ENOENT,
// as the closed stream's is), binary mode, signals that must fail a write
// rather than end the run, and where the platform's arguments are not
// UTF-8, UTF-8 ones (they replace *argv).
void platformStart(int *argc, char ***argv);

// Has `handler` called for every signal whose default action ends the
// process, except one that was ignored at start (nohup): the whole set the
// platform has, not a list. One that cannot be caught is held for the
// whole run. The handler ends the run itself.
void catchSignals(void (*handler)(int));

// While held, those signals wait, and nothing of a run that has begun to
// change the destination is cut short. Holding never ends before the run
// does: a signal that came meanwhile then has nothing left to interrupt.
void holdSignals();

// While deferred, those signals wait and come when deferring ends: a
// file of the run's own is made (or removed) and its registry changed in
// between, so that the handler sees it registered exactly when it exists.
void deferSignals(bool defer);

// Ends the process by `sig` as if it had not been caught. Async-signal-safe.
void dieOf(int sig);

// ---------------------------------------------------------------------------
// Files, by descriptor

struct fileStatus {
  int64_t size;
  bool regular;    // a plain file: its size says how long it is
  bool directory;
  uint64_t device, inode;  // which file: two descriptors of one file agree
};

int openRead(const char *path);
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
// Room for the file to grow from `from` to `to` bytes, so that a full disk
// shows before any old byte changes: the file made that long (`lengthen`),
// or the length left as it is. 1 also where the file system has no way to
// reserve space.
int reserve(int fd, int64_t from, int64_t to, bool lengthen);
// The file's data and size on the disk, so that they survive a power cut.
int flushFile(int fd);
int closeFile(int fd);

// ---------------------------------------------------------------------------
// The destination, resolved once

enum destinationKind {
  absentFile,    // nothing has the name: a new file is made
  regularFile,   // replaced by a complete file, or overwritten in place
  streamFile,    // a device, FIFO or socket: written as it comes
  ownStream,     // the object is one of this process's own descriptors
  danglingLink,  // a symbolic link to nothing: not written through
};

struct destination {
  destinationKind kind;
  // Where a new file goes: the directory, open, and the name in it. For a
  // regular file reached through links, where the kernel found it.
  int directory;  // -1 for a stream
  char *name;     // malloc'd
  // regularFile, streamFile: the object itself, open for writing (the
  // kernel has decided that it may be written); ownStream: the process's
  // own descriptor, not to be closed; -1 otherwise.
  int descriptor;
  fileStatus status;  // regularFile: of `descriptor`
  // The directory lets no entry go (append-only), or may not and cannot
  // tell: a temporary file made there could never be removed.
  bool keepsEntries;
  // regularFile: `name` in `directory` was found to be the file opened, so
  // that a rename there replaces it. Otherwise only the file itself is
  // written.
  bool renamable;
};

// Looks up `path`, once: its directory is opened, links are followed by
// the kernel (whose rules on links in sticky directories apply), and what
// the name leads to is opened for writing, if anything. 0 with errno when
// it may not be written at all: a directory (EISDIR), a file or link the
// kernel refuses (EACCES, EPERM), a closed standard stream (ENOENT).
int inspect(const char *path, destination *d);
// The regular file that `d` opened, opened once more, for reading or for
// writing: an open of its own, as some FUSE file systems lose what is
// written through a descriptor that was read from, or that was written
// over before. Never a file found by name that is not that one. -1 when
// it cannot be had.
int reopenFile(const destination *d, bool forWriting);
// Closes what inspect opened (and is still open).
void releaseDestination(destination *d);

// A file of that name in the directory, made only if none has it;
// `mode` goes through the umask or the directory's default ACL, as for
// any new file.
int createIn(int directory, const char *name, int mode);
// Async-signal-safe where the platform has signals.
int removeIn(int directory, const char *name);

// Varies from run to run and process to process.
unsigned long long nameSeed();
// The letters a name may be made of (no two that the file system takes
// for the same one).
const char *nameLetters();

// ---------------------------------------------------------------------------
// What a replace must keep

// What a file has beyond its bytes: owner, group, permission bits (set-id
// bits among them), ACL, extended attributes (file capabilities among
// them), inode flags. Read from the open file. Null when it cannot be read
// or the platform cannot give it to another file; then the file is only
// ever overwritten in place.
struct fileMeta;
fileMeta *captureMeta(int fd);
// Gives the file open at `fd` exactly `meta`, after its data is written
// (a write clears set-id bits and capabilities); 1 when it now has all of
// it, 0 when any part cannot be given.
int applyMeta(int fd, const fileMeta *meta);
void freeMeta(fileMeta *meta);

// What a write by this process clears that it could not give back.
enum restoreBlock {
  restorable,
  setIdBits,         // only the owner (or a privileged user) sets them again
  fileCapabilities,  // only a user with the right to set capabilities
};
restoreBlock whatCannotBeRestored(const fileMeta *meta);

// ---------------------------------------------------------------------------
// Commit

// Puts the complete file `temp` (in d->directory) in the place of
// d->name in one step: over the old file when `exists`, else only if no
// file has the name by then (EEXIST). On failure the destination is as it
// was and `temp` is still there; *refused says the place would not take a
// renamed file at all (a sticky directory, a mount point, a file system
// without such a rename), so that the file may be written in place
// instead.
int commit(const destination *d, const char *temp, bool exists, bool *refused);

// The directory entry of d->name on the disk (after a commit, or once a
// new file is written): 1 also where the platform or the file system
// keeps entries on its own; 0 when it could not be flushed.
int flushDirectory(const destination *d);
