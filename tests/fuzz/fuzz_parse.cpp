// libFuzzer target: one run's sequence of specifications through `parse`.
// The input is split at newlines into specifications, handed over in order
// until one is refused, as the run does. The records must stay consistent.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "reset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  resetRun(nullptr);
  std::vector<std::string> specs(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '\n') {
      specs.emplace_back();
    } else {
      specs.back().push_back(static_cast<char>(data[i]));
    }
  }
  int buttonsAccepted = 0;
  for (const std::string &s : specs) {
    const unsigned char before = current;
    if (!parse(s.c_str())) break;
    // An accepted button took exactly the next slot, on a native port.
    if (current != before) {
      if (current != before + 1 || before >= BUTTON_COUNT) abort();
      const mapping &b = buttons[before];
      if (!b.defined || b.pin >= 16) abort();
      buttonsAccepted++;
    } else if (!line->defined || line->pin > 207 || line->value > 1) {
      abort();
    }
  }
  for (int i = 0; i < BUTTON_COUNT; i++) {
    if (buttons[i].defined != (i < buttonsAccepted ? 1 : 0)) abort();
    if (buttons[i].offset != 19 + 7 * i) abort();
  }
  if (line->offset != 47) abort();
  return 0;
}
