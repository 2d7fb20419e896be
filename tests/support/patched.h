// What a patched program must look like, built from the reference block
// (tests/data/startup_block.hex) and the patched file layout, never from
// the tool's own block.
#pragma once

#include <optional>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

struct Slot {
  int pin;
  int value;  // key value for a button, level for the enable line
};

struct Config {
  std::vector<Slot> buttons;      // up to four, in slot order
  std::optional<Slot> enable;
};

// The 192-byte block as the reference file holds it, before patching.
const Bytes &referenceBlock();

// A program file: load address $0801 (or `load`), then `body`.
std::string programFile(const Bytes &body, unsigned load = 0x0801);

// A body of `length` bytes that shows misplaced or missing bytes.
Bytes patternBody(size_t length, unsigned seed = 1);

// The file dravel must write for this body and configuration.
std::string expectedPatched(const Bytes &body, const Config &config);
