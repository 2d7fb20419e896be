// libFuzzer target: a disk image or tape archive, damaged at will, taken
// through what the run does with one (open, take the program out, plan its
// new place, put it back). Input: a byte that chooses the image, whose bit
// 2 says that a name follows up to a newline; the rest is XORed onto the
// image from its BAM (a tape's from its header's counts) on, over the
// directory and the files around it. The byte: bit 5 a T64; else bit 4 a
// D71, bit 3 a D81 (bit 0 error bytes on either); else a D64, bit 0 error
// bytes, bit 1 40 tracks (bit 6 the BAM's extension where DolphinDOS keeps
// it), bit 7 42. Nothing may crash or hang; a refused plan leaves the image
// as it was, and a program put back reads back as it was put.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "diskimage.h"
#include "support/d64.h"

namespace {

std::map<int, std::vector<unsigned char>> base;

std::string program(size_t length, unsigned char seed) {
  std::string file = "\x01\x08";
  for (size_t k = 0; k < length; k++) file.push_back(static_cast<char>(k * 13 + seed));
  return file;
}

D64 disk(int tracks, bool errorBytes, int extension) {
  D64 d(tracks, errorBytes, extension);
  const int dir = d.dirTrack;
  d.addFile("INTRO", program(600, 1), {{dir - 1, 0}, {dir - 1, 10}, {dir - 1, 20}});
  d.addFile("GAME", program(1200, 2), {{dir + 1, 0}, {dir + 1, 10}, {dir + 1, 1}, {dir + 1, 11}, {dir + 1, 2}});
  d.addFile("NOTES", "text", {{dir - 2, 0}}, 0x81);
  return d;
}

// The image the choice byte names, and where its damage begins.
const std::vector<unsigned char> &image(int choice, size_t *from) {
  const bool errors = choice & 1;
  int key = choice & 0xFF;
  if (choice & 0x20) {
    key = 0x20;
    *from = 0x22;
  } else if (choice & 0x10) {
    key = 0x10 | errors;
    *from = 256 * 357;  // 18/0
  } else if (choice & 0x08) {
    key = 0x08 | errors;
    *from = 256 * 1560;  // 40/0
  } else {
    key = choice & 0xC3;
    *from = 256 * 357;
  }
  auto found = base.find(key);
  if (found != base.end()) return found->second;
  std::vector<unsigned char> &bytes = base[key];
  if (key == 0x20) {
    T64 t(4);
    t.add("INTRO", program(600, 1));
    t.add("GAME", program(1200, 2), 0xC3C6);
    t.add("TOOLS", program(300, 3));
    bytes = t.bytes;
  } else if (key & 0x10) {
    bytes = disk(70, errors, NO_EXTENSION).bytes;
  } else if (key & 0x08) {
    bytes = disk(80, errors, NO_EXTENSION).bytes;
  } else {
    const int tracks = key & 0x80 ? 42 : key & 2 ? 40 : 35;
    bytes = disk(tracks, errors, key & 0x40 ? DOLPHINDOS : SPEEDDOS).bytes;
  }
  return bytes;
}

bool opened(diskImage *disk, std::vector<unsigned char> &bytes, size_t size, const char *pattern) {
  return recogniseImage(bytes.data(), static_cast<int64_t>(size)) == 1 &&
         openImage(disk, bytes.data(), size, bytes.size(), pattern) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t from = 0;
  const std::vector<unsigned char> &chosen = image(data[0], &from);
  const size_t imageSize = chosen.size();
  // Room for a tape to grow by the largest program put back below.
  std::vector<unsigned char> bytes(chosen);
  bytes.resize(imageSize + 60000);
  size_t at = 1;
  std::string pattern;
  const bool named = data[0] & 4;
  if (named) {
    while (at < size && data[at] != '\n' && pattern.size() < 40) pattern.push_back(static_cast<char>(data[at++]));
    at++;
    if (pattern.find('\0') != std::string::npos) return 0;  // not expressible as an argument
  }
  for (size_t k = 0; at < size; k++) bytes[(from + k) % imageSize] ^= data[at++];

  const char *wanted = named ? pattern.c_str() : nullptr;
  diskImage disk;
  if (!opened(&disk, bytes, imageSize, wanted)) return 0;
  unsigned char *program = nullptr;
  int64_t length = 0;
  if (!takeProgram(&disk, 0, &program, &length)) return 0;
  const bool loadsAt0801 = program[0] == 0x01 && program[1] == 0x08;
  free(program);
  if (!loadsAt0801) return 0;  // the run refuses it before any plan
  // A patched program is the original and 192 bytes, padded to 386 at least.
  const size_t patched = static_cast<size_t>(length) + 192 < 386 ? 386 : static_cast<size_t>(length) + 192;
  if (patched > 51200) return 0;  // refused as too big before any plan
  const std::vector<unsigned char> before = bytes;
  if (!planProgram(&disk, patched)) {
    if (bytes != before) abort();
    return 0;
  }
  std::vector<unsigned char> file(patched);
  file[0] = 0x01;
  file[1] = 0x08;
  for (size_t k = 2; k < patched; k++) file[k] = static_cast<unsigned char>(k * 7 + 3);
  putProgram(&disk, file.data(), patched);

  // The image as written opens again, finds the same program and holds it.
  const int entry = disk.entry;
  if (!opened(&disk, bytes, disk.newSize, wanted)) abort();
  if (disk.entry != entry) abort();
  if (!takeProgram(&disk, 0, &program, &length)) abort();
  if (static_cast<size_t>(length) != patched || memcmp(program, file.data(), patched) != 0) abort();
  free(program);
  return 0;
}
