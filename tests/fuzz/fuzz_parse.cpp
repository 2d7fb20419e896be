// libFuzzer target: one run's sequence of specifications through `parse`.
// The input is split at newlines into specifications, handed over in order
// until one is refused, as the run does. The block filled afterwards must
// hold what the accepted ones say and nothing else: each button in the next
// slot, on a native port, with its key's value; the switch's line and
// level; NOPs over every slot left unset; every other byte as it was.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "c64/code.h"
#include "mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  resetRecords();
  std::vector<std::string> specs(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '\n') {
      specs.emplace_back();
    } else {
      specs.back().push_back(static_cast<char>(data[i]));
    }
  }
  // Slots: buttons at 19 + 7 * n (line at +1, key at +3), the enable line
  // at 47 (15 bytes, line at +6, level at +11).
  unsigned char expected[192];
  memcpy(expected, code, sizeof expected);
  memset(expected + 19, 0xEA, 61 - 19 + 1);
  int buttonsAccepted = 0;
  bool lineAccepted = false;
  for (const std::string &spec : specs) {
    const char *s = spec.c_str();  // as the command line hands it over: up to a zero byte
    if (!parse(s)) break;
    if (strlen(s) < 4 || s[0] < 'a' || s[0] > 'z' || s[1] < '0' || s[1] > '7' || s[2] != ':') abort();
    const int pin = (s[0] - 'a') * 8 + (s[1] - '0');
    const int key = getKey(s + 3);
    if (key >= 0) {
      if (buttonsAccepted >= buttonCount || pin >= 16) abort();
      unsigned char *slot = expected + 19 + 7 * buttonsAccepted++;
      memcpy(slot, code + (slot - expected), 7);
      slot[1] = static_cast<unsigned char>(pin);
      slot[3] = symbols[key].keycode;
    } else {
      if (lineAccepted || !isSwitch(s + 3)) abort();
      lineAccepted = true;
      memcpy(expected + 47, code + 47, 15);
      expected[47 + 6] = static_cast<unsigned char>(pin);
      expected[47 + 11] = static_cast<unsigned char>(getSwitchValue(s + 3));
    }
  }
  unsigned char block[192];
  memcpy(block, code, sizeof block);
  fillBlock(block);
  if (memcmp(block, expected, sizeof block) != 0) abort();
  return 0;
}
