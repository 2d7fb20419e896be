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

// What the image itself gets wrong; nothing dravel could do to it would
// be safe, so the user is sent to look at it.
static const char *repaired = "disk";  // or "archive", as openImage finds

static int damaged(const char *format, ...) {
  char reason[sizeof imageError];
  va_list args;
  va_start(args, format);
  vsnprintf(reason, sizeof reason, format, args);
  va_end(args);
  return fail("damaged image: %s; repair the %s before patching on it", reason, repaired);
}

// ---------------------------------------------------------------------------
// The formats, as data: how each drive lays out its disks, and what its DOS
// does when it saves a file there.

struct zone {
  int last;  // the last track of the zone (on each side of a D71)
  int sectors;
};

// Where a BAM keeps a run of tracks: for each a count of free blocks and a
// map with a set bit for each free sector, at fixed strides from the
// start of the sectors that hold them.
struct bamArea {
  int first, last;
  int countTrack, countSector, countAt, countStride;
  int mapTrack, mapSector, mapAt, mapStride, mapBytes;
  enum { ALWAYS, IF_DOUBLE_SIDED, IF_CONSISTENT } kept;
  // The 1571 counts its second side's blocks afresh from the maps
  // whenever it reads the BAM, and writes the counts back; the maps' sector
  // it writes afresh too, the maps and then zeros.
  bool rewritten;
  int reserved;  // a track of the area the DOS never gives out (the 1571's BAM track), or 0
};

struct diskFormat {
  const char *name;
  int sectors;     // the image holds these, then maybe one error byte for each
  int tracks;
  int sideTracks;  // a D71's zones begin again on its second side
  zone zones[4];
  int headerTrack, headerSector;
  int dirTrack, dirSector;  // where the directory begins
  bool dirFromHeader;       // the 1581 takes the first directory sector from the header's link
  int interleave;           // between the blocks of a file, as the DOS saves one
  bool starThenEnd;         // the 1581 matches what follows a `*` against the name's end
  int markTrack, markSector, markAt;  // the 1581 writes only on a disk with its BAM's marks
  int areaCount;
  bamArea areas[4];
};

// Tracks 36 to 40 are kept where the DOS that made a 40-track disk keeps
// them: SpeedDOS behind the disk name, DolphinDOS before.
#define D64_MAIN {1, 35, 18, 0, 4, 4, 18, 0, 5, 4, 3, bamArea::ALWAYS, false, 0}
#define SPEEDDOS {36, 40, 18, 0, 0xC0, 4, 18, 0, 0xC1, 4, 3, bamArea::IF_CONSISTENT, false, 0}
#define DOLPHINDOS {36, 40, 18, 0, 0xAC, 4, 18, 0, 0xAD, 4, 3, bamArea::IF_CONSISTENT, false, 0}
#define ZONES_1541 {{17, 21}, {24, 19}, {30, 18}, {42, 17}}

static const diskFormat FORMATS[] = {
    {"D64", 683, 35, 0, ZONES_1541, 18, 0, 18, 1, false, 10, false, 0, 0, 0, 1, {D64_MAIN}},
    {"D64", 768, 40, 0, ZONES_1541, 18, 0, 18, 1, false, 10, false, 0, 0, 0, 3, {D64_MAIN, SPEEDDOS, DOLPHINDOS}},
    {"D64", 802, 42, 0, ZONES_1541, 18, 0, 18, 1, false, 10, false, 0, 0, 0, 3, {D64_MAIN, SPEEDDOS, DOLPHINDOS}},
    // A double-sided disk (bit 7 of 18/0's byte 3) keeps its second side's
    // counts behind the first side's BAM and their maps on track 53.
    {"D71", 1366, 70, 35, ZONES_1541, 18, 0, 18, 1, false, 6, false, 0, 0, 0, 2,
     {D64_MAIN, {36, 70, 18, 0, 0xDD, 1, 53, 0, 0, 3, 3, bamArea::IF_DOUBLE_SIDED, true, 53}}},
    {"D81", 3200, 80, 0, {{80, 40}}, 40, 0, 40, 3, true, 1, true, 40, 1, 2, 2,
     {{1, 40, 40, 1, 0x10, 6, 40, 1, 0x11, 6, 5, bamArea::ALWAYS, false, 0},
      {41, 80, 40, 2, 0x10, 6, 40, 2, 0x11, 6, 5, bamArea::ALWAYS, false, 0}}},
};

// Kinds of file that hold C64 programs but that dravel does not patch,
// known by a signature at their start or by their size.
struct foreignKind {
  const char *signature;
  size_t signatureLength;
  int64_t size;
  const char *what;
};

