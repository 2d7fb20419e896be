#include "diskimage.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

char imageError[1024];


static const int ENTRY_SIZE = 32;
static const unsigned char PADDING = 0xA0;  // shifted space ends a name

enum { TYPE_MASK = 7, TYPE_PRG = 2, TYPE_REL = 4, CLOSED = 0x80 };

static int fail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(imageError, sizeof imageError, format, args);
  va_end(args);
  return 0;
}

// What the disk itself gets wrong; nothing dravel could do to it would be
// safe, so the user is sent to look at it.
static int damaged(const char *format, ...) {
  char reason[sizeof imageError];
  va_list args;
  va_start(args, format);
  vsnprintf(reason, sizeof reason, format, args);
  va_end(args);
  return fail("damaged image: %s; repair the disk before patching on it", reason);
}

// ---------------------------------------------------------------------------
// Geometry: a D64 has 17 to 21 sectors a track, fewer further in; a D81
// has 40 on each of its 80 tracks.

static int sectorsOn(const diskImage *disk, int track) {
  if (disk->d81) return 40;
  return track <= 17 ? 21 : track <= 24 ? 19 : track <= 30 ? 18 : 17;
}

static int firstIndex(const diskImage *disk, int track) {
  int index = 0;
  for (int t = 1; t < track; t++) index += sectorsOn(disk, t);
  return index;
}

static int sectorCount(const diskImage *disk) { return firstIndex(disk, disk->tracks + 1); }

static bool onDisk(const diskImage *disk, int track, int sector) {
  return track >= 1 && track <= disk->tracks && sector < sectorsOn(disk, track);
}

static int indexOf(const diskImage *disk, int track, int sector) { return firstIndex(disk, track) + sector; }

static void trackSector(const diskImage *disk, int index, int *track, int *sector) {
  int t = 1;
  while (index >= sectorsOn(disk, t)) index -= sectorsOn(disk, t++);
  *track = t;
  *sector = index;
}

static unsigned char *block(const diskImage *disk, int index) { return disk->bytes + 256 * static_cast<size_t>(index); }

// Behind the sectors, an image may have one byte for each: 1 (or 0) for a
// block the drive read without error, else the error it met.
static unsigned char errorByte(const diskImage *disk, int index) {
  const size_t sectors = static_cast<size_t>(sectorCount(disk));
  return disk->size == 257 * sectors ? disk->bytes[256 * sectors + static_cast<size_t>(index)] : 1;
}

static const int D64_SECTORS[] = {683, 768}, D81_SECTORS = 3200;

int isDiskImageSize(int64_t size) {
  for (int sectors : D64_SECTORS) {
    if (size == 256 * sectors || size == 257 * sectors) return 1;
  }
  return size == 256 * D81_SECTORS || size == 257 * D81_SECTORS;
}

// The header: on a D64 the BAM at 18/0, linking to the directory at 18/1;
// on a D81 40/0, linking to 40/3 behind its two BAM sectors.
int isDiskImage(const unsigned char *bytes, int64_t size) {
  if (!isDiskImageSize(size)) return 0;
  if (size >= 256 * D81_SECTORS) return bytes[256 * 39 * 40] == 40 && bytes[256 * 39 * 40 + 1] == 3;
  const unsigned char *bam = bytes + 256 * 357;  // 18/0
  return bam[0] == 18 && bam[1] == 1;
}

// ---------------------------------------------------------------------------
// The BAM: for each track a count of free blocks and a map, a set bit for a
// free block. A D64 keeps it in 18/0, tracks 36 to 40 only where the DOS
// that made a 40-track disk does: SpeedDOS behind the disk name, DolphinDOS
// before. A D81 keeps tracks 1 to 40 in 40/1 and 41 to 80 in 40/2, the two
// sectors one after the other in the image.

static const int BAM_SIZE = 512;  // room for either

static unsigned char *bamSector(const diskImage *disk) {
  return block(disk, disk->d81 ? indexOf(disk, 40, 1) : indexOf(disk, 18, 0));
}

static size_t bamSize(const diskImage *disk) { return disk->d81 ? 512 : 256; }

static const int EXTENDED_BAM[] = {0xC0, 0xAC};

