// An NMOS 6502 (the C64's 6510 core) for running patched programs in tests.
//
// Instruction-level, with exact cycle counts (page-crossing and branch
// penalties included) and every bus write stamped with the cycle it happens
// on: a store writes on its last cycle, a read-modify-write writes the old
// value on its next-to-last cycle and the new one on its last. Only the 151
// documented opcodes are known; any other stops the CPU.
#pragma once

#include <stdint.h>

#include <string>

namespace sim {

class Bus {
 public:
  virtual ~Bus() = default;
  virtual uint8_t read(uint16_t address) = 0;
  virtual void write(uint16_t address, uint8_t value, uint64_t cycle) = 0;
};

enum Flag : uint8_t {
  C = 0x01,
  Z = 0x02,
  I = 0x04,
  D = 0x08,
  B = 0x10,
  U = 0x20,  // always reads as 1 when pushed
  V = 0x40,
  N = 0x80,
};

class Cpu {
 public:
  explicit Cpu(Bus &bus) : bus_(bus) {}

  // Runs one instruction. Returns its cycle count, or 0 when the opcode at
  // pc is undocumented (the CPU is then stopped; see fault()).
  int step();

  // Pushes a return address as JSR would and jumps; pops as RTS does.
  void returnFromSubroutine();

  bool stopped() const { return stopped_; }
  const std::string &fault() const { return fault_; }

  uint8_t a = 0, x = 0, y = 0, s = 0xFF, p = U | I;
  uint16_t pc = 0;
  uint64_t cycles = 0;
  uint64_t executed[256] = {};  // instructions run, by opcode

 private:
  uint8_t read(uint16_t address) { return bus_.read(address); }
  uint16_t read16(uint16_t address);
  uint8_t fetch() { return read(pc++); }
  uint16_t fetch16();
  void push(uint8_t value, uint64_t cycle);
  uint8_t pull();
  void setZN(uint8_t value);
  void adc(uint8_t value);
  void sbc(uint8_t value);
  void compare(uint8_t reg, uint8_t value);
  int branch(bool taken);

  Bus &bus_;
  bool stopped_ = false;
  std::string fault_;
};

// Cycle count of each documented opcode, page crossing not included, or 0
// for an undocumented one; exposed so that tests can list the opcodes.
int baseCycles(uint8_t opcode);

}  // namespace sim
