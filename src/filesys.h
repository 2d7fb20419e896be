// Everything dravel does with files and streams: reading the program,
// writing or replacing the destination, and what the platform needs before
// a run. The run never sees a platform call: filesys.cpp holds the logic,
// the leaves behind filesys_platform.h the platforms.
//
// Every call reports its own failures, as "path: system error text" or as
// "error: path: ..." on standard error, and returns 0; 1 means done.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The program file as read: its first bytes (load address first) and its
// size. `bytes` holds min(size, limit + 2) bytes, at least 2 (missing
// ones read as zero), and room for `spare` more; the caller frees it.
struct source {
  unsigned char *bytes;
  int64_t size;
};

// "path: system error text" for errno on standard error; returns 0, so
// that a failure can be reported and returned at once.
int systemError(const char *path);

// First thing in main: signal handling, standard streams that are open
// (and in binary mode), and arguments in UTF-8 (they may replace *argv).
void startRun(int *argc, char ***argv);

// Reads the program at `path`. Reading stops as soon as the first two
// bytes are not `load` or the file is known to be longer than `limit` + 2,
// so that no stream, endless or not, holds the run up; the caller tells
// these cases by the bytes and the size. A stream is counted only up to a
// bound far past any C64 program, and `size` then stops there.
int readProgram(const char *path, uint16_t load, int64_t limit, size_t spare, source *src);

// Whether anything answers to `path`: 0 only when no file of that name
// exists (nor could, as on Windows a name with `*` or `?`).
int pathExists(const char *path);

// Reads the whole of the regular file at `path` when it is at most `limit`
// bytes long, with room for `spare` more; anything else (a larger file, a
// pipe, a device) is not read, and `bytes` is null. The caller frees it.
// `expected` is the size a first read found (-1 for none): a file that
// has grown or shrunk since is refused, as one that changes while it is
// read.
int readWhole(const char *path, int64_t limit, int64_t expected, size_t spare, source *src);

// Makes `data` the new content of the file at `path`, or writes it to
// standard output when `path` is null. The name is looked up once. A
// regular file is only ever replaced by a complete one that keeps what the
// old one had (owner, group, permissions, ACL, attributes, inode flags),
// flushed to the disk before it takes the old one's place; where that
// cannot be had the file that was looked up is overwritten in place, its
// new bytes flushed before its length changes, and a failure puts its old
// bytes back.
int writeOutput(const char *path, const unsigned char *data, size_t size);
