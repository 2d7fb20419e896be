// Patched programs written by the built dravel, run on the simulated C64:
// what the quorin receives, when, and what the program finds afterwards.

#include <set>

#include <gtest/gtest.h>

#include "c64/verify.h"
#include "support/d64.h"
#include "support/patched.h"
#include "support/process.h"

namespace {

using sim::C64;
using sim::SimRun;

std::string patch(const Bytes &body, const std::vector<std::string> &specs) {
  TempDir dir;
  writeFile(dir / "in.prg", programFile(body));
  std::vector<std::string> args = {"-o", dir / "out.prg", dir / "in.prg"};
  args.insert(args.end(), specs.begin(), specs.end());
  const RunResult r = runDravel(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return readFile(dir / "out.prg");
}

std::string describe(const std::vector<std::string> &problems) {
  std::string text;
  for (const std::string &p : problems) text += "  " + p + "\n";
  return text;
}

TEST(C64, BasicLineIsTenSys2062) {
  const std::string file = patch(patternBody(300), {"a0:on"});
  ASSERT_GE(file.size(), 16u);
  const Bytes basic(file.begin() + 2, file.begin() + 15);
  // link $080B, line 10, SYS, "2062", end of line, end of program, spare 0
  EXPECT_EQ(basic, (Bytes{0x0B, 0x08, 0x0A, 0x00, 0x9E, '2', '0', '6', '2', 0x00, 0x00, 0x00, 0x00}));
}

struct CommandCase {
  const char *name;
  std::vector<std::string> specs;
  Config config;
  Bytes bytes;  // what the quorin must receive, written out
};

class Commands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(Commands, QuorinReceivesExactlyTheConfiguration) {
  const CommandCase &c = GetParam();
  const Bytes body = patternBody(1000, 5);
  SimRun run;
  sim::verifyRun(patch(body, c.specs), c.config, body, run);
  EXPECT_TRUE(run.problems.empty()) << describe(run.problems);
  EXPECT_EQ(run.machine.quorin.bytes(), c.bytes);
  EXPECT_EQ(run.machine.quorin.bitCount(), c.bytes.size() * 8);
}

INSTANTIATE_TEST_SUITE_P(
    C64, Commands,
    ::testing::Values(
        CommandCase{"button_and_switch", {"b1:space", "a0:on"}, {{{9, 39}}, Slot{0, 0}},
                    {5, 9, 39, 6, 0, 0}},
        CommandCase{"switch_alone", {"a0:off"}, {{}, Slot{0, 1}}, {6, 0, 1}},
        CommandCase{"buttons_alone", {"a1:q", "b6:f7"}, {{{1, 55}, {14, 24}}, {}},
                    {5, 1, 55, 5, 14, 24}},
        CommandCase{"four_buttons_and_switch_in_order",
                    {"b7:return", "c2:on", "a0:z", "b0:runstop", "a5:+"},
                    {{{15, 8}, {0, 33}, {8, 63}, {5, 5}}, Slot{18, 0}},
                    {5, 15, 8, 5, 0, 33, 5, 8, 63, 5, 5, 5, 6, 18, 0}},
        CommandCase{"aliases_send_their_keycode", {"a0:enter", "a1:SHIFT", "a2:c=", "a3:unlocked"},
                    {{{0, 8}, {1, 57}, {2, 47}, {3, 250}}, {}},
                    {5, 0, 8, 5, 1, 57, 5, 2, 47, 5, 3, 250}},
        CommandCase{"enable_line_on_far_port", {"z7:on"}, {{}, Slot{207, 0}}, {6, 207, 0}},
        CommandCase{"bits_all_high", {"b7:locked", "z7:off"}, {{{15, 251}}, Slot{207, 1}},
                    {5, 15, 251, 6, 207, 1}}),
    [](const auto &info) { return std::string(info.param.name); });

// A program patched on a disk image, as the drive would hand it to the
// C64: read along its new chain, it runs as the same program patched as
// a file does.
TEST(C64, ProgramPatchedOnADiskImageSendsTheConfiguration) {
  const Bytes body = patternBody(2000, 8);
  D64 disk;
  disk.addFile("INTRO", programFile(patternBody(500, 2)));
  disk.addFile("GAME", programFile(body));
  TempDir dir;
  writeFile(dir / "game.d64", disk.image());
  const RunResult r = runDravel({"-o", dir / "out.d64", dir / "game.d64:GAME", "b1:space", "a0:on"});
  ASSERT_EQ(r.status, 0) << r.err;
  D64 out;
  const std::string image = readFile(dir / "out.d64");
  out.bytes.assign(image.begin(), image.end());
  SimRun run;
  sim::verifyRun(out.file(1), {{{9, 39}}, Slot{0, 0}}, body, run);
  EXPECT_TRUE(run.problems.empty()) << describe(run.problems);
  EXPECT_EQ(run.machine.quorin.bytes(), (Bytes{5, 9, 39, 6, 0, 0}));
}

// Which single figures the whole protocol showed, gathered from one run.
struct Figures {
  std::set<uint64_t> dataLeadOne, dataLeadZero, clockLow, riseToDataOne, riseToDataZero,
      fallToFallOne, fallToFallZero, withinCommand, betweenCommands;
};

Figures gather(const C64 &m) {
  Figures f;
  for (const sim::BitTiming &t : sim::bitTimings(m.quorin.pulses())) {
    (t.bit ? f.dataLeadOne : f.dataLeadZero).insert(t.dataLead);
    f.clockLow.insert(t.clockLow);
    switch (t.gap) {
      case sim::Gap::WithinByte:
        (t.nextBit ? f.riseToDataOne : f.riseToDataZero).insert(t.riseToNextData);
        (t.nextBit ? f.fallToFallOne : f.fallToFallZero).insert(t.fallToNextFall);
        break;
      case sim::Gap::WithinCommand:
        f.withinCommand.insert(t.riseToNextData);
        break;
      case sim::Gap::BetweenCommands:
        f.betweenCommands.insert(t.riseToNextData);
        break;
      case sim::Gap::None:
        break;
    }
  }
  return f;
}

TEST(C64Timing, BitAndByteFiguresOfFourButtonsAndSwitch) {
  const Bytes body = patternBody(500);
  const Config config{{{15, 8}, {0, 33}, {8, 63}, {5, 5}}, Slot{19, 0}};
  SimRun run;
  sim::verifyRun(patch(body, {"b7:return", "a0:z", "b0:runstop", "a5:+", "c3:on"}), config, body, run);
  ASSERT_TRUE(run.problems.empty()) << describe(run.problems);
  const Figures f = gather(run.machine);
  using S = std::set<uint64_t>;
  EXPECT_EQ(f.dataLeadOne, S{8});
  EXPECT_EQ(f.dataLeadZero, S{5});
  EXPECT_EQ(f.clockLow, S{5});
  EXPECT_EQ(f.riseToDataOne, S{17});
  EXPECT_EQ(f.riseToDataZero, S{18});
  EXPECT_EQ(f.fallToFallOne, S{30});
  EXPECT_EQ(f.fallToFallZero, S{28});
  // Buttons pull their bytes from the stack (55/56), the enable-line slot
  // loads them (53/54); all four occur here.
  EXPECT_EQ(f.withinCommand, (S{53, 54, 55, 56}));
  // Three button-to-button gaps, then button to enable line with no empty slot.
  EXPECT_EQ(f.betweenCommands, (S{60, 77}));
}

TEST(C64Timing, EmptySlotsAddFourteenCyclesEach) {
  struct Case {
    std::vector<std::string> specs;
    Config config;
    uint64_t gap;
  };
  for (const Case &c : {Case{{"b1:space", "a0:on"}, {{{9, 39}}, Slot{0, 0}}, 60 + 3 * 14},
                        Case{{"b1:space", "a1:a", "a0:on"}, {{{9, 39}, {1, 17}}, Slot{0, 0}}, 60 + 2 * 14},
                        Case{{"b1:space", "a1:a", "a2:b", "a0:on"},
                             {{{9, 39}, {1, 17}, {2, 35}}, Slot{0, 0}}, 60 + 14}}) {
    const Bytes body = patternBody(400);
    SimRun run;
    sim::verifyRun(patch(body, c.specs), c.config, body, run);
    ASSERT_TRUE(run.problems.empty()) << describe(run.problems);
    const Figures f = gather(run.machine);
    std::set<uint64_t> want = {c.gap};
    if (c.config.buttons.size() > 1) want.insert(77);
    EXPECT_EQ(f.betweenCommands, want) << c.specs.size() << " specifications";
  }
}

class Restoration : public ::testing::TestWithParam<size_t> {};

TEST_P(Restoration, ProgramIsBackInPlaceWhenBasicRelinksIt) {
  const Bytes body = patternBody(GetParam(), static_cast<unsigned>(GetParam()) + 1);
  SimRun run;
  sim::verifyRun(patch(body, {"b1:space", "a0:on"}), {{{9, 39}}, Slot{0, 0}}, body, run);
  EXPECT_TRUE(run.problems.empty()) << describe(run.problems);
  ASSERT_TRUE(run.machine.atLinkprg.taken);
  Bytes padded = body;
  padded.resize(std::max<size_t>(body.size(), 192), 0);
  const Bytes inRam(run.machine.atLinkprg.ram.begin() + 0x0801,
                    run.machine.atLinkprg.ram.begin() + 0x0801 + static_cast<long>(padded.size()));
  EXPECT_EQ(inRam, padded);
}

INSTANTIATE_TEST_SUITE_P(C64, Restoration,
                         ::testing::Values(192, 193, 1000, 40000, 51005, 0, 20, 189, 190, 191),
                         [](const auto &info) { return "body_of_" + std::to_string(info.param) + "_bytes"; });

TEST(C64Restoration, TrailerUnderBasicRomNeedsBothRomsOut) {
  // With BASIC left banked in ($37 in place of $35), a trailer at $A000 or
  // above reads as ROM, and the check must see the damage.
  const Bytes body = patternBody(40000, 9);
  std::string file = patch(body, {"a0:on"});
  ASSERT_EQ(static_cast<unsigned char>(file[159]), 0x35);  // lda #$35 in the restorer
  SimRun good;
  sim::verifyRun(file, {{}, Slot{0, 0}}, body, good);
  EXPECT_TRUE(good.problems.empty()) << describe(good.problems);

  file[159] = 0x37;
  SimRun bad;
  sim::verifyRun(file, {{}, Slot{0, 0}}, body, bad);
  ASSERT_FALSE(bad.problems.empty());
  const Bytes inRam(bad.machine.atLinkprg.ram.begin() + 0x0801, bad.machine.atLinkprg.ram.begin() + 0x0801 + 190);
  EXPECT_EQ(inRam, Bytes(190, C64::BASIC_FILL));
}

TEST(C64FinalState, LeavesTheMachineAsRunWould) {
  const Bytes body = patternBody(2000, 4);
  SimRun run;
  sim::verifyRun(patch(body, {"b1:space", "a0:on"}), {{{9, 39}}, Slot{0, 0}}, body, run);
  ASSERT_TRUE(run.problems.empty()) << describe(run.problems);
  const C64 &m = run.machine;
  EXPECT_EQ(m.trapsHit, (std::vector<uint16_t>{C64::LINKPRG, C64::RUNC, C64::NEWSTT}));
  EXPECT_LT(m.atLinkprg.cycle, m.atRunc.cycle);
  const sim::Snapshot &end = m.atNewstt;
  EXPECT_EQ(end.s, 0xFF);
  EXPECT_EQ(end.port, 0x37);
  EXPECT_EQ(end.ddr, 0x2F);  // CLOCK an input again, DATA still an output
  EXPECT_EQ(end.p & sim::I, 0);
  EXPECT_EQ(end.ram[0x02], C64::ZP02);
  // The user's program, not the SYS line, is what a later RUN finds.
  const Bytes start(end.ram.begin() + 0x0801, end.ram.begin() + 0x0801 + 13);
  EXPECT_EQ(start, Bytes(body.begin(), body.begin() + 13));
  EXPECT_NE(end.ram[0x0805], 0x9E);
}

TEST(C64FinalState, ALaterRunSendsNothing) {
  // The user's program is itself a SYS2062 line, to code that only returns:
  // once restored, a second SYS2062 reaches that code, not the block.
  Bytes body = {0x0B, 0x08, 0x0A, 0x00, 0x9E, '2', '0', '6', '2', 0x00, 0x00, 0x00, 0x00, 0x60};
  body.resize(300, 0xEA);
  SimRun run;
  sim::verifyRun(patch(body, {"b1:space", "a0:on"}), {{{9, 39}}, Slot{0, 0}}, body, run);
  ASSERT_TRUE(run.problems.empty()) << describe(run.problems);
  C64 &m = run.machine;
  const size_t writes = m.portWrites.size();
  m.cpu.pc = 0x080E;
  m.cpu.s = 0xFD;
  m.ram[0x01FE] = 0x12;  // return address $3412 - 1 + 1
  m.ram[0x01FF] = 0x34;
  ASSERT_EQ(m.cpu.step(), 6);  // RTS
  EXPECT_EQ(m.cpu.pc, 0x3413);
  EXPECT_EQ(m.portWrites.size(), writes);
}

TEST(C64Repatch, ARepatchedProgramSendsOnlyTheNewConfiguration) {
  for (size_t length : {20, 1000, 40000}) {
    const Bytes body = patternBody(length, 21);
    TempDir dir;
    writeFile(dir / "game.prg", programFile(body));
    ASSERT_EQ(runDravel({"-o", dir / "game.prg", dir / "game.prg", "b1:space", "a0:on"}).status, 0);
    ASSERT_EQ(runDravel({"-o", dir / "game.prg", dir / "game.prg", "a3:q", "z7:off"}).status, 0);
    SimRun run;
    sim::verifyRun(readFile(dir / "game.prg"), {{{3, 55}}, Slot{207, 1}}, body, run);
    EXPECT_TRUE(run.problems.empty()) << length << " bytes:\n" << describe(run.problems);
    EXPECT_EQ(run.machine.quorin.bytes(), (Bytes{5, 3, 55, 6, 207, 1}));
  }
}

// Flip any bit of any byte of the block from $080E on, in two runs with
// different configurations: every mutant that behaves differently on the
// machine in any way (port writes and their cycles, BASIC entries, memory
// left behind) must be caught by the checks, and every byte must have at
// least one flip that is caught. Mutants that leave the same trace as the
// original in both runs are equivalent on this machine (BNE for BCC after
// CPX, ORA of bits that are already 1, copying the trailer's 191st byte,
// which repeats the one in place) and cannot be caught by anything.
TEST(C64Mutation, EveryChangeOfTheBlockThatShowsIsCaught) {
  struct Variant {
    Bytes body;
    std::vector<std::string> specs;
    Config config;
    std::string file;
    std::string trace;
  };
  std::vector<Variant> variants = {
      {patternBody(40000, 11), {"b7:return", "a0:z", "b0:runstop", "a5:+", "c3:off"},
       {{{15, 8}, {0, 33}, {8, 63}, {5, 5}}, Slot{19, 1}}, "", ""},
      {patternBody(1000, 12), {"a0:locked", "b7:unlocked", "a1:c=", "b6:f1", "z7:on"},
       {{{0, 251}, {15, 250}, {1, 47}, {14, 32}}, Slot{207, 0}}, "", ""},
  };
  for (Variant &v : variants) {
    v.file = patch(v.body, v.specs);
    SimRun clean;
    sim::verifyRun(v.file, v.config, v.body, clean);
    ASSERT_TRUE(clean.problems.empty()) << describe(clean.problems);
    v.trace = sim::trace(clean.machine);
  }

  std::vector<std::string> unnoticed, untested;
  int equivalent = 0;
  for (size_t offset = 15; offset < 192; offset++) {
    bool caught = false;
    for (int bit = 0; bit < 8; bit++) {
      bool differs = false, noticed = false;
      for (const Variant &v : variants) {
        std::string mutant = v.file;
        mutant[offset] = static_cast<char>(mutant[offset] ^ (1 << bit));
        SimRun run;
        sim::verifyRun(mutant, v.config, v.body, run);
        differs = differs || sim::trace(run.machine) != v.trace;
        noticed = noticed || !run.problems.empty();
      }
      caught = caught || noticed;
      if (!noticed && differs) {
        unnoticed.push_back("offset " + std::to_string(offset) + " bit " + std::to_string(bit));
      }
      if (!noticed && !differs) equivalent++;
    }
    if (!caught) untested.push_back("offset " + std::to_string(offset));
  }
  EXPECT_TRUE(unnoticed.empty()) << "changed behaviour the checks missed:\n" << describe(unnoticed);
  EXPECT_TRUE(untested.empty()) << "bytes no flip of which is caught:\n" << describe(untested);
  RecordProperty("equivalent_mutants", equivalent);
}

TEST(C64Mutation, NamedChangesAreCaught) {
  const Bytes body = patternBody(40000, 13);
  const Config config{{{9, 39}}, Slot{0, 0}};
  const std::string file = patch(body, {"b1:space", "a0:on"});
  struct Change {
    const char *what;
    size_t offset;
    unsigned char from, to;
  };
  for (const Change &c : {Change{"send: ORA #$08 operand", 116, 0x08, 0x00},
                          Change{"send: ORA #$08 operand", 116, 0x08, 0x10},
                          Change{"restorer: copy count $BE", 172, 0xBE, 0xBD},
                          Change{"restorer: copy count $BE", 172, 0xBE, 0x3E},
                          Change{"enable-line command byte 6", 48, 0x06, 0x07},
                          Change{"button command byte 5", 145, 0x05, 0x04},
                          Change{"restorer: $35 configuration", 159, 0x35, 0x37},
                          Change{"entry: SEI", 15, 0x78, 0xEA},
                          Change{"release: AND #$EF", 97, 0xEF, 0xFF}}) {
    ASSERT_EQ(static_cast<unsigned char>(file[c.offset]), c.from) << c.what;
    std::string mutant = file;
    mutant[c.offset] = static_cast<char>(c.to);
    SimRun run;
    sim::verifyRun(mutant, config, body, run);
    EXPECT_FALSE(run.problems.empty()) << c.what << " changed to " << int(c.to);
  }
}

}  // namespace