#define SIGNATURE(s) s, sizeof s - 1, 0
static const foreignKind FOREIGN[] = {
    {SIGNATURE("GCR-1541"), "a G64 image (the disk's GCR tracks)"},
    {SIGNATURE("GCR-1571"), "a G71 image (the disk's GCR tracks)"},
    {SIGNATURE("MNIB-1541-RAW"), "an NIB image (the disk's raw tracks)"},
    {SIGNATURE("C\x15\x41\x64"), "an X64 image (a D64 behind a header)"},
    {SIGNATURE("C64File"), "a P00 file (a program behind a PC64 header)"},
    {SIGNATURE("C64-TAPE-RAW"), "a TAP image (a tape's pulses)"},
    {SIGNATURE("C64 CARTRIDGE"), "a CRT image (a cartridge)"},
    {nullptr, 0, 533248, "a D80 image (an 8050's disk)"},
    {nullptr, 0, 1066496, "a D82 image (an 8250's disk)"},
    {nullptr, 0, 829440, "a D1M image (a CMD FD's disk)"},
    {nullptr, 0, 1658880, "a D2M image (a CMD FD's disk)"},
    {nullptr, 0, 3317760, "a D4M image (a CMD FD's disk)"},
};

// As VICE reads a T64: one of these at the start, a 64-byte header, then
// 32 bytes for each entry.
static const char *const TAPE_SIGNATURES[] = {"C64 tape image file", "C64S tape file", "C64S tape image file"};
enum { TAPE_HEADER = 64, TAPE_ENTRY = 32, TAPE_NORMAL_FILE = 1 };

static const char SUPPORTED[] = "dravel patches programs on D64, D71 and D81 disk images and T64 tape archives";

// ---------------------------------------------------------------------------
// Geometry

static int sectorsOn(const diskFormat *f, int track) {
  const int t = f->sideTracks != 0 && track > f->sideTracks ? track - f->sideTracks : track;
  int z = 0;
  while (t > f->zones[z].last) z++;
  return f->zones[z].sectors;
}

static int firstIndex(const diskFormat *f, int track) {
  int index = 0;
  for (int t = 1; t < track; t++) index += sectorsOn(f, t);
  return index;
}

static bool onDisk(const diskImage *disk, int track, int sector) {
  return track >= 1 && track <= disk->format->tracks && sector < sectorsOn(disk->format, track);
}

static int indexOf(const diskImage *disk, int track, int sector) { return firstIndex(disk->format, track) + sector; }

static void trackSector(const diskImage *disk, int index, int *track, int *sector) {
  int t = 1;
  while (index >= sectorsOn(disk->format, t)) index -= sectorsOn(disk->format, t++);
  *track = t;
  *sector = index;
}

static unsigned char *block(const diskImage *disk, int index) { return disk->bytes + 256 * static_cast<size_t>(index); }

static unsigned char *sectorAt(const diskImage *disk, int track, int sector) {
  return block(disk, indexOf(disk, track, sector));
}

// Behind the sectors, an image may have one byte for each: 1 (or 0) for a
// block the drive read without error, else the error it met.
static unsigned char errorByte(const diskImage *disk, int index) {
  const size_t sectors = static_cast<size_t>(disk->format->sectors);
  return disk->size == 257 * sectors ? disk->bytes[256 * sectors + static_cast<size_t>(index)] : 1;
}

// ---------------------------------------------------------------------------
// What a file is

static const diskFormat *formatOfSize(int64_t size) {
  for (const diskFormat &f : FORMATS) {
    if (size == 256 * static_cast<int64_t>(f.sectors) || size == 257 * static_cast<int64_t>(f.sectors)) return &f;
  }
  return nullptr;
}

static bool startsWith(const unsigned char *bytes, int64_t size, const char *text, size_t length) {
  return size >= static_cast<int64_t>(length) && memcmp(bytes, text, length) == 0;
}

static bool isTape(const unsigned char *bytes, int64_t size) {
  if (size < TAPE_HEADER) return false;
  for (const char *s : TAPE_SIGNATURES) {
    if (startsWith(bytes, size, s, strlen(s))) return true;
  }
  return false;
}

// The 1581 writes only on a disk whose BAM carries its version and the
// version's complement; to it any other disk is foreign.
static bool hasMarks(const diskFormat *f, const unsigned char *bytes) {
  if (f->markTrack == 0) return true;
  const unsigned char *b = bytes + 256 * static_cast<size_t>(firstIndex(f, f->markTrack) + f->markSector);
  return b[f->markAt] == 'D' && b[f->markAt + 1] == 0xBB;
}

