// The 6502 model itself: cycle counts of every documented opcode against
// the datasheet figures, the cycle each write lands on, and agreement with
// sim65 on whole programs.

#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "c64/cpu6502.h"
#include "support/process.h"

namespace {

using sim::Cpu;

struct FlatBus : sim::Bus {
  uint8_t mem[65536] = {};
  struct Write {
    uint16_t address;
    uint8_t value;
    uint64_t cycle;
  };
  std::vector<Write> writes;
  uint8_t read(uint16_t address) override { return mem[address]; }
  void write(uint16_t address, uint8_t value, uint64_t cycle) override {
    mem[address] = value;
    writes.push_back({address, value, cycle});
  }
};

enum Mode { IMP, IMM, ZP, ZPX, ZPY, ABS, ABX, ABY, IND, IZX, IZY, REL };

// Opcode, addressing mode, cycles, and whether indexing across a page adds
// one: the documented NMOS 6502 figures.
struct Timing {
  uint8_t opcode;
  Mode mode;
  int cycles;
  bool plusOnCross;
};

const std::vector<Timing> DATASHEET = {
    // ADC AND CMP EOR LDA ORA SBC
    {0x69, IMM, 2, false}, {0x65, ZP, 3, false}, {0x75, ZPX, 4, false}, {0x6D, ABS, 4, false},
    {0x7D, ABX, 4, true}, {0x79, ABY, 4, true}, {0x61, IZX, 6, false}, {0x71, IZY, 5, true},
    {0x29, IMM, 2, false}, {0x25, ZP, 3, false}, {0x35, ZPX, 4, false}, {0x2D, ABS, 4, false},
    {0x3D, ABX, 4, true}, {0x39, ABY, 4, true}, {0x21, IZX, 6, false}, {0x31, IZY, 5, true},
    {0xC9, IMM, 2, false}, {0xC5, ZP, 3, false}, {0xD5, ZPX, 4, false}, {0xCD, ABS, 4, false},
    {0xDD, ABX, 4, true}, {0xD9, ABY, 4, true}, {0xC1, IZX, 6, false}, {0xD1, IZY, 5, true},
    {0x49, IMM, 2, false}, {0x45, ZP, 3, false}, {0x55, ZPX, 4, false}, {0x4D, ABS, 4, false},
    {0x5D, ABX, 4, true}, {0x59, ABY, 4, true}, {0x41, IZX, 6, false}, {0x51, IZY, 5, true},
    {0xA9, IMM, 2, false}, {0xA5, ZP, 3, false}, {0xB5, ZPX, 4, false}, {0xAD, ABS, 4, false},
    {0xBD, ABX, 4, true}, {0xB9, ABY, 4, true}, {0xA1, IZX, 6, false}, {0xB1, IZY, 5, true},
    {0x09, IMM, 2, false}, {0x05, ZP, 3, false}, {0x15, ZPX, 4, false}, {0x0D, ABS, 4, false},
    {0x1D, ABX, 4, true}, {0x19, ABY, 4, true}, {0x01, IZX, 6, false}, {0x11, IZY, 5, true},
    {0xE9, IMM, 2, false}, {0xE5, ZP, 3, false}, {0xF5, ZPX, 4, false}, {0xED, ABS, 4, false},
    {0xFD, ABX, 4, true}, {0xF9, ABY, 4, true}, {0xE1, IZX, 6, false}, {0xF1, IZY, 5, true},
    // shifts, rotates, INC, DEC
    {0x0A, IMP, 2, false}, {0x06, ZP, 5, false}, {0x16, ZPX, 6, false}, {0x0E, ABS, 6, false}, {0x1E, ABX, 7, false},
    {0x4A, IMP, 2, false}, {0x46, ZP, 5, false}, {0x56, ZPX, 6, false}, {0x4E, ABS, 6, false}, {0x5E, ABX, 7, false},
    {0x2A, IMP, 2, false}, {0x26, ZP, 5, false}, {0x36, ZPX, 6, false}, {0x2E, ABS, 6, false}, {0x3E, ABX, 7, false},
    {0x6A, IMP, 2, false}, {0x66, ZP, 5, false}, {0x76, ZPX, 6, false}, {0x6E, ABS, 6, false}, {0x7E, ABX, 7, false},
    {0xE6, ZP, 5, false}, {0xF6, ZPX, 6, false}, {0xEE, ABS, 6, false}, {0xFE, ABX, 7, false},
    {0xC6, ZP, 5, false}, {0xD6, ZPX, 6, false}, {0xCE, ABS, 6, false}, {0xDE, ABX, 7, false},
    // BIT, compares with X and Y
    {0x24, ZP, 3, false}, {0x2C, ABS, 4, false},
    {0xE0, IMM, 2, false}, {0xE4, ZP, 3, false}, {0xEC, ABS, 4, false},
    {0xC0, IMM, 2, false}, {0xC4, ZP, 3, false}, {0xCC, ABS, 4, false},
    // LDX LDY
    {0xA2, IMM, 2, false}, {0xA6, ZP, 3, false}, {0xB6, ZPY, 4, false}, {0xAE, ABS, 4, false}, {0xBE, ABY, 4, true},
    {0xA0, IMM, 2, false}, {0xA4, ZP, 3, false}, {0xB4, ZPX, 4, false}, {0xAC, ABS, 4, false}, {0xBC, ABX, 4, true},
    // stores: indexing always costs the extra cycle
    {0x85, ZP, 3, false}, {0x95, ZPX, 4, false}, {0x8D, ABS, 4, false}, {0x9D, ABX, 5, false},
    {0x99, ABY, 5, false}, {0x81, IZX, 6, false}, {0x91, IZY, 6, false},
    {0x86, ZP, 3, false}, {0x96, ZPY, 4, false}, {0x8E, ABS, 4, false},
    {0x84, ZP, 3, false}, {0x94, ZPX, 4, false}, {0x8C, ABS, 4, false},
    // branches: 2, +1 when taken, +1 more when the target is in another page
    {0x10, REL, 2, false}, {0x30, REL, 2, false}, {0x50, REL, 2, false}, {0x70, REL, 2, false},
    {0x90, REL, 2, false}, {0xB0, REL, 2, false}, {0xD0, REL, 2, false}, {0xF0, REL, 2, false},
    // jumps, subroutines, interrupts
    {0x4C, ABS, 3, false}, {0x6C, IND, 5, false}, {0x20, ABS, 6, false}, {0x60, IMP, 6, false},
    {0x40, IMP, 6, false}, {0x00, IMP, 7, false},
    // stack
    {0x48, IMP, 3, false}, {0x08, IMP, 3, false}, {0x68, IMP, 4, false}, {0x28, IMP, 4, false},
    // implied
    {0x18, IMP, 2, false}, {0x38, IMP, 2, false}, {0x58, IMP, 2, false}, {0x78, IMP, 2, false},
    {0xB8, IMP, 2, false}, {0xD8, IMP, 2, false}, {0xF8, IMP, 2, false}, {0xEA, IMP, 2, false},
    {0xAA, IMP, 2, false}, {0xA8, IMP, 2, false}, {0xBA, IMP, 2, false}, {0x8A, IMP, 2, false},
    {0x9A, IMP, 2, false}, {0x98, IMP, 2, false}, {0xE8, IMP, 2, false}, {0xC8, IMP, 2, false},
    {0xCA, IMP, 2, false}, {0x88, IMP, 2, false},
};

// Runs one instruction at $0400 with the operands placed so that indexing
// crosses a page or not; returns the cycles it took.
int cyclesOf(const Timing &t, bool cross) {
  FlatBus bus;
  Cpu cpu(bus);
  const uint16_t at = 0x0400;
  cpu.pc = at;
  cpu.s = 0xF0;
  bus.mem[at] = t.opcode;
  const uint16_t base = cross ? 0x12F8 : 0x1210;
  const uint8_t index = 0x10;
  switch (t.mode) {
    case IMP:
    case IMM:
    case ZP:
    case ZPX:
    case ZPY:
      bus.mem[at + 1] = 0x40;
      break;
    case ABS:
    case IND:
      bus.mem[at + 1] = 0x34;
      bus.mem[at + 2] = 0x12;
      break;
    case ABX:
    case ABY:
      bus.mem[at + 1] = static_cast<uint8_t>(base);
      bus.mem[at + 2] = static_cast<uint8_t>(base >> 8);
      cpu.x = cpu.y = index;
      break;
    case IZX:
      bus.mem[at + 1] = 0x40;
      cpu.x = 4;
      bus.mem[0x44] = 0x34;
      bus.mem[0x45] = 0x12;
      break;
    case IZY:
      bus.mem[at + 1] = 0x40;
      bus.mem[0x40] = static_cast<uint8_t>(base);
      bus.mem[0x41] = static_cast<uint8_t>(base >> 8);
      cpu.y = index;
      break;
    case REL:
      break;
  }
  bus.mem[0x01F1] = 0x00;  // what RTS, RTI and PLP/PLA pull
  bus.mem[0x01F2] = 0x10;
  bus.mem[0x01F3] = 0x20;
  return cpu.step();
}

TEST(Cpu6502, EveryDocumentedOpcodeTakesItsDatasheetCycles) {
  ASSERT_EQ(DATASHEET.size(), 151u);
  std::set<int> listed;
  for (const Timing &t : DATASHEET) {
    listed.insert(t.opcode);
    if (t.mode == REL) continue;
    EXPECT_EQ(cyclesOf(t, false), t.cycles) << "opcode $" << std::hex << int(t.opcode);
    if (t.mode == ABX || t.mode == ABY || t.mode == IZY) {
      EXPECT_EQ(cyclesOf(t, true), t.cycles + (t.plusOnCross ? 1 : 0))
          << "opcode $" << std::hex << int(t.opcode) << " across a page";
    }
  }
  EXPECT_EQ(listed.size(), 151u);
  for (int op = 0; op < 256; op++) {
    EXPECT_EQ(sim::baseCycles(static_cast<uint8_t>(op)) != 0, listed.count(op) == 1)
        << "opcode $" << std::hex << op;
  }
}

TEST(Cpu6502, BranchesCostOneWhenTakenAndOneMoreAcrossAPage) {
  struct Case {
    uint8_t opcode;
    uint8_t flags;  // P before the branch
    bool taken;
  };
  const std::vector<Case> cases = {
      {0x10, 0x00, true}, {0x10, sim::N, false}, {0x30, sim::N, true}, {0x30, 0x00, false},
      {0x50, 0x00, true}, {0x50, sim::V, false}, {0x70, sim::V, true}, {0x70, 0x00, false},
      {0x90, 0x00, true}, {0x90, sim::C, false}, {0xB0, sim::C, true}, {0xB0, 0x00, false},
      {0xD0, 0x00, true}, {0xD0, sim::Z, false}, {0xF0, sim::Z, true}, {0xF0, 0x00, false},
  };
  for (const Case &c : cases) {
    struct Where {
      uint16_t at;
      uint8_t offset;
      int cycles;  // when taken
    };
    for (const Where &w : {Where{0x0400, 0x10, 3}, Where{0x04F0, 0x20, 4}, Where{0x0410, 0xE0, 4},
                           Where{0x0440, 0xF0, 3}}) {
      FlatBus bus;
      Cpu cpu(bus);
      cpu.pc = w.at;
      cpu.p = static_cast<uint8_t>(sim::U | c.flags);
      bus.mem[w.at] = c.opcode;
      bus.mem[w.at + 1] = w.offset;
      const int cycles = cpu.step();
      const uint16_t next = static_cast<uint16_t>(w.at + 2);
      EXPECT_EQ(cycles, c.taken ? w.cycles : 2) << std::hex << int(c.opcode) << " at " << w.at;
      EXPECT_EQ(cpu.pc, c.taken ? static_cast<uint16_t>(next + static_cast<int8_t>(w.offset)) : next);
    }
  }
}

TEST(Cpu6502, WritesLandOnTheirCycle) {
  struct Case {
    std::vector<uint8_t> code;
    std::vector<std::pair<uint8_t, uint64_t>> writes;  // value, cycle offset
  };
  // Memory at $40 holds $81; the instruction starts at cycle 100.
  const std::vector<Case> cases = {
      {{0x85, 0x40}, {{0x33, 2}}},                  // STA zp: 3 cycles, last
      {{0x8D, 0x40, 0x00}, {{0x33, 3}}},            // STA abs
      {{0x9D, 0x30, 0x00}, {{0x33, 4}}},            // STA abs,X (X = $10)
      {{0x91, 0x50}, {{0x33, 5}}},                  // STA (zp),Y
      {{0x81, 0x50}, {{0x33, 5}}},                  // STA (zp,X) -> pointer at $60
      {{0xE6, 0x40}, {{0x81, 3}, {0x82, 4}}},       // INC zp: old, then new
      {{0xEE, 0x40, 0x00}, {{0x81, 4}, {0x82, 5}}}, // INC abs
      {{0x1E, 0x30, 0x00}, {{0x81, 5}, {0x02, 6}}}, // ASL abs,X
      {{0x56, 0x30}, {{0x81, 4}, {0x40, 5}}},       // LSR zp,X
      {{0x48}, {{0x33, 2}}},                        // PHA
  };
  for (const Case &c : cases) {
    FlatBus bus;
    Cpu cpu(bus);
    cpu.pc = 0x0400;
    cpu.cycles = 100;
    cpu.a = 0x33;
    cpu.x = 0x10;
    cpu.y = 0x00;
    bus.mem[0x40] = 0x81;
    bus.mem[0x50] = 0x40;  // (zp),Y pointer to $0040
    bus.mem[0x60] = 0x40;  // (zp,X) pointer to $0040
    for (size_t i = 0; i < c.code.size(); i++) bus.mem[0x0400 + i] = c.code[i];
    cpu.step();
    ASSERT_EQ(bus.writes.size(), c.writes.size()) << std::hex << int(c.code[0]);
    for (size_t i = 0; i < c.writes.size(); i++) {
      EXPECT_EQ(bus.writes[i].value, c.writes[i].first) << std::hex << int(c.code[0]);
      EXPECT_EQ(bus.writes[i].cycle, 100 + c.writes[i].second) << std::hex << int(c.code[0]);
    }
  }
}

TEST(Cpu6502, UndocumentedOpcodeStopsWithItsAddress) {
  for (uint8_t op : {0x02, 0x1A, 0x80, 0xFF, 0xEB, 0xA7}) {
    FlatBus bus;
    Cpu cpu(bus);
    cpu.pc = 0x1234;
    bus.mem[0x1234] = op;
    EXPECT_EQ(cpu.step(), 0);
    EXPECT_TRUE(cpu.stopped());
    char expected[64];
    snprintf(expected, sizeof expected, "undocumented opcode $%02X at $1234", op);
    EXPECT_EQ(cpu.fault(), expected);
    EXPECT_EQ(cpu.step(), 0);
    EXPECT_EQ(cpu.pc, 0x1234);
  }
}

TEST(Cpu6502, DecimalModeFollowsTheNmosPart) {
  // sim65 cannot be the reference here (see alu.s). Flags in decimal mode on
  // the NMOS part: Z from the binary sum, N and V from the sum before the
  // high nibble is adjusted, C from the decimal result; SBC's flags are all
  // those of the binary subtraction.
  struct Case {
    uint8_t opcode, a, operand, pIn;
    uint8_t aOut, pOut;
  };
  using namespace sim;
  const std::vector<Case> cases = {
      {0x69, 0x99, 0x01, D, 0x00, D | C | N},          // 99 + 01 = 100
      {0x69, 0x58, 0x46, D | C, 0x05, D | C | N | V},  // 58 + 46 + 1 = 105
      {0x69, 0x12, 0x34, D, 0x46, D},                  // no carries
      {0x69, 0x15, 0x26, D, 0x41, D},                  // low digit carries
      {0x69, 0x79, 0x00, D | C, 0x80, D | N | V},      // 79 + 1 = 80, V as binary
      {0x69, 0x00, 0x00, D, 0x00, D | Z},
      {0xE9, 0x00, 0x01, D | C, 0x99, D | N},          // 00 - 01 = 99, borrow
      {0xE9, 0x46, 0x12, D | C, 0x34, D | C},
      {0xE9, 0x40, 0x13, D | C, 0x27, D | C},          // low digit borrows
      {0xE9, 0x32, 0x02, D, 0x29, D | C},              // borrow in
      {0xE9, 0x12, 0x12, D | C, 0x00, D | C | Z},
  };
  for (const Case &c : cases) {
    FlatBus bus;
    Cpu cpu(bus);
    cpu.pc = 0x0400;
    cpu.a = c.a;
    cpu.p = static_cast<uint8_t>(U | c.pIn);
    bus.mem[0x0400] = c.opcode;
    bus.mem[0x0401] = c.operand;
    cpu.step();
    EXPECT_EQ(cpu.a, c.aOut) << std::hex << int(c.opcode) << ' ' << int(c.a) << ' ' << int(c.operand);
    EXPECT_EQ(cpu.p, U | c.pOut) << std::hex << int(c.opcode) << ' ' << int(c.a) << ' ' << int(c.operand);
  }
}

// ---------------------------------------------------------------------------
// Against sim65: the same program in both, the same output, exit code and
// cycle count.

struct Outcome {
  std::string output;
  int exitCode = -1;
  uint64_t cycles = 0;
  std::string error;
};

Outcome runSim65(const std::string &binary) {
  Outcome o;
  const std::string command = std::string(SIM65) + " -c '" + binary + "'";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    o.error = "cannot start sim65";
    return o;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) o.output.append(buf, n);
  const int status = pclose(pipe);
  o.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // -c appends "<n> cycles\n" to standard output, right behind what the
  // program wrote.
  const std::string suffix = " cycles\n";
  if (o.output.size() < suffix.size() ||
      o.output.compare(o.output.size() - suffix.size(), suffix.size(), suffix) != 0) {
    o.error = "no cycle count from sim65";
    return o;
  }
  size_t digits = o.output.size() - suffix.size();
  uint64_t scale = 1;
  while (digits > 0 && o.output[digits - 1] >= '0' && o.output[digits - 1] <= '9') {
    o.cycles += static_cast<uint64_t>(o.output[digits - 1] - '0') * scale;
    scale *= 10;
    digits--;
  }
  o.output.resize(digits);
  return o;
}

