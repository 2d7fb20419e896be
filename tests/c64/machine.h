// A C64 just large enough to run a patched program: the 6502 core, RAM,
// the 6510 processor port with the memory map it selects, traps for the
// three BASIC ROM entries the start-up code calls, and a quorin listening
// on the cassette lines.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "c64/cpu6502.h"

namespace sim {

// Machine state as a trap saw it.
struct Snapshot {
  bool taken = false;
  uint64_t cycle = 0;
  uint8_t a = 0, x = 0, y = 0, s = 0, p = 0;
  uint8_t port = 0, ddr = 0;
  std::vector<uint8_t> ram;
};

// One write to the processor port ($00 or $01) and the line levels after it.
struct PortWrite {
  uint64_t cycle;
  uint16_t address;
  uint8_t value;
  uint8_t port, ddr;  // both registers after the write
  bool clock;       // CLOCK line (bit 4) high
  bool data;        // DATA line (bit 3) high
  bool interruptsMasked;
};

// One CLOCK pulse as the quorin sees it.
struct Pulse {
  uint64_t dataWrite;  // the port write that set DATA for this bit
  uint64_t fall;
  uint64_t rise;       // 0 if CLOCK never rose again
  bool bit;
};

// The quorin's side of the cassette lines: a line that is not an output
// reads high; DATA is sampled at every falling CLOCK edge, least
// significant bit first, eight bits a byte.
class Quorin {
 public:
  void observe(const PortWrite &w);
  const std::vector<Pulse> &pulses() const { return pulses_; }
  std::vector<uint8_t> bytes() const;  // complete bytes only
  size_t bitCount() const { return pulses_.size(); }

 private:
  bool clock_ = true;
  uint64_t lastWrite_ = 0;
  std::vector<Pulse> pulses_;
};

class C64 : public Bus {
 public:
  // ROM and I/O areas read as these when banked in; there are no ROM images.
  // Each is an opcode that jams an NMOS 6502, so that code running into ROM
  // anywhere but at a trap stops the run instead of sliding along.
  static constexpr uint8_t BASIC_FILL = 0x02;
  static constexpr uint8_t KERNAL_FILL = 0x12;
  static constexpr uint8_t IO_FILL = 0x22;
  static constexpr uint8_t CHAR_FILL = 0x32;

  static constexpr uint16_t LINKPRG = 0xA533;
  static constexpr uint16_t RUNC = 0xA659;
  static constexpr uint16_t NEWSTT = 0xA7AE;

  static constexpr uint8_t ZP02 = 0x5C;  // what $02 holds before RUN

  C64();

  // As after LOAD"...",8 and RUN: the file's bytes from its load address on,
  // BASIC's pointers set, port $37, direction $2F, SYS's stack, PC $080E.
  void loadAndSys(const std::string &prgFile);

  // Runs until NEWSTT is reached, an undocumented opcode, or the limit.
  void run(uint64_t cycleLimit);

  uint8_t read(uint16_t address) override;
  void write(uint16_t address, uint8_t value, uint64_t cycle) override;

  Cpu cpu{*this};
  uint8_t ram[65536];
  uint8_t port = 0x37, ddr = 0x2F;
  std::vector<uint8_t> initialRam;  // RAM right after loading

  std::vector<PortWrite> portWrites;
  Quorin quorin;
  std::vector<uint16_t> trapsHit;  // in order
  Snapshot atLinkprg, atRunc, atNewstt;
  bool reachedNewstt = false;
  bool hitLimit = false;
  std::string fault;

 private:
  // The port's pins: outputs drive their register bit, inputs read high.
  uint8_t pins() const { return static_cast<uint8_t>((port & ddr) | ~ddr); }
  void snapshot(Snapshot &snap);
};

}  // namespace sim
