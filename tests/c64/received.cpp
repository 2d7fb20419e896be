// Prints what the simulated quorin receives when each patched program
// given is RUN on the simulated C64: one line a file, the bytes in decimal
// in the order they arrived, then the count of CLOCK pulses. The page's
// picture of what the quorin receives is tested against these lines.
//
//   c64_received FILE...

#include <stdio.h>

#include "c64/machine.h"
#include "c64/verify.h"
#include "support/process.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; i++) {
    sim::C64 machine;
    machine.loadAndSys(readFile(argv[i]));
    machine.run(sim::CYCLE_LIMIT);
    if (!machine.reachedNewstt) {
      fprintf(stderr, "%s: the run did not reach the program: %s\n", argv[i], machine.fault.c_str());
      return 1;
    }
    for (uint8_t b : machine.quorin.bytes()) printf("%d ", b);
    printf("bits %zu\n", machine.quorin.bitCount());
  }
  return 0;
}