// sim65's paravirtual calls, as far as the programs use them: write at
// $FFF7 takes the count in A/X and buf, then fd, from the C stack whose
// pointer the header names; exit at $FFF9 takes the code in A. sim65 does
// not count the cycles of the JMP that reaches the exit.
Outcome runModel(const std::string &binary, uint64_t *executed) {
  Outcome o;
  const std::string image = readFile(binary);
  if (image.size() < 12 || image.compare(0, 5, "sim65") != 0) {
    o.error = "not a sim65 program";
    return o;
  }
  FlatBus bus;
  std::fill(std::begin(bus.mem), std::end(bus.mem), 0xFF);  // as sim65 starts
  const uint8_t zp = static_cast<uint8_t>(image[7]);
  const uint16_t load = static_cast<uint16_t>(static_cast<uint8_t>(image[8]) | static_cast<uint8_t>(image[9]) << 8);
  const uint16_t reset = static_cast<uint16_t>(static_cast<uint8_t>(image[10]) | static_cast<uint8_t>(image[11]) << 8);
  for (size_t i = 12; i < image.size(); i++) bus.mem[load + i - 12] = static_cast<uint8_t>(image[i]);
  Cpu cpu(bus);
  cpu.pc = reset;
  int last = 0;
  while (cpu.cycles < 50000000) {
    if (cpu.pc == 0xFFF7) {
      const unsigned count = cpu.a | cpu.x << 8;
      unsigned sp = bus.mem[zp] | bus.mem[zp + 1] << 8;
      const unsigned buf = bus.mem[sp] | bus.mem[sp + 1] << 8;
      sp += 4;  // buf and fd
      bus.mem[zp] = static_cast<uint8_t>(sp);
      bus.mem[zp + 1] = static_cast<uint8_t>(sp >> 8);
      for (unsigned i = 0; i < count; i++) o.output.push_back(static_cast<char>(bus.mem[(buf + i) & 0xFFFF]));
      const uint8_t lo = bus.mem[0x0100 | static_cast<uint8_t>(cpu.s + 1)];
      const uint8_t hi = bus.mem[0x0100 | static_cast<uint8_t>(cpu.s + 2)];
      cpu.s = static_cast<uint8_t>(cpu.s + 2);
      cpu.pc = static_cast<uint16_t>((lo | hi << 8) + 1);
      continue;
    }
    if (cpu.pc == 0xFFF9) {
      o.exitCode = cpu.a;
      o.cycles = cpu.cycles - static_cast<uint64_t>(last);
      break;
    }
    last = cpu.step();
    if (last == 0) {
      o.error = cpu.fault();
      break;
    }
  }
  for (int i = 0; i < 256; i++) executed[i] += cpu.executed[i];
  return o;
}