static uint64_t sectorMap(const diskImage *disk, const unsigned char *e) {
  uint64_t map = 0;
  for (int k = disk->d81 ? 5 : 3; k >= 1; k--) map = map << 8 | e[k];
  return map;
}

static int freeInMap(const diskImage *disk, const unsigned char *e) {
  int n = 0;
  for (uint64_t map = sectorMap(disk, e); map != 0; map &= map - 1) n++;
  return n;
}

// The count agrees with the map, and the map has no sector the track lacks.
static bool entryConsistent(const diskImage *disk, const unsigned char *e, int track) {
  return (sectorMap(disk, e) >> sectorsOn(disk, track)) == 0 && freeInMap(disk, e) == e[0];
}

static int extendedBam(const diskImage *disk, const unsigned char *bam) {
  for (int at : EXTENDED_BAM) {
    bool consistent = true, empty = true;
    for (int t = 36; t <= 40; t++) {
      const unsigned char *e = bam + at + 4 * (t - 36);
      consistent = consistent && entryConsistent(disk, e, t);
      empty = empty && e[0] == 0 && e[1] == 0 && e[2] == 0 && e[3] == 0;
    }
    if (consistent && !empty) return at;
  }
  return 0;
}

static unsigned char *bamEntry(const diskImage *disk, unsigned char *bam, int track) {
  if (track > disk->lastTrack) return nullptr;
  if (disk->d81) return bam + (track > 40 ? 256 : 0) + 0x10 + 6 * ((track - 1) % 40);
  if (track <= 35) return bam + 4 + 4 * (track - 1);
  return bam + disk->extension + 4 * (track - 36);
}

static bool isFree(const diskImage *disk, unsigned char *bam, int track, int sector) {
  const unsigned char *e = bamEntry(disk, bam, track);
  return e != nullptr && (e[1 + sector / 8] >> (sector % 8) & 1);
}

static void markFree(const diskImage *disk, unsigned char *bam, int track, int sector, bool free) {
  unsigned char *e = bamEntry(disk, bam, track);
  if (e == nullptr) return;  // a track that no BAM keeps
  const unsigned char bit = static_cast<unsigned char>(1 << (sector % 8));
  if (free) {
    e[1 + sector / 8] |= bit;
    e[0]++;
  } else {
    e[1 + sector / 8] &= static_cast<unsigned char>(~bit);
    e[0]--;
  }
}

// ---------------------------------------------------------------------------
// Directory and chains

static unsigned char *entryAt(const diskImage *disk, int offset) { return disk->bytes + offset; }

static bool hasChain(const unsigned char *entry) {
  const int type = entry[2] & TYPE_MASK;
  return (entry[2] & CLOSED) && type >= 1 && type <= TYPE_REL;
}

static bool isProgram(const unsigned char *entry) {
  return (entry[2] & CLOSED) && (entry[2] & TYPE_MASK) == TYPE_PRG;
}

static void nameOf(const unsigned char *entry, char *out) {
  int n = 0;
  for (int k = 0; k < 16 && entry[5 + k] != PADDING; k++) {
    const unsigned char c = entry[5 + k];
    const unsigned char letter = c >= 0xC1 && c <= 0xDA ? static_cast<unsigned char>(c - 0x80) : c;
    // Quotes and colons could not be typed back as a name; `?` matches them.
    const bool plain = (letter >= 0x20 && letter <= 0x5D && letter != '"' && letter != ':' && letter != 0x5C);
    out[n++] = plain ? static_cast<char>(letter) : '?';
  }
  out[n] = '\0';
}

void programName(const diskImage *disk, char *out) { nameOf(entryAt(disk, disk->entry), out); }

static unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 0x20) : c; }

static bool sameCharacter(unsigned char wanted, unsigned char c) {
  if (wanted >= 'A' && wanted <= 'Z') return c == wanted || c == wanted + 0x80;
  return c == wanted;
}

// The DOS compares at most the 16 characters of a name; a pattern that
// ends before them needs the name to end there too.
static bool nameMatches(const unsigned char *entry, const char *pattern) {
  const unsigned char *name = entry + 5;
  for (int k = 0; k < 16; k++) {
    const unsigned char p = upper(static_cast<unsigned char>(pattern[k]));
    if (p == '\0') return name[k] == PADDING;
    if (p == '*') return true;
    if (p != '?' && !sameCharacter(p, name[k])) return false;
  }
  return pattern[16] == '\0' || pattern[16] == '*';
}

