// libFuzzer target: a disk image, damaged at will, taken through what the
// run does with one (open, take the program out, plan its new chain, put
// it back). Input: a byte whose low two bits choose a D64's size (35 or
// 40 tracks, error bytes or none), whose bit 3 makes it a D81 instead (bit
// 0 its error bytes) and whose bit 2 says that a name follows up to a
// newline; the rest is XORed onto the image from the header on, over the
// directory and the files around it. Nothing may
// crash or hang; a refused plan leaves the image as it was, and a program
// put back reads back as it was put.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "diskimage.h"
#include "support/d64.h"

namespace {

std::vector<unsigned char> base[6];

std::string program(size_t length, unsigned char seed) {
  std::string file = "\x01\x08";
  for (size_t k = 0; k < length; k++) file.push_back(static_cast<char>(k * 13 + seed));
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  for (int variant = 0; variant < 4; variant++) {
    D64 d(variant & 2 ? 40 : 35, variant & 1, variant & 2);
    d.addFile("INTRO", program(600, 1), {{17, 0}, {17, 10}, {17, 20}});
    d.addFile("GAME", program(1200, 2), {{19, 0}, {19, 10}, {19, 1}, {19, 11}, {19, 2}});
    d.addFile("NOTES", "text", {{16, 0}}, 0x81);
    base[variant] = d.bytes;
  }
  for (int variant = 4; variant < 6; variant++) {
    D64 d(80, variant & 1);
    d.addFile("INTRO", program(600, 1), {{39, 0}, {39, 1}, {39, 2}});
    d.addFile("GAME", program(1200, 2), {{41, 0}, {41, 1}, {41, 2}, {41, 3}, {41, 4}});
    d.addFile("NOTES", "text", {{38, 0}}, 0x81);
    base[variant] = d.bytes;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool d81 = data[0] & 8;
  std::vector<unsigned char> image = base[d81 ? 4 + (data[0] & 1) : data[0] & 3];
  size_t at = 1;
  std::string pattern;
  const bool named = data[0] & 4;
  if (named) {
    while (at < size && data[at] != '\n' && pattern.size() < 40) pattern.push_back(static_cast<char>(data[at++]));
    at++;
    if (pattern.find('\0') != std::string::npos) return 0;  // not expressible as an argument
  }
  const size_t from = 256 * (d81 ? 1560 : 357);  // 40/0 or 18/0
  for (size_t k = 0; at < size; k++) image[(from + k) % image.size()] ^= data[at++];

  if (!isDiskImage(image.data(), static_cast<int64_t>(image.size()))) return 0;
  diskImage disk;
  if (!openDisk(&disk, image.data(), image.size(), named ? pattern.c_str() : nullptr)) return 0;
  unsigned char *bytes = nullptr;
  int64_t length = 0;
  if (!takeProgram(&disk, 0, &bytes, &length)) return 0;
  free(bytes);
  // A patched program is the original and 192 bytes, padded to 386 at least.
  const size_t patched = static_cast<size_t>(length) + 192 < 386 ? 386 : static_cast<size_t>(length) + 192;
  const std::vector<unsigned char> before = image;
  if (!planProgram(&disk, patched)) {
    if (image != before) abort();
    return 0;
  }
  std::vector<unsigned char> file(patched);
  for (size_t k = 0; k < patched; k++) file[k] = static_cast<unsigned char>(k * 7 + 3);
  putProgram(&disk, file.data(), patched);

  // The image as written opens again, finds the same program and holds it.
  const int entry = disk.entry;
  if (!openDisk(&disk, image.data(), image.size(), named ? pattern.c_str() : nullptr)) abort();
  if (disk.entry != entry) abort();
  if (!takeProgram(&disk, 0, &bytes, &length)) abort();
  if (static_cast<size_t>(length) != patched || memcmp(bytes, file.data(), patched) != 0) abort();
  free(bytes);
  return 0;
}
