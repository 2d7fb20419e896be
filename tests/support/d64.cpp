#include "support/d64.h"

#include <string.h>

int D64::sectorsOn(int track) const {
  if (d81) return 40;
  return track <= 17 ? 21 : track <= 24 ? 19 : track <= 30 ? 18 : 17;
}

size_t D64::offset(int track, int sector) const {
  size_t index = 0;
  for (int t = 1; t < track; t++) index += static_cast<size_t>(sectorsOn(t));
  return 256 * (index + static_cast<size_t>(sector));
}

D64::D64(int trackCount, bool errorBytes, bool speedDos)
    : tracks(trackCount), d81(trackCount == 80), dirTrack(trackCount == 80 ? 40 : 18) {
  const size_t count = static_cast<size_t>(sectors());
  bytes.assign(count * (errorBytes ? 257 : 256), 0);
  if (errorBytes) memset(bytes.data() + 256 * count, 1, count);  // 1: no error
  if (d81) {
    unsigned char *header = at(40, 0);
    header[0] = 40;
    header[1] = 3;
    header[2] = 0x44;
    memset(header + 4, 0xA0, 25);
    memcpy(header + 4, "TEST", 4);
    at(40, 1)[0] = 40;
    at(40, 1)[1] = 2;
    at(40, 2)[1] = 0xFF;
    for (int t = 1; t <= 80; t++) {
      for (int s = 0; s < 40; s++) setUsed(t, s, false);
    }
    for (int s = 0; s <= 3; s++) setUsed(40, s, true);
    at(40, 3)[1] = 0xFF;
    return;
  }
  unsigned char *b = bam();
  b[0] = 18;
  b[1] = 1;
  b[2] = 0x41;
  for (int t = 1; t <= 35 || (speedDos && t <= 40); t++) {
    for (int s = 0; s < sectorsOn(t); s++) setUsed(t, s, false);
  }
  memset(b + 0x90, 0xA0, 27);
  memcpy(b + 0x90, "TEST", 4);
  b[0xA2] = '0';
  b[0xA3] = '1';
  b[0xA5] = '2';
  b[0xA6] = 'A';
  setUsed(18, 0, true);
  setUsed(18, 1, true);
  at(18, 1)[1] = 0xFF;
}

D64 D64::of(const std::string &image) {
  const size_t sectors = image.size() / 256;
  D64 d(sectors >= 3200 ? 80 : sectors >= 768 ? 40 : 35);
  d.bytes.assign(image.begin(), image.end());
  return d;
}

unsigned char *D64::bamEntry(int track) {
  if (d81) return bam() + (track > 40 ? 256 : 0) + 0x10 + 6 * ((track - 1) % 40);
  return track <= 35 ? bam() + 4 * track : bam() + 0xC0 + 4 * (track - 36);
}

void D64::setUsed(int track, int sector, bool used) {
  unsigned char *e = bamEntry(track);
  const unsigned char bit = static_cast<unsigned char>(1 << (sector % 8));
  const bool wasFree = e[1 + sector / 8] & bit;
  if (used && wasFree) {
    e[1 + sector / 8] &= static_cast<unsigned char>(~bit);
    e[0]--;
  } else if (!used && !wasFree) {
    e[1 + sector / 8] |= bit;
    e[0]++;
  }
}

bool D64::isFree(int track, int sector) { return bamEntry(track)[1 + sector / 8] >> (sector % 8) & 1; }

int D64::blocksFree() {
  int n = 0;
  for (int t = 1; t <= (d81 ? 80 : 35); t++) n += t == dirTrack ? 0 : bamEntry(t)[0];
  return n;
}

std::string petsciiName(const std::string &name) {
  std::string out;
  for (char c : name) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c);
  return out;
}

unsigned char *D64::entry(int n) { return directory() + 32 * n; }

void D64::addFile(const std::string &name, const std::string &file, const std::vector<Sector> &blocks,
                  unsigned char type) {
  for (size_t k = 0; k < blocks.size(); k++) {
    unsigned char *b = at(blocks[k].first, blocks[k].second);
    const size_t from = 254 * k, n = file.size() - from < 254 ? file.size() - from : 254;
    if (k + 1 < blocks.size()) {
      b[0] = static_cast<unsigned char>(blocks[k + 1].first);
      b[1] = static_cast<unsigned char>(blocks[k + 1].second);
    } else {
      b[0] = 0;
      b[1] = static_cast<unsigned char>(n + 1);
    }
    if (from < file.size()) memcpy(b + 2, file.data() + from, n);
    setUsed(blocks[k].first, blocks[k].second, true);
  }
  int n = 0;
  while (entry(n)[5] != 0) n++;  // a name is padded, never a zero byte
  unsigned char *e = entry(n);
  e[2] = type;
  e[3] = static_cast<unsigned char>(blocks.empty() ? 0 : blocks[0].first);
  e[4] = static_cast<unsigned char>(blocks.empty() ? 0 : blocks[0].second);
  memset(e + 5, 0xA0, 16);
  const std::string petscii = petsciiName(name);
  memcpy(e + 5, petscii.data(), petscii.size() < 16 ? petscii.size() : 16);
  e[30] = static_cast<unsigned char>(blocks.size() & 0xFF);
  e[31] = static_cast<unsigned char>(blocks.size() >> 8);
}

std::vector<Sector> D64::addFile(const std::string &name, const std::string &file, unsigned char type) {
  std::vector<Sector> blocks;
  const size_t needed = file.empty() ? 1 : (file.size() + 253) / 254;
  for (int t = 1; t <= (d81 ? 80 : 35) && blocks.size() < needed; t++) {
    for (int s = 0; s < sectorsOn(t) && blocks.size() < needed; s++) {
      if (t != dirTrack && isFree(t, s)) blocks.push_back({t, s});
    }
  }
  addFile(name, file, blocks, type);
  return blocks;
}

std::vector<Sector> D64::chain(int n) {
  std::vector<Sector> blocks;
  for (int t = entry(n)[3], s = entry(n)[4]; t != 0 && blocks.size() < 800;) {
    blocks.push_back({t, s});
    const unsigned char *b = at(t, s);
    t = b[0];
    s = b[1];
  }
  return blocks;
}

std::string D64::file(int n) {
  std::string out;
  for (const Sector &s : chain(n)) {
    const unsigned char *b = at(s.first, s.second);
    out.append(reinterpret_cast<const char *>(b + 2), b[0] != 0 ? 254 : b[1] - 1);
  }
  return out;
}