TEST(Cpu6502, AgreesWithSim65OnEveryDocumentedOpcode) {
  uint64_t executed[256] = {};
  for (const char *name : {"loadstore", "alu", "rmw", "flow"}) {
    const std::string binary = std::string(SIM65_PROGRAMS) + "/" + name + ".bin";
    const Outcome reference = runSim65(binary);
    const Outcome model = runModel(binary, executed);
    ASSERT_EQ(model.error, "") << name;
    ASSERT_EQ(reference.error, "") << name;
    EXPECT_EQ(model.exitCode, reference.exitCode) << name;
    EXPECT_EQ(model.cycles, reference.cycles) << name;
    ASSERT_EQ(model.output.size(), reference.output.size()) << name;
    for (size_t i = 0; i < model.output.size(); i++) {
      if (model.output[i] != reference.output[i]) {
        std::ostringstream context;
        const size_t from = i < 10 ? 0 : i - 10;
        for (size_t k = from; k < std::min(model.output.size(), i + 10); k++) {
          context << ' ' << int(static_cast<uint8_t>(model.output[k])) << '/'
                  << int(static_cast<uint8_t>(reference.output[k]));
        }
        ADD_FAILURE() << name << ": output differs first at byte " << i
                      << " (model/sim65 from byte " << from << ":" << context.str() << ")";
        break;
      }
    }
  }
  // Together the programs run every documented opcode but ROL abs,X, which
  // this sim65 gets wrong.
  for (const Timing &t : DATASHEET) {
    if (t.opcode == 0x3E) {
      EXPECT_EQ(executed[t.opcode], 0u);
    } else {
      EXPECT_GT(executed[t.opcode], 0u) << "opcode $" << std::hex << int(t.opcode) << " not run";
    }
  }
}

}  // namespace
