#include "c64/cpu6502.h"

#include <stdio.h>

namespace sim {

namespace {

enum Mode : uint8_t { IMP, ACC, IMM, ZP, ZPX, ZPY, ABS, ABX, ABY, IND, IZX, IZY, REL };

enum Op : uint8_t {
  XXX, ADC, AND, ASL, BCC, BCS, BEQ, BIT, BMI, BNE, BPL, BRK, BVC, BVS, CLC, CLD, CLI, CLV,
  CMP, CPX, CPY, DEC, DEX, DEY, EOR, INC, INX, INY, JMP, JSR, LDA, LDX, LDY, LSR, NOP, ORA,
  PHA, PHP, PLA, PLP, ROL, ROR, RTI, RTS, SBC, SEC, SED, SEI, STA, STX, STY, TAX, TAY, TSX,
  TXA, TXS, TYA,
};

struct Entry {
  Op op;
  Mode mode;
  uint8_t cycles;
  bool pagePenalty;  // one more cycle when indexing crosses a page
};

constexpr Entry table[256] = {
    // 0x00
    {BRK, IMP, 7, false}, {ORA, IZX, 6, false}, {}, {}, {}, {ORA, ZP, 3, false},
    {ASL, ZP, 5, false}, {}, {PHP, IMP, 3, false}, {ORA, IMM, 2, false},
    {ASL, ACC, 2, false}, {}, {}, {ORA, ABS, 4, false}, {ASL, ABS, 6, false}, {},
    // 0x10
    {BPL, REL, 2, false}, {ORA, IZY, 5, true}, {}, {}, {}, {ORA, ZPX, 4, false},
    {ASL, ZPX, 6, false}, {}, {CLC, IMP, 2, false}, {ORA, ABY, 4, true}, {}, {}, {},
    {ORA, ABX, 4, true}, {ASL, ABX, 7, false}, {},
    // 0x20
    {JSR, ABS, 6, false}, {AND, IZX, 6, false}, {}, {}, {BIT, ZP, 3, false},
    {AND, ZP, 3, false}, {ROL, ZP, 5, false}, {}, {PLP, IMP, 4, false},
    {AND, IMM, 2, false}, {ROL, ACC, 2, false}, {}, {BIT, ABS, 4, false},
    {AND, ABS, 4, false}, {ROL, ABS, 6, false}, {},
    // 0x30
    {BMI, REL, 2, false}, {AND, IZY, 5, true}, {}, {}, {}, {AND, ZPX, 4, false},
    {ROL, ZPX, 6, false}, {}, {SEC, IMP, 2, false}, {AND, ABY, 4, true}, {}, {}, {},
    {AND, ABX, 4, true}, {ROL, ABX, 7, false}, {},
    // 0x40
    {RTI, IMP, 6, false}, {EOR, IZX, 6, false}, {}, {}, {}, {EOR, ZP, 3, false},
    {LSR, ZP, 5, false}, {}, {PHA, IMP, 3, false}, {EOR, IMM, 2, false},
    {LSR, ACC, 2, false}, {}, {JMP, ABS, 3, false}, {EOR, ABS, 4, false},
    {LSR, ABS, 6, false}, {},
    // 0x50
    {BVC, REL, 2, false}, {EOR, IZY, 5, true}, {}, {}, {}, {EOR, ZPX, 4, false},
    {LSR, ZPX, 6, false}, {}, {CLI, IMP, 2, false}, {EOR, ABY, 4, true}, {}, {}, {},
    {EOR, ABX, 4, true}, {LSR, ABX, 7, false}, {},
    // 0x60
    {RTS, IMP, 6, false}, {ADC, IZX, 6, false}, {}, {}, {}, {ADC, ZP, 3, false},
    {ROR, ZP, 5, false}, {}, {PLA, IMP, 4, false}, {ADC, IMM, 2, false},
    {ROR, ACC, 2, false}, {}, {JMP, IND, 5, false}, {ADC, ABS, 4, false},
    {ROR, ABS, 6, false}, {},
    // 0x70
    {BVS, REL, 2, false}, {ADC, IZY, 5, true}, {}, {}, {}, {ADC, ZPX, 4, false},
    {ROR, ZPX, 6, false}, {}, {SEI, IMP, 2, false}, {ADC, ABY, 4, true}, {}, {}, {},
    {ADC, ABX, 4, true}, {ROR, ABX, 7, false}, {},
    // 0x80
    {}, {STA, IZX, 6, false}, {}, {}, {STY, ZP, 3, false}, {STA, ZP, 3, false},
    {STX, ZP, 3, false}, {}, {DEY, IMP, 2, false}, {}, {TXA, IMP, 2, false}, {},
    {STY, ABS, 4, false}, {STA, ABS, 4, false}, {STX, ABS, 4, false}, {},
    // 0x90
    {BCC, REL, 2, false}, {STA, IZY, 6, false}, {}, {}, {STY, ZPX, 4, false},
    {STA, ZPX, 4, false}, {STX, ZPY, 4, false}, {}, {TYA, IMP, 2, false},
    {STA, ABY, 5, false}, {TXS, IMP, 2, false}, {}, {}, {STA, ABX, 5, false}, {}, {},
    // 0xA0
    {LDY, IMM, 2, false}, {LDA, IZX, 6, false}, {LDX, IMM, 2, false}, {},
    {LDY, ZP, 3, false}, {LDA, ZP, 3, false}, {LDX, ZP, 3, false}, {},
    {TAY, IMP, 2, false}, {LDA, IMM, 2, false}, {TAX, IMP, 2, false}, {},
    {LDY, ABS, 4, false}, {LDA, ABS, 4, false}, {LDX, ABS, 4, false}, {},
    // 0xB0
    {BCS, REL, 2, false}, {LDA, IZY, 5, true}, {}, {}, {LDY, ZPX, 4, false},
    {LDA, ZPX, 4, false}, {LDX, ZPY, 4, false}, {}, {CLV, IMP, 2, false},
    {LDA, ABY, 4, true}, {TSX, IMP, 2, false}, {}, {LDY, ABX, 4, true},
    {LDA, ABX, 4, true}, {LDX, ABY, 4, true}, {},
    // 0xC0
    {CPY, IMM, 2, false}, {CMP, IZX, 6, false}, {}, {}, {CPY, ZP, 3, false},
    {CMP, ZP, 3, false}, {DEC, ZP, 5, false}, {}, {INY, IMP, 2, false},
    {CMP, IMM, 2, false}, {DEX, IMP, 2, false}, {}, {CPY, ABS, 4, false},
    {CMP, ABS, 4, false}, {DEC, ABS, 6, false}, {},
    // 0xD0
    {BNE, REL, 2, false}, {CMP, IZY, 5, true}, {}, {}, {}, {CMP, ZPX, 4, false},
    {DEC, ZPX, 6, false}, {}, {CLD, IMP, 2, false}, {CMP, ABY, 4, true}, {}, {}, {},
    {CMP, ABX, 4, true}, {DEC, ABX, 7, false}, {},
    // 0xE0
    {CPX, IMM, 2, false}, {SBC, IZX, 6, false}, {}, {}, {CPX, ZP, 3, false},
    {SBC, ZP, 3, false}, {INC, ZP, 5, false}, {}, {INX, IMP, 2, false},
    {SBC, IMM, 2, false}, {NOP, IMP, 2, false}, {}, {CPX, ABS, 4, false},
    {SBC, ABS, 4, false}, {INC, ABS, 6, false}, {},
    // 0xF0
    {BEQ, REL, 2, false}, {SBC, IZY, 5, true}, {}, {}, {}, {SBC, ZPX, 4, false},
    {INC, ZPX, 6, false}, {}, {SED, IMP, 2, false}, {SBC, ABY, 4, true}, {}, {}, {},
    {SBC, ABX, 4, true}, {INC, ABX, 7, false}, {},
};

bool crosses(uint16_t base, uint16_t address) { return (base & 0xFF00) != (address & 0xFF00); }

}  // namespace

int baseCycles(uint8_t opcode) { return table[opcode].op == XXX ? 0 : table[opcode].cycles; }

uint16_t Cpu::read16(uint16_t address) {
  return static_cast<uint16_t>(read(address) | read(static_cast<uint16_t>(address + 1)) << 8);
}

uint16_t Cpu::fetch16() {
  const uint16_t value = read16(pc);
  pc = static_cast<uint16_t>(pc + 2);
  return value;
}

void Cpu::push(uint8_t value, uint64_t cycle) {
  bus_.write(static_cast<uint16_t>(0x0100 | s), value, cycle);
  s--;
}

uint8_t Cpu::pull() {
  s++;
  return read(static_cast<uint16_t>(0x0100 | s));
}

void Cpu::setZN(uint8_t value) {
  p = static_cast<uint8_t>((p & ~(Z | N)) | (value == 0 ? Z : 0) | (value & N));
}

// Decimal mode as the NMOS part computes it: N, V and Z come from the
// intermediate binary-ish result, C from the decimal one.
void Cpu::adc(uint8_t value) {
  const int carry = p & C;
  if (p & D) {
    int lo = (a & 0x0F) + (value & 0x0F) + carry;
    if (lo > 9) lo += 6;
    int hi = (a >> 4) + (value >> 4) + (lo > 0x0F ? 1 : 0);
    const uint8_t binary = static_cast<uint8_t>(a + value + carry);
    p &= static_cast<uint8_t>(~(Z | N | V | C));
    if (binary == 0) p |= Z;
    if (hi & 0x08) p |= N;
    if (~(a ^ value) & (a ^ (hi << 4)) & 0x80) p |= V;
    if (hi > 9) hi += 6;
    if (hi > 0x0F) p |= C;
    a = static_cast<uint8_t>((hi << 4) | (lo & 0x0F));
    return;
  }
  const int sum = a + value + carry;
  const uint8_t result = static_cast<uint8_t>(sum);
  p &= static_cast<uint8_t>(~(C | V));
  if (sum > 0xFF) p |= C;
  if (~(a ^ value) & (a ^ result) & 0x80) p |= V;
  a = result;
  setZN(a);
}

// NMOS: all flags from the binary subtraction, A from the decimal one.
void Cpu::sbc(uint8_t value) {
  const int borrow = (p & C) ? 0 : 1;
  const int diff = a - value - borrow;
  const uint8_t binary = static_cast<uint8_t>(diff);
  uint8_t flags = static_cast<uint8_t>(p & ~(C | V | Z | N));
  if (diff >= 0) flags |= C;
  if ((a ^ value) & (a ^ binary) & 0x80) flags |= V;
  if (binary == 0) flags |= Z;
  flags |= binary & N;
  if (p & D) {
    int lo = (a & 0x0F) - (value & 0x0F) - borrow;
    int hi = (a >> 4) - (value >> 4);
    if (lo < 0) {
      lo -= 6;
      hi--;
    }
    if (hi < 0) hi -= 6;
    a = static_cast<uint8_t>(((hi & 0x0F) << 4) | (lo & 0x0F));
  } else {
    a = binary;
  }
  p = flags;
}

void Cpu::compare(uint8_t reg, uint8_t value) {
  const uint8_t result = static_cast<uint8_t>(reg - value);
  p = static_cast<uint8_t>(p & ~C);
  if (reg >= value) p |= C;
  setZN(result);
}

int Cpu::branch(bool taken) {
  const int8_t offset = static_cast<int8_t>(fetch());
  if (!taken) return 0;
  const uint16_t target = static_cast<uint16_t>(pc + offset);
  const int extra = crosses(pc, target) ? 2 : 1;
  pc = target;
  return extra;
}

void Cpu::returnFromSubroutine() {
  const uint8_t lo = pull();
  const uint8_t hi = pull();
  pc = static_cast<uint16_t>((lo | hi << 8) + 1);
  cycles += 6;
}

int Cpu::step() {
  if (stopped_) return 0;
  const uint64_t start = cycles;
  const uint16_t opcodeAddress = pc;
  const uint8_t opcode = fetch();
  const Entry &e = table[opcode];
  if (e.op == XXX) {
    char text[96];
    snprintf(text, sizeof text, "undocumented opcode $%02X at $%04X", opcode, opcodeAddress);
    fault_ = text;
    stopped_ = true;
    pc = opcodeAddress;
    return 0;
  }
  executed[opcode]++;
  int n = e.cycles;

  // Effective address.
  uint16_t address = 0;
  switch (e.mode) {
    case IMP:
    case ACC:
    case REL:
      break;
    case IMM:
      address = pc++;
      break;
    case ZP:
      address = fetch();
      break;
    case ZPX:
      address = static_cast<uint8_t>(fetch() + x);
      break;
    case ZPY:
      address = static_cast<uint8_t>(fetch() + y);
      break;
    case ABS:
      address = fetch16();
      break;
    case ABX: {
      const uint16_t base = fetch16();
      address = static_cast<uint16_t>(base + x);
      if (e.pagePenalty && crosses(base, address)) n++;
      break;
    }
    case ABY: {
      const uint16_t base = fetch16();
      address = static_cast<uint16_t>(base + y);
      if (e.pagePenalty && crosses(base, address)) n++;
      break;
    }
    case IND: {
      // The NMOS part does not carry into the high byte of the pointer.
      const uint16_t pointer = fetch16();
      const uint16_t hiAddress = static_cast<uint16_t>((pointer & 0xFF00) | ((pointer + 1) & 0x00FF));
      address = static_cast<uint16_t>(read(pointer) | read(hiAddress) << 8);
      break;
    }
    case IZX: {
      const uint8_t zp = static_cast<uint8_t>(fetch() + x);
      address = static_cast<uint16_t>(read(zp) | read(static_cast<uint8_t>(zp + 1)) << 8);
      break;
    }
    case IZY: {
      const uint8_t zp = fetch();
      const uint16_t base = static_cast<uint16_t>(read(zp) | read(static_cast<uint8_t>(zp + 1)) << 8);
      address = static_cast<uint16_t>(base + y);
      if (e.pagePenalty && crosses(base, address)) n++;
      break;
    }
  }

  const uint64_t last = start + static_cast<uint64_t>(n) - 1;
  auto store = [&](uint8_t value) { bus_.write(address, value, last); };
  // Read-modify-write: the old value goes back out one cycle before the new.
  auto modify = [&](auto change) {
    if (e.mode == ACC) {
      a = change(a);
      return;
    }
    const uint8_t old = read(address);
    const uint8_t result = change(old);
    bus_.write(address, old, last - 1);
    bus_.write(address, result, last);
  };

  switch (e.op) {
    case XXX:
      break;
    case ADC: adc(read(address)); break;
    case SBC: sbc(read(address)); break;
    case AND: a &= read(address); setZN(a); break;
    case ORA: a |= read(address); setZN(a); break;
    case EOR: a ^= read(address); setZN(a); break;
    case CMP: compare(a, read(address)); break;
    case CPX: compare(x, read(address)); break;
    case CPY: compare(y, read(address)); break;
    case BIT: {
      const uint8_t value = read(address);
      p = static_cast<uint8_t>((p & ~(N | V | Z)) | (value & (N | V)) | ((a & value) == 0 ? Z : 0));
      break;
    }
    case LDA: a = read(address); setZN(a); break;
    case LDX: x = read(address); setZN(x); break;
    case LDY: y = read(address); setZN(y); break;
    case STA: store(a); break;
    case STX: store(x); break;
    case STY: store(y); break;
    case ASL:
      modify([&](uint8_t v) {
        p = static_cast<uint8_t>((p & ~C) | (v >> 7));
        const uint8_t r = static_cast<uint8_t>(v << 1);
        setZN(r);
        return r;
      });
      break;
    case LSR:
      modify([&](uint8_t v) {
        p = static_cast<uint8_t>((p & ~C) | (v & 1));
        const uint8_t r = static_cast<uint8_t>(v >> 1);
        setZN(r);
        return r;
      });
      break;
    case ROL:
      modify([&](uint8_t v) {
        const uint8_t r = static_cast<uint8_t>(v << 1 | (p & C));
        p = static_cast<uint8_t>((p & ~C) | (v >> 7));
        setZN(r);
        return r;
      });
      break;
    case ROR:
      modify([&](uint8_t v) {
        const uint8_t r = static_cast<uint8_t>(v >> 1 | (p & C) << 7);
        p = static_cast<uint8_t>((p & ~C) | (v & 1));
        setZN(r);
        return r;
      });
      break;
    case INC:
      modify([&](uint8_t v) {
        const uint8_t r = static_cast<uint8_t>(v + 1);
        setZN(r);
        return r;
      });
      break;
    case DEC:
      modify([&](uint8_t v) {
        const uint8_t r = static_cast<uint8_t>(v - 1);
        setZN(r);
        return r;
      });
      break;
    case INX: x++; setZN(x); break;
    case INY: y++; setZN(y); break;
    case DEX: x--; setZN(x); break;
    case DEY: y--; setZN(y); break;
    case TAX: x = a; setZN(x); break;
    case TAY: y = a; setZN(y); break;
    case TXA: a = x; setZN(a); break;
    case TYA: a = y; setZN(a); break;
    case TSX: x = s; setZN(x); break;
    case TXS: s = x; break;
    case CLC: p &= static_cast<uint8_t>(~C); break;
    case SEC: p |= C; break;
    case CLI: p &= static_cast<uint8_t>(~I); break;
    case SEI: p |= I; break;
    case CLD: p &= static_cast<uint8_t>(~D); break;
    case SED: p |= D; break;
    case CLV: p &= static_cast<uint8_t>(~V); break;
    case NOP: break;
    case PHA: push(a, start + 2); break;
    case PHP: push(p | B | U, start + 2); break;
    case PLA: a = pull(); setZN(a); break;
    case PLP: p = static_cast<uint8_t>((pull() & ~B) | U); break;
    case JMP: pc = address; break;
    case JSR: {
      const uint16_t ret = static_cast<uint16_t>(pc - 1);
      push(static_cast<uint8_t>(ret >> 8), start + 3);
      push(static_cast<uint8_t>(ret), start + 4);
      pc = address;
      break;
    }
    case RTS: {
      const uint8_t lo = pull();
      const uint8_t hi = pull();
      pc = static_cast<uint16_t>((lo | hi << 8) + 1);
      break;
    }
    case RTI: {
      p = static_cast<uint8_t>((pull() & ~B) | U);
      const uint8_t lo = pull();
      const uint8_t hi = pull();
      pc = static_cast<uint16_t>(lo | hi << 8);
      break;
    }
    case BRK: {
      const uint16_t ret = static_cast<uint16_t>(pc + 1);  // skips the padding byte
      push(static_cast<uint8_t>(ret >> 8), start + 2);
      push(static_cast<uint8_t>(ret), start + 3);
      push(p | B | U, start + 4);
      p |= I;
      pc = read16(0xFFFE);
      break;
    }
    case BCC: n += branch(!(p & C)); break;
    case BCS: n += branch(p & C); break;
    case BNE: n += branch(!(p & Z)); break;
    case BEQ: n += branch(p & Z); break;
    case BPL: n += branch(!(p & N)); break;
    case BMI: n += branch(p & N); break;
    case BVC: n += branch(!(p & V)); break;
    case BVS: n += branch(p & V); break;
  }
  cycles = start + static_cast<uint64_t>(n);
  return n;
}

}  // namespace sim
