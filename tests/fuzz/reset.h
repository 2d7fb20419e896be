// Puts the process-wide state of a run back as a fresh process has it, so
// that a fuzzer can run the parser or the whole patch run over and over.
#pragma once

#include <getopt.h>
#include <string.h>

#include "c64/code.h"
#include "mapping.h"

inline void resetRun(const unsigned char *pristineCode) {
  for (mapping &b : buttons) b.pin = b.value = b.defined = 0;
  line->pin = line->value = line->defined = 0;
  current = 0;
  if (pristineCode != nullptr) memcpy(code, pristineCode, code_size);
  optind = 0;  // glibc: start getopt_long afresh
}
