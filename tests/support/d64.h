// Small D64 images made in the tests, so that each case shows the one
// thing it is about: a blank disk, files put on the sectors named, and
// the few bytes a damaged disk gets wrong. Independent of the tool's own
// disk code.
#pragma once

#include <string>
#include <utility>
#include <vector>

using Sector = std::pair<int, int>;  // track, sector

struct D64 {
  std::vector<unsigned char> bytes;
  int tracks = 35;
  bool d81 = false;  // a 1581's disk: 80 tracks of 40 sectors, directory on 40
  int dirTrack = 18;

  // A freshly formatted disk: BAM at 18/0, an empty directory at 18/1;
  // `speedDos` keeps tracks 36 to 40 in the BAM as SpeedDOS does. With 80
  // tracks a D81: header 40/0, BAM 40/1 and 40/2, directory 40/3.
  explicit D64(int tracks = 35, bool errorBytes = false, bool speedDos = false);
  // A disk as read from an image file (its kind by its size).
  static D64 of(const std::string &image);

  int sectorsOn(int track) const;
  int sectors() const { return tracks == 80 ? 3200 : tracks == 40 ? 768 : 683; }
  size_t offset(int track, int sector) const;  // of the block's first byte
  unsigned char *at(int track, int sector) { return bytes.data() + offset(track, sector); }
  unsigned char *bam() { return d81 ? at(40, 1) : at(18, 0); }
  unsigned char *directory() { return d81 ? at(40, 3) : at(18, 1); }
  unsigned char *bamEntry(int track);

  void setUsed(int track, int sector, bool used);
  bool isFree(int track, int sector);
  int blocksFree();  // as a directory listing counts them: all tracks but the directory's

  // Writes `file` (load address included) into the given blocks, linked in
  // that order, marks them used and adds a directory entry for it.
  // `type` is the entry's type byte ($82 a closed PRG).
  void addFile(const std::string &name, const std::string &file, const std::vector<Sector> &blocks,
               unsigned char type = 0x82);
  // The same on the first free blocks from track 1 up, one after another.
  std::vector<Sector> addFile(const std::string &name, const std::string &file, unsigned char type = 0x82);

  unsigned char *entry(int n);  // the n-th directory entry
  std::vector<Sector> chain(int n);  // the blocks of entry n's file
  std::string file(int n);  // entry n's file, read along its chain
  std::string image() const { return std::string(bytes.begin(), bytes.end()); }
};

// A name as the disk holds it: ASCII letters as the C64's upper case.
std::string petsciiName(const std::string &name);
