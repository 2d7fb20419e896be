// Runs a patched program on the simulated C64 and lists everything about
// the run that differs from what the start-up block must do: the commands
// the quorin receives and their timing, the restored program, the state
// the block leaves. An empty list is a correct run.
#pragma once

#include <string>
#include <vector>

#include "c64/machine.h"
#include "support/patched.h"

namespace sim {

struct SimRun {
  C64 machine;
  std::vector<std::string> problems;
};

constexpr uint64_t CYCLE_LIMIT = 2000000;

// `body` is the program's body as given to dravel (padding is expected).
void verifyRun(const std::string &patchedFile, const Config &config, const Bytes &body, SimRun &run);

// What follows a CLOCK pulse in the framing: the next bit of the byte, the
// next byte of the command, the next command, or nothing.
enum class Gap { WithinByte, WithinCommand, BetweenCommands, None };

// The intervals measured around one CLOCK pulse, in cycles.
struct BitTiming {
  bool bit;
  uint64_t dataLead;        // DATA write to the falling edge
  uint64_t clockLow;        // falling to rising edge; 0 if CLOCK never rose
  Gap gap;
  bool nextBit;             // the rest only when gap is not None
  uint64_t riseToNextData;  // rising edge to the next bit's DATA write
  uint64_t fallToNextFall;
};

std::vector<BitTiming> bitTimings(const std::vector<Pulse> &pulses);

// Everything a run showed outside the CPU: port writes, with their cycles
// while the protocol runs, the BASIC entries reached, and memory at the end
// outside the stack page and the restorer's spent copy.
// Two runs with the same trace cannot be told apart on the machine.
std::string trace(const C64 &machine);

// The bytes the quorin must receive for `config`, in order.
Bytes expectedCommands(const Config &config);

}  // namespace sim
