// Disk images on the command line: the built dravel patching a program on
// a D64 or D81, refusing damaged and full disks with their messages, and
// images made by cc1541 read back by cbmconvert and cc1541 afterwards.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "support/d64.h"
#include "support/patched.h"
#include "support/process.h"

namespace {

const std::string UNTOUCHED = "previous output, must survive";
const Config CONFIG = {{{9, 39}}, Slot{0, 0}};  // b1:space a0:on

const Bytes &gameBody() {
  static const Bytes body = patternBody(3000, 7);
  return body;
}

// A disk as cc1541 would leave one, made here: INTRO on track 1, GAME
// behind it, a SEQ file, all on the first free blocks; a D64 or a D81.
D64 sampleDisk(bool d81 = false) {
  D64 d(d81 ? 80 : 35);
  d.addFile("INTRO", programFile(patternBody(600, 1)));
  d.addFile("GAME", programFile(gameBody()));
  d.addFile("NOTES", "some text", 0x81);
  return d;
}

class Image : public ::testing::Test {
 protected:
  void SetUp() override {
    options.cwd = dir.path;
    options.unsetEnv = {"POSIXLY_CORRECT"};
  }
  RunResult run(const std::vector<std::string> &args) { return runDravel(args, options); }
  TempDir dir;
  RunOptions options;
};

// The image as a disk the tests can read.
D64 readDisk(const std::string &path) { return D64::of(readFile(path)); }

TEST_F(Image, PatchesTheFirstProgramAndKeepsEverythingElse) {
  D64 d = sampleDisk();
  writeFile(dir / "disk.d64", d.image());
  const RunResult r = run({"-o", "out.d64", "disk.d64", "b1:space", "a0:on"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  D64 out = readDisk(dir / "out.d64");
  EXPECT_EQ(out.file(0), expectedPatched(patternBody(600, 1), CONFIG));
  EXPECT_EQ(out.file(1), d.file(1));
  EXPECT_EQ(out.file(2), d.file(2));
  // Outside the BAM, the directory and the blocks of the two chains,
  // nothing changed.
  std::vector<bool> changing(683, false);
  for (const Sector &s : d.chain(0)) changing[d.offset(s.first, s.second) / 256] = true;
  for (const Sector &s : out.chain(0)) changing[d.offset(s.first, s.second) / 256] = true;
  changing[d.offset(18, 0) / 256] = changing[d.offset(18, 1) / 256] = true;
  for (size_t k = 0; k < 683; k++) {
    if (!changing[k]) {
      EXPECT_EQ(out.image().compare(256 * k, 256, d.image(), 256 * k, 256), 0) << "block " << k;
    }
  }
}

TEST_F(Image, NamedProgramToStandardOutputAsToAFile) {
  D64 d = sampleDisk();
  writeFile(dir / "disk.d64", d.image());
  const RunResult toFile = run({"-o", "out.d64", "disk.d64:game", "b1:space", "a0:on"});
  ASSERT_EQ(toFile.status, 0) << toFile.err;
  const RunResult toStdout = run({"disk.d64:G*", "b1:space", "a0:on"});
  ASSERT_EQ(toStdout.status, 0) << toStdout.err;
  EXPECT_EQ(toStdout.out, readFile(dir / "out.d64"));
  EXPECT_EQ(readDisk(dir / "out.d64").file(1), expectedPatched(gameBody(), CONFIG));
  EXPECT_EQ(readDisk(dir / "out.d64").file(0), d.file(0));
}

TEST_F(Image, SameBytesAsTheProgramPatchedAsAFileAlsoWhenRepatchedInPlace) {
  writeFile(dir / "disk.d64", sampleDisk().image());
  writeFile(dir / "game.prg", programFile(gameBody()));
  ASSERT_EQ(run({"-o", "disk.d64", "disk.d64:GAME", "b1:space", "a0:on"}).status, 0);
  ASSERT_EQ(run({"-o", "game.prg", "game.prg", "b1:space", "a0:on"}).status, 0);
  EXPECT_EQ(readDisk(dir / "disk.d64").file(1), readFile(dir / "game.prg"));
  // Rewired: the disk's program is patched again from the original.
  const RunResult r = run({"-o", "disk.d64", "disk.d64:GAME", "a1:return", "a3:off"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readDisk(dir / "disk.d64").file(1), expectedPatched(gameBody(), {{{1, 8}}, Slot{3, 1}}));
  EXPECT_EQ(readDisk(dir / "disk.d64").file(0), sampleDisk().file(0));
}

TEST_F(Image, WholeArgumentIsAFileNameFirst) {
  SKIP_ON_WINDOWS("a colon in a file name");
  writeFile(dir / "disk.d64", sampleDisk().image());
  writeFile(dir / "disk.d64:GAME", programFile(patternBody(300, 3)));
  const RunResult r = run({"disk.d64:GAME", "a0:on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expectedPatched(patternBody(300, 3), {{}, Slot{0, 0}}));
}

// Names that are no image and no program on one read as they always have.
TEST_F(Image, ProgramsAndMissingNamesAreAsBefore) {
  writeFile(dir / "game.prg", programFile(gameBody()));
  RunResult r = run({"game.prg:GAME", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("game.prg:GAME: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
  r = run({"none.d64:GAME", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("none.d64:GAME: ", 0), 0u) << r.err;
  // A file that loads elsewhere is a program that loads elsewhere, and one
  // past the size bound too big, as ever.
  writeFile(dir / "high.prg", programFile(patternBody(300, 3), 0xC000));
  r = run({"high.prg", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: high.prg: load address $C000 not supported\n");
  writeFile(dir / "huge.prg", programFile(patternBody(60000, 3)));
  r = run({"huge.prg", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: huge.prg: too big to be patched (234 blocks)\n");
}

// Images of kinds dravel knows but does not patch are named as what they
// are, by their signature or their size, also with a program's name.
TEST_F(Image, KindsNotPatchedAreSaidSo) {
  struct Case {
    const char *file;
    std::string bytes;
    const char *what;
  };
  D64 foreign(80);
  foreign.bam()[2] = 0;  // the 1581 takes it for another system's disk
  const Case cases[] = {
      {"game.g64", "GCR-1541" + std::string(7928, '\0'), "a G64 image (the disk's GCR tracks)"},
      {"game.p00", std::string("C64File\0GAME", 12) + std::string(14, '\0') + programFile(gameBody()),
       "a P00 file (a program behind a PC64 header)"},
      {"game.d81", foreign.image(),
       "a D81 image without the 1581's BAM at track 40 sector 1 (another system's disk)"},
  };
  for (const Case &c : cases) {
    writeFile(dir / c.file, c.bytes);
    writeFile(dir / "out.d64", UNTOUCHED);
    for (const std::string &argument : {std::string(c.file), std::string(c.file) + ":GAME"}) {
      const RunResult r = run({"-o", "out.d64", argument, "a0:on"});
      EXPECT_EQ(r.status, 1) << argument;
      EXPECT_EQ(r.out, "") << argument;
      EXPECT_EQ(r.err, "error: " + std::string(c.file) + ": " + c.what +
                           " is not supported; dravel patches programs on D64, D71 and D81 disk images and T64 tape "
                           "archives\n")
          << argument;
    }
    EXPECT_EQ(readFile(dir / "out.d64"), UNTOUCHED);
  }
}

// What is wrong with a disk, each on the smallest disk that shows it: the
// message, and nothing written, to a file or to standard output.
struct Refusal {
  const char *name;
  std::function<void(D64 &)> damage;
  const char *program;  // the argument: disk.d64 or disk.d81, maybe a name
  const char *err;      // on standard error, between "error: disk.d64: " and the line's end
  const char *out;      // on standard output
  bool d81 = false;
};

const char *const REPAIR = "; repair the disk before patching on it\n";

class Refusals : public Image, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, NamesTheImageAndWritesNothing) {
  const Refusal &c = GetParam();
  D64 d = sampleDisk(c.d81);
  c.damage(d);
  const std::string image = std::string(c.program).substr(0, std::string(c.program).find(':'));
  writeFile(dir / image, d.image());
  writeFile(dir / "out.d64", UNTOUCHED);
  std::string err;
  if (c.err[0] != '\0') {
    err = "error: " + image + ": " + c.err;
    err += err.find(": damaged image: ") != std::string::npos ? REPAIR : "\n";
  }
  for (bool toStdout : {false, true}) {
    std::vector<std::string> args = {c.program, "b1:space", "a0:on"};
    if (!toStdout) args.insert(args.begin(), {"-o", "out.d64"});
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(readFile(dir / "out.d64"), UNTOUCHED);
  EXPECT_EQ(readFile(dir / image), d.image());
}

void link(D64 &d, Sector from, int track, int sector) {
  d.at(from.first, from.second)[0] = static_cast<unsigned char>(track);
  d.at(from.first, from.second)[1] = static_cast<unsigned char>(sector);
}

// sampleDisk: INTRO on 1/0-1/2, GAME on 1/3-1/14, NOTES on 1/15.
INSTANTIATE_TEST_SUITE_P(
    Damaged, Refusals,
    ::testing::Values(
        Refusal{"directory_link_outside", [](D64 &d) { link(d, {18, 1}, 18, 19); }, "disk.d64",
                "damaged image: the directory links to track 18 sector 19, outside the disk", ""},
        Refusal{"directory_loop", [](D64 &d) { link(d, {18, 1}, 18, 1); }, "disk.d64",
                "damaged image: the directory loops back to track 18 sector 1", ""},
        Refusal{"chain_outside", [](D64 &d) { link(d, {1, 5}, 36, 0); }, "disk.d64:GAME",
                "damaged image: the file \"GAME\" links to track 36 sector 0, outside the disk", ""},
        Refusal{"chain_bad_sector", [](D64 &d) { link(d, {1, 5}, 31, 17); }, "disk.d64:GAME",
                "damaged image: the file \"GAME\" links to track 31 sector 17, outside the disk", ""},
        Refusal{"chain_loop", [](D64 &d) { link(d, {1, 9}, 1, 4); }, "disk.d64:GAME",
                "damaged image: the file \"GAME\" loops back to track 1 sector 4", ""},
        Refusal{"chain_into_directory", [](D64 &d) { link(d, {1, 9}, 18, 1); }, "disk.d64:GAME",
                "damaged image: the file \"GAME\" runs into the directory at track 18 sector 1", ""},
        Refusal{"chains_share_a_block", [](D64 &d) { link(d, {1, 1}, 1, 5); }, "disk.d64:GAME",
                "damaged image: the file \"GAME\" and the file \"INTRO\" share track 1 sector 5", ""},
        Refusal{"other_file_damaged", [](D64 &d) { link(d, {1, 15}, 1, 15); }, "disk.d64:GAME",
                "damaged image: the file \"NOTES\" loops back to track 1 sector 15", ""},
        Refusal{"no_first_block", [](D64 &d) { d.entry(1)[3] = 0; }, "disk.d64:GAME",
                "the program \"GAME\" has no blocks on the disk, only its name in the directory; name another one",
                ""},
        Refusal{"empty_last_block", [](D64 &d) { d.at(1, 14)[1] = 1; }, "disk.d64:GAME",
                "damaged image: the last block of \"GAME\" (track 1 sector 14) says it holds no bytes", ""},
        Refusal{"bam_frees_the_program", [](D64 &d) { d.setUsed(1, 7, false); }, "disk.d64:GAME",
                "damaged image: the BAM marks track 1 sector 7 free, but \"GAME\" uses it", ""},
        Refusal{"bam_frees_another_file",
                [](D64 &d) {
                  // NOTES moved to 17/0, where the patched GAME would begin,
                  // and the BAM not told.
                  memcpy(d.at(17, 0), d.at(1, 15), 256);
                  d.entry(2)[3] = 17;
                  d.entry(2)[4] = 0;
                },
                "disk.d64:GAME",
                "damaged image: the BAM marks track 17 sector 0 free, but the file \"NOTES\" uses it", ""},
        Refusal{"bam_count_wrong", [](D64 &d) { *d.countOf(20) = 18; }, "disk.d64:GAME",
                "damaged image: the BAM counts 18 free blocks on track 20 but marks 19", ""},
        Refusal{"bam_marks_a_sector_the_track_lacks",
                [](D64 &d) {
                  d.mapOf(31)[2] |= 0x80;
                  ++*d.countOf(31);
                },
                "disk.d64:GAME", "damaged image: the BAM marks sector 23 of track 31 free, which the track does not have",
                ""},
        Refusal{"not_enough_room",
                [](D64 &d) {
                  for (int t = 1; t <= 35; t++) {
                    for (int s = 0; s < d.sectorsOn(t); s++) d.setUsed(t, s, true);
                  }
                },
                "disk.d64:GAME",
                "not enough room for the patched \"GAME\": it needs 13 blocks, the disk has 12 free with the 12 of "
                "the program as it is; free some blocks or patch the program as a file of its own",
                ""},
        Refusal{"unreadable_block_where_it_would_go",
                [](D64 &d) {
                  d.bytes.resize(683 * 257, 1);
                  d.bytes[683 * 256 + d.offset(17, 10) / 256] = 5;  // a data block checksum error
                },
                "disk.d64:GAME",
                "track 17 sector 10, where the patched \"GAME\" would go, is marked unreadable (error byte 5); "
                "free other blocks or patch the program as a file of its own",
                ""},
        Refusal{"no_such_program", [](D64 &) {}, "disk.d64:OUTRO",
                "no program \"OUTRO\" on the disk; name one of its programs: \"INTRO\", \"GAME\"", ""},
        Refusal{"no_program_at_all",
                [](D64 &d) {
                  d.entry(0)[2] = 0x81;
                  d.entry(1)[2] = 0x83;
                },
                "disk.d64", "no program on the disk to patch", ""},
        Refusal{"load_address", [](D64 &d) { d.at(1, 3)[3] = 0xC0; }, "disk.d64:game", "",
                "error: disk.d64:GAME: load address $C001 not supported\n"},
        Refusal{"too_big",
                [](D64 &d) {
                  D64 big;
                  big.addFile("HUGE", programFile(patternBody(52000, 2)));
                  d = big;
                },
                "disk.d64", "", "error: disk.d64:HUGE: too big to be patched (203 blocks)\n"},
        // A D81: the same checks on the 1581's layout.
        Refusal{"d81_directory_loop", [](D64 &d) { link(d, {40, 3}, 40, 3); }, "disk.d81",
                "damaged image: the directory loops back to track 40 sector 3", "", true},
        Refusal{"d81_chain_into_the_bam", [](D64 &d) { link(d, {1, 9}, 40, 2); }, "disk.d81:GAME",
                "damaged image: the file \"GAME\" runs into the directory at track 40 sector 2", "", true},
        Refusal{"d81_chain_outside", [](D64 &d) { link(d, {1, 9}, 81, 0); }, "disk.d81:GAME",
                "damaged image: the file \"GAME\" links to track 81 sector 0, outside the disk", "", true},
        Refusal{"d81_bam_frees_another_file",
                [](D64 &d) {
                  memcpy(d.at(39, 0), d.at(1, 15), 256);  // where the patched GAME would begin
                  d.entry(2)[3] = 39;
                  d.entry(2)[4] = 0;
                },
                "disk.d81:GAME",
                "damaged image: the BAM marks track 39 sector 0 free, but the file \"NOTES\" uses it", "", true},
        Refusal{"d81_bam_count_wrong", [](D64 &d) { *d.countOf(60) = 39; }, "disk.d81:GAME",
                "damaged image: the BAM counts 39 free blocks on track 60 but marks 40", "", true},
        Refusal{"d81_no_such_program", [](D64 &) {}, "disk.d81:OUTRO",
                "no program \"OUTRO\" on the disk; name one of its programs: \"INTRO\", \"GAME\"", "", true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Images that cc1541 makes, patched, then read back by cbmconvert (every
// file) and by cc1541's listing (types, lock flags, block counts, blocks
// free): two tools that share no code with dravel.

// Runs a shell command in `dir`; its standard output.
std::string shell(const std::string &dir, const std::string &command, int *status) {
  std::string out;
  FILE *p = popen(("cd '" + dir + "' && " + command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// The field's tools these cases make and read images with: without one
// (configuring says which) they skip.
#define NEEDS(tool, package) \
  if (!onPath(tool)) GTEST_SKIP() << "no " tool " (" package ")"

// Every file cbmconvert finds on a 35-track image, by the name it gives.
std::map<std::string, std::string> filesOn(const std::string &dir, const std::string &image) {
  const std::string where = dir + "/files-" + image;
  int status = 0;
  shell(dir, "rm -rf 'files-" + image + "' && mkdir 'files-" + image + "'", &status);
  const std::string log = shell(where, "cbmconvert -N -d ../" + image, &status);
  EXPECT_EQ(status, 0) << log;
  std::map<std::string, std::string> files;
  for (const std::string &name : listDir(where)) files[name] = readFile(where + "/" + name);
  return files;
}

struct Listing {
  std::map<std::string, std::string> entries;  // name: "blocks type"
  int blocksFree = -1;
};

Listing listingOf(const std::string &dir, const std::string &image) {
  int status = 0;
  const std::string text = shell(dir, "cc1541 -U 0 " + image, &status);
  EXPECT_EQ(status, 0) << text;
  Listing l;
  const std::regex entry(R"re(^(\d+)\s+"([^"]*)"\s+(\w+<?))re"), free(R"re(^(\d+) blocks free)re");
  std::smatch m;
  std::string line;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    line = text.substr(at, end - at);
    if (std::regex_search(line, m, entry)) l.entries[m[2]] = m[1].str() + " " + m[3].str();
    if (std::regex_search(line, m, free)) l.blocksFree = std::stoi(m[1]);
  }
  return l;
}

// Blocks of the tracks a listing counts (1 to 35 on a D64, all of a D71
// or D81) but the directory's that no file's chain holds.
int unusedBlocks(D64 &d) {
  std::vector<bool> held(d.bytes.size() / 256, false);
  for (int n = 0; d.entry(n)[5] != 0; n++) {
    if ((d.entry(n)[2] & 0x80) == 0) continue;
    for (const Sector &s : d.chain(n)) held[d.offset(s.first, s.second) / 256] = true;
  }
  int unused = 0;
  for (int t = 1; t <= (d.d81 || d.d71 ? d.tracks : 35); t++) {
    for (int s = 0; s < d.sectorsOn(t); s++) {
      unused += t != d.dirTrack && !held[d.offset(t, s) / 256] && (t != 53 || !d.d71 || s != 0);
    }
  }
  return unused;
}

// What is done to an image cc1541 made before dravel patches it.
using Alteration = std::function<void(std::string &)>;

struct Made {
  const char *name;
  const char *files;     // cc1541 arguments for the files, the sources made below
  const char *program;   // the argument after disk.d64, and the file cbmconvert names
  const char *patched;   // the file cbmconvert names for it
  const char *source;    // the .prg it was made from
  bool errorBytes;
  int blocksFree;  // after: what cc1541 must list
  const char *kind = ".d64";
  Alteration alter = nullptr;
};

// The sources of the files cc1541 writes, in `dir`.
void writeSources(const std::string &dir) {
  writeFile(dir + "/intro.prg", programFile(patternBody(3000, 1)));
  writeFile(dir + "/game.prg", programFile(gameBody()));
  writeFile(dir + "/tiny.prg", programFile(patternBody(100, 3)));
  writeFile(dir + "/notes.seq", std::string(500, 'n'));
  // 651 blocks: with GAME's 12, one block stays free, the one the patched GAME needs.
  writeFile(dir + "/filler.seq", std::string(651 * 254, 'f'));
  writeFile(dir + "/fill352.seq", std::string(352 * 254, 'f'));
  writeFile(dir + "/big.prg", programFile(patternBody(3200, 4)));  // 13 blocks, 14 patched
  writeFile(dir + "/other.prg", programFile(patternBody(500, 5)));
}

class MadeByCc1541 : public Image, public ::testing::WithParamInterface<Made> {};

TEST_P(MadeByCc1541, ReadsBackWithOnlyTheProgramChanged) {
  NEEDS("cc1541", "cc1541");
  NEEDS("cbmconvert", "cbmconvert");
  const Made &c = GetParam();
  writeSources(dir.path);
  const std::string kind = c.kind, disk = "disk" + kind, out = "out" + kind;
  int status = 0;
  std::string log = shell(dir.path, std::string("cc1541 -q -n DISK -i 0a ") + c.files + " " + disk, &status);
  ASSERT_EQ(status, 0) << log;
  std::string original = readFile(dir / disk);
  if (c.alter) c.alter(original);
  if (c.errorBytes) {
    std::string errors(original.size() / 256, '\x01');
    errors.back() = '\x05';  // a data block checksum error in the last sector
    original += errors;
  }
  writeFile(dir / disk, original);
  const RunResult r = run({"-o", out, disk + c.program, "b1:space", "a0:on"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  ASSERT_EQ(run({"-o", "expected.prg", c.source, "b1:space", "a0:on"}).status, 0);
  const std::string patched = readFile(dir / out);
  ASSERT_EQ(patched.size(), original.size());
  // cbmconvert reads no error bytes and only 35 tracks of a D64 (the files
  // here all lie on them), and it finds the directory by the BAM's link,
  // which the drive does not.
  const size_t sectors = kind == ".d81" ? 3200 : kind == ".d71" ? 1366 : 683;
  std::string inCut = original.substr(0, 256 * sectors), outCut = patched.substr(0, 256 * sectors);
  if (kind != ".d81") inCut[256 * 357 + 1] = outCut[256 * 357 + 1] = 1;  // cbmconvert follows the BAM's link
  writeFile(dir / ("in-cut" + kind), inCut);
  writeFile(dir / ("out-cut" + kind), outCut);
  const auto before = filesOn(dir.path, "in-cut" + kind), after = filesOn(dir.path, "out-cut" + kind);
  ASSERT_EQ(after.size(), before.size());
  ASSERT_EQ(after.count(c.patched), 1u);
  for (const auto &f : before) {
    ASSERT_EQ(after.count(f.first), 1u) << f.first;
    if (f.first == c.patched) {
      EXPECT_EQ(after.at(f.first), readFile(dir / "expected.prg")) << f.first;
    } else {
      EXPECT_EQ(after.at(f.first), f.second) << f.first;
    }
  }
  // The error bytes, or tracks 36 and on, as they were.
  EXPECT_EQ(patched.substr(256 * sectors), original.substr(256 * sectors));

  D64 after64 = readDisk(dir / out);
  const Listing was = listingOf(dir.path, disk), is = listingOf(dir.path, out);
  ASSERT_FALSE(was.entries.empty());
  EXPECT_EQ(is.blocksFree, c.blocksFree);
  EXPECT_EQ(is.blocksFree, unusedBlocks(after64));
  EXPECT_EQ(is.blocksFree, after64.blocksFree());
  ASSERT_EQ(is.entries.size(), was.entries.size());
  const std::string name(c.patched, strchr(c.patched, '.'));
  for (const auto &e : was.entries) {
    if (e.first != name) {
      EXPECT_EQ(is.entries.at(e.first), e.second);
    }
  }
  const size_t blocks = (readFile(dir / "expected.prg").size() + 253) / 254;
  const std::string type = was.entries.at(name).substr(was.entries.at(name).find(' '));
  EXPECT_EQ(is.entries.at(name), std::to_string(blocks) + type);
}

// Two tracks more than cc1541 writes: a 42-track image.
void fortyTwoTracks(std::string &image) { image += std::string(2 * 17 * 256, '\0'); }

INSTANTIATE_TEST_SUITE_P(
    Images, MadeByCc1541,
    ::testing::Values(
        Made{"several_files", "-f INTRO -w intro.prg -f GAME -w game.prg -f NOTES -T SEQ -w notes.seq", ":game",
             "GAME.prg", "game.prg", false, 637},
        Made{"locked_file", "-f GAME -P -w game.prg -f INTRO -w intro.prg", "", "GAME.prg", "game.prg", false, 639},
        Made{"one_block_file", "-f NOTES -T SEQ -w notes.seq -f TINY -w tiny.prg -f GAME -w game.prg", "",
             "TINY.prg", "tiny.prg", false, 648},
        Made{"nearly_full", "-f FILLER -T SEQ -w filler.seq -f GAME -w game.prg", ":G*", "GAME.prg", "game.prg",
             false, 0},
        Made{"chain_across_the_directory_track", "-f FILL -T SEQ -w fill352.seq -f BIG -w big.prg -f OTHER -w "
             "other.prg", ":BIG", "BIG.prg", "big.prg", false, 297 - 1},
        Made{"forty_tracks", "-4 -f INTRO -w intro.prg -f GAME -w game.prg", ":GAME", "GAME.prg", "game.prg",
             false, 639},
        Made{"forty_tracks_dolphindos", "-5 -f INTRO -w intro.prg -f GAME -w game.prg", ":GAME", "GAME.prg",
             "game.prg", false, 639},
        Made{"forty_two_tracks", "-4 -f INTRO -w intro.prg -f GAME -w game.prg", ":GAME", "GAME.prg", "game.prg",
             false, 639, ".d64", fortyTwoTracks},
        Made{"directory_not_linked_from_the_bam", "-f INTRO -w intro.prg -f GAME -w game.prg", "", "INTRO.prg",
             "intro.prg", false, 639, ".d64", [](std::string &image) { image[256 * 357 + 1] = 4; }},
        Made{"error_bytes", "-f INTRO -w intro.prg -f GAME -w game.prg", ":GAME", "GAME.prg", "game.prg", true, 639},
        Made{"d71_several_files", "-f INTRO -w intro.prg -f GAME -w game.prg -f NOTES -T SEQ -w notes.seq", ":game",
             "GAME.prg", "game.prg", false, 1346 - 12 - 13 - 2, ".d71"},
        Made{"d71_error_bytes", "-f INTRO -w intro.prg -f GAME -w game.prg", "", "INTRO.prg", "intro.prg", true,
             1346 - 13 - 12, ".d71"},
        Made{"d81_several_files",
             "-f INTRO -w intro.prg -f GAME -P -w game.prg -f NOTES -T SEQ -w notes.seq -f TINY -w tiny.prg", ":game",
             "GAME.prg", "game.prg", false, 3160 - 12 - 13 - 2 - 1, ".d81"},
        Made{"d81_error_bytes", "-f INTRO -w intro.prg -f GAME -w game.prg", "", "INTRO.prg", "intro.prg", true,
             3160 - 13 - 12, ".d81"}),
    [](const auto &info) { return std::string(info.param.name); });

// The chain across the directory track, block by block as the 1541 lays
// it when it saves the patched BIG onto the disk without the old one (as
// VICE's emulated drive, with the stock DOS, wrote it).
TEST_F(Image, ChainAcrossTheDirectoryTrackIsTheDrives) {
  NEEDS("cc1541", "cc1541");
  writeSources(dir.path);
  int status = 0;
  const std::string log = shell(
      dir.path, "cc1541 -q -f FILL -T SEQ -w fill352.seq -f BIG -w big.prg -f OTHER -w other.prg disk.d64", &status);
  ASSERT_EQ(status, 0) << log;
  const RunResult r = run({"-o", "out.d64", "disk.d64:BIG", "a0:on", "b1:space"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  D64 out = readDisk(dir / "out.d64");
  const std::vector<Sector> drive = {{17, 1},  {17, 11}, {17, 2},  {17, 12}, {17, 13}, {19, 10}, {19, 0},
                                     {19, 11}, {19, 1},  {19, 12}, {19, 2},  {19, 13}, {19, 3},  {19, 15}};
  EXPECT_EQ(out.chain(1), drive);
}

// Tracks 36 to 40 full, their BAM entries all zero as SpeedDOS and
// DolphinDOS leave them, the program's 13 blocks among them: patched in
// its own 13 blocks, read back where either DOS keeps the tracks.
class FullFortyTracks : public Image, public ::testing::WithParamInterface<int> {};

TEST_P(FullFortyTracks, GiveTheProgramItsOwnBlocks) {
  NEEDS("cc1541", "cc1541");
  const int extension = GetParam();
  writeFile(dir / "filler.seq", std::string(736 * 254, 'f'));
  writeFile(dir / "big.prg", programFile(patternBody(3100, 6)));
  int status = 0;
  const std::string log = shell(dir.path, std::string("cc1541 -q ") + (extension == SPEEDDOS ? "-4" : "-5") +
                                              " -f FILL -T SEQ -w filler.seq -f BIG -w big.prg disk.d64",
                                &status);
  ASSERT_EQ(status, 0) << log;
  D64 in = D64::of(readFile(dir / "disk.d64"), extension);
  for (const Sector &s : in.chain(1)) ASSERT_GE(s.first, 36);
  ASSERT_EQ(in.chain(1).size(), 13u);
  const RunResult r = run({"-o", "out.d64", "disk.d64", "a0:on", "b1:space"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  ASSERT_EQ(run({"-o", "expected.prg", "big.prg", "a0:on", "b1:space"}).status, 0);
  D64 out = D64::of(readFile(dir / "out.d64"), extension);
  EXPECT_EQ(out.file(1), readFile(dir / "expected.prg"));
  EXPECT_EQ(out.file(0), in.file(0));
  EXPECT_EQ(out.chain(1).size(), 13u);
  for (int t = 36; t <= 40; t++) EXPECT_EQ(*out.countOf(t), 0) << t;
  EXPECT_EQ(listingOf(dir.path, "out.d64").blocksFree, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FullFortyTracks, ::testing::Values(SPEEDDOS, DOLPHINDOS),
                         [](const auto &info) { return info.param == SPEEDDOS ? "speeddos" : "dolphindos"; });

// What the drive would not load, on disks cc1541 made: refused, and said why.
struct Unloadable {
  const char *name;
  const char *files;
  const char *program;
  Alteration alter;
  const char *err;
};

class UnloadableMadeByCc1541 : public Image, public ::testing::WithParamInterface<Unloadable> {};

TEST_P(UnloadableMadeByCc1541, IsRefusedWithTheReason) {
  NEEDS("cc1541", "cc1541");
  const Unloadable &c = GetParam();
  writeSources(dir.path);
  int status = 0;
  const std::string log = shell(dir.path, std::string("cc1541 -q ") + c.files + " disk.d64", &status);
  ASSERT_EQ(status, 0) << log;
  std::string image = readFile(dir / "disk.d64");
  if (c.alter) c.alter(image);
  writeFile(dir / "disk.d64", image);
  writeFile(dir / "out.d64", UNTOUCHED);
  const RunResult r = run({"-o", "out.d64", std::string("disk.d64") + c.program, "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("error: disk.d64: ") + c.err + "\n");
  EXPECT_EQ(readFile(dir / "out.d64"), UNTOUCHED);
}

INSTANTIATE_TEST_SUITE_P(
    Refused, UnloadableMadeByCc1541,
    ::testing::Values(
        Unloadable{"first_program_never_closed", "-f SPLAT -O -w tiny.prg -f BIG -w big.prg", "", nullptr,
                   "the program \"SPLAT\" was never closed (it lists as *PRG) and LOAD\"*\",8 fails on it; name "
                   "another one"},
        Unloadable{"program_on_an_unreadable_block", "-f BIG -w big.prg -f OTHER -w tiny.prg", "",
                   [](std::string &image) {
                     D64 d = D64::of(image);
                     const Sector first = d.chain(0).front();
                     image += std::string(683, '\x01');
                     image[683 * 256 + d.offset(first.first, first.second) / 256] = 5;  // 23, READ ERROR
                   },
                   "the program \"BIG\" is on a block marked unreadable, track 1 sector 0 (error byte 5): the drive "
                   "could not read it; patch a good copy of the disk"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Tape archives, made here (cc1541 writes none), read back by cbmconvert.

TEST_F(Image, TapeArchiveKeepsItsOtherFiles) {
  NEEDS("cbmconvert", "cbmconvert");
  T64 t(4);
  t.add("INTRO", programFile(patternBody(600, 1)));
  t.add("GAME", programFile(gameBody()), 0xC3C6);  // an end address as old converters wrote it
  t.add("TOOLS", programFile(patternBody(900, 3)));
  writeFile(dir / "game.t64", t.image());
  writeFile(dir / "game.prg", programFile(gameBody()));
  writeFile(dir / "intro.prg", programFile(patternBody(600, 1)));
  ASSERT_EQ(run({"-o", "expected-game.prg", "game.prg", "a0:on", "b1:space"}).status, 0);
  ASSERT_EQ(run({"-o", "expected-intro.prg", "intro.prg", "a0:on", "b1:space"}).status, 0);
  RunResult r = run({"-o", "out.t64", "game.t64:game", "a0:on", "b1:space"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  int status = 0;
  const std::string log = shell(dir.path, "mkdir files && cd files && cbmconvert -N -t ../out.t64", &status);
  ASSERT_EQ(status, 0) << log;
  EXPECT_EQ(readFile(dir / "files/game.prg"), readFile(dir / "expected-game.prg"));
  EXPECT_EQ(readFile(dir / "files/intro.prg"), programFile(patternBody(600, 1)));
  EXPECT_EQ(readFile(dir / "files/tools.prg"), programFile(patternBody(900, 3)));
  // The first program, to standard output.
  r = run({"game.t64", "a0:on", "b1:space"});
  ASSERT_EQ(r.status, 0) << r.err;
  T64 first;
  first.bytes.assign(r.out.begin(), r.out.end());
  EXPECT_EQ(first.file(0), readFile(dir / "expected-intro.prg"));
  EXPECT_EQ(first.file(1), programFile(gameBody()));
  r = run({"game.t64:outro", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: game.t64: no program \"outro\" in the archive; name one of its programs: \"INTRO\", "
                   "\"GAME\", \"TOOLS\"\n");
}

}  // namespace
