#include "support/d64.h"

#include <string.h>

int D64::sectorsOn(int track) const {
  if (d81) return 40;
  const int t = d71 && track > 35 ? track - 35 : track;
  return t <= 17 ? 21 : t <= 24 ? 19 : t <= 30 ? 18 : 17;
}

int D64::sectors() const {
  int n = 0;
  for (int t = 1; t <= tracks; t++) n += sectorsOn(t);
  return n;
}

size_t D64::offset(int track, int sector) const {
  size_t index = 0;
  for (int t = 1; t < track; t++) index += static_cast<size_t>(sectorsOn(t));
  return 256 * (index + static_cast<size_t>(sector));
}

D64::D64(int trackCount, bool errorBytes, int ext)
    : tracks(trackCount), d81(trackCount == 80), d71(trackCount == 70), dirTrack(trackCount == 80 ? 40 : 18),
      extension(trackCount == 40 || trackCount == 42 ? ext : NO_EXTENSION) {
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
    for (int s = 1; s <= 2; s++) {
      at(40, s)[2] = 0x44;
      at(40, s)[3] = 0xBB;
    }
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
  if (d71) b[3] = 0x80;
  for (int t = 1; t <= tracks; t++) {
    if (!kept(t)) continue;
    for (int s = 0; s < sectorsOn(t); s++) setUsed(t, s, t == 53 && d71);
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

D64 D64::of(const std::string &image, int extension) {
  const size_t sectors = image.size() / 256;
  const int tracks = sectors >= 3200 ? 80 : sectors >= 1366 ? 70 : sectors >= 802 ? 42 : sectors >= 768 ? 40 : 35;
  D64 d(tracks, false, extension);
  d.bytes.assign(image.begin(), image.end());
  return d;
}

bool D64::kept(int track) const {
  if (d81 || d71) return track <= tracks;
  return track <= 35 || (extension != NO_EXTENSION && track <= 40);
}

unsigned char *D64::countOf(int track) {
  if (d81) return bam() + (track > 40 ? 256 : 0) + 0x10 + 6 * ((track - 1) % 40);
  if (track <= 35) return bam() + 4 * track;
  if (d71) return bam() + 0xDD + (track - 36);
  return bam() + extension + 4 * (track - 36);
}

unsigned char *D64::mapOf(int track) {
  if (d71 && track > 35) return at(53, 0) + 3 * (track - 36);
  return countOf(track) + 1;
}

void D64::setUsed(int track, int sector, bool used) {
  unsigned char *count = countOf(track), *map = mapOf(track) + sector / 8;
  const unsigned char bit = static_cast<unsigned char>(1 << (sector % 8));
  const bool wasFree = *map & bit;
  if (used && wasFree) {
    *map &= static_cast<unsigned char>(~bit);
    (*count)--;
  } else if (!used && !wasFree) {
    *map |= bit;
    (*count)++;
  }
}

bool D64::isFree(int track, int sector) { return mapOf(track)[sector / 8] >> (sector % 8) & 1; }

int D64::blocksFree() {
  int n = 0;
  for (int t = 1; t <= (d81 || d71 ? tracks : 35); t++) n += t == dirTrack ? 0 : *countOf(t);
  return n;
}

std::string petsciiName(const std::string &name) {
  std::string out;
  for (char c : name) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c);
  return out;
}

Sector D64::directorySector(int k) const { return d81 ? Sector{40, 3 + k} : Sector{18, 1 + 3 * k}; }

unsigned char *D64::entry(int n) {
  const Sector s = directorySector(n / 8);
  return at(s.first, s.second) + 32 * (n % 8);
}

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
    if (kept(blocks[k].first)) setUsed(blocks[k].first, blocks[k].second, true);
  }
  int n = 0;
  while (entry(n)[5] != 0) n++;  // a name is padded, never a zero byte
  if (n > 0 && n % 8 == 0) {  // a new directory block, linked behind the last
    const Sector last = directorySector(n / 8 - 1), next = directorySector(n / 8);
    at(last.first, last.second)[0] = static_cast<unsigned char>(next.first);
    at(last.first, last.second)[1] = static_cast<unsigned char>(next.second);
    at(next.first, next.second)[1] = 0xFF;
    setUsed(next.first, next.second, true);
  }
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
  for (int t = 1; t <= tracks && blocks.size() < needed; t++) {
    for (int s = 0; s < sectorsOn(t) && blocks.size() < needed; s++) {
      if (t != dirTrack && kept(t) && isFree(t, s)) blocks.push_back({t, s});
    }
  }
  addFile(name, file, blocks, type);
  return blocks;
}

std::vector<Sector> D64::chain(int n) {
  std::vector<Sector> blocks;
  for (int t = entry(n)[3], s = entry(n)[4]; t != 0 && blocks.size() < 3200;) {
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

// ---------------------------------------------------------------------------

static void putWord(unsigned char *p, size_t value, int bytes) {
  for (int k = 0; k < bytes; k++) p[k] = static_cast<unsigned char>(value >> (8 * k));
}

static size_t getWord(const unsigned char *p, int bytes) {
  size_t value = 0;
  for (int k = bytes - 1; k >= 0; k--) value = value << 8 | p[k];
  return value;
}

T64::T64(int room) {
  bytes.assign(64 + 32 * static_cast<size_t>(room), 0);
  const char signature[] = "C64S tape image file";
  memcpy(bytes.data(), signature, sizeof signature - 1);
  putWord(bytes.data() + 0x20, 0x0101, 2);
  putWord(bytes.data() + 0x22, static_cast<size_t>(room), 2);
  memset(bytes.data() + 0x28, ' ', 24);
  memcpy(bytes.data() + 0x28, "TEST TAPE", 9);
}

int T64::used() { return static_cast<int>(getWord(bytes.data() + 0x24, 2)); }

size_t T64::dataAt(int n) { return getWord(entry(n) + 8, 4); }

void T64::setDataAt(int n, size_t at) { putWord(entry(n) + 8, at, 4); }

void T64::add(const std::string &name, const std::string &file, int end, unsigned char type) {
  const int n = used();
  unsigned char *e = entry(n);
  const size_t start = getWord(reinterpret_cast<const unsigned char *>(file.data()), 2);
  e[0] = type;
  e[1] = 0x82;
  putWord(e + 2, start, 2);
  putWord(e + 4, end >= 0 ? static_cast<size_t>(end) : start + file.size() - 2, 2);
  putWord(e + 8, bytes.size(), 4);
  memset(e + 16, ' ', 16);
  const std::string petscii = petsciiName(name);
  memcpy(e + 16, petscii.data(), petscii.size() < 16 ? petscii.size() : 16);
  bytes.insert(bytes.end(), file.begin() + 2, file.end());
  putWord(bytes.data() + 0x24, static_cast<size_t>(n + 1), 2);
}

std::string T64::file(int n) {
  const size_t at = dataAt(n);
  size_t end = bytes.size();
  for (int i = 0; i < used(); i++) {
    if (dataAt(i) > at && dataAt(i) < end) end = dataAt(i);
  }
  std::string out(reinterpret_cast<const char *>(entry(n) + 2), 2);
  return out + std::string(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(end));
}
