#include "c64/verify.h"

#include <stdio.h>

#include <algorithm>
#include <sstream>

namespace sim {

namespace {

// Cycle figures of the protocol that the quorin relies on.
constexpr uint64_t DATA_BEFORE_FALL_ONE = 8;
constexpr uint64_t DATA_BEFORE_FALL_ZERO = 5;
constexpr uint64_t CLOCK_LOW = 5;
constexpr uint64_t RISE_TO_DATA_ONE = 17;
constexpr uint64_t RISE_TO_DATA_ZERO = 18;
constexpr uint64_t BUTTON_BYTE_GAP = 55;   // +1 when the next bit is 0
constexpr uint64_t ENABLE_BYTE_GAP = 53;   // +1 when the next bit is 0
constexpr uint64_t BUTTON_TO_BUTTON = 77;
constexpr uint64_t BUTTON_TO_ENABLE = 60;
constexpr uint64_t PER_EMPTY_SLOT = 14;

std::string hex(uint64_t v, int width = 2) {
  char buf[32];
  snprintf(buf, sizeof buf, "$%0*llX", width, static_cast<unsigned long long>(v));
  return buf;
}

template <typename T>
std::string str(const T &v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

void checkTiming(const C64 &m, const Config &config, std::vector<std::string> &problems) {
  const size_t buttonCount = config.buttons.size();
  const std::vector<BitTiming> timings = bitTimings(m.quorin.pulses());
  for (size_t i = 0; i < timings.size(); i++) {
    const BitTiming &t = timings[i];
    const std::string where = "bit " + str(i) + ": ";
    const uint64_t wantLead = t.bit ? DATA_BEFORE_FALL_ONE : DATA_BEFORE_FALL_ZERO;
    if (t.dataLead != wantLead) problems.push_back(where + "DATA written " + str(t.dataLead) + " cycles before CLOCK fell, not " + str(wantLead));
    if (t.clockLow != CLOCK_LOW) {
      problems.push_back(where + "CLOCK low for " + str(t.clockLow) + " cycles, not " + str(CLOCK_LOW));
    }
    const size_t command = i / 24;
    uint64_t want = 0;
    switch (t.gap) {
      case Gap::None:
        continue;
      case Gap::WithinByte: {
        want = t.nextBit ? RISE_TO_DATA_ONE : RISE_TO_DATA_ZERO;
        const uint64_t wantFall = t.nextBit ? 30 : 28;
        if (t.fallToNextFall != wantFall) problems.push_back(where + "next falling edge after " + str(t.fallToNextFall) + " cycles, not " + str(wantFall));
        break;
      }
      case Gap::WithinCommand:
        want = (command < buttonCount ? BUTTON_BYTE_GAP : ENABLE_BYTE_GAP) + (t.nextBit ? 0 : 1);
        break;
      case Gap::BetweenCommands:
        want = command + 1 < buttonCount ? BUTTON_TO_BUTTON : BUTTON_TO_ENABLE + PER_EMPTY_SLOT * (4 - buttonCount);
        break;
    }
    if (t.riseToNextData != want) problems.push_back(where + "next DATA write " + str(t.riseToNextData) + " cycles after CLOCK rose, not " + str(want));
  }
}

}  // namespace

std::string trace(const C64 &m) {
  // Cycles count only between the set-up and the release, where timing is
  // part of the protocol; how long the block takes before and after is not.
  std::ostringstream t;
  uint64_t setup = 0;
  bool released = false;
  for (const PortWrite &w : m.portWrites) {
    if (setup == 0 && w.address == 0x00) setup = w.cycle;
    t << w.address << '=' << int(w.value);
    if (setup != 0 && !released) t << '@' << (w.cycle - setup);
    t << ' ';
    if (setup != 0 && w.address == 0x00 && w.cycle != setup) released = true;
  }
  for (const Snapshot *snap : {&m.atLinkprg, &m.atRunc, &m.atNewstt}) {
    t << '|' << snap->taken << ',' << int(snap->s) << ',' << int(snap->p & (I | D)) << ',' << int(snap->port);
  }
  t << '|' << m.fault << m.hitLimit;
  for (uint16_t a : m.trapsHit) t << ',' << a;
  t << '|';
  if (m.atNewstt.taken) {
    for (uint32_t a = 0; a < 0x10000; a++) {
      // The stack page and the restorer's spent copy hold nothing used later.
      if ((a < 0x0100 || a > 0x01FF) && (a < 0x0334 || a > 0x0355)) t << char(m.atNewstt.ram[a]);
    }
  }
  return t.str();
}

std::vector<BitTiming> bitTimings(const std::vector<Pulse> &pulses) {
  std::vector<BitTiming> timings;
  for (size_t i = 0; i < pulses.size(); i++) {
    const Pulse &p = pulses[i];
    BitTiming t{p.bit, p.fall - p.dataWrite, p.rise != 0 ? p.rise - p.fall : 0, Gap::None, false, 0, 0};
    if (i + 1 < pulses.size()) {
      const Pulse &next = pulses[i + 1];
      t.gap = i % 8 < 7 ? Gap::WithinByte : (i / 8) % 3 < 2 ? Gap::WithinCommand : Gap::BetweenCommands;
      t.nextBit = next.bit;
      t.riseToNextData = next.dataWrite - p.rise;
      t.fallToNextFall = next.fall - p.fall;
    }
    timings.push_back(t);
  }
  return timings;
}

Bytes expectedCommands(const Config &config) {
  Bytes bytes;
  for (const Slot &b : config.buttons) {
    bytes.push_back(5);
    bytes.push_back(static_cast<unsigned char>(b.pin));
    bytes.push_back(static_cast<unsigned char>(b.value));
  }
  if (config.enable) {
    bytes.push_back(6);
    bytes.push_back(static_cast<unsigned char>(config.enable->pin));
    bytes.push_back(static_cast<unsigned char>(config.enable->value));
  }
  return bytes;
}

void verifyRun(const std::string &file, const Config &config, const Bytes &original, SimRun &run) {
  C64 &m = run.machine;
  std::vector<std::string> &problems = run.problems;
  m.loadAndSys(file);
  m.run(CYCLE_LIMIT);
  if (!m.fault.empty()) problems.push_back("CPU stopped: " + m.fault);
  if (m.hitLimit) problems.push_back("no arrival at $A7AE within " + str(CYCLE_LIMIT) + " cycles");

  // What the quorin received.
  const Bytes want = expectedCommands(config);
  const Bytes got = m.quorin.bytes();
  if (got != want || m.quorin.bitCount() != want.size() * 8) {
    std::string text = "quorin received " + str(m.quorin.bitCount()) + " bits:";
    for (unsigned char b : got) text += " " + str(int(b));
    text += "; expected";
    for (unsigned char b : want) text += " " + str(int(b));
    problems.push_back(text);
  } else {
    checkTiming(m, config, problems);
  }

  // CLOCK is an output from the set-up to the release, and the whole
  // exchange runs with interrupts masked.
  size_t setup = m.portWrites.size(), release = m.portWrites.size();
  for (size_t i = 0; i < m.portWrites.size(); i++) {
    const PortWrite &w = m.portWrites[i];
    if (w.address != 0x00) continue;
    if (setup == m.portWrites.size() && (w.value & 0x18) == 0x18) setup = i;
    if (setup < i && release == m.portWrites.size() && (w.value & 0x10) == 0) release = i;
  }
  if (setup == m.portWrites.size() || release == m.portWrites.size()) {
    problems.push_back("CLOCK was never made an output and released again");
  } else {
    for (size_t i = 0; i <= release; i++) {
      if (!m.portWrites[i].interruptsMasked) {
        problems.push_back("port written with interrupts enabled at cycle " + str(m.portWrites[i].cycle));
        break;
      }
    }
    for (const Pulse &p : m.quorin.pulses()) {
      if (p.fall < m.portWrites[setup].cycle || p.fall > m.portWrites[release].cycle) {
        problems.push_back("CLOCK pulse outside set-up and release at cycle " + str(p.fall));
      }
    }
    for (size_t i = release; i < m.portWrites.size(); i++) {
      if (!m.portWrites[i].clock) problems.push_back("CLOCK low after the release");
    }
  }

  // Every write to the port, value for value: the set-up raises DATA and
  // CLOCK and then makes them outputs; each bit sets DATA, drops CLOCK and
  // raises it, with the other bits as the port read before the first; the
  // release makes CLOCK an input; the restorer switches both ROMs out and
  // then back in.
  {
    std::vector<std::pair<uint16_t, uint8_t>> expected;
    const uint8_t pinsBefore = static_cast<uint8_t>((0x37 & 0x2F) | ~0x2F);
    const uint8_t afterSetup = static_cast<uint8_t>(pinsBefore | 0x18);
    expected.push_back({0x01, afterSetup});
    expected.push_back({0x00, 0x2F | 0x18});
    const uint8_t read = static_cast<uint8_t>((afterSetup & 0x3F) | ~0x3F);
    for (unsigned char byte : want) {
      for (int b = 0; b < 8; b++) {
        const uint8_t data = static_cast<uint8_t>((read & ~0x08) | (((byte >> b) & 1) << 3));
        expected.push_back({0x01, data});
        expected.push_back({0x01, static_cast<uint8_t>(data & ~0x10)});
        expected.push_back({0x01, static_cast<uint8_t>(data | 0x10)});
      }
    }
    expected.push_back({0x00, 0x2F});
    expected.push_back({0x01, 0x35});
    expected.push_back({0x01, 0x37});
    for (size_t i = 0; i < std::max(expected.size(), m.portWrites.size()); i++) {
      const bool have = i < m.portWrites.size(), should = i < expected.size();
      if (have && should && m.portWrites[i].address == expected[i].first &&
          m.portWrites[i].value == expected[i].second) {
        continue;
      }
      std::string text = "port write " + str(i) + ": ";
      text += have ? hex(m.portWrites[i].value) + " to " + hex(m.portWrites[i].address) : std::string("none");
      text += ", expected ";
      text += should ? hex(expected[i].second) + " to " + hex(expected[i].first) : std::string("none");
      problems.push_back(text);
      break;
    }
  }

  // The BASIC ROM entries, in RUN's order, each once.
  const std::vector<uint16_t> order = {C64::LINKPRG, C64::RUNC, C64::NEWSTT};
  if (m.trapsHit != order) {
    std::string text = "BASIC entries called:";
    for (uint16_t a : m.trapsHit) text += " " + hex(a, 4);
    problems.push_back(text);
  }

  // The program is back in place before BASIC re-links it.
  Bytes body = original;
  if (body.size() < 192) body.resize(192, 0);
  if (m.atLinkprg.taken) {
    for (size_t i = 0; i < body.size(); i++) {
      if (m.atLinkprg.ram[0x0801 + i] != body[i]) {
        problems.push_back("at $A533, " + hex(0x0801 + i, 4) + " holds " + hex(m.atLinkprg.ram[0x0801 + i]) +
                           ", the body " + hex(body[i]));
        break;
      }
    }
  }

  if (!m.atNewstt.taken) return;
  const Snapshot &end = m.atNewstt;
  if (end.s != 0xFF) problems.push_back("stack pointer " + hex(end.s) + " at $A7AE, not $FF");
  if (end.port != 0x37) problems.push_back("port " + hex(end.port) + " at $A7AE, not $37");
  if (end.ddr != 0x2F) problems.push_back("direction " + hex(end.ddr) + " at $A7AE, not $2F");
  if (end.p & I) problems.push_back("interrupts still disabled at $A7AE");
  if (end.p & D) problems.push_back("decimal mode set at $A7AE");
  if (m.atLinkprg.taken && m.atLinkprg.port != 0x37) problems.push_back("port not $37 when $A533 was called");

  // Nothing else in memory changed: the body is in place, the restorer's
  // copy sits in the cassette buffer, and the stack page is the stack's.
  for (uint32_t a = 0x0002; a < 0x10000; a++) {
    if (a >= 0x0100 && a <= 0x01FF) continue;
    uint8_t expect = m.initialRam[a];
    if (a >= 0x0801 && a < 0x0801 + body.size()) expect = body[a - 0x0801];
    if (a >= 0x0334 && a <= 0x0355) expect = static_cast<uint8_t>(file[158 + (a - 0x0334)]);
    if (end.ram[a] != expect) {
      problems.push_back("at $A7AE, " + hex(a, 4) + " holds " + hex(end.ram[a]) + ", not " + hex(expect));
      break;
    }
  }
}

}  // namespace sim
