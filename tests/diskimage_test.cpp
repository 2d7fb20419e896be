// The disk-image unit in process: which files are images, which program a
// name finds, where the patched program goes and what the BAM says after.

#include "diskimage.h"

#include <string.h>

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

struct Opened {
  diskImage disk;
  bool ok;
};

Opened open(D64 &d, const char *pattern = nullptr) {
  Opened o;
  o.ok = openDisk(&o.disk, d.bytes.data(), d.bytes.size(), pattern) == 1;
  return o;
}

std::string name(const diskImage &disk) {
  char n[17];
  programName(&disk, n);
  return n;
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

// Sectors on tracks other than the directory's that no file's chain holds.
int unusedSectors(D64 &d) {
  std::vector<bool> held(d.bytes.size() / 256, false);
  for (int n = 0; n < 8 && d.entry(n)[5] != 0; n++) {
    for (const Sector &s : d.chain(n)) held[d.offset(s.first, s.second) / 256] = true;
  }
  int unused = 0;
  for (int t = 1; t <= (d.d81 ? 80 : 35); t++) {
    for (int s = 0; s < d.sectorsOn(t); s++) unused += t != d.dirTrack && !held[d.offset(t, s) / 256];
  }
  return unused;
}

TEST(DiskImage, RecognisedByItsSizeAndItsBamLink) {
  struct Case {
    size_t size;
    int track, sector;
    int expected;
  };
  const Case cases[] = {
      {174848, 18, 1, 1}, {175531, 18, 1, 1}, {196608, 18, 1, 1}, {197376, 18, 1, 1},
      {174847, 18, 1, 0}, {174849, 18, 1, 0}, {197377, 18, 1, 0}, {51200, 18, 1, 0},
      {174848, 18, 4, 0}, {174848, 17, 1, 0}, {174848, 0, 0, 0},
      // D81: the header at 40/0 links to 40/3.
      {819200, 40, 3, 1}, {822400, 40, 3, 1}, {819200, 40, 1, 0}, {819201, 40, 3, 0}, {819200, 18, 1, 0},
  };
  for (const Case &c : cases) {
    std::vector<unsigned char> bytes(c.size < 830000 ? 830000 : c.size, 0);
    const size_t header = c.size >= 819200 ? 256 * 1560 : 256 * 357;  // 40/0, 18/0
    bytes[header] = static_cast<unsigned char>(c.track);
    bytes[header + 1] = static_cast<unsigned char>(c.sector);
    EXPECT_EQ(isDiskImage(bytes.data(), static_cast<int64_t>(c.size)), c.expected)
        << c.size << " bytes, BAM link " << c.track << "/" << c.sector;
  }
}

TEST(DiskImage, NamesFindProgramsAsTheDosMatchesThem) {
  D64 d;
  d.addFile("NOTES", "plain text", 0x81);         // a SEQ file comes first
  d.addFile("GONE", program(10, 1), 0x00);        // scratched
  d.addFile("OPEN", program(10, 2), 0x02);        // never closed
  d.addFile("GAME", program(300, 3));
  d.addFile("GAMES", program(300, 4));
  d.addFile("INTRO 2", program(10, 5), 0xC2);     // locked
  d.addFile("ABCDEFGHIJKLMNOP", program(10, 6));  // all 16 characters
  struct Case {
    const char *pattern;
    const char *found;  // null: no program
  };
  const Case cases[] = {
      {nullptr, "GAME"}, {"game", "GAME"}, {"GAME", "GAME"}, {"GaMe", "GAME"}, {"games", "GAMES"},
      {"gam", nullptr}, {"gamesx", nullptr}, {"gam*", "GAME"}, {"games*", "GAMES"}, {"*", "GAME"},
      {"g?mes", "GAMES"}, {"????", "GAME"}, {"???", nullptr}, {"intro 2", "INTRO 2"}, {"i*", "INTRO 2"},
      {"notes", nullptr}, {"open", nullptr}, {"gone", nullptr}, {"", nullptr},
      {"abcdefghijklmnop", "ABCDEFGHIJKLMNOP"}, {"abcdefghijklmnopq", nullptr},
      {"abcdefghijklmnop*", "ABCDEFGHIJKLMNOP"}, {"abc*xyz", "ABCDEFGHIJKLMNOP"},
  };
  for (const Case &c : cases) {
    Opened o = open(d, c.pattern);
    const std::string label = c.pattern ? c.pattern : "(first)";
    if (c.found == nullptr) {
      EXPECT_FALSE(o.ok) << label;
      EXPECT_EQ(std::string(imageError), "no program \"" + label +
                                             "\" on the disk; name one of its programs: \"GAME\", \"GAMES\", "
                                             "\"INTRO 2\", \"ABCDEFGHIJKLMNOP\"");
    } else {
      ASSERT_TRUE(o.ok) << label << ": " << imageError;
      EXPECT_EQ(name(o.disk), c.found) << label;
    }
  }
}

TEST(DiskImage, LettersOfEitherCaseOnTheDiskMatch) {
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
TEST(DiskImage, EntriesWithoutBlocksAreNoObstacle) {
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

TEST(DiskImage, DiskWithoutProgramsSaysSo) {
  D64 d;
  d.addFile("NOTES", "text", 0x81);
  EXPECT_FALSE(open(d).ok);
  EXPECT_STREQ(imageError, "no program on the disk to patch");
}

TEST(DiskImage, TakesTheProgramAlongItsChain) {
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

// Where the 1541's DOS puts a file on an empty disk: track 17 first, at
// interleave 10, one sector early each time past the end of the track;
// then the next track out, the sector counted on from the last one.
TEST(DiskImage, LaysOutTheFileAsTheDosSavesIt) {
  D64 d;
  d.addFile("GAME", program(500, 1));  // on track 1, as cc1541 puts it
  Opened o = open(d);
  ASSERT_TRUE(o.ok) << imageError;
  ASSERT_EQ(planProgram(&o.disk, 25 * 254), 1) << imageError;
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

// The 1581 saves one sector after the other, from track 39 down.
TEST(DiskImage, LaysOutAFileOnAD81AsThe1581Does) {
  D64 d(80);
  d.addFile("GAME", program(500, 1));
  Opened o = open(d);
  ASSERT_TRUE(o.ok) << imageError;
  ASSERT_EQ(planProgram(&o.disk, 45 * 254), 1) << imageError;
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
}

TEST(DiskImage, FirstBlockOnTheNearestTrackWithRoomBelowBeforeAbove) {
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
// from the track next to it, at sector 0; the free sector found from there.
TEST(DiskImage, NearlyFullDiskFillsTheLastFreeBlocksInDosOrder) {
  D64 d;
  d.addFile("GAME", program(100, 1), {{19, 5}});
  for (int t = 1; t <= 35; t++) {
    if (t != 18) fillTrack(d, t);
  }
  for (int s = 0; s <= 4; s++) d.setUsed(19, s, false);
  d.setUsed(16, 3, false);
  d.setUsed(16, 4, false);
  Opened o = open(d);
  ASSERT_TRUE(o.ok) << imageError;
  ASSERT_EQ(planProgram(&o.disk, 7 * 254), 1) << imageError;
  // 19/5 is free again too: the old chain is freed first.
  const std::vector<Sector> expected = {{19, 0}, {19, 1}, {19, 2}, {19, 3}, {19, 4}, {19, 5}, {16, 3}};
  EXPECT_EQ(planned(d, o.disk), expected);
  EXPECT_EQ(d.blocksFree(), 1);
}

TEST(DiskImage, NearlyFullDiskGoesOnAboveTheDirectoryFromBelow) {
  D64 d;
  d.addFile("GAME", program(100, 1), {{17, 9}});
  for (int t = 1; t <= 35; t++) {
    if (t != 18) fillTrack(d, t);
  }
  for (const Sector &s : std::vector<Sector>{{17, 2}, {1, 4}, {19, 1}}) d.setUsed(s.first, s.second, false);
  Opened o = open(d);
  ASSERT_TRUE(o.ok) << imageError;
  ASSERT_EQ(planProgram(&o.disk, 4 * 254), 1) << imageError;
  // Track 17 from its first free sector, then outwards to track 1 (its
  // sector counted on from 9), then across to 19.
  const std::vector<Sector> expected = {{17, 2}, {17, 9}, {1, 4}, {19, 1}};
  EXPECT_EQ(planned(d, o.disk), expected);
}

TEST(DiskImage, NotEnoughRoomCountsTheProgramsOwnBlocksAndChangesNothing) {
  D64 d;
  d.addFile("GAME", program(500, 1));  // 2 blocks
  for (int t = 1; t <= 35; t++) {
    if (t != 18) fillTrack(d, t);
  }
  d.setUsed(20, 7, false);
  const std::vector<unsigned char> before = d.bytes;
  Opened o = open(d);
  ASSERT_TRUE(o.ok) << imageError;
  EXPECT_EQ(planProgram(&o.disk, 4 * 254), 0);
  EXPECT_STREQ(imageError,
               "not enough room for the patched \"GAME\": it needs 4 blocks, the disk has 3 free with the 2 of the "
               "program as it is; free some blocks or patch the program as a file of its own");
  EXPECT_EQ(d.bytes, before);
  // Three blocks fit: the program's own two and the free one.
  EXPECT_EQ(planProgram(&o.disk, 3 * 254), 1) << imageError;
  EXPECT_EQ(d.blocksFree(), 0);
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
  unsigned char *bytes = nullptr;
  int64_t size = 0;
  ASSERT_EQ(takeProgram(&again.disk, 0, &bytes, &size), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), static_cast<size_t>(size)), patched);
  free(bytes);
}

TEST(DiskImage, PutBackTheProgramReadsBackAndTheBamAddsUp) {
  {
    SCOPED_TRACE("D64");
    putBackReadsBack(35);
  }
  {
    SCOPED_TRACE("D81");
    putBackReadsBack(80);
  }
}

TEST(DiskImage, FortyTracksUseTheExtendedBamOnlyWhereOneIsKept) {
  for (bool speedDos : {true, false}) {
    D64 d(40, false, speedDos);
    d.addFile("GAME", program(100, 1), {{36, 2}});
    for (int t = 1; t <= 35; t++) {
      if (t != 18) fillTrack(d, t);
    }
    Opened o = open(d);
    ASSERT_TRUE(o.ok) << imageError;
    if (speedDos) {
      ASSERT_EQ(planProgram(&o.disk, 2 * 254), 1) << imageError;
      EXPECT_EQ(planned(d, o.disk), (std::vector<Sector>{{36, 0}, {36, 10}}));
      EXPECT_EQ(d.bamEntry(36)[0], 15);
      EXPECT_FALSE(d.isFree(36, 10));
      EXPECT_TRUE(d.isFree(36, 2));
    } else {
      EXPECT_EQ(planProgram(&o.disk, 2 * 254), 0);
      EXPECT_STRNE(strstr(imageError, "it needs 2 blocks, the disk has 0 free"), nullptr) << imageError;
    }
  }
}

}  // namespace
