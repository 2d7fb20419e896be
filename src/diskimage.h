// A disk image (a 1541's D64, a 1571's D71, a 1581's D81) or a tape
// archive (T64) as dravel patches it: one program taken out of it, and the
// patched program put back in its place; on a disk with the BAM, the
// directory entry and every other file as the drive that saved it would
// leave them, on a tape with every other entry and its data kept.
//
// The calls run in this order on one image: recogniseImage (what the file
// is), openImage (the directory, the chains and the BAM checked, the
// program found), takeProgram, planProgram (on a disk the old chain freed
// and the new one laid out), putProgram. A failing call leaves its reason
// in `imageError` (without the image's name) and returns 0; 1 means done.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A D81 has the most: 80 tracks of 40 sectors.
constexpr int MAX_SECTORS = 3200;

struct diskFormat;  // the layout of a drive's disks: geometry, BAM, directory

struct diskImage {
  unsigned char *bytes;  // the image file: its sectors, then any error bytes
  size_t size;
  size_t capacity;       // room in `bytes`: a tape archive changes size with its program
  const diskFormat *format;  // null for a tape archive
  int entry;             // byte offset of the program's directory entry
  // A disk: which of the format's BAM areas it keeps (tracks 36 to 40 and
  // a D71's second side are kept only on some), and the highest track one keeps.
  bool kept[4];
  int lastTrack;
  // The directory entries that have a chain, by byte offset, and who holds
  // each sector (by index from track 1 sector 0): 0 nobody, -1 the header,
  // the BAM or the directory, n the file of files[n - 1].
  int files[MAX_SECTORS];
  int fileCount;
  int16_t owner[MAX_SECTORS];
  int blocks;      // the new chain, as planProgram laid it out
  int16_t chain[MAX_SECTORS];
  // A tape archive: where the program's data lies, and the archive's size
  // once putProgram has put the patched program there.
  size_t dataAt, dataLength, newSize;
};

extern char imageError[1024];

// What a whole file is: an image dravel patches (1); one of a kind it
// knows but does not patch (-1, with `imageError` saying which); or none
// (0), which is read as a program file, as anything else is. A D64 (35,
// 40 or 42 tracks), D71 or D81 is known by its size alone, with or without
// error bytes, and a T64 by its signature; a D81 must carry the 1581's BAM.
int recogniseImage(const unsigned char *bytes, int64_t size);

// Checks the directory, every file's chain and the BAM (a tape: its
// header and entries), and finds the program: the first one when
// `pattern` is null, else the first whose name matches it as the drive's
// DOS matches (at most 16 characters; `?` any one character of the name,
// `*` the rest, on a 1581 also the name's end; ASCII letters match the
// C64's of either case). The image's `size` bytes lie in room for `capacity`.
int openImage(diskImage *disk, unsigned char *bytes, size_t size, size_t capacity, const char *pattern);

// The program's name as the user would type it (characters that have no
// ASCII form as `?`, which matches them); `out` holds 17 bytes.
void programName(const diskImage *disk, char *out);

// The program file (load address first) into a new buffer with room for
// `spare` more bytes (at least 2 bytes, missing ones zero); the caller
// frees it.
int takeProgram(const diskImage *disk, size_t spare, unsigned char **bytes, int64_t *size);

// Makes room for `size` bytes: on a disk the program's blocks are freed
// and new ones laid out the way the drive's DOS saves a file, the BAM and
// the entry's first block and block count updated; on a tape the
// archive's new size is worked out (`newSize`). Fails, changing nothing on
// the image, when the room is short, the BAM contradicts the chains or the
// error bytes mark a block it would take unreadable.
int planProgram(diskImage *disk, size_t size);

// Writes `size` bytes (the size planProgram was given) into the image.
void putProgram(diskImage *disk, const unsigned char *file, size_t size);