int recogniseImage(const unsigned char *bytes, int64_t size) {
  imageError[0] = '\0';
  const diskFormat *f = formatOfSize(size);
  if (f != nullptr && !hasMarks(f, bytes)) {
    fail("a %s image without the 1581's BAM at track %d sector %d (another system's disk) is not supported; %s",
         f->name, f->markTrack, f->markSector, SUPPORTED);
    return -1;
  }
  if (f != nullptr || isTape(bytes, size)) return 1;
  for (const foreignKind &k : FOREIGN) {
    if (k.signature != nullptr ? startsWith(bytes, size, k.signature, k.signatureLength) : size == k.size) {
      fail("%s is not supported; %s", k.what, SUPPORTED);
      return -1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The BAM: the format's areas, those the disk keeps. A track may be kept
// twice (a 40-track disk that does not say which DOS made it): both
// copies then change together.

static const int BAM_SECTORS = 4;  // the most sectors a format's BAM spans: 40/1, 40/2

static unsigned char *countOf(const diskImage *disk, const bamArea &a, int track) {
  return sectorAt(disk, a.countTrack, a.countSector) + a.countAt + a.countStride * (track - a.first);
}

static unsigned char *mapOf(const diskImage *disk, const bamArea &a, int track) {
  return sectorAt(disk, a.mapTrack, a.mapSector) + a.mapAt + a.mapStride * (track - a.first);
}

static const bamArea *areaFor(const diskImage *disk, int track) {
  const diskFormat *f = disk->format;
  for (int i = 0; i < f->areaCount; i++) {
    if (disk->kept[i] && track >= f->areas[i].first && track <= f->areas[i].last) return &f->areas[i];
  }
  return nullptr;
}

static uint64_t sectorMap(const bamArea &a, const unsigned char *map) {
  uint64_t bits = 0;
  for (int k = a.mapBytes - 1; k >= 0; k--) bits = bits << 8 | map[k];
  return bits;
}

static int bitCount(uint64_t bits) {
  int n = 0;
  for (; bits != 0; bits &= bits - 1) n++;
  return n;
}

static int mapped(const diskImage *disk, const bamArea &a, int track) {
  return bitCount(sectorMap(a, mapOf(disk, a, track)));
}

// The map has no sector the track lacks, and the count agrees with it
// (where the DOS does not count afresh itself).
static bool trackConsistent(const diskImage *disk, const bamArea &a, int track) {
  const uint64_t bits = sectorMap(a, mapOf(disk, a, track));
  return (bits >> sectorsOn(disk->format, track)) == 0 && (a.rewritten || bitCount(bits) == *countOf(disk, a, track));
}

static bool areaConsistent(const diskImage *disk, const bamArea &a, bool *empty) {
  bool consistent = true;
  *empty = true;
  for (int t = a.first; t <= a.last; t++) {
    consistent = consistent && trackConsistent(disk, a, t);
    *empty = *empty && *countOf(disk, a, t) == 0 && sectorMap(a, mapOf(disk, a, t)) == 0;
  }
  return consistent;
}

// Which areas the disk keeps. Of two that keep the same tracks (where
// SpeedDOS and where DolphinDOS keep tracks 36 to 40), the one that is
// consistent and not empty is in use; both empty (and so consistent), the
// tracks are full under either DOS, and both are kept, to change together.
static int chooseAreas(diskImage *disk) {
  const diskFormat *f = disk->format;
  const unsigned char *header = sectorAt(disk, f->headerTrack, f->headerSector);
  int inUse = -1;
  bool consistent[4];
  for (int i = 0; i < f->areaCount; i++) {
    const bamArea &a = f->areas[i];
    bool empty;
    consistent[i] = areaConsistent(disk, a, &empty);
    disk->kept[i] = a.kept == bamArea::ALWAYS || (a.kept == bamArea::IF_DOUBLE_SIDED && (header[3] & 0x80));
    if (a.kept != bamArea::IF_CONSISTENT || !consistent[i] || empty) continue;
    if (inUse >= 0) {
      return damaged("the BAM keeps tracks %d to %d twice, where SpeedDOS and where DolphinDOS keep them, and the "
                     "two disagree",
                     a.first, a.last);
    }
    inUse = i;
  }
  disk->lastTrack = 0;
  for (int i = 0; i < f->areaCount; i++) {
    if (f->areas[i].kept == bamArea::IF_CONSISTENT) disk->kept[i] = inUse >= 0 ? i == inUse : consistent[i];
    if (disk->kept[i] && f->areas[i].last > disk->lastTrack) disk->lastTrack = f->areas[i].last;
  }
  return 1;
}

// The BAM's sectors, copied out so that a plan can be dropped unwritten.
struct bamCopy {
  int index[BAM_SECTORS];
  unsigned char bytes[BAM_SECTORS][256];
  int count;
};

static void keepSector(const diskImage *disk, bamCopy *copy, int track, int sector) {
  const int index = indexOf(disk, track, sector);
  for (int k = 0; k < copy->count; k++) {
    if (copy->index[k] == index) return;
  }
  copy->index[copy->count] = index;
  memcpy(copy->bytes[copy->count++], block(disk, index), 256);
}

static void saveBam(const diskImage *disk, bamCopy *copy) {
  copy->count = 0;
  const diskFormat *f = disk->format;
  for (int i = 0; i < f->areaCount; i++) {
    if (!disk->kept[i]) continue;
    keepSector(disk, copy, f->areas[i].countTrack, f->areas[i].countSector);
    keepSector(disk, copy, f->areas[i].mapTrack, f->areas[i].mapSector);
  }
}

static void restoreBam(const diskImage *disk, const bamCopy *copy) {
  for (int k = 0; k < copy->count; k++) memcpy(block(disk, copy->index[k]), copy->bytes[k], 256);
}

static bool isFree(const diskImage *disk, int track, int sector) {
  const bamArea *a = areaFor(disk, track);
  return a != nullptr && (mapOf(disk, *a, track)[sector / 8] >> (sector % 8) & 1);
}

static void markFree(const diskImage *disk, int track, int sector, bool free) {
  const diskFormat *f = disk->format;
  const unsigned char bit = static_cast<unsigned char>(1 << (sector % 8));
  for (int i = 0; i < f->areaCount; i++) {
    const bamArea &a = f->areas[i];
    if (!disk->kept[i] || track < a.first || track > a.last) continue;
    unsigned char *map = mapOf(disk, a, track) + sector / 8;
    unsigned char *count = countOf(disk, a, track);
    if (free) {
      *map |= bit;
      (*count)++;
    } else {
      *map &= static_cast<unsigned char>(~bit);
      (*count)--;
    }
  }
}

// ---------------------------------------------------------------------------
// Names, as the drive's DOS matches them

static const unsigned char *nameAt(const unsigned char *entry) { return entry + 5; }

static void nameOf(const unsigned char *name, char *out) {
  int n = 0;
  for (int k = 0; k < 16 && name[k] != PADDING; k++) {
    const unsigned char c = name[k];
    const unsigned char letter = c >= 0xC1 && c <= 0xDA ? static_cast<unsigned char>(c - 0x80) : c;
    // Quotes and colons could not be typed back as a name; `?` matches them.
    const bool plain = (letter >= 0x20 && letter <= 0x5D && letter != '"' && letter != ':' && letter != 0x5C);
    out[n++] = plain ? static_cast<char>(letter) : '?';
  }
  out[n] = '\0';
}

static unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 0x20) : c; }

static bool sameCharacter(unsigned char wanted, unsigned char c) {
  if (wanted >= 'A' && wanted <= 'Z') return c == wanted || c == wanted + 0x80;
  return c == wanted || (wanted == '?' && c != PADDING);
}

// The 1581 matches what follows a `*` from the name's last character
// backwards, as far as the pattern goes. Past the name's start it goes on
// over the entry's type, track and sector bytes; only a `?` is taken to
// match there, so that where a file lies never decides which one a name finds.
static bool endMatches(const unsigned char *name, const unsigned char *suffix, int length) {
  int k = 15;
  while (k >= 0 && name[k] == PADDING) k--;
  for (int j = length - 1; j >= 0; j--, k--) {
    const unsigned char p = upper(suffix[j]);
    if (p != '?' && (k < 0 || !sameCharacter(p, name[k]))) return false;
  }
  return true;
}

// The DOS compares the first 16 characters of the pattern; one that ends
// before the name's 16 needs the name to end there too, and a `?` never
// matches the padding that ends a name.
static bool nameMatches(const unsigned char *name, const char *pattern, bool starThenEnd) {
  size_t length = 0;
  while (length < 16 && pattern[length] != '\0') length++;
  for (size_t k = 0; k < length; k++) {
    const unsigned char p = upper(static_cast<unsigned char>(pattern[k]));
    if (p == '*') {
      return !starThenEnd ||
             endMatches(name, reinterpret_cast<const unsigned char *>(pattern) + k + 1, static_cast<int>(length - k - 1));
    }
    if (!sameCharacter(p, name[k])) return false;
  }
  return length == 16 || name[length] == PADDING;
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

static const unsigned char *tapeName(const unsigned char *entry, unsigned char *name);

void programName(const diskImage *disk, char *out) {
  const unsigned char *entry = entryAt(disk, disk->entry);
  unsigned char name[16];
  nameOf(disk->format != nullptr ? nameAt(entry) : tapeName(entry, name), out);
}

static const char *ownerName(const diskImage *disk, int owner, char *out) {
  if (owner < 0) return "the directory";
  char name[17];
  nameOf(nameAt(entryAt(disk, disk->files[owner - 1])), name);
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

static void ownSystemSector(diskImage *disk, int track, int sector) { disk->owner[indexOf(disk, track, sector)] = -1; }

// The header and the BAM's sectors belong to no file; the directory
// begins where the drive's DOS looks for it: the 1541 and the 1571 at
// 18/1, whatever the BAM's link says, the 1581 where its header links.
static int walkDirectory(diskImage *disk) {
  const diskFormat *f = disk->format;
  ownSystemSector(disk, f->headerTrack, f->headerSector);
  for (int i = 0; i < f->areaCount; i++) {
    if (!disk->kept[i]) continue;
    ownSystemSector(disk, f->areas[i].countTrack, f->areas[i].countSector);
    ownSystemSector(disk, f->areas[i].mapTrack, f->areas[i].mapSector);
  }
  int track = f->dirTrack;
  int sector = f->dirFromHeader ? sectorAt(disk, f->headerTrack, f->headerSector)[1] : f->dirSector;
  while (track != 0) {
    if (!onDisk(disk, track, sector)) {
      return damaged("the directory links to track %d sector %d, outside the disk", track, sector);
    }
    const int index = indexOf(disk, track, sector);
    if (disk->owner[index] != 0) return damaged("the directory loops back to track %d sector %d", track, sector);
    disk->owner[index] = -1;
    for (int k = 0; k < 8; k++) {
      const int offset = 256 * index + ENTRY_SIZE * k;
      if (disk->bytes[offset + 2] == 0) continue;  // scratched, or never used
      // No DOS's directory has room for as many (a 1581's for 296).
      if (disk->fileCount == MAX_SECTORS) return damaged("more files than the disk has blocks");
      disk->files[disk->fileCount++] = offset;
    }
    track = block(disk, index)[0];
    sector = block(disk, index)[1];
  }
  return 1;
}

// `program` names the i-th of `count` entries when it is a program.
static int noSuchProgram(const diskImage *disk, const char *pattern,
                         const unsigned char *(*program)(const diskImage *, int), int count) {
  const char *where = disk->format != nullptr ? "on the disk" : "in the archive";
  char list[sizeof imageError] = "";
  size_t used = 0;
  for (int i = 0; i < count; i++) {
    const unsigned char *name = program(disk, i);
    if (name == nullptr) continue;
    char text[17];
    nameOf(name, text);
    const int n = snprintf(list + used, sizeof list - used, "%s\"%s\"", used ? ", " : "", text);
    if (n < 0 || used + static_cast<size_t>(n) >= sizeof list / 2) {
      snprintf(list + used, sizeof list - used, ", ...");
      break;
    }
    used += static_cast<size_t>(n);
  }
  if (used == 0) return fail("no program %s to patch", where);
  return fail("no program \"%s\" %s; name one of its programs: %s", pattern, where, list);
}

// The name of the i-th directory entry when it is a program.
static const unsigned char *diskProgram(const diskImage *disk, int i) {
  const unsigned char *entry = entryAt(disk, disk->files[i]);
  return isProgram(entry) ? nameAt(entry) : nullptr;
}

// What the drive reads to load the program: an error byte that says it
// could not is the end of it.
static int readable(const diskImage *disk, int index, const char *what) {
  const unsigned char error = errorByte(disk, index);
  if (error <= 1) return 1;
  int t, s;
  trackSector(disk, index, &t, &s);
  return fail("%s is on a block marked unreadable, track %d sector %d (error byte %d): the drive could not read it; "
              "patch a good copy of the disk",
              what, t, s, error);
}

// The program LOAD"*",8 loads on a freshly reset drive, or LOAD"NAME",8
// by name: the first entry of a PRG, closed or not, that the pattern
// matches. One the drive finds but cannot load is refused, not passed over.
static int findProgram(diskImage *disk, const char *pattern) {
  const char *wanted = pattern == nullptr ? "*" : pattern;
  for (int i = 0; i < disk->fileCount && disk->entry < 0; i++) {
    const unsigned char *e = entryAt(disk, disk->files[i]);
    if ((e[2] & TYPE_MASK) == TYPE_PRG && nameMatches(nameAt(e), wanted, disk->format->starThenEnd)) {
      disk->entry = disk->files[i];
    }
  }
  if (disk->entry < 0) return noSuchProgram(disk, pattern, diskProgram, disk->fileCount);
  char name[17];
  programName(disk, name);
  const unsigned char *e = entryAt(disk, disk->entry);
  if (!(e[2] & CLOSED)) {
    return fail("the program \"%s\" was never closed (it lists as *PRG) and LOAD\"%s\",8 fails on it; name another "
                "one",
                name, wanted);
  }
  if (e[3] == 0) {
    return fail("the program \"%s\" has no blocks on the disk, only its name in the directory; name another one",
                name);
  }
  return 1;
}

static int openTape(diskImage *disk, const char *pattern);

// Which file of the directory the program is: as `owner` numbers them.
static int programOwner(const diskImage *disk) {
  for (int i = 0; i < disk->fileCount; i++) {
    if (disk->files[i] == disk->entry) return i + 1;
  }
  return 0;
}

int openImage(diskImage *disk, unsigned char *bytes, size_t size, size_t capacity, const char *pattern) {
  disk->bytes = bytes;
  disk->size = size;
  disk->capacity = capacity;
  disk->format = formatOfSize(static_cast<int64_t>(size));
  disk->entry = -1;
  disk->fileCount = 0;
  disk->blocks = 0;
  disk->newSize = size;
  imageError[0] = '\0';
  repaired = disk->format != nullptr ? "disk" : "archive";
  if (disk->format == nullptr) return openTape(disk, pattern);
  memset(disk->owner, 0, sizeof disk->owner);
  if (!chooseAreas(disk) || !walkDirectory(disk) || !findProgram(disk, pattern)) return 0;
  // Every file's blocks, so that the new chain takes none of them.
  for (int i = 0; i < disk->fileCount; i++) {
    const unsigned char *e = entryAt(disk, disk->files[i]);
    if (!hasChain(e)) continue;
    if (!claimChain(disk, i + 1, e[3], e[4])) return 0;
    if ((e[2] & TYPE_MASK) == TYPE_REL && e[21] != 0 && !claimChain(disk, i + 1, e[21], e[22])) return 0;
  }
  // What the drive reads on the way: the header, the BAM, the directory
  // and the program's blocks.
  char name[17], what[40];
  programName(disk, name);
  snprintf(what, sizeof what, "the program \"%s\"", name);
  const int program = programOwner(disk);
  for (int index = 0; index < disk->format->sectors; index++) {
    if (disk->owner[index] == -1 && !readable(disk, index, "the directory")) return 0;
    if (disk->owner[index] == program && !readable(disk, index, what)) return 0;
  }
  return 1;
}

static int takeTape(const diskImage *disk, size_t spare, unsigned char **bytes, int64_t *size);

int takeProgram(const diskImage *disk, size_t spare, unsigned char **bytes, int64_t *size) {
  if (disk->format == nullptr) return takeTape(disk, spare, bytes, size);
  const unsigned char *e = entryAt(disk, disk->entry);
  // The chain was walked whole by openImage: every link is on the disk.
  int64_t length = 0;
  for (int track = e[3], sector = e[4]; track != 0;) {
    const unsigned char *b = sectorAt(disk, track, sector);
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
    const unsigned char *b = sectorAt(disk, track, sector);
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
// Laying out a file as the drive's DOS saves one: the first block on the
// track nearest the directory that has room, the lower one first; each
// next block `interleave` sectors on (one early past the track's end), on
// the same track while it has room, then on the tracks further out, the
// sector counted on; past the last track on one side, the other side from
// the track next to the directory, counted on from sector 0.

static int freeOn(const diskImage *disk, int track) {
  const bamArea *a = areaFor(disk, track);
  if (a == nullptr || track == disk->format->dirTrack || track == a->reserved) return 0;
  return a->rewritten ? mapped(disk, *a, track) : *countOf(disk, *a, track);
}

static int freeFrom(const diskImage *disk, int track, int sector) {
  const int n = sectorsOn(disk->format, track);
  for (int k = 0; k < n; k++) {
    if (isFree(disk, track, (sector + k) % n)) return (sector + k) % n;
  }
  return -1;  // not reached: the counts were checked against the maps
}

static bool firstBlock(const diskImage *disk, int *track, int *sector) {
  const int dir = disk->format->dirTrack;
  for (int d = 1; d < disk->lastTrack; d++) {
    const int candidates[] = {dir - d, dir + d};
    for (int t : candidates) {
      if (t < 1 || t > disk->lastTrack || freeOn(disk, t) == 0) continue;
      *track = t;
      *sector = freeFrom(disk, t, 0);
      return true;
    }
  }
  return false;
}

static bool nextBlock(const diskImage *disk, int *track, int *sector) {
  const int dir = disk->format->dirTrack;
  int t = *track, s = *sector;
  for (int passes = 3; freeOn(disk, t) == 0;) {
    t += t < dir ? -1 : 1;
    if (t < 1 || t > disk->lastTrack) {
      t = t < 1 ? dir + 1 : dir - 1;
      s = 0;
      if (--passes == 0) return false;
    }
  }
  s += disk->format->interleave;
  const int n = sectorsOn(disk->format, t);
  if (s > n) {
    s -= n;
    if (s > 0) s--;
  }
  *track = t;
  *sector = freeFrom(disk, t, s % n);
  return true;
}

static int planTape(diskImage *disk, size_t size);

// The counts agree with the maps, and the maps mark no sector a track lacks.
static int checkBam(const diskImage *disk) {
  const diskFormat *f = disk->format;
  for (int t = 1; t <= disk->lastTrack; t++) {
    const bamArea *a = areaFor(disk, t);
    if (a == nullptr || trackConsistent(disk, *a, t)) continue;
    const uint64_t beyond = sectorMap(*a, mapOf(disk, *a, t)) >> sectorsOn(f, t);
    if (beyond != 0) {
      int s = 0;
      while (!(beyond >> s & 1)) s++;
      return damaged("the BAM marks sector %d of track %d free, which the track does not have", sectorsOn(f, t) + s,
                     t);
    }
    return damaged("the BAM counts %d free blocks on track %d but marks %d", *countOf(disk, *a, t), t,
                   mapped(disk, *a, t));
  }
  return 1;
}

// Frees the blocks of the program (the file `n`) that a BAM keeps; `own`
// counts those a file may take again.
static int freeProgram(const diskImage *disk, int n, const char *name, int *own) {
  const diskFormat *f = disk->format;
  *own = 0;
  for (int index = 0; index < f->sectors; index++) {
    if (disk->owner[index] != n) continue;
    int t, s;
    trackSector(disk, index, &t, &s);
    const bamArea *a = areaFor(disk, t);
    if (a == nullptr) continue;  // a track that no BAM keeps
    if (isFree(disk, t, s)) return damaged("the BAM marks track %d sector %d free, but \"%s\" uses it", t, s, name);
    markFree(disk, t, s, true);
    if (t != f->dirTrack && t != a->reserved) ++*own;
  }
  return 1;
}

// Takes `needed` blocks where the DOS would, one after the other.
static int layChain(diskImage *disk, int n, int needed, const char *name) {
  char other[40];
  int t = 0, s = 0;
  for (int k = 0; k < needed; k++) {
    // The counts add up to the room there is, so a free block is always found.
    if (!(k == 0 ? firstBlock(disk, &t, &s) : nextBlock(disk, &t, &s))) {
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
    markFree(disk, t, s, false);
    disk->chain[k] = static_cast<int16_t>(index);
  }
  disk->blocks = needed;
  return 1;
}

// The 1571 writes its second side's BAM as it counted it afresh.
static void rewriteBam(const diskImage *disk) {
  const diskFormat *f = disk->format;
  for (int i = 0; i < f->areaCount; i++) {
    const bamArea &a = f->areas[i];
    if (!disk->kept[i] || !a.rewritten) continue;
    for (int track = a.first; track <= a.last; track++) {
      *countOf(disk, a, track) = static_cast<unsigned char>(mapped(disk, a, track));
    }
    const size_t used = static_cast<size_t>(a.mapAt + a.mapStride * (a.last - a.first + 1));
    memset(sectorAt(disk, a.mapTrack, a.mapSector) + used, 0, 256 - used);
  }
}

int planProgram(diskImage *disk, size_t size) {
  if (disk->format == nullptr) return planTape(disk, size);
  if (!checkBam(disk)) return 0;
  char name[17];
  programName(disk, name);
  // A saved file has its load address at least.
  const int n = programOwner(disk), needed = static_cast<int>(size < 2 ? 1 : (size + 253) / 254);
  bamCopy saved;
  saveBam(disk, &saved);
  int own = 0, available = 0;
  int ok = freeProgram(disk, n, name, &own);
  for (int t = 1; ok && t <= disk->lastTrack; t++) available += freeOn(disk, t);
  if (ok && needed > available) {
    ok = fail("not enough room for the patched \"%s\": it needs %d blocks, the disk has %d free with the %d of "
              "the program as it is; free some blocks or patch the program as a file of its own",
              name, needed, available, own);
  }
  if (!ok || !layChain(disk, n, needed, name)) {
    disk->blocks = 0;
    restoreBam(disk, &saved);
    return 0;
  }
  // The DOS takes a file's next block as soon as a block fills; a file of
  // exactly 254 x n bytes closes without using the last one it took, and
  // the BAM keeps it taken. Where no block is left, the file is whole anyway.
  int t, s;
  trackSector(disk, disk->chain[needed - 1], &t, &s);
  if (size % 254 == 0 && nextBlock(disk, &t, &s)) markFree(disk, t, s, false);
  rewriteBam(disk);
  unsigned char *e = entryAt(disk, disk->entry);
  trackSector(disk, disk->chain[0], &t, &s);
  e[3] = static_cast<unsigned char>(t);
  e[4] = static_cast<unsigned char>(s);
  e[30] = static_cast<unsigned char>(needed & 0xFF);
  e[31] = static_cast<unsigned char>(needed >> 8);
  return 1;
}

static void putTape(diskImage *disk, const unsigned char *file, size_t size);

void putProgram(diskImage *disk, const unsigned char *file, size_t size) {
  if (disk->format == nullptr) return putTape(disk, file, size);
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

// ---------------------------------------------------------------------------
// A tape archive: a header (the signature, the room for entries and how
// many are used), then the entries (type, start and end address, where
// the data lies, the name), then the data of each, without its load
// address. Old archives often give a wrong end address; the length of a
// file's data is, as VICE takes it, up to where the next file's begins, or
// to the archive's end.

static unsigned word(const unsigned char *p) { return p[0] | p[1] << 8; }

static size_t longWord(const unsigned char *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<size_t>(p[3]) << 24;
}

static int tapeEntries(const diskImage *disk) {
  const unsigned most = word(disk->bytes + 0x22);
  return most == 0 ? 1 : static_cast<int>(most);  // VICE takes a broken 0 for 1
}

static unsigned char *tapeEntry(const diskImage *disk, int i) {
  return disk->bytes + TAPE_HEADER + TAPE_ENTRY * static_cast<size_t>(i);
}

static bool isTapeFile(const unsigned char *entry) { return entry[0] == TAPE_NORMAL_FILE; }

// The name as a disk's entry would hold it, for the matching and the
// messages: the spaces (or nothing) that pad it are the disk's padding.
static const unsigned char *tapeName(const unsigned char *entry, unsigned char *name) {
  memcpy(name, entry + 16, 16);
  for (int k = 15; k >= 0 && (name[k] == ' ' || name[k] == 0 || name[k] == PADDING); k--) name[k] = PADDING;
  return name;
}

static const unsigned char *tapeProgram(const diskImage *disk, int i) {
  static unsigned char name[16];
  return isTapeFile(tapeEntry(disk, i)) ? tapeName(tapeEntry(disk, i), name) : nullptr;
}

static int openTape(diskImage *disk, const char *pattern) {
  if (!isTape(disk->bytes, static_cast<int64_t>(disk->size))) return fail("not a disk image or tape archive");
  const int most = tapeEntries(disk);
  const size_t table = TAPE_HEADER + TAPE_ENTRY * static_cast<size_t>(most);
  if (table > disk->size) {
    return damaged("the archive has room for %d entries, which run past its end", most);
  }
  const unsigned used = word(disk->bytes + 0x24);
  if (used > static_cast<unsigned>(most)) {
    return damaged("the archive says %u of its %d entries are used", used, most);
  }
  const char *wanted = pattern == nullptr ? "*" : pattern;
  char name[17], other[17];
  unsigned char padded[16];
  for (int i = 0; i < most && disk->entry < 0; i++) {
    const unsigned char *e = tapeEntry(disk, i);
    if (isTapeFile(e) && nameMatches(tapeName(e, padded), wanted, false)) disk->entry = static_cast<int>(e - disk->bytes);
  }
  if (disk->entry < 0) return noSuchProgram(disk, pattern, tapeProgram, most);
  programName(disk, name);
  const unsigned char *program = disk->bytes + disk->entry;
  disk->dataAt = longWord(program + 8);
  // Every entry's data within the archive, so that moving it along keeps
  // it there.
  size_t end = disk->size;
  for (int i = 0; i < most; i++) {
    const unsigned char *e = tapeEntry(disk, i);
    if (e[0] == 0) continue;
    const size_t at = longWord(e + 8);
    nameOf(tapeName(e, padded), other);
    if (at < table || at > disk->size) {
      return damaged("the entry of \"%s\" puts its data at byte %lld, but the archive's data lies from byte %lld "
                     "to its end at %lld",
                     other, static_cast<long long>(at), static_cast<long long>(table),
                     static_cast<long long>(disk->size));
    }
    if (e == program) continue;
    if (at == disk->dataAt) return damaged("\"%s\" and \"%s\" are said to begin at the same byte", name, other);
    if (at > disk->dataAt && at < end) end = at;
  }
  disk->dataLength = end - disk->dataAt;
  return 1;
}

static int takeTape(const diskImage *disk, size_t spare, unsigned char **bytes, int64_t *size) {
  unsigned char *out = static_cast<unsigned char *>(calloc(2 + disk->dataLength + spare, 1));
  if (out == nullptr) return fail("out of memory");
  memcpy(out, disk->bytes + disk->entry + 2, 2);  // the start address is the load address
  memcpy(out + 2, disk->bytes + disk->dataAt, disk->dataLength);
  *bytes = out;
  *size = static_cast<int64_t>(2 + disk->dataLength);
  return 1;
}

static int planTape(diskImage *disk, size_t size) {
  disk->newSize = disk->size - disk->dataLength + (size - 2);
  if (disk->newSize > disk->capacity) return fail("out of memory");
  return 1;
}

// The program's data replaced, everything behind it moved along with the
// entries that point there; the program's end address says its new length.
static void putTape(diskImage *disk, const unsigned char *file, size_t size) {
  const size_t length = size - 2, after = disk->dataAt + disk->dataLength;
  const size_t start = word(disk->bytes + disk->entry + 2);
  memmove(disk->bytes + disk->dataAt + length, disk->bytes + after, disk->size - after);
  memcpy(disk->bytes + disk->dataAt, file + 2, length);
  for (int i = 0; i < tapeEntries(disk); i++) {
    unsigned char *e = tapeEntry(disk, i);
    const size_t at = longWord(e + 8);
    if (e[0] == 0 || at <= disk->dataAt) continue;
    const size_t moved = at - disk->dataLength + length;
    for (int k = 0; k < 4; k++) e[8 + k] = static_cast<unsigned char>(moved >> (8 * k));
  }
  unsigned char *program = disk->bytes + disk->entry;
  const size_t end = (start + length) & 0xFFFF;
  program[4] = static_cast<unsigned char>(end & 0xFF);
  program[5] = static_cast<unsigned char>(end >> 8);
  disk->size = disk->newSize;
  disk->dataLength = length;
}