static const char *ownerName(const diskImage *disk, int owner, char *out) {
  if (owner < 0) return "the directory";
  char name[17];
  nameOf(entryAt(disk, disk->files[owner - 1]), name);
  snprintf(out, 40, "the file \"%s\"", name);
  return out;
}

// Walks the chain from (track, sector) for the file `n`, marking its
// blocks as the file's. An entry without blocks (as directory art has)
// holds none.
static int claimChain(diskImage *disk, int n, int track, int sector) {
  char what[40], other[40];
  ownerName(disk, n, what);
  while (track != 0) {
    if (!onDisk(disk, track, sector)) {
      return damaged("%s links to track %d sector %d, outside the disk", what, track, sector);
    }
    const int index = indexOf(disk, track, sector);
    const int held = disk->owner[index];
    if (held == n) return damaged("%s loops back to track %d sector %d", what, track, sector);
    if (held == -1) return damaged("%s runs into the directory at track %d sector %d", what, track, sector);
    if (held != 0) {
      return damaged("%s and %s share track %d sector %d", what, ownerName(disk, held, other), track, sector);
    }
    disk->owner[index] = static_cast<int16_t>(n);
    track = block(disk, index)[0];
    sector = block(disk, index)[1];
  }
  return 1;
}

// The header and the BAM sectors lie before the directory's first sector
// on its track; none of them belongs to a file.
static int walkDirectory(diskImage *disk) {
  const int first = disk->d81 ? 3 : 1;
  for (int s = 0; s < first; s++) disk->owner[indexOf(disk, disk->dirTrack, s)] = -1;
  for (int track = disk->dirTrack, sector = first; track != 0;) {
    if (!onDisk(disk, track, sector)) {
      return damaged("the directory links to track %d sector %d, outside the disk", track, sector);
    }
    const int index = indexOf(disk, track, sector);
    if (disk->owner[index] != 0) return damaged("the directory loops back to track %d sector %d", track, sector);
    disk->owner[index] = -1;
    for (int k = 0; k < 8; k++) {
      const int offset = 256 * index + ENTRY_SIZE * k;
      if (!hasChain(disk->bytes + offset)) continue;
      // Each file holds a block of its own, so a disk has no more files.
      if (disk->fileCount == MAX_SECTORS) return damaged("more files than the disk has blocks");
      disk->files[disk->fileCount++] = offset;
    }
    track = block(disk, index)[0];
    sector = block(disk, index)[1];
  }
  return 1;
}

static int noSuchProgram(const diskImage *disk, const char *pattern) {
  char list[sizeof imageError] = "";
  size_t used = 0;
  for (int i = 0; i < disk->fileCount; i++) {
    const unsigned char *e = entryAt(disk, disk->files[i]);
    if (!isProgram(e)) continue;
    char name[17];
    nameOf(e, name);
    const int n = snprintf(list + used, sizeof list - used, "%s\"%s\"", used ? ", " : "", name);
    if (n < 0 || used + static_cast<size_t>(n) >= sizeof list / 2) {
      snprintf(list + used, sizeof list - used, ", ...");
      break;
    }
    used += static_cast<size_t>(n);
  }
  if (used == 0) return fail("no program on the disk to patch");
  return fail("no program \"%s\" on the disk; name one of its programs: %s", pattern, list);
}

