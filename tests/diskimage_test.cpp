// The image unit in process: which files are images, which program a name
// finds, where the patched program goes and what the BAM says after; on a
// tape archive, which data is the program's and what moves when it grows.

#include "diskimage.h"

#include <string.h>

#include <set>

#include <gtest/gtest.h>

#include "support/d64.h"

namespace {

std::string program(size_t length, unsigned char seed) {
  std::string file = "\x01\x08";
  for (size_t k = 0; k < length; k++) file.push_back(static_cast<char>((k * 7 + seed) & 0xFF));
  return file;
}

// All of track `track` marked used, as if some file held it.
void fillTrack(D64 &d, int track) {
  for (int s = 0; s < d.sectorsOn(track); s++) d.setUsed(track, s, true);
}

void fillAllBut(D64 &d, std::vector<int> spared = {}) {
  for (int t = 1; t <= d.tracks; t++) {
    bool spare = t == d.dirTrack || !d.kept(t);
    for (int s : spared) spare = spare || s == t;
    if (!spare) fillTrack(d, t);
  }
}

struct Opened {
  diskImage disk;
  bool ok;
};

// The image in `bytes`, in room for `room` more bytes (a tape's growth).
Opened open(std::vector<unsigned char> &bytes, const char *pattern = nullptr, size_t room = 0) {
  Opened o;
  const size_t size = bytes.size();
  bytes.resize(size + room);
  o.ok = openImage(&o.disk, bytes.data(), size, size + room, pattern) == 1;
  return o;
}

Opened open(D64 &d, const char *pattern = nullptr) { return open(d.bytes, pattern); }

std::string name(const diskImage &disk) {
  char n[17];
  programName(&disk, n);
  return n;
}

// The program a pattern finds on a copy of the image, or why none.
std::string finds(std::vector<unsigned char> bytes, const char *pattern) {
  Opened o = open(bytes, pattern);
  return o.ok ? name(o.disk) : "error: " + std::string(imageError);
}

std::string taken(const diskImage &disk) {
  unsigned char *bytes = nullptr;
  int64_t size = 0;
  if (takeProgram(&disk, 0, &bytes, &size) != 1) return "(not taken: " + std::string(imageError) + ")";
  std::string out(reinterpret_cast<char *>(bytes), static_cast<size_t>(size));
  free(bytes);
  return out;
}

std::vector<Sector> planned(const D64 &d, const diskImage &disk) {
  std::vector<Sector> out;
  for (int k = 0; k < disk.blocks; k++) {
    int index = disk.chain[k], t = 1;
    while (index >= d.sectorsOn(t)) index -= d.sectorsOn(t++);
    out.push_back({t, index});
  }
  return out;
}

// Sectors on the tracks the BAM keeps, but the directory's (and a D71's
// track 53), that no file's chain holds.
int unusedSectors(D64 &d) {
  std::vector<bool> held(d.bytes.size() / 256, false);
  for (int n = 0; d.entry(n)[5] != 0; n++) {
    for (const Sector &s : d.chain(n)) held[d.offset(s.first, s.second) / 256] = true;
  }
  int unused = 0;
  for (int t = 1; t <= d.tracks; t++) {
    if (t == d.dirTrack || (d.d71 && t == 53) || !d.kept(t) || (!d.d71 && !d.d81 && t > 35)) continue;
    for (int s = 0; s < d.sectorsOn(t); s++) unused += !held[d.offset(t, s) / 256];
  }
  return unused;
}

// ---------------------------------------------------------------------------
// What a file is

std::vector<unsigned char> startingWith(const std::string &head, size_t size) {
  std::vector<unsigned char> bytes(size, 0);
  memcpy(bytes.data(), head.data(), head.size() < size ? head.size() : size);
  return bytes;
}

TEST(Image, RecognisedByItsSizeOrItsSignature) {
  const std::string NOT_PATCHED = " is not supported; dravel patches programs on D64, D71 and D81 disk images and "
                                  "T64 tape archives";
  struct Case {
    const char *what;
    std::vector<unsigned char> bytes;
    int expected;
    std::string message = "";
  };
  std::vector<Case> cases;
  // A D64 of 35, 40 or 42 tracks, a D71, a D81: by their sizes, with or
  // without error bytes, whatever the BAM's link says.
  for (int tracks : {35, 40, 42, 70, 80}) {
    for (bool errors : {false, true}) {
      D64 d(tracks, errors);
      cases.push_back({"blank", d.bytes, 1});
    }
  }
  D64 linked(35);
  linked.bam()[1] = 4;
  cases.push_back({"D64 linking to 18/4", linked.bytes, 1});
  linked.bam()[0] = linked.bam()[1] = 0;
  cases.push_back({"D64 linking nowhere", linked.bytes, 1});
  D64 foreign(80);
  foreign.bam()[3] = 0;
  cases.push_back({"D81 without the 1581's marks", foreign.bytes, -1,
                   "a D81 image without the 1581's BAM at track 40 sector 1 (another system's disk)" + NOT_PATCHED});
  // Sizes near an image's are no image.
  for (size_t size : {174847u, 174849u, 197377u, 205311u, 349695u, 819201u, 51200u}) {
    cases.push_back({"near an image's size", std::vector<unsigned char>(size, 0), 0});
  }
  for (const char *signature : {"C64 tape image file", "C64S tape file", "C64S tape image file"}) {
    cases.push_back({signature, startingWith(signature, 96), 1});
  }
  cases.push_back({"a tape's signature, no header", startingWith("C64S tape image file", 63), 0});
  cases.push_back({"a program", startingWith(std::string("\x01\x08\x0b\x08", 4), 3000), 0});
  cases.push_back({"a G64", startingWith("GCR-1541", 30000), -1,
                   "a G64 image (the disk's GCR tracks)" + NOT_PATCHED});
  cases.push_back({"a P00", startingWith(std::string("C64File\0GAME", 12), 300), -1,
                   "a P00 file (a program behind a PC64 header)" + NOT_PATCHED});
  cases.push_back({"a D80", std::vector<unsigned char>(533248, 0), -1, "a D80 image (an 8050's disk)" + NOT_PATCHED});
  for (const Case &c : cases) {
    strcpy(imageError, "(left over)");
    EXPECT_EQ(recogniseImage(c.bytes.data(), static_cast<int64_t>(c.bytes.size())), c.expected)
        << c.what << ", " << c.bytes.size() << " bytes";
    EXPECT_EQ(imageError, c.message) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Names, as the drive matches them

TEST(Image, NamesFindProgramsAsTheDosMatchesThem) {
  D64 d;
  d.addFile("NOTES", "plain text", 0x81);         // a SEQ file comes first
  d.addFile("GONE", program(10, 1), 0x00);        // scratched
  d.addFile("GAME", program(300, 3));
  d.addFile("GAMES", program(300, 4));
  d.addFile("OPEN", program(10, 2), 0x02);        // never closed
  d.addFile("INTRO 2", program(10, 5), 0xC2);     // locked
  d.addFile("ABCDEFGHIJKLMNOP", program(10, 6));  // all 16 characters
  d.addFile("BI", program(10, 7));
  d.addFile("AB", program(10, 8));
  const unsigned char paddedInside[] = {'A', 'B', 0xA0, 'C', 'D'};
  memcpy(d.entry(8) + 5, paddedInside, sizeof paddedInside);  // AB<shifted space>CD
  const char *NONE = nullptr, *NEVER_CLOSED = "";
  struct Case {
    const char *pattern;
    const char *found;
  };
  const Case cases[] = {
      {nullptr, "GAME"}, {"game", "GAME"}, {"GAME", "GAME"}, {"GaMe", "GAME"}, {"games", "GAMES"},
      {"gam", NONE}, {"gamesx", NONE}, {"gam*", "GAME"}, {"games*", "GAMES"}, {"*", "GAME"},
      {"g?mes", "GAMES"}, {"????", "GAME"}, {"???", NONE}, {"intro 2", "INTRO 2"}, {"i*", "INTRO 2"},
      {"notes", NONE}, {"gone", NONE}, {"", NONE},
      {"abcdefghijklmnop", "ABCDEFGHIJKLMNOP"}, {"abcdefghijklmnop*", "ABCDEFGHIJKLMNOP"},
      {"abc*xyz", "ABCDEFGHIJKLMNOP"},
      // The drive compares 16 characters; a `?` never matches the padding,
      // and a name ends at its first shifted space.
      {"abcdefghijklmnopq", "ABCDEFGHIJKLMNOP"}, {"abcdefghijklmnopqrs", "ABCDEFGHIJKLMNOP"},
      {"bi?", NONE}, {"bi", "BI"}, {"ab?cd", NONE}, {"ab", "AB"}, {"ab*", "ABCDEFGHIJKLMNOP"},
      // A program the drive finds but cannot load is refused, not passed over.
      {"open", NEVER_CLOSED}, {"o*", NEVER_CLOSED}, {"?pen", NEVER_CLOSED},
  };
  for (const Case &c : cases) {
    const std::string label = c.pattern ? c.pattern : "(first)";
    std::string expected = c.found != nullptr ? c.found : "";
    if (c.found == NONE) {
      expected = "error: no program \"" + label + "\" on the disk; name one of its programs: \"GAME\", \"GAMES\", "
                 "\"INTRO 2\", \"ABCDEFGHIJKLMNOP\", \"BI\", \"AB\"";
    } else if (c.found == NEVER_CLOSED) {
      expected = "error: the program \"OPEN\" was never closed (it lists as *PRG) and LOAD\"" + label +
                 "\",8 fails on it; name another one";
    }
    EXPECT_EQ(finds(d.bytes, c.pattern), expected) << label;
  }
}

// LOAD"*",8 on a freshly reset drive takes the first PRG, closed or not.
TEST(Image, FirstProgramNeverClosedIsRefusedForWhatLoadWouldDo) {
  D64 d;
  d.addFile("NOTES", "text", 0x81);
  d.addFile("SPLAT", program(10, 1), 0x02);
  d.addFile("BIG", program(3000, 2));
  EXPECT_FALSE(open(d).ok);
  EXPECT_STREQ(imageError,
               "the program \"SPLAT\" was never closed (it lists as *PRG) and LOAD\"*\",8 fails on it; name another "
               "one");
  Opened named = open(d, "big");
  ASSERT_TRUE(named.ok) << imageError;
  EXPECT_EQ(name(named.disk), "BIG");
}

// The 1581 matches the characters after a `*` against the name's end; the
// 1541 and the 1571 take a `*` for the rest of the name.
TEST(Image, NamesOnA1581MatchTheEndAfterAStar) {
  struct Case {
    const char *pattern;
    const char *on1541, *on1581;
  };
  const Case cases[] = {
      {"*", "INTRO", "INTRO"}, {"*me", "INTRO", "GAME"}, {"g*e", "GAME", "GAME"}, {"ga*me", "GAME", "GAME"},
      {"*tr?", "INTRO", "INTRO"}, {"o*", "OUTRO", "OUTRO"}, {"*ro", "INTRO", "INTRO"}, {"*x", "INTRO", nullptr},
      {"g*a", "GAME", nullptr}, {"*ame 2", "INTRO", "GAME 2"},
  };
  for (int tracks : {35, 80}) {
    D64 d(tracks);
    for (const char *n : {"INTRO", "GAME", "OUTRO", "GAME 2"}) d.addFile(n, program(10, 1));
    for (const Case &c : cases) {
      const char *expected = tracks == 80 ? c.on1581 : c.on1541;
      const std::string found = finds(d.bytes, c.pattern);
      EXPECT_EQ(found.rfind("error: no program", 0) == 0 ? "(none)" : found, expected ? expected : "(none)")
          << c.pattern << " on " << tracks << " tracks";
    }
  }
}

TEST(Image, LettersOfEitherCaseOnTheDiskMatch) {
  // cc1541 writes upper-case ASCII as the C64's shifted letters ($C1-$DA);
  // a drive that saved it from BASIC has $41-$5A.
  D64 d;
  d.addFile("X", program(10, 1));
  const unsigned char shifted[] = {0xC7, 0xC1, 0xCD, 0xC5, 0x23, 0x5C};  // GAME, a # and a pound sign
  memcpy(d.entry(0) + 5, shifted, sizeof shifted);
  Opened o = open(d, "game#?");
  ASSERT_TRUE(o.ok) << imageError;
  EXPECT_EQ(name(o.disk), "GAME#?");  // what has no ASCII form shows as `?`, which matches it
  EXPECT_TRUE(open(d, name(o.disk).c_str()).ok);
}

// Directory art: entries with a name and no blocks hold nothing, and the
// program is found behind them.
TEST(Image, EntriesWithoutBlocksAreNoObstacle) {
  D64 d;
  d.addFile("----------------", "", std::vector<Sector>{}, 0x82);
  d.addFile("GAME", program(300, 1));
  d.addFile("================", "", std::vector<Sector>{}, 0x80);
  Opened named = open(d, "game");
  ASSERT_TRUE(named.ok) << imageError;
  EXPECT_EQ(planProgram(&named.disk, 3 * 254), 1) << imageError;
  Opened first = open(d);
  EXPECT_FALSE(first.ok);
  EXPECT_STREQ(imageError,
               "the program \"----------------\" has no blocks on the disk, only its name in the directory; name "
               "another one");
}

TEST(Image, DiskWithoutProgramsSaysSo) {
  D64 d;
  d.addFile("NOTES", "text", 0x81);
  EXPECT_FALSE(open(d).ok);
  EXPECT_STREQ(imageError, "no program on the disk to patch");
}

// ---------------------------------------------------------------------------
// Taking the program

TEST(Image, TakesTheProgramAlongItsChain) {
  D64 d;
  const std::string game = program(1000, 9);
  d.addFile("GAME", game, {{3, 4}, {30, 2}, {1, 0}, {35, 16}});
  Opened o = open(d);
  ASSERT_TRUE(o.ok) << imageError;
  unsigned char *bytes = nullptr;
  int64_t size = 0;
  ASSERT_EQ(takeProgram(&o.disk, 400, &bytes, &size), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), static_cast<size_t>(size)), game);
  memset(bytes + size, 0xEE, 400);  // the spare room is there
  free(bytes);
}

// What the drive reads to load the program must be readable: its blocks,
// and the directory that leads there.
TEST(Image, ProgramOrDirectoryOnUnreadableBlocksIsRefused) {
  struct Case {
    Sector where;
    unsigned char error;
    const char *message;  // null: patched
  };
  const Case cases[] = {
      {{17, 0}, 5, "the program \"GAME\" is on a block marked unreadable, track 17 sector 0 (error byte 5): the "
                   "drive could not read it; patch a good copy of the disk"},
      {{17, 20}, 2, "the program \"GAME\" is on a block marked unreadable, track 17 sector 20 (error byte 2): the "
                    "drive could not read it; patch a good copy of the disk"},
      {{18, 1}, 9, "the directory is on a block marked unreadable, track 18 sector 1 (error byte 9): the drive "
                   "could not read it; patch a good copy of the disk"},
      {{16, 0}, 5, nullptr},  // another file's block
      {{17, 10}, 0, nullptr},  // 0 is no error, as 1 is
  };
  for (const Case &c : cases) {
    D64 d(35, true);
    d.addFile("GAME", program(600, 1), {{17, 0}, {17, 10}, {17, 20}});
    d.addFile("OTHER", program(100, 2), {{16, 0}});
    d.bytes[683 * 256 + d.offset(c.where.first, c.where.second) / 256] = c.error;
    Opened o = open(d, "game");
    EXPECT_EQ(o.ok, c.message == nullptr) << c.where.first << "/" << c.where.second;
    if (c.message != nullptr) {
      EXPECT_STREQ(imageError, c.message);
    }
  }
}

// ---------------------------------------------------------------------------
// Laying out the patched program as the drive saves it

// Where the 1541's DOS puts a file on an empty disk: track 17 first, at
// interleave 10, one sector early each time past the end of the track;
// then the next track out, the sector counted on from the last one.
TEST(Image, LaysOutTheFileAsTheDosSavesIt) {
  D64 d;
  d.addFile("GAME", program(500, 1));  // on track 1, as cc1541 puts it
  Opened o = open(d);
  ASSERT_TRUE(o.ok) << imageError;
  ASSERT_EQ(planProgram(&o.disk, 25 * 254 - 1), 1) << imageError;
  const std::vector<Sector> expected = {
      {17, 0},  {17, 10}, {17, 20}, {17, 8},  {17, 18}, {17, 6},  {17, 16}, {17, 4}, {17, 14},
      {17, 2},  {17, 12}, {17, 1},  {17, 11}, {17, 3},  {17, 13}, {17, 5},  {17, 15}, {17, 7},
      {17, 17}, {17, 9},  {17, 19}, {16, 7},  {16, 17}, {16, 5},  {16, 15}};
  EXPECT_EQ(planned(d, o.disk), expected);
  EXPECT_EQ(d.entry(0)[3], 17);
  EXPECT_EQ(d.entry(0)[4], 0);
  EXPECT_EQ(d.entry(0)[30] | d.entry(0)[31] << 8, 25);
  EXPECT_EQ(d.blocksFree(), 664 - 25);  // the old blocks on track 1 are free again
  EXPECT_TRUE(d.isFree(1, 0));
  EXPECT_FALSE(d.isFree(16, 15));
}

// The 1581 saves one sector after the other, from track 39 down; past
// track 1 it goes on above the directory, one sector on from sector 0.
TEST(Image, LaysOutAFileOnAD81AsThe1581Does) {
  D64 d(80);
  d.addFile("GAME", program(500, 1));
  Opened o = open(d);
  ASSERT_TRUE(o.ok) << imageError;
  ASSERT_EQ(planProgram(&o.disk, 45 * 254 - 1), 1) << imageError;
  std::vector<Sector> expected;
  for (int s = 0; s < 40; s++) expected.push_back({39, s});
  for (int s = 0; s < 5; s++) expected.push_back({38, s});
  EXPECT_EQ(planned(d, o.disk), expected);
  EXPECT_EQ(d.blocksFree(), 3160 - 45);
  // The next file, with 39 full, begins above the directory.
  fillTrack(d, 38);
  d.addFile("MORE", program(10, 2), {{1, 30}});
  Opened more = open(d, "more");
  ASSERT_TRUE(more.ok) << imageError;
  ASSERT_EQ(planProgram(&more.disk, 254), 1) << imageError;
  EXPECT_EQ(planned(d, more.disk), (std::vector<Sector>{{41, 0}}));

  D64 across(80);
  across.addFile("GAME", program(500, 1), {{1, 38}, {1, 39}});
  fillAllBut(across, {80});
  Opened o2 = open(across);
  ASSERT_TRUE(o2.ok) << imageError;
  ASSERT_EQ(planProgram(&o2.disk, 4 * 254 - 1), 1) << imageError;
  EXPECT_EQ(planned(across, o2.disk), (std::vector<Sector>{{1, 38}, {1, 39}, {80, 1}, {80, 2}}));
}

TEST(Image, FirstBlockOnTheNearestTrackWithRoomBelowBeforeAbove) {
  struct Case {
    std::vector<int> full;
    Sector first;
  };
  const Case cases[] = {
      {{}, {17, 0}}, {{17}, {19, 0}}, {{17, 19}, {16, 0}}, {{17, 19, 16}, {20, 0}},
  };
  for (const Case &c : cases) {
    D64 d;
    d.addFile("GAME", program(100, 1), {{35, 3}});
    for (int t : c.full) fillTrack(d, t);
    Opened o = open(d);
    ASSERT_TRUE(o.ok) << imageError;
    ASSERT_EQ(planProgram(&o.disk, 254), 1) << imageError;
    EXPECT_EQ(planned(d, o.disk), std::vector<Sector>{c.first}) << c.full.size() << " tracks full";
  }
}

// Past the last track on its side the file goes on across the directory,
// from the track next to it: the DOS begins that track's count at sector 0
// and still adds the interleave, so the search starts at sector 10.
TEST(Image, NearlyFullDiskCrossesTheDirectoryInDosOrder) {
  D64 d;
  d.addFile("GAME", program(100, 1), {{19, 5}});
  fillAllBut(d);
  for (int s = 0; s <= 4; s++) d.setUsed(19, s, false);
  d.setUsed(16, 3, false);
  d.setUsed(16, 14, false);
  Opened o = open(d);
  ASSERT_TRUE(o.ok) << imageError;
  ASSERT_EQ(planProgram(&o.disk, 7 * 254 - 1), 1) << imageError;
  // 19/5 is free again too: the old chain is freed first.
  const std::vector<Sector> expected = {{19, 0}, {19, 1}, {19, 2}, {19, 3}, {19, 4}, {19, 5}, {16, 14}};
  EXPECT_EQ(planned(d, o.disk), expected);
  EXPECT_EQ(d.blocksFree(), 1);
  EXPECT_TRUE(d.isFree(16, 3));
}

TEST(Image, NearlyFullDiskGoesOnAboveTheDirectoryFromBelow) {
  D64 d;
  d.addFile("GAME", program(100, 1), {{17, 9}});
  fillAllBut(d);
  for (const Sector &s : std::vector<Sector>{{17, 2}, {1, 4}, {19, 1}, {19, 12}}) d.setUsed(s.first, s.second, false);
  Opened o = open(d);
  ASSERT_TRUE(o.ok) << imageError;
  ASSERT_EQ(planProgram(&o.disk, 4 * 254 - 1), 1) << imageError;
  // Track 17 from its first free sector, then outwards to track 1 (its
  // sector counted on from 9), then across to 19 from sector 10.
  const std::vector<Sector> expected = {{17, 2}, {17, 9}, {1, 4}, {19, 12}};
  EXPECT_EQ(planned(d, o.disk), expected);
}

TEST(Image, NotEnoughRoomCountsTheProgramsOwnBlocksAndChangesNothing) {
  D64 d;
  d.addFile("GAME", program(500, 1));  // 2 blocks
  fillAllBut(d);
  d.setUsed(20, 7, false);
  const std::vector<unsigned char> before = d.bytes;
  Opened o = open(d);
  ASSERT_TRUE(o.ok) << imageError;
  EXPECT_EQ(planProgram(&o.disk, 4 * 254 - 1), 0);
  EXPECT_STREQ(imageError,
               "not enough room for the patched \"GAME\": it needs 4 blocks, the disk has 3 free with the 2 of the "
               "program as it is; free some blocks or patch the program as a file of its own");
  EXPECT_EQ(d.bytes, before);
  // Three blocks fit: the program's own two and the free one.
  EXPECT_EQ(planProgram(&o.disk, 3 * 254 - 1), 1) << imageError;
  EXPECT_EQ(d.blocksFree(), 0);
}

// The DOS takes the next block as soon as one fills: a file of exactly
// 254 x n bytes closes without using the last it took, which the BAM keeps
// taken. Where none is left, the file fits all the same.
TEST(Image, FileOfWholeBlocksKeepsTheBlockTheDosTookAfterIt) {
  for (bool spare : {true, false}) {
    SCOPED_TRACE(spare);
    D64 d;
    d.addFile("GAME", program(500, 1), {{17, 0}, {17, 10}});
    fillAllBut(d);
    d.setUsed(17, 20, false);
    if (spare) d.setUsed(17, 8, false);  // where the DOS goes on from 17/20
    Opened o = open(d);
    ASSERT_TRUE(o.ok) << imageError;
    ASSERT_EQ(planProgram(&o.disk, 3 * 254), 1) << imageError;
    EXPECT_EQ(planned(d, o.disk), (std::vector<Sector>{{17, 0}, {17, 10}, {17, 20}}));
    EXPECT_EQ(d.entry(0)[30], 3);
    EXPECT_FALSE(d.isFree(17, 8));
    EXPECT_EQ(d.blocksFree(), 0);
  }
  D64 d;
  d.addFile("GAME", program(500, 1));
  Opened o = open(d);
  ASSERT_TRUE(o.ok) << imageError;
  ASSERT_EQ(planProgram(&o.disk, 2 * 254), 1) << imageError;
  EXPECT_EQ(planned(d, o.disk), (std::vector<Sector>{{17, 0}, {17, 10}}));
  EXPECT_FALSE(d.isFree(17, 20));  // taken, and never written
  EXPECT_EQ(d.blocksFree(), 664 - 3);
}

void putBackReadsBack(int tracks) {
  D64 d(tracks, true);
  d.addFile("INTRO", program(3000, 1));
  d.addFile("GAME", program(700, 2), 0xC2);
  d.addFile("NOTES", "text", 0x81);
  const std::string intro = d.file(0), notes = d.file(2);
  const std::string errors(d.bytes.end() - d.sectors(), d.bytes.end());
  const std::string patched = program(5000, 3);
  Opened o = open(d, "game");
  ASSERT_TRUE(o.ok) << imageError;
  ASSERT_EQ(planProgram(&o.disk, patched.size()), 1) << imageError;
  putProgram(&o.disk, reinterpret_cast<const unsigned char *>(patched.data()), patched.size());

  EXPECT_EQ(d.file(1), patched);
  EXPECT_EQ(d.entry(1)[2], 0xC2);  // still a locked PRG
  EXPECT_EQ(d.entry(1)[30], static_cast<int>((patched.size() + 253) / 254));
  EXPECT_EQ(d.file(0), intro);
  EXPECT_EQ(d.file(2), notes);
  EXPECT_EQ(std::string(d.bytes.end() - d.sectors(), d.bytes.end()), errors);
  EXPECT_EQ(d.blocksFree(), unusedSectors(d));
  // The disk opens as any other, and the program is the one put there.
  Opened again = open(d, "GAME");
  ASSERT_TRUE(again.ok) << imageError;
  EXPECT_EQ(taken(again.disk), patched);
}

TEST(Image, PutBackTheProgramReadsBackAndTheBamAddsUp) {
  for (int tracks : {35, 70, 80}) {
    SCOPED_TRACE(tracks);
    putBackReadsBack(tracks);
  }
}

// Where the BAM keeps tracks 36 to 40, they take blocks; where it does
// not (the bytes hold something else), they do not.
TEST(Image, FortyTracksUseTheExtendedBamOnlyWhereOneIsKept) {
  for (int extension : {SPEEDDOS, DOLPHINDOS, NO_EXTENSION}) {
    SCOPED_TRACE(extension);
    D64 d(40, false, extension);
    if (extension == NO_EXTENSION) memset(d.bam() + 0xAB, 'X', 0xD4 - 0xAB);  // a message hidden in the BAM
    d.addFile("GAME", program(100, 1), {{36, 2}});
    fillAllBut(d, {36, 37, 38, 39, 40});
    Opened o = open(d);
    ASSERT_TRUE(o.ok) << imageError;
    if (extension != NO_EXTENSION) {
      ASSERT_EQ(planProgram(&o.disk, 2 * 254 - 1), 1) << imageError;
      EXPECT_EQ(planned(d, o.disk), (std::vector<Sector>{{36, 0}, {36, 10}}));
      EXPECT_EQ(*d.countOf(36), 15);
      EXPECT_FALSE(d.isFree(36, 10));
      EXPECT_TRUE(d.isFree(36, 2));
    } else {
      EXPECT_EQ(planProgram(&o.disk, 2 * 254 - 1), 0);
      EXPECT_STREQ(imageError,
                   "not enough room for the patched \"GAME\": it needs 2 blocks, the disk has 0 free with the 0 of "
                   "the program as it is; free some blocks or patch the program as a file of its own");
    }
  }
}

// Tracks 36 to 40 full, the BAM's entries for them are all zero, which is
// how either DOS writes full tracks: the program's own blocks there are
// its room. What stays free is then kept where either DOS keeps it.
TEST(Image, FortyTracksFullStillGiveTheProgramItsOwnBlocks) {
  for (int extension : {SPEEDDOS, DOLPHINDOS}) {
    for (int tracks : {40, 42}) {
      SCOPED_TRACE(std::to_string(extension) + " on " + std::to_string(tracks));
      for (int blocks : {13, 12}) {
        D64 d(tracks, false, extension);
        fillAllBut(d);
        std::vector<Sector> old;
        for (int s = 0; s < 13; s++) old.push_back({40, s});
        d.addFile("BIG", program(13 * 254 - 2, 1), old);
        for (int t = 36; t <= 40; t++) ASSERT_EQ(*d.countOf(t), 0);
        Opened o = open(d);
        ASSERT_TRUE(o.ok) << imageError;
        ASSERT_EQ(planProgram(&o.disk, blocks * 254 - 1), 1) << imageError;
        const std::vector<Sector> chain = planned(d, o.disk);
        EXPECT_EQ(chain.size(), static_cast<size_t>(blocks));
        for (const Sector &s : chain) EXPECT_EQ(s.first, 40);
        EXPECT_EQ(std::set<Sector>(chain.begin(), chain.end()).size(), chain.size());
        for (int at : {SPEEDDOS, DOLPHINDOS}) EXPECT_EQ(d.bam()[at + 16], 13 - blocks) << at;
      }
    }
  }
}

// The 1571 saves six sectors apart, on side 1 from track 36 out as if it
// went on from track 35, never on track 53, which holds side 1's BAM.
TEST(Image, LaysOutAFileOnAD71AsThe1571Does) {
  D64 d(70);
  d.addFile("GAME", program(100, 1), {{1, 0}});
  fillAllBut(d, {35, 52, 54});
  for (int t : {35, 52}) fillTrack(d, t);
  for (const Sector &s : std::vector<Sector>{{35, 3}, {35, 9}, {35, 15}, {52, 1}, {52, 7}}) {
    d.setUsed(s.first, s.second, false);
  }
  Opened o = open(d);
  ASSERT_TRUE(o.ok) << imageError;
  ASSERT_EQ(planProgram(&o.disk, 8 * 254 - 1), 1) << imageError;
  const std::vector<Sector> expected = {{1, 0}, {35, 9}, {35, 15}, {35, 3}, {52, 1}, {52, 7}, {54, 13}, {54, 0}};
  EXPECT_EQ(planned(d, o.disk), expected);
  EXPECT_EQ(*d.countOf(54), 17);
  // The second side's BAM is the 1571's own: its counts counted afresh
  // from the maps, the maps' sector holding nothing else.
  D64 recount(70);
  recount.addFile("GAME", program(100, 1));
  *recount.countOf(60) = 7;
  recount.at(53, 0)[0xDD] = 21;  // where cc1541 repeats the counts
  Opened again = open(recount);
  ASSERT_TRUE(again.ok) << imageError;
  ASSERT_EQ(planProgram(&again.disk, 3 * 254 - 1), 1) << imageError;
  EXPECT_EQ(*recount.countOf(60), 18);  // track 60 has 18 sectors
  EXPECT_EQ(recount.at(53, 0)[0xDD], 0);
  // A disk that is not double-sided keeps to side 0.
  D64 single(70);
  single.bam()[3] = 0;
  single.addFile("GAME", program(100, 1), {{1, 0}});
  fillAllBut(single);
  Opened one = open(single);
  ASSERT_TRUE(one.ok) << imageError;
  EXPECT_EQ(planProgram(&one.disk, 3 * 254 - 1), 0);
  EXPECT_STRNE(strstr(imageError, "it needs 3 blocks, the disk has 1 free"), nullptr) << imageError;
}

// ---------------------------------------------------------------------------
// Tape archives

T64 sampleTape() {
  T64 t(5);
  t.add("INTRO", program(300, 1));
  t.add("GAME", program(2000, 2), 0xC3C6);  // the end address old converters wrote
  t.add("TOOLS", program(900, 3));
  return t;
}

TEST(Image, TapeFindsTheFirstProgramOrOneByName) {
  T64 t = sampleTape();
  struct Case {
    const char *pattern;
    const char *found;
  };
  for (const Case &c : {Case{nullptr, "INTRO"}, Case{"game", "GAME"}, Case{"t*", "TOOLS"}, Case{"gam?", "GAME"},
                        Case{"gam", nullptr}, Case{"notes", nullptr}}) {
    const std::string label = c.pattern ? c.pattern : "(first)";
    EXPECT_EQ(finds(t.bytes, c.pattern),
              c.found != nullptr ? c.found
                                 : "error: no program \"" + label +
                                       "\" in the archive; name one of its programs: \"INTRO\", \"GAME\", \"TOOLS\"");
  }
  // Its data runs to where the next file's begins, whatever its end address says.
  std::vector<unsigned char> bytes = t.bytes;
  Opened o = open(bytes, "game");
  ASSERT_TRUE(o.ok) << imageError;
  EXPECT_EQ(taken(o.disk), program(2000, 2));
  bytes = t.bytes;
  o = open(bytes, "tools");
  ASSERT_TRUE(o.ok) << imageError;
  EXPECT_EQ(taken(o.disk), program(900, 3));
}

TEST(Image, TapePutsTheProgramInPlaceAndKeepsEveryOtherEntry) {
  for (size_t length : {5000u, 100u}) {
    SCOPED_TRACE(length);
    T64 t = sampleTape();
    std::vector<unsigned char> bytes = t.bytes;
    Opened o = open(bytes, "game", 6000);
    ASSERT_TRUE(o.ok) << imageError;
    const std::string patched = program(length, 9);
    ASSERT_EQ(planProgram(&o.disk, patched.size()), 1) << imageError;
    EXPECT_EQ(o.disk.newSize, t.bytes.size() - 2000 + length);
    putProgram(&o.disk, reinterpret_cast<const unsigned char *>(patched.data()), patched.size());
    T64 out;
    out.bytes.assign(bytes.begin(), bytes.begin() + static_cast<long>(o.disk.newSize));
    EXPECT_EQ(out.file(0), t.file(0));
    EXPECT_EQ(out.file(1), patched);
    EXPECT_EQ(out.file(2), t.file(2));
    EXPECT_EQ(memcmp(out.bytes.data(), t.bytes.data(), 64), 0);  // the header as it was
    EXPECT_EQ(memcmp(out.entry(0), t.entry(0), 32), 0);
    EXPECT_EQ(out.entry(1)[4] | out.entry(1)[5] << 8, 0x0801 + static_cast<int>(length));
    EXPECT_EQ(out.dataAt(2), t.dataAt(2) - 2000 + length);
    EXPECT_EQ(memcmp(out.entry(2), t.entry(2), 8), 0);
    EXPECT_EQ(memcmp(out.entry(2) + 12, t.entry(2) + 12, 20), 0);
    EXPECT_EQ(memcmp(out.entry(3), t.entry(3), 64), 0);  // the free entries
  }
}

TEST(Image, DamagedTapesAreRefused) {
  struct Case {
    const char *what;
    void (*damage)(T64 &);
    const char *message;
  };
  const Case cases[] = {
      {"more used than room", [](T64 &t) { t.bytes[0x24] = 9; },
       "damaged image: the archive says 9 of its 5 entries are used; repair the archive before patching on it"},
      {"entries past the end", [](T64 &t) { t.bytes[0x22] = 200; },
       "damaged image: the archive has room for 200 entries, which run past its end; repair the archive before "
       "patching on it"},
      {"data outside", [](T64 &t) { t.setDataAt(0, 100000); },
       "damaged image: the entry of \"INTRO\" puts its data at byte 100000, but the archive's data lies from byte "
       "224 to its end at 3424; repair the archive before patching on it"},
      {"data in the entries", [](T64 &t) { t.setDataAt(0, 70); },
       "damaged image: the entry of \"INTRO\" puts its data at byte 70, but the archive's data lies from byte 224 "
       "to its end at 3424; repair the archive before patching on it"},
      {"two at one place", [](T64 &t) { t.setDataAt(2, t.dataAt(0)); },
       "damaged image: \"INTRO\" and \"TOOLS\" are said to begin at the same byte; repair the archive before "
       "patching on it"},
  };
  for (const Case &c : cases) {
    T64 t = sampleTape();
    c.damage(t);
    Opened o = open(t.bytes);
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_STREQ(imageError, c.message) << c.what;
  }
}

}  // namespace
