#include "c64/machine.h"

#include <string.h>

namespace sim {

void Quorin::observe(const PortWrite &w) {
  if (clock_ && !w.clock) {
    // DATA was set by the port write before the one that drops CLOCK.
    pulses_.push_back(Pulse{lastWrite_, w.cycle, 0, w.data});
  } else if (!clock_ && w.clock && !pulses_.empty()) {
    pulses_.back().rise = w.cycle;
  }
  clock_ = w.clock;
  if (w.address == 0x01) lastWrite_ = w.cycle;
}

std::vector<uint8_t> Quorin::bytes() const {
  std::vector<uint8_t> result;
  for (size_t i = 0; i + 8 <= pulses_.size(); i += 8) {
    uint8_t byte = 0;
    for (int b = 0; b < 8; b++) byte |= static_cast<uint8_t>(pulses_[i + b].bit) << b;
    result.push_back(byte);
  }
  return result;
}

C64::C64() {
  // A power-up-like RAM pattern, so that untouched and restored bytes differ.
  for (int i = 0; i < 65536; i++) ram[i] = (i & 0x40) ? 0xFF : 0x00;
}

void C64::loadAndSys(const std::string &file) {
  const uint16_t load = static_cast<uint16_t>(static_cast<uint8_t>(file[0]) |
                                              static_cast<uint8_t>(file[1]) << 8);
  const size_t length = file.size() - 2;
  memcpy(ram + load, file.data() + 2, length);
  const uint16_t end = static_cast<uint16_t>(load + length);
  // BASIC's program pointers as LOAD leaves them.
  ram[0x2B] = static_cast<uint8_t>(load);
  ram[0x2C] = static_cast<uint8_t>(load >> 8);
  ram[0x2D] = ram[0x2F] = ram[0x31] = static_cast<uint8_t>(end);
  ram[0x2E] = ram[0x30] = ram[0x32] = static_cast<uint8_t>(end >> 8);
  ram[0x02] = ZP02;
  ram[0x03] = 0x3A;  // neighbours of $02 differ from it
  ram[0x01] = 0x37;
  ram[0x00] = 0x2F;

  // SYS runs in the middle of BASIC: its return addresses sit on the stack.
  const uint8_t stack[] = {0xE9, 0xA7, 0x8D, 0xA7, 0x32, 0x08, 0x0A, 0x00};
  cpu.s = 0xF7;
  memcpy(ram + 0x01F8, stack, sizeof stack);
  port = 0x37;
  ddr = 0x2F;
  // SYS loads A, X and Y from $030C-$030E, left from whatever ran before.
  cpu.a = 0x41;
  cpu.x = 0x07;
  cpu.y = 0x1C;
  cpu.p = U | Z;  // interrupts enabled, binary mode
  cpu.pc = 0x080E;
  cpu.cycles = 0;
  initialRam.assign(ram, ram + 65536);
}

uint8_t C64::read(uint16_t address) {
  if (address == 0x0000) return ddr;
  if (address == 0x0001) return pins();
  const uint8_t config = pins() & 0x07;
  const bool loram = config & 0x01, hiram = config & 0x02, charen = config & 0x04;
  if (address >= 0xA000 && address <= 0xBFFF && loram && hiram) return BASIC_FILL;
  if (address >= 0xE000 && hiram) return KERNAL_FILL;
  if (address >= 0xD000 && address <= 0xDFFF && (loram || hiram)) {
    return charen ? IO_FILL : CHAR_FILL;
  }
  return ram[address];
}

void C64::write(uint16_t address, uint8_t value, uint64_t cycle) {
  ram[address] = value;  // writes reach RAM whatever is banked in
  if (address > 0x0001) return;
  if (address == 0x0000) {
    ddr = value;
  } else {
    port = value;
  }
  const uint8_t lines = pins();
  const PortWrite w{cycle, address, value, port, ddr, (lines & 0x10) != 0, (lines & 0x08) != 0,
                    (cpu.p & I) != 0};
  portWrites.push_back(w);
  quorin.observe(w);
}

void C64::snapshot(Snapshot &snap) {
  snap.taken = true;
  snap.cycle = cpu.cycles;
  snap.a = cpu.a;
  snap.x = cpu.x;
  snap.y = cpu.y;
  snap.s = cpu.s;
  snap.p = cpu.p;
  snap.port = port;
  snap.ddr = ddr;
  snap.ram.assign(ram, ram + 65536);
}

void C64::run(uint64_t cycleLimit) {
  while (cpu.cycles < cycleLimit) {
    switch (cpu.pc) {
      case LINKPRG:
        trapsHit.push_back(LINKPRG);
        snapshot(atLinkprg);
        cpu.returnFromSubroutine();
        continue;
      case RUNC:
        trapsHit.push_back(RUNC);
        snapshot(atRunc);
        cpu.returnFromSubroutine();
        continue;
      case NEWSTT:
        trapsHit.push_back(NEWSTT);
        snapshot(atNewstt);
        reachedNewstt = true;
        return;
      default:
        break;
    }
    if (cpu.step() == 0) {
      fault = cpu.fault();
      return;
    }
  }
  hitLimit = true;
}

}  // namespace sim