int openDisk(diskImage *disk, unsigned char *bytes, size_t size, const char *pattern) {
  disk->bytes = bytes;
  disk->size = size;
  disk->d81 = size >= 256 * D81_SECTORS;
  disk->tracks = disk->d81 ? 80 : size >= 768 * 256 ? 40 : 35;
  disk->dirTrack = disk->d81 ? 40 : 18;
  disk->interleave = disk->d81 ? 1 : 10;  // as the 1581's and the 1541's DOS save files
  disk->extension = disk->tracks == 40 ? extendedBam(disk, bamSector(disk)) : 0;
  disk->lastTrack = disk->d81 || disk->extension != 0 ? disk->tracks : 35;
  disk->entry = -1;
  disk->fileCount = 0;
  disk->blocks = 0;
  memset(disk->owner, 0, sizeof disk->owner);
  imageError[0] = '\0';
  if (!walkDirectory(disk)) return 0;
  for (int i = 0; i < disk->fileCount && disk->entry < 0; i++) {
    const unsigned char *e = entryAt(disk, disk->files[i]);
    if (isProgram(e) && (pattern == nullptr || nameMatches(e, pattern))) disk->entry = disk->files[i];
  }
  if (disk->entry < 0) return noSuchProgram(disk, pattern);
  if (entryAt(disk, disk->entry)[3] == 0) {
    char name[17];
    programName(disk, name);
    return fail("the program \"%s\" has no blocks on the disk, only its name in the directory; name another one",
                name);
  }
  // Every file's blocks, so that the new chain takes none of them.
  for (int i = 0; i < disk->fileCount; i++) {
    const unsigned char *e = entryAt(disk, disk->files[i]);
    if (!claimChain(disk, i + 1, e[3], e[4])) return 0;
    if ((e[2] & TYPE_MASK) == TYPE_REL && e[21] != 0 && !claimChain(disk, i + 1, e[21], e[22])) return 0;
  }
  return 1;
}

static int programOwner(const diskImage *disk) {
  for (int i = 0; i < disk->fileCount; i++) {
    if (disk->files[i] == disk->entry) return i + 1;
  }
  return 0;
}

int takeProgram(const diskImage *disk, size_t spare, unsigned char **bytes, int64_t *size) {
  const unsigned char *e = entryAt(disk, disk->entry);
  // The chain was walked whole by openDisk: every link is on the disk.
  int64_t length = 0;
  for (int track = e[3], sector = e[4]; track != 0;) {
    const unsigned char *b = block(disk, indexOf(disk, track, sector));
    if (b[0] != 0) {
      length += 254;
    } else if (b[1] >= 2) {
      length += b[1] - 1;  // the last block names its last byte
    } else {
      char name[17];
      programName(disk, name);
      return damaged("the last block of \"%s\" (track %d sector %d) says it holds no bytes", name, track, sector);
    }
    track = b[0];
    sector = b[1];
  }
  unsigned char *out = static_cast<unsigned char *>(calloc(static_cast<size_t>(length < 2 ? 2 : length) + spare, 1));
  if (out == nullptr) return fail("out of memory");
  int64_t at = 0;
  for (int track = e[3], sector = e[4]; track != 0;) {
    const unsigned char *b = block(disk, indexOf(disk, track, sector));
    const int n = b[0] != 0 ? 254 : b[1] - 1;
    memcpy(out + at, b + 2, static_cast<size_t>(n));
    at += n;
    track = b[0];
    sector = b[1];
  }
  *bytes = out;
  *size = length;
  return 1;
}

// ---------------------------------------------------------------------------
// Laying out a file as the 1541's DOS saves one: the first block on the
// track nearest the directory that has room, the lower one first; each next
// block ten sectors on (one on a D81), on the same track while it has room, then
// on the tracks further out; past the last track on one side, the other
// side from the directory outwards.

static int freeOn(const diskImage *disk, unsigned char *bam, int track) {
  const unsigned char *e = bamEntry(disk, bam, track);
  return e == nullptr || track == disk->dirTrack ? 0 : e[0];
}

static int freeFrom(const diskImage *disk, unsigned char *bam, int track, int sector) {
  for (int k = 0; k < sectorsOn(disk, track); k++) {
    const int s = (sector + k) % sectorsOn(disk, track);
    if (isFree(disk, bam, track, s)) return s;
  }
  return -1;  // not reached: the counts were checked against the maps
}

static bool firstBlock(const diskImage *disk, unsigned char *bam, int *track, int *sector) {
  for (int d = 1; d < disk->lastTrack; d++) {
    const int candidates[] = {disk->dirTrack - d, disk->dirTrack + d};
    for (int t : candidates) {
      if (t < 1 || t > disk->lastTrack || freeOn(disk, bam, t) == 0) continue;
      *track = t;
      *sector = freeFrom(disk, bam, t, 0);
      return true;
    }
  }
  return false;
}

