// Small disk images (D64, D71, D81) and tape archives (T64) made in the
// tests, so that each case shows the one thing it is about: a blank disk,
// files put on the sectors named, and the few bytes a damaged image gets
// wrong. Independent of the tool's own image code.
#pragma once

#include <string>
#include <utility>
#include <vector>

using Sector = std::pair<int, int>;  // track, sector

// Where a 40-track disk keeps tracks 36 to 40 in its BAM, if it does.
enum { NO_EXTENSION = 0, SPEEDDOS = 0xC0, DOLPHINDOS = 0xAC };

struct D64 {
  std::vector<unsigned char> bytes;
  int tracks = 35;
  bool d81 = false;  // a 1581's disk: 80 tracks of 40 sectors, directory on 40
  bool d71 = false;  // a 1571's: 70 tracks, two sides of a 1541's
  int dirTrack = 18;
  int extension = NO_EXTENSION;

  // A freshly formatted disk: BAM at 18/0, an empty directory at 18/1; on
  // 40 or 42 tracks, `extension` says where the BAM keeps tracks 36 to 40.
  // With 70 tracks a D71 (double-sided: the second side's maps at 53/0,
  // track 53 taken whole); with 80 a D81: header 40/0, BAM 40/1 and 40/2,
  // directory 40/3.
  explicit D64(int tracks = 35, bool errorBytes = false, int extension = NO_EXTENSION);
  // A disk as read from an image file (its kind by its size).
  static D64 of(const std::string &image, int extension = NO_EXTENSION);

  int sectorsOn(int track) const;
  int sectors() const;
  size_t offset(int track, int sector) const;  // of the block's first byte
  unsigned char *at(int track, int sector) { return bytes.data() + offset(track, sector); }
  unsigned char *bam() { return d81 ? at(40, 1) : at(18, 0); }
  unsigned char *directory() { return d81 ? at(40, 3) : at(18, 1); }
  bool kept(int track) const;  // whether the BAM keeps the track
  unsigned char *countOf(int track);  // the BAM's count of free blocks on the track
  unsigned char *mapOf(int track);    // its map, a set bit for each free sector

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

  Sector directorySector(int k) const;  // the k-th: 18/1, 18/4, ... as the DOS adds them; 40/3, 40/4, ...
  unsigned char *entry(int n);  // the n-th directory entry
  std::vector<Sector> chain(int n);  // the blocks of entry n's file
  std::string file(int n);  // entry n's file, read along its chain
  std::string image() const { return std::string(bytes.begin(), bytes.end()); }
};

// A name as the disk holds it: ASCII letters as the C64's upper case.
std::string petsciiName(const std::string &name);

// A tape archive as C64S and its successors write one: the header, room
// for `room` entries, the data behind them in the order added.
struct T64 {
  std::vector<unsigned char> bytes;
  explicit T64(int room = 4);
  // `file` has its load address first; `end` overrides the end address
  // written (old archives often have one that is wrong).
  void add(const std::string &name, const std::string &file, int end = -1, unsigned char type = 1);
  unsigned char *entry(int n) { return bytes.data() + 64 + 32 * n; }
  int used();
  size_t dataAt(int n);
  void setDataAt(int n, size_t at);
  // Entry n's file as an emulator loads it: the start address, then the
  // data up to the next entry's or the archive's end.
  std::string file(int n);
  std::string image() const { return std::string(bytes.begin(), bytes.end()); }
};
