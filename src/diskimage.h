// A 1541 or 1581 disk image (D64, D81) as dravel patches it: one program
// taken out of it, and the patched program put back in its place, with the
// BAM, the directory entry and every other file as a drive that saved it
// would leave them.
//
// The calls run in this order on one image: openDisk (the directory, the
// chains and the BAM checked, the program found), takeProgram, planProgram
// (the old chain freed, the new one laid out), putProgram. A failing call
// leaves its reason in `imageError` (without the image's name) and
// returns 0; 1 means done.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A D81 has the most: 80 tracks of 40 sectors.
constexpr int MAX_SECTORS = 3200;

struct diskImage {
  unsigned char *bytes;  // the image file: its sectors, then any error bytes
  size_t size;
  bool d81;        // a 1581's disk, else a 1541's
  int tracks;      // 35 or 40, 80 on a D81
  int dirTrack;    // 18, 40 on a D81
  int interleave;  // between the blocks of a file: 10, 1 on a D81
  int lastTrack;   // the highest track the BAM keeps: 35, 40 with an extended BAM, 80
  int extension;   // where in the BAM sector tracks 36 to 40 are kept, if they are
  int entry;       // byte offset of the program's directory entry
  // The directory entries that have a chain, by byte offset, and who holds
  // each sector (by index from track 1 sector 0): 0 nobody, -1 the header,
  // the BAM or the directory, n the file of files[n - 1].
  int files[MAX_SECTORS];
  int fileCount;
  int16_t owner[MAX_SECTORS];
  int blocks;      // the new chain, as planProgram laid it out
  int16_t chain[MAX_SECTORS];
};

extern char imageError[1024];

// Whether `bytes` is a disk image: a D64 of 35 or 40 tracks or a D81, with
// or without error bytes, whose header links to the directory (18/0 to
// 18/1 on a D64, 40/0 to 40/3 on a D81).
int isDiskImageSize(int64_t size);
int isDiskImage(const unsigned char *bytes, int64_t size);

// Checks the directory, every file's chain and the BAM, and finds the
// program: the first one in the directory when `pattern` is null, else the
// first whose name matches it as the 1541's DOS matches (`?` any one
// character, `*` the rest; ASCII letters match the C64's of either case).
int openDisk(diskImage *disk, unsigned char *bytes, size_t size, const char *pattern);

// The program's name as the user would type it (characters that have no
// ASCII form as `?`, which matches them); `out` holds 17 bytes.
void programName(const diskImage *disk, char *out);

// The program file on the disk, into a new buffer with room for `spare`
// more bytes (at least 2 bytes, missing ones zero); the caller frees it.
int takeProgram(const diskImage *disk, size_t spare, unsigned char **bytes, int64_t *size);

// Frees the program's blocks and lays out `size` bytes the way the drive's
// DOS saves a file; the BAM and the entry's first block and block count
// are updated. Fails, changing nothing on the image, when the room is
// short, the BAM contradicts the chains or the error bytes mark a block it
// would take unreadable.
int planProgram(diskImage *disk, size_t size);

// Writes `size` bytes (the size planProgram was given) into the chain.
void putProgram(diskImage *disk, const unsigned char *file, size_t size);