static bool nextBlock(const diskImage *disk, unsigned char *bam, int *track, int *sector) {
  int t = *track, s = *sector;
  bool restart = false;
  for (int passes = 3; freeOn(disk, bam, t) == 0;) {
    t += t < disk->dirTrack ? -1 : 1;
    if (t < 1 || t > disk->lastTrack) {
      t = t < 1 ? disk->dirTrack + 1 : disk->dirTrack - 1;
      restart = true;
      if (--passes == 0) return false;
    }
  }
  if (restart) {
    s = 0;
  } else {
    s += disk->interleave;
    // Past the end of the track the DOS starts one sector early.
    while (s >= sectorsOn(disk, t)) {
      s -= sectorsOn(disk, t);
      if (s > 0) s--;
    }
  }
  *track = t;
  *sector = freeFrom(disk, bam, t, s);
  return true;
}

int planProgram(diskImage *disk, size_t size) {
  unsigned char bam[BAM_SIZE];
  memcpy(bam, bamSector(disk), bamSize(disk));
  for (int t = 1; t <= disk->lastTrack; t++) {
    const unsigned char *e = bamEntry(disk, bam, t);
    if (!entryConsistent(disk, e, t)) {
      return damaged("the BAM counts %d free blocks on track %d but marks %d", e[0], t, freeInMap(disk, e));
    }
  }
  char name[17], other[40];
  programName(disk, name);
  const int n = programOwner(disk);
  int own = 0;
  for (int index = 0; index < sectorCount(disk); index++) {
    if (disk->owner[index] != n) continue;
    int t, s;
    trackSector(disk, index, &t, &s);
    if (isFree(disk, bam, t, s)) {
      return damaged("the BAM marks track %d sector %d free, but \"%s\" uses it", t, s, name);
    }
    if (bamEntry(disk, bam, t) != nullptr) {
      markFree(disk, bam, t, s, true);
      if (t != disk->dirTrack) own++;
    }
  }
  int available = 0;
  for (int t = 1; t <= disk->lastTrack; t++) available += freeOn(disk, bam, t);
  const int needed = static_cast<int>((size + 253) / 254);
  if (needed > available) {
    return fail("not enough room for the patched \"%s\": it needs %d blocks, the disk has %d free with the %d of "
                "the program as it is; free some blocks or patch the program as a file of its own",
                name, needed, available, own);
  }
  int t = 0, s = 0;
  for (int k = 0; k < needed; k++) {
    // The counts add up to `available`, so a free block is always found.
    if (!(k == 0 ? firstBlock(disk, bam, &t, &s) : nextBlock(disk, bam, &t, &s))) {
      return fail("not enough room for the patched \"%s\"", name);
    }
    const int index = indexOf(disk, t, s);
    const int held = disk->owner[index];
    if (held != 0 && held != n) {
      return damaged("the BAM marks track %d sector %d free, but %s uses it", t, s, ownerName(disk, held, other));
    }
    // An error byte other than 0 or 1 says the drive cannot read the block;
    // the program must not go where it would not load from.
    const unsigned char error = errorByte(disk, index);
    if (error > 1) {
      return fail("track %d sector %d, where the patched \"%s\" would go, is marked unreadable (error byte %d); "
                  "free other blocks or patch the program as a file of its own",
                  t, s, name, error);
    }
    markFree(disk, bam, t, s, false);
    disk->chain[k] = static_cast<int16_t>(index);
  }
  memcpy(bamSector(disk), bam, bamSize(disk));
  unsigned char *e = entryAt(disk, disk->entry);
  trackSector(disk, disk->chain[0], &t, &s);
  e[3] = static_cast<unsigned char>(t);
  e[4] = static_cast<unsigned char>(s);
  e[30] = static_cast<unsigned char>(needed & 0xFF);
  e[31] = static_cast<unsigned char>(needed >> 8);
  disk->blocks = needed;
  return 1;
}

void putProgram(diskImage *disk, const unsigned char *file, size_t size) {
  for (int k = 0; k < disk->blocks; k++) {
    unsigned char *b = block(disk, disk->chain[k]);
    const size_t at = 254 * static_cast<size_t>(k);
    const size_t n = size - at < 254 ? size - at : 254;
    memset(b, 0, 256);
    if (k + 1 < disk->blocks) {
      int t, s;
      trackSector(disk, disk->chain[k + 1], &t, &s);
      b[0] = static_cast<unsigned char>(t);
      b[1] = static_cast<unsigned char>(s);
    } else {
      b[1] = static_cast<unsigned char>(n + 1);
    }
    memcpy(b + 2, file + at, n);
  }
}
