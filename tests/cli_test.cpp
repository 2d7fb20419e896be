// The command line end to end: the built dravel is run as a user runs it,
// and its output streams, exit status and the files it leaves are checked.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/patched.h"
#include "support/process.h"
#include "support/syscalls.h"

namespace {

// The project version as "%.1f" prints it: a version it cannot print fails here.
const std::string BANNER = "dravel " PROJECT_VERSION " - C64 program patcher for the Dravel and the quorin\n";

const std::string USAGE =
    "\n"
    "Usage: dravel [<option>...] <program> [<button|switch>...]\n"
    "\n"
    "Options:\n"
    "         -h, --help           : print this help text\n"
    "         -v, --version        : print version information\n"
    "         -o, --outfile <file> : output file (default: stdout)\n"
    "\n"
    "Arguments:\n"
    "         <program> : C64 program file to patch\n"
    "         <button>  : route a joystick button to a key\n"
    "         <switch>  : specify enable line and state\n"
    "\n"
    "Example:\n"
    "         dravel -o patched.prg game.prg a0:on b1:space\n"
    "\n"
    "Assuming that the Dravel EN line is connected to the quorin line on\n"
    "port a bit 0, the \"a0:on\" switch specification assures that the dravel\n"
    "will be enabled by pulling that line low. And assuming that one of the\n"
    "Dravel button output lines is connected to the quorin control line on\n"
    "port b bit 1, the \"b1:space\" will send a space key press when the\n"
    "corresponding button is pressed.\n"
    "\n";

const std::string HELP = BANNER + USAGE;

// A marker that a failing run must leave in place.
const std::string UNTOUCHED = "previous output, must survive";

const Bytes &gameBody() {
  static const Bytes body = patternBody(1000);
  return body;
}

// Every run happens in a fresh directory holding game.prg (a 1000-byte
// body) and an out.prg that a failing run must not touch.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir / "game.prg", programFile(gameBody()));
    writeFile(dir / "out.prg", UNTOUCHED);
    options.cwd = dir.path;
    options.unsetEnv = {"POSIXLY_CORRECT"};
  }
  RunResult run(const std::vector<std::string> &args) { return runDravel(args, options); }
  TempDir dir;
  RunOptions options;
};

// ---------------------------------------------------------------------------
// Options, help and version: exact bytes, streams and statuses.

struct OptionCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string out;
  bool diagnostic;  // getopt_long's own message on standard error
};

class OptionCases : public Cli, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionCases, PrintsAndExitsAsExpected) {
  const OptionCase &c = GetParam();
  const RunResult r = run(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  if (c.diagnostic) {
    EXPECT_NE(r.err, "");
  } else {
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(readFile(dir / "out.prg"), UNTOUCHED);
}

INSTANTIATE_TEST_SUITE_P(
    Options, OptionCases,
    ::testing::Values(
        OptionCase{"version", {"-v"}, 0, BANNER, false},
        OptionCase{"version_long", {"--version"}, 0, BANNER, false},
        OptionCase{"version_abbreviated", {"--v"}, 0, BANNER, false},
        OptionCase{"help", {"-h"}, 0, HELP, false},
        OptionCase{"help_long", {"--help"}, 0, HELP, false},
        OptionCase{"help_abbreviated", {"--he"}, 0, HELP, false},
        OptionCase{"version_then_help", {"-v", "-h"}, 0, BANNER, false},
        OptionCase{"help_then_version", {"-h", "-v"}, 0, HELP, false},
        OptionCase{"help_before_bad_option", {"-h", "-x"}, 0, HELP, false},
        OptionCase{"bad_option_before_help", {"-x", "-h"}, 1, "", true},
        OptionCase{"unknown_long_option", {"--frobnicate", "game.prg", "a0:on"}, 1, "", true},
        OptionCase{"argument_to_help", {"--help=yes"}, 1, "", true},
        OptionCase{"argument_to_version", {"--version=2"}, 1, "", true},
        OptionCase{"outfile_missing_argument", {"game.prg", "a0:on", "-o"}, 1, "", true},
        OptionCase{"outfile_long_missing_argument", {"game.prg", "a0:on", "--outfile"}, 1, "", true},
        OptionCase{"help_after_positional", {"game.prg", "a0:on", "-h"}, 0, HELP, false},
        OptionCase{"no_arguments", {}, 1, HELP, false},
        OptionCase{"program_only", {"game.prg"}, 1, HELP, false},
        OptionCase{"outfile_and_program_only", {"-o", "out.prg", "game.prg"}, 1, HELP, false},
        OptionCase{"double_dash_leaves_help_positional", {"--", "-h"}, 1, HELP, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Cli, PosixlyCorrectEndsOptionsAtFirstPositional) {
  // Unset: the parser moves -o behind the program and specification.
  RunResult r = run({"game.prg", "a0:on", "-o", "permuted.prg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(readFile(dir / "permuted.prg"), expectedPatched(gameBody(), {{}, Slot{0, 0}}));

  // Set: "-o" is taken as a specification, which is malformed: no message.
  options.setEnv = {"POSIXLY_CORRECT=1"};
  r = run({"game.prg", "a0:on", "-o", "posix.prg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fileExists(dir / "posix.prg"));
}

TEST_F(Cli, AbbreviatedOutfileOptionForms) {
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--out=a.prg", "game.prg", "a0:on"},
        std::vector<std::string>{"--o", "a.prg", "game.prg", "a0:on"},
        std::vector<std::string>{"-oa.prg", "game.prg", "a0:on"},
        std::vector<std::string>{"--outfile", "a.prg", "game.prg", "a0:on"}}) {
    unlink((dir / "a.prg").c_str());
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(readFile(dir / "a.prg"), expectedPatched(gameBody(), {{}, Slot{0, 0}})) << args[0];
  }
}

TEST_F(Cli, DoubleDashAndLoneDashNameFiles) {
  // Files called "-v" and "-": after "--" and as a lone "-" they are
  // programs, and standard input is never read for "-".
  const Bytes small = patternBody(300, 7);
  writeFile(dir / "-v", programFile(small));
  writeFile(dir / "-", programFile(small));
  const std::string input = programFile(patternBody(500, 9));
  options.stdinData = &input;

  RunResult r = run({"--", "-v", "a0:on"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expectedPatched(small, {{}, Slot{0, 0}}));

  r = run({"-", "a0:on"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expectedPatched(small, {{}, Slot{0, 0}}));
}

TEST_F(Cli, LastOutfileWins) {
  const RunResult r = run({"-o", "a.prg", "-o", "b.prg", "game.prg", "b1:space"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fileExists(dir / "a.prg"));
  EXPECT_EQ(readFile(dir / "b.prg"), expectedPatched(gameBody(), {{{9, 39}}, {}}));
}

// ---------------------------------------------------------------------------
// Failures: message, stream and status; out.prg is never touched.

struct FailureCase {
  const char *name;
  std::vector<std::string> args;  // out.prg is named with -o
  std::string file;               // written as bad.prg when not empty
  std::string out;
  std::string err;
};

class FailureCases : public Cli, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureCases, ReportsAndLeavesOutputAlone) {
  const FailureCase &c = GetParam();
  if (!c.file.empty()) writeFile(dir / "bad.prg", c.file == "EMPTY" ? std::string() : c.file);
  std::vector<std::string> args = {"-o", "out.prg"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const RunResult r = run(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(readFile(dir / "out.prg"), UNTOUCHED);
  std::vector<std::string> left = {"game.prg", "out.prg"};
  if (!c.file.empty()) left.insert(left.begin(), "bad.prg");
  EXPECT_EQ(dir.entries(), left);
}

std::string withLoad(unsigned load, size_t bodyLength) { return programFile(Bytes(bodyLength, 0x55), load); }

INSTANTIATE_TEST_SUITE_P(
    Failures, FailureCases,
    ::testing::Values(
        FailureCase{"missing_program", {"nothere.prg", "a0:on"}, "", "",
                    "nothere.prg: No such file or directory\n"},
        FailureCase{"specification_first_is_taken_as_program", {"a0:on", "game.prg"}, "", "",
                    "a0:on: No such file or directory\n"},
        FailureCase{"directory_as_program", {".", "a0:on"}, "", "", ".: Is a directory\n"},
        FailureCase{"empty_program", {"bad.prg", "a0:on"}, "EMPTY",
                    "error: bad.prg: load address $0000 not supported\n", ""},
        FailureCase{"one_byte_program", {"bad.prg", "a0:on"}, std::string(1, '\x01'),
                    "error: bad.prg: load address $0001 not supported\n", ""},
        FailureCase{"other_load_address", {"bad.prg", "a0:on"}, withLoad(0xC000, 100),
                    "error: bad.prg: load address $C000 not supported\n", ""},
        FailureCase{"oversize_with_other_load_address", {"bad.prg", "a0:on"}, withLoad(0x1001, 60000),
                    "error: bad.prg: load address $1001 not supported\n", ""},
        FailureCase{"body_of_51006_bytes", {"bad.prg", "a0:on"}, withLoad(0x0801, 51006),
                    "error: bad.prg: too big to be patched (199 blocks)\n", ""},
        FailureCase{"body_of_70000_bytes", {"bad.prg", "a0:on"}, withLoad(0x0801, 70000),
                    "error: bad.prg: too big to be patched (273 blocks)\n", ""},
        FailureCase{"malformed_specification_is_silent", {"game.prg", "a0space"}, "", "", ""},
        FailureCase{"upper_case_port_is_silent", {"game.prg", "A0:space"}, "", "", ""},
        FailureCase{"second_malformed_after_good", {"game.prg", "a0:on", "a8:space"}, "", "", ""},
        FailureCase{"unknown_key", {"game.prg", "a0:foo"}, "", "",
                    "error: \"a0:foo\": unknown key name: \"foo\"\n"},
        FailureCase{"far_port_button", {"game.prg", "c0:space"}, "", "",
                    "error: \"c0:space\": buttons can only be mapped to native ports (a or b)\n"},
        FailureCase{"fifth_button",
                    {"game.prg", "a0:a", "a1:b", "a2:c", "a3:d", "z7:e"}, "", "",
                    "error: \"z7:e\": all four buttons already defined\n"},
        FailureCase{"second_switch", {"game.prg", "a0:on", "z7:off"}, "", "",
                    "error: \"z7:off\": on/off line already specified\n"},
        FailureCase{"stops_at_first_rejection", {"game.prg", "a0:foo", "a0:bar"}, "", "",
                    "error: \"a0:foo\": unknown key name: \"foo\"\n"},
        FailureCase{"program_checked_before_specifications", {"bad.prg", "a0:foo"},
                    withLoad(0x2000, 10), "error: bad.prg: load address $2000 not supported\n", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Cli, SparseHugeProgramIsRefusedByItsSizeAlone) {
  // 3 GiB of holes behind a valid load address: refused at once with the
  // true block count, never read, never wrapped to a small length.
  const std::string path = dir / "huge.prg";
  writeFile(path, programFile({}));
  ASSERT_EQ(truncate(path.c_str(), 3LL << 30), 0);
  const RunResult r = run({"-o", "out.prg", "huge.prg", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: huge.prg: too big to be patched (12582911 blocks)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(dir / "out.prg"), UNTOUCHED);
}

// ---------------------------------------------------------------------------
// Patched output, against the reference block and the file layout.

struct OutputCase {
  const char *name;
  size_t bodyLength;
  std::vector<std::string> specs;
  Config config;
};

class OutputCases : public Cli, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputCases, FileAndStandardOutputMatchTheLayout) {
  const OutputCase &c = GetParam();
  const Bytes body = patternBody(c.bodyLength, static_cast<unsigned>(c.bodyLength));
  writeFile(dir / "p.prg", programFile(body));
  const std::string expected = expectedPatched(body, c.config);

  std::vector<std::string> args = {"-o", "p.out", "p.prg"};
  args.insert(args.end(), c.specs.begin(), c.specs.end());
  RunResult r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const std::string written = readFile(dir / "p.out");
  EXPECT_EQ(written.size(), std::max<size_t>(c.bodyLength, 192) + 194);
  EXPECT_EQ(written, expected);

  args.assign({"p.prg"});
  args.insert(args.end(), c.specs.begin(), c.specs.end());
  r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, written);
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputCases,
    ::testing::Values(
        OutputCase{"button_and_switch", 1000, {"b1:space", "a0:on"}, {{{9, 39}}, Slot{0, 0}}},
        OutputCase{"switch_before_button", 1000, {"a0:on", "b1:space"}, {{{9, 39}}, Slot{0, 0}}},
        OutputCase{"switch_only_off", 1000, {"c3:OFF"}, {{}, Slot{19, 1}}},
        OutputCase{"far_switch", 500, {"z7:on"}, {{}, Slot{207, 0}}},
        OutputCase{"buttons_only", 700, {"a7:return", "b0:F1"}, {{{7, 8}, {8, 32}}, {}}},
        OutputCase{"four_buttons_and_switch", 2000,
                   {"b7:q", "a0:on", "a1:RunStop", "b2:shiftleft", "a3:c="},
                   {{{15, 55}, {1, 63}, {10, 57}, {3, 47}}, Slot{0, 0}}},
        OutputCase{"aliases_send_their_key", 400,
                   {"a0:enter", "a1:SHIFT", "a2:locked", "a3:Unlocked"},
                   {{{0, 8}, {1, 57}, {2, 251}, {3, 250}}, {}}},
        OutputCase{"same_line_twice", 400, {"b1:space", "b1:a", "a0:on", "a0:space"},
                   {{{9, 39}, {9, 17}, {0, 39}}, Slot{0, 0}}},
        OutputCase{"body_192", 192, {"a0:on"}, {{}, Slot{0, 0}}},
        OutputCase{"body_193", 193, {"a0:on"}, {{}, Slot{0, 0}}},
        OutputCase{"largest_body", 51005, {"b1:space", "a0:on"}, {{{9, 39}}, Slot{0, 0}}},
        OutputCase{"empty_body_padded", 0, {"a0:on"}, {{}, Slot{0, 0}}},
        OutputCase{"body_20_padded", 20, {"a0:on"}, {{}, Slot{0, 0}}},
        OutputCase{"body_189_padded", 189, {"a0:on"}, {{}, Slot{0, 0}}},
        OutputCase{"body_190_padded", 190, {"a0:on"}, {{}, Slot{0, 0}}},
        OutputCase{"body_191_padded", 191, {"a0:on"}, {{}, Slot{0, 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Cli, RestoreAddressAndTrailerOfAThousandByteBody) {
  const RunResult r = run({"game.prg", "a0:on"});
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.out.size(), 1194u);
  EXPECT_EQ(static_cast<unsigned char>(r.out[165]), 0xE9);
  EXPECT_EQ(static_cast<unsigned char>(r.out[166]), 0x0B);
  EXPECT_EQ(r.out.substr(r.out.size() - 192), bytes(gameBody()).substr(0, 192));
}

TEST_F(Cli, PatchesInPlace) {
  const RunResult r = run({"-o", "game.prg", "game.prg", "b1:space", "a0:on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "game.prg"), expectedPatched(gameBody(), {{{9, 39}}, Slot{0, 0}}));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"game.prg", "out.prg"}));
}

// ---------------------------------------------------------------------------
// Programs that are not regular files are read to their end.

TEST_F(Cli, ProgramFromAPipeIsReadToItsEnd) {
  SKIP_ON_WINDOWS("/dev/stdin");
  const std::string input = programFile(gameBody());
  options.stdinData = &input;
  RunResult r = run({"/dev/stdin", "a0:on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expectedPatched(gameBody(), {{}, Slot{0, 0}}));

  const std::string shortInput = programFile(patternBody(20));
  options.stdinData = &shortInput;
  r = run({"/dev/stdin", "a0:on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expectedPatched(patternBody(20), {{}, Slot{0, 0}}));

  // Past the bound the bytes are counted, so the message is the same as
  // for a regular file of that length.
  const std::string big = programFile(Bytes(60000, 1));
  options.stdinData = &big;
  r = run({"/dev/stdin", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: /dev/stdin: too big to be patched (234 blocks)\n");

  const std::string empty;
  options.stdinData = &empty;
  r = run({"/dev/stdin", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: /dev/stdin: load address $0000 not supported\n");
}

TEST_F(Cli, ProgramFromAFifo) {
  SKIP_ON_WINDOWS("FIFOs");
  const std::string fifo = dir / "in.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string input = programFile(patternBody(51005, 3));
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t w = write(fd, input.data() + done, std::min<size_t>(4000, input.size() - done));
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    close(fd);
  });
  const RunResult r = run({"-o", "p.out", "in.fifo", "a0:on"});
  writer.join();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "p.out"), expectedPatched(patternBody(51005, 3), {{}, Slot{0, 0}}));
}

TEST_F(Cli, EndlessStreamsEndTheRun) {
  SKIP_ON_WINDOWS("/dev/zero and FIFOs");
  // No load address: the first two bytes say so.
  RunResult r = run({"-o", "out.prg", "/dev/zero", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: /dev/zero: load address $0000 not supported\n");

  // A load address, then no end: counted up to 1 MiB, then refused.
  const std::string fifo = dir / "endless.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    signal(SIGPIPE, SIG_IGN);
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    std::string chunk(65536, '\0');
    chunk[0] = '\x01';
    chunk[1] = '\x08';
    while (write(fd, chunk.data(), chunk.size()) > 0) chunk[0] = chunk[1] = '\0';
    close(fd);
  });
  r = run({"-o", "out.prg", "endless.fifo", "a0:on"});
  writer.join();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: endless.fifo: too big to be patched (4095 blocks)\n");
  EXPECT_EQ(readFile(dir / "out.prg"), UNTOUCHED);
}

// ---------------------------------------------------------------------------
// The output side: failures are reported and never lose a file.

TEST_F(Cli, WriteFailuresAreReported) {
  SKIP_ON_WINDOWS("/dev/full");
  RunResult r = run({"-o", "/dev/full", "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "/dev/full: No space left on device\n");

  options.stdoutPath = "/dev/full";
  r = run({"game.prg", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "stdout: No space left on device\n");
}

TEST_F(Cli, FailedReplaceLeavesDestinationAndNoTemporaryFile) {
  SKIP_ON_WINDOWS("RLIMIT_FSIZE");
  // A file size limit below the output's size makes the write fail midway.
  options.fileSizeLimit = 500;
  RunResult r = run({"-o", "out.prg", "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "out.prg: File too large\n");
  EXPECT_EQ(readFile(dir / "out.prg"), UNTOUCHED);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"game.prg", "out.prg"}));

  // In place: the program itself survives.
  r = run({"-o", "game.prg", "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "game.prg: File too large\n");
  EXPECT_EQ(readFile(dir / "game.prg"), programFile(gameBody()));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"game.prg", "out.prg"}));

  // A new destination is not left behind half written.
  r = run({"-o", "new.prg", "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "new.prg: File too large\n");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"game.prg", "out.prg"}));
}

TEST_F(Cli, ReadFaultsAreReportedNotTakenForContent) {
#ifndef READ_SHIM
  GTEST_SKIP() << "needs a dynamically linked dravel (DRAVEL_STATIC=OFF)";
#else
  if (getenv("DRAVEL") != nullptr) GTEST_SKIP() << "dravel runs under a wrapper";
  const std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
  options.setEnv = {std::string("LD_PRELOAD=") + READ_SHIM, "DRAVEL_SHIM_FILE=" + (dir / "game.prg"),
                    "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"};

  // The file ends before its status said: after 500 of its 1002 bytes.
  options.setEnv.push_back("DRAVEL_SHIM_READ=short:500");
  RunResult r = run({"-o", "out.prg", "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: game.prg: file ended early (500 of 1002 bytes read); was it changed while being read?\n");
  EXPECT_EQ(readFile(dir / "out.prg"), UNTOUCHED);

  // Even within the load address: never a made-up $0001.
  options.setEnv.back() = "DRAVEL_SHIM_READ=short:1";
  r = run({"-o", "out.prg", "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: game.prg: file ended early (1 of 1002 bytes read); was it changed while being read?\n");

  options.setEnv.back() = "DRAVEL_SHIM_READ=error";
  r = run({"-o", "out.prg", "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "game.prg: Input/output error\n");
  EXPECT_EQ(readFile(dir / "out.prg"), UNTOUCHED);
#endif
}

TEST_F(Cli, UncreatableOutputIsReported) {
  const RunResult r = run({"-o", "no/such/dir/out.prg", "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no/such/dir/out.prg: No such file or directory\n");
}

mode_t modeOf(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(Cli, ReplacedFileKeepsItsModeAndNewFileGetsUmaskMode) {
  SKIP_ON_WINDOWS("permission bits and the umask");
  ASSERT_EQ(chmod((dir / "out.prg").c_str(), 0640), 0);
  RunResult r = run({"-o", "out.prg", "game.prg", "a0:on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modeOf(dir / "out.prg"), 0640u);

  ASSERT_EQ(chmod((dir / "out.prg").c_str(), 0755), 0);
  r = run({"-o", "out.prg", "game.prg", "a0:on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modeOf(dir / "out.prg"), 0755u);

  // Past 2 GiB too (32-bit targets once took such a file for none).
  // Under WASI every write is in place, and a file that large is never
  // overwritten in place: its old content could not be kept to put back.
  if (!underWasi()) {
    ASSERT_EQ(truncate((dir / "out.prg").c_str(), 3LL << 30), 0);
    ASSERT_EQ(chmod((dir / "out.prg").c_str(), 0604), 0);
    r = run({"-o", "out.prg", "game.prg", "a0:on"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(modeOf(dir / "out.prg"), 0604u);
    EXPECT_EQ(readFile(dir / "out.prg").size(), 1194u);
  }

  options.umask = 022;
  r = run({"-o", "new1.prg", "game.prg", "a0:on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modeOf(dir / "new1.prg"), 0644u);

  options.umask = 077;
  r = run({"-o", "new2.prg", "game.prg", "a0:on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(modeOf(dir / "new2.prg"), 0600u);
}

TEST_F(Cli, SymbolicLinkDestinationKeepsTheLink) {
  SKIP_ON_WINDOWS("symbolic links");
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
  writeFile(dir / "real/target.prg", UNTOUCHED);
  ASSERT_EQ(symlink("real/target.prg", (dir / "link.prg").c_str()), 0);
  const RunResult r = run({"-o", "link.prg", "game.prg", "a0:on"});
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(lstat((dir / "link.prg").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(dir / "real/target.prg"), expectedPatched(gameBody(), {{}, Slot{0, 0}}));
  EXPECT_EQ(listDir(dir / "real"), (std::vector<std::string>{"target.prg"}));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"game.prg", "link.prg", "out.prg", "real"}));
}

TEST_F(Cli, DestinationNearPathMaxIsWritten) {
  SKIP_ON_WINDOWS("PATH_MAX; long paths have a case of their own");
  SKIP_ON_WASI("no working directory: a relative path is joined to $PWD, and this one then passes PATH_MAX");
  // A destination path so long that its directory joined with a temporary
  // name would pass PATH_MAX: names are made in the directory opened, never
  // joined into paths, and the file is written all the same.
  std::vector<std::string> components(20, std::string(200, 'd'));
  components.push_back(std::string(64, 'e'));
  std::string relative;
  int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (const std::string &c : components) {
    ASSERT_EQ(mkdirat(fd, c.c_str(), 0755), 0);
    const int next = openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
    relative += (relative.empty() ? "" : "/") + c;
  }
  const std::string destination = relative + "/x.prg";
  ASSERT_EQ(destination.size(), 4090u);

  const RunResult r = run({"-o", destination, "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const int file = openat(fd, "x.prg", O_RDONLY);
  ASSERT_GE(file, 0);
  std::string written(4096, '\0');
  const ssize_t n = read(file, &written[0], written.size());
  written.resize(n > 0 ? static_cast<size_t>(n) : 0);
  close(file);
  EXPECT_EQ(written, expectedPatched(gameBody(), {{}, Slot{0, 0}}));
  // Nothing else was left in that directory.
  const int probe = openat(fd, ".", O_RDONLY | O_DIRECTORY);
  DIR *d = fdopendir(probe);
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.' || (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)) names.push_back(e->d_name);
  }
  closedir(d);
  close(fd);
  EXPECT_EQ(names, (std::vector<std::string>{"x.prg"}));
}

TEST_F(Cli, HardLinkedDestinationIsReplacedLikeAnyFile) {
  SKIP_ON_WASI("every write is in place there, so every name of the file sees the new content");
  // The name given gets the new file; another link keeps the old one, as
  // with any replace by rename.
  ASSERT_EQ(link((dir / "out.prg").c_str(), (dir / "other.prg").c_str()), 0);
  const RunResult r = run({"-o", "out.prg", "game.prg", "a0:on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "out.prg"), expectedPatched(gameBody(), {{}, Slot{0, 0}}));
  EXPECT_EQ(readFile(dir / "other.prg"), UNTOUCHED);
}

TEST_F(Cli, DevicesAndFifosAreWrittenDirectly) {
  SKIP_ON_WINDOWS("/dev/null and FIFOs; NUL has a case of its own");
  RunResult r = run({"-o", "/dev/null", "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  const std::string fifo = dir / "out.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] {
    const int fd = open(fifo.c_str(), O_RDONLY);
    if (fd < 0) return;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
    close(fd);
  });
  r = run({"-o", "out.fifo", "game.prg", "a0:on"});
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(received, expectedPatched(gameBody(), {{}, Slot{0, 0}}));
}

// /dev/stdout and its kin are this process's own descriptors: written
// through them as the shell writes, so that what went there before stays
// and a pipe works; never opened anew, never replaced by a rename.
TEST_F(Cli, OwnDescriptorsAreWrittenAsTheShellWrites) {
  SKIP_ON_WINDOWS("/dev/stdout, /dev/fd and /proc");
  const std::string expected = expectedPatched(gameBody(), {{}, Slot{0, 0}});
  for (const std::string path : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    const RunResult r = run({"-o", path, "game.prg", "a0:on"});
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    EXPECT_EQ(r.out, expected) << path;
  }
  RunResult r = run({"-o", "/dev/stderr", "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, expected);
  // { echo HEADER; dravel -o /dev/stdout ...; } > log
  options.stdoutPath = dir / "log";
  options.stdoutHeader = "HEADER\n";
  r = run({"-o", "/dev/stdout", "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "log"), "HEADER\n" + expected);
}

// Any spelling of such a name, and a link to one, is that descriptor too.
TEST_F(Cli, OwnDescriptorsInAnySpelling) {
  SKIP_ON_WINDOWS("/dev/stdout, /dev/fd and /proc");
  SKIP_ON_WASI("no /dev there, nor links into it: only the plain names of the descriptors are known");
  const std::string expected = expectedPatched(gameBody(), {{}, Slot{0, 0}});
  ASSERT_EQ(symlink("/dev/stdout", (dir / "lnk").c_str()), 0);
  options.stdoutPath = dir / "log";
  options.stdoutHeader = "HEADER\n";
  for (const std::string path : {"/dev//stdout", "/dev/./stdout", "/proc/self/fd//1", "./lnk"}) {
    const RunResult r = run({"-o", path, "game.prg", "a0:on"});
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    EXPECT_TRUE(readFile(dir / "log") == "HEADER\n" + expected) << path;
  }
}

// The object decides, not the spelling: a relative link that climbs to
// /proc/self/fd/1, and a path through "..", lead to standard output too,
// which is then written as the shell writes to it.
TEST_F(Cli, OwnDescriptorsReachedThroughDotDot) {
  SKIP_ON_WINDOWS("/proc");
  const std::string expected = expectedPatched(gameBody(), {{}, Slot{0, 0}});
  ASSERT_EQ(mkdir((dir / "lnk").c_str(), 0755), 0);
  std::string up;
  for (int i = 0; i < 64; i++) up += "../";  // past the root, which is its own parent
  ASSERT_EQ(symlink((up + "proc/self/fd/1").c_str(), (dir / "lnk/so").c_str()), 0);
  options.stdoutPath = dir / "so.txt";
  options.stdoutHeader = "HEADER\n";
  for (const std::string path : {"lnk/so", "/proc/self/../self/fd/1"}) {
    const RunResult r = run({"-o", path, "game.prg", "a0:on"});
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    EXPECT_TRUE(readFile(dir / "so.txt") == "HEADER\n" + expected) << path;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"game.prg", "lnk", "out.prg", "so.txt"})) << path;
  }
}

// A name that the kernel does not take for a descriptor is not taken for
// one: no sign, no space, no leading zero.
TEST_F(Cli, NearMissesOfDescriptorNamesAreNoDescriptors) {
  SKIP_ON_WINDOWS("/dev/fd");
  for (const std::string path : {"/dev/fd/+1", "/dev/fd/ 01", "/dev/fd/01", "/proc/self/fd/+2"}) {
    const RunResult r = run({"-o", path, "game.prg", "a0:on"});
    EXPECT_EQ(r.status, 1) << path;
    EXPECT_EQ(r.out, "") << path;
    EXPECT_EQ(r.err.rfind(path + ": ", 0), 0u) << path << ": " << r.err;
  }
}

// With standard input closed, /dev/stdin names nothing: "No such file or
// directory", as the shell says, and nothing is written anywhere.
TEST_F(Cli, ClosedStandardStreamByItsNameIsNothing) {
  SKIP_ON_WINDOWS("closed descriptors and /dev/stdin");
  SKIP_ON_WASI("Node opens /dev/null for a closed standard stream before the module runs");
  if (getenv("VALGRIND_LOGS") != nullptr) {
    GTEST_SKIP() << "valgrind opens its log on the closed descriptor before dravel starts";
  }
  options.closedFds = {0};
  const RunResult r = run({"-o", "/dev/stdin", "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "/dev/stdin: No such file or directory\n");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"game.prg", "out.prg"}));
}

// Output that does not arrive is a failure, also for help and version,
// and a reader that has gone ends the run with status 1, not a signal.
TEST_F(Cli, StreamsThatTakeNothingFailTheRun) {
  SKIP_ON_WINDOWS("/dev/full and closed descriptors");
  struct Case {
    std::vector<std::string> args;
    std::string stdoutPath;
    std::vector<int> closed;
    bool readerGone;
    std::string err;
  };
  const Case cases[] = {
      {{"-h"}, "/dev/full", {}, false, "stdout: No space left on device\n"},
      {{"--version"}, "/dev/full", {}, false, "stdout: No space left on device\n"},
      {{"game.prg", "a0:on"}, "", {}, true, "stdout: Broken pipe\n"},
  };
  for (const Case &c : cases) {
    options.stdoutPath = c.stdoutPath;
    options.closedFds = c.closed;
    options.stdoutReaderGone = c.readerGone;
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

TEST_F(Cli, ClosedStandardOutputFailsTheRun) {
  SKIP_ON_WINDOWS("closed descriptors");
  SKIP_ON_WASI("Node opens /dev/null for a closed standard stream before the module runs");
  if (getenv("VALGRIND_LOGS") != nullptr) {
    GTEST_SKIP() << "valgrind opens its log on the closed descriptor before dravel starts";
  }
  options.closedFds = {1};
  for (const std::vector<std::string> &args : {std::vector<std::string>{"-v"}, {"game.prg", "a0:on"}}) {
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "stdout: Bad file descriptor\n") << args[0];
  }
}

// A closed standard stream is not taken by the next file dravel opens: a
// message meant for it cannot end up in a file.
TEST_F(Cli, ClosedStandardStreamsAreNotReused) {
  SKIP_ON_WINDOWS("closed descriptors");
  options.closedFds = {0, 1, 2};
  const RunResult r = run({"-o", "out.prg", "missing.prg", "a0:on"});
  EXPECT_EQ(r.status, 1);
  options.closedFds = {2};
  const RunResult ok = run({"-o", "new.prg", "game.prg", "a0:on"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(readFile(dir / "new.prg"), expectedPatched(gameBody(), {{}, Slot{0, 0}}));
  EXPECT_EQ(readFile(dir / "out.prg"), UNTOUCHED);
}

TEST_F(Cli, DanglingLinkIsNotWrittenThrough) {
  SKIP_ON_WINDOWS("symbolic links");
  ASSERT_EQ(symlink("gone/target.prg", (dir / "dl.prg").c_str()), 0);
  const RunResult r = run({"-o", "dl.prg", "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: dl.prg: not writing through a dangling symbolic link\n");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"dl.prg", "game.prg", "out.prg"}));
}

// /proc says 0 for the size of files whose content is made as they are
// read: such a file is read as a stream, like a pipe of the same bytes.
TEST_F(Cli, ProcFilesAreReadAsStreams) {
  SKIP_ON_WINDOWS("/proc");
  // The command line of a process of ours: "\x01\x08..." NUL "9" NUL.
  std::string argv0 = "\x01\x08";
  for (int i = 0; i < 300; i++) argv0 += static_cast<char>(1 + i % 255);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl("/bin/sleep", argv0.c_str(), "9", static_cast<char *>(nullptr));
    _exit(127);
  }
  const std::string cmdline = "/proc/" + std::to_string(child) + "/cmdline";
  for (int i = 0; i < 200 && readFile(cmdline).find("9") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string content = readFile(cmdline);
  const RunResult r = run({cmdline, "a0:on"});
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(content.substr(0, 2), "\x01\x08");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, expectedPatched(Bytes(content.begin() + 2, content.end()), {{}, Slot{0, 0}}));
}

// strace holds a read of the program for a moment; meanwhile the file grows.
TEST_F(Cli, ProgramThatGrowsWhileReadIsNotPatched) {
  SKIP_ON_WINDOWS("strace");
  SKIP_UNLESS_WATCHED_BY("strace");
  // The third read of the program is the one that looks past its size.
  traced(options, {"-o", "/dev/null", "-P", dir / "game.prg",
                     "-e", "trace=read", "-e", "inject=read:delay_enter=1500000:when=3"});
  options.whileRunning = [&](pid_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const int fd = open((dir / "game.prg").c_str(), O_WRONLY | O_APPEND);
    if (fd >= 0 && write(fd, "more", 4) == 4) close(fd);
  };
  const RunResult r = run({"-o", "out.prg", "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: game.prg: file grew while being read (more than 1002 bytes); was it changed while being read?\n");
  EXPECT_EQ(readFile(dir / "out.prg"), UNTOUCHED);
}

// A disk image that grows between the first look and its whole read: the
// file that was looked at is not there to patch.
TEST_F(Cli, ImageThatGrowsWhileReadIsNotPatched) {
  SKIP_ON_WINDOWS("strace");
  SKIP_UNLESS_WATCHED_BY("strace");
  // A D64's size, and first bytes that are no load address of a program.
  std::string image(174848, '\0');
  image[1] = '\xCB';
  writeFile(dir / "img.d64", image);
  // The second look at the file is held up; meanwhile it grows.
  traced(options, {"-o", "/dev/null", "-P", dir / "img.d64", "-e", "trace=newfstatat",
                     "-e", "inject=newfstatat:delay_enter=1500000:when=2"});
  options.whileRunning = [&](pid_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const int fd = open((dir / "img.d64").c_str(), O_WRONLY | O_APPEND);
    if (fd >= 0 && write(fd, "more", 4) == 4) close(fd);
  };
  // By its whole name, which strace knows it by.
  const RunResult r = run({"-o", "out.prg", dir / "img.d64", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: " + dir / "img.d64" +
                       ": file grew while being read (more than 174848 bytes); was it changed while being read?\n");
  EXPECT_EQ(readFile(dir / "out.prg"), UNTOUCHED);
}

// A signal while the temporary file is removed after a failure: it goes
// all the same, and the run ends by the signal. gdb stops dravel as it is
// about to remove it and sends the signal there (held then, it comes back
// to the same place, from where it goes on).
TEST_F(Cli, SignalWhileTheTemporaryFileIsRemovedLeavesNone) {
  SKIP_ON_WINDOWS("gdb and RLIMIT_FSIZE");
  SKIP_UNLESS_WATCHED_BY("gdb");
  options.fileSizeLimit = 500;  // the write fails midway
  options.setEnv = {"ASAN_OPTIONS=detect_leaks=0"};
  options.wrapper = {"gdb", "-nx", "-batch", "-ex", "set startup-with-shell off", "-ex", "set breakpoint pending on",
                     "-ex", "handle SIGXFSZ SIGTERM nostop noprint pass", "-ex", "break unlink", "-ex", "break unlinkat",
                     "-ex", "run", "-ex", "signal SIGTERM", "-ex", "continue", "--args"};
  const RunResult r = run({"-o", "out.prg", "game.prg", "a0:on"});
  EXPECT_NE(r.out.find("Breakpoint "), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("Program terminated with signal SIGTERM"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(readFile(dir / "out.prg"), UNTOUCHED);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"game.prg", "out.prg"}));
}

// A directory that cannot be flushed after the rename: the file is new,
// but may not survive a power cut, and the run says so.
TEST_F(Cli, DirectoryThatCannotBeFlushedIsAFailure) {
  SKIP_ON_WINDOWS("strace");
  SKIP_UNLESS_WATCHED_BY("strace");
  const std::vector<std::string> args = {"-o", "out.prg", "game.prg", "a0:on"};
  RunOptions traceOptions = options;
  traced(traceOptions, {"-o", "/dev/null", "-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=2"});
  RunResult r = runDravel(args, traceOptions);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: out.prg: the new file is in place, but its directory could not be flushed: "
                   "Input/output error\n");
  EXPECT_EQ(readFile(dir / "out.prg"), expectedPatched(gameBody(), {{}, Slot{0, 0}}));

  // Nor can it even be opened to be flushed: no descriptor left.
  writeFile(dir / "out.prg", UNTOUCHED);
  const int open = placeOfCall(options, args, "openat", "\".\", O_RDONLY|O_CLOEXEC|O_DIRECTORY)", dir / "calls.txt");
  ASSERT_GT(open, 0) << readFile(dir / "calls.txt");
  writeFile(dir / "out.prg", UNTOUCHED);
  traceOptions = options;
  traced(traceOptions, {"-o", "/dev/null", "-e", "trace=openat",
                          "-e", "inject=openat:error=EMFILE:when=" + std::to_string(open)});
  r = runDravel(args, traceOptions);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: out.prg: the new file is in place, but its directory could not be flushed: "
                   "Too many open files\n");
  EXPECT_EQ(readFile(dir / "out.prg"), expectedPatched(gameBody(), {{}, Slot{0, 0}}));
}

// A success must survive a power cut: the new file's data on the disk
// before it takes the old one's place, and the directory entry after.
TEST_F(Cli, ReplaceIsFlushedBeforeAndAfterTheRename) {
  SKIP_ON_WINDOWS("strace");
  SKIP_UNLESS_WATCHED_BY("strace");
  const std::string log = dir / "calls.txt";
  traced(options, {"-o", log, "-e", "trace=openat,pwrite64,write,fsync,close,rename,renameat,renameat2"});
  const RunResult r = run({"-o", "out.prg", "game.prg", "a0:on"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> calls = straceCalls(log);
  // The first call from `from` on that starts with `prefix` and names `part`.
  auto find = [&](const std::string &prefix, const std::string &part, size_t from) {
    for (size_t i = from; i < calls.size(); i++) {
      if (calls[i].rfind(prefix, 0) == 0 && calls[i].find(part) != std::string::npos) return i;
    }
    return calls.size();
  };
  auto result = [&](size_t i) { return i < calls.size() ? calls[i].substr(calls[i].rfind("= ") + 2) : ""; };
  const size_t made = find("openat(", "\".dravel-", 0);
  ASSERT_LT(made, calls.size()) << readFile(log);
  const std::string fd = result(made);
  const size_t written = find("pwrite64(" + fd + ",", "", made);
  const size_t flushed = find("fsync(" + fd + ")", "", written);
  const size_t closed = find("close(" + fd + ")", "", flushed);
  const size_t renamed = find("rename", "\".dravel-", closed);
  const size_t dirOpened = find("openat(", "\".\", O_RDONLY", renamed);
  ASSERT_LT(dirOpened, calls.size()) << readFile(log);
  EXPECT_LT(find("fsync(" + result(dirOpened) + ")", "", dirOpened), calls.size()) << readFile(log);
  EXPECT_LT(renamed, calls.size()) << readFile(log);
}

// ---------------------------------------------------------------------------
// Names and bytes that a platform may get wrong: the same results on all.

TEST_F(Cli, UnicodeNamesAndLongPaths) {
  const Bytes body = patternBody(600, 31);
  const std::string expected = expectedPatched(body, {{}, Slot{0, 0}});
  for (const std::string &name : {std::string("\xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0.prg"),      // Cyrillic
                                 std::string("\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0.prg")}) {  // Japanese
    writeFile(dir / name, programFile(body));
    RunResult r = run({"-o", "out-" + name, name, "a0:on"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / ("out-" + name)), expected);
    r = run({"-o", name, name, "a0:on"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(dir / name), expected);
    // Named in a message byte for byte as given.
    r = run({"missing-" + name, "a0:on"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "missing-" + name + ": No such file or directory\n");
  }

  // Past 260 characters, the old limit of Windows paths.
  std::string deep;
  for (char c = 'a'; c < 'f'; c++) {
    deep += std::string(60, c) + "/";
    ASSERT_EQ(mkdir((dir / deep).c_str(), 0755), 0);
  }
  ASSERT_GT((dir / deep).size(), 300u);
  writeFile(dir / (deep + "long.prg"), programFile(body));
  writeFile(dir / (deep + "out.prg"), UNTOUCHED);
  for (const std::string out : {"new.prg", "out.prg", "long.prg"}) {
    const RunResult r = run({"-o", deep + out, deep + "long.prg", "a0:on"});
    EXPECT_EQ(r.status, 0) << out << ": " << r.err;
    EXPECT_EQ(readFile(dir / (deep + out)), expected) << out;
  }
  EXPECT_EQ(listDir(dir / deep), (std::vector<std::string>{"long.prg", "new.prg", "out.prg"}));
}

TEST_F(Cli, LineEndBytesPassThroughStandardOutputUnchanged) {
  // LF, CR, CR LF and the old end-of-file byte 0x1A, all through.
  Bytes body;
  for (size_t i = 0; i < 3000; i++) body.push_back("\n\r\x1A\r\n"[i % 5]);
  writeFile(dir / "ends.prg", programFile(body));
  RunResult r = run({"ends.prg", "a0:on"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expectedPatched(body, {{}, Slot{0, 0}}));
  // Messages end in LF alone, on both streams.
  writeFile(dir / "bad.prg", programFile(body, 0x1A0D));
  r = run({"bad.prg", "a0:on"});
  EXPECT_EQ(r.out, "error: bad.prg: load address $1A0D not supported\n");
  r = run({"missing.prg", "a0:on"});
  EXPECT_EQ(r.err, "missing.prg: No such file or directory\n");
}

TEST_F(Cli, WindowsDevicesReadOnlyFilesAndLetterCase) {
  if (!underWindows()) GTEST_SKIP() << "Windows only: NUL, the read-only attribute, names that ignore case";
  RunResult r = run({"-o", "NUL", "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"game.prg", "out.prg"}));

  // A file without write permission carries the read-only attribute.
  ASSERT_EQ(chmod((dir / "out.prg").c_str(), 0444), 0);
  r = run({"-o", "out.prg", "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "out.prg: Permission denied\n");
  EXPECT_EQ(readFile(dir / "out.prg"), UNTOUCHED);
  ASSERT_EQ(chmod((dir / "out.prg").c_str(), 0644), 0);

  // GAME.PRG is game.prg: patched in place, no second file.
  r = run({"-o", "GAME.PRG", "game.prg", "b1:space"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"game.prg", "out.prg"}));
  EXPECT_EQ(readFile(dir / "game.prg"), expectedPatched(gameBody(), {{{9, 39}}, {}}));
}

// A Windows path for a file of the test directory, as wine sees it: drive
// Z: is the Linux root.
std::string wineName(const std::string &linuxPath) {
  std::string name = "Z:" + linuxPath;
  for (char &c : name) {
    if (c == '/') c = '\\';
  }
  return name;
}

TEST_F(Cli, WindowsFilesThroughTheDeviceNamespaceAreFiles) {
  if (!underWindows()) GTEST_SKIP() << "Windows only: the \\\\.\\ namespace and NUL";
  // Written as if it were a device, the patched program would land over
  // the first bytes and leave the rest of the old 60000.
  writeFile(dir / "big.prg", std::string(60000, 'S'));
  RunResult r = run({"-o", "\\\\.\\" + wineName(dir / "big.prg"), "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(dir / "big.prg"), expectedPatched(gameBody(), {{}, Slot{0, 0}}));
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"big.prg", "game.prg", "out.prg"}));

  // The real devices still take the bytes and keep nothing.
  for (const char *device : {"NUL", "\\\\.\\NUL", "nul"}) {
    r = run({"-o", device, "game.prg", "a0:on"});
    EXPECT_EQ(r.status, 0) << device << ": " << r.err;
    EXPECT_EQ(r.err, "") << device;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"big.prg", "game.prg", "out.prg"})) << device;
  }
  EXPECT_EQ(readFile(dir / "out.prg"), UNTOUCHED);
}

// A wine prefix of its own for one run: its wineserver, which does the
// renames, starts with that run's environment (a preloaded library), and
// no other test's runs reach it. Drive C: is the suite's own.
struct OwnWinePrefix {
  OwnWinePrefix() : path(dir / "prefix") {
    const char *suite = getenv("WINEPREFIX"), *home = getenv("HOME");
    if (suite == nullptr && home == nullptr) return;
    const std::string from = suite != nullptr ? suite : std::string(home) + "/.wine";
    const std::string command = "mkdir '" + path + "' && cp -a '" + from + "'/.update-timestamp '" + from +
                                "'/*.reg '" + from + "'/dosdevices '" + path + "'/ && ln -s '" + from +
                                "'/drive_c '" + path + "'/drive_c";
    made = system(command.c_str()) == 0;
  }
  ~OwnWinePrefix() {
    // Its server would linger a few seconds over a removed prefix.
    const char *emulator = getenv("DRAVEL_EMULATOR");
    if (emulator == nullptr || strchr(emulator, '/') == nullptr) return;
    const std::string server = std::string(emulator, strrchr(emulator, '/')) + "/wineserver";
    const std::string command = "WINEPREFIX='" + path + "' '" + server + "' -k 2>/dev/null";
    if (access(server.c_str(), X_OK) == 0 && system(command.c_str()) != 0) {
      // Already gone.
    }
  }
  TempDir dir;
  std::string path;
  bool made = false;
};

// The rename that puts the new file in the destination's place fails (the
// first `refusals` renames of dravel's files into a name, retries among
// them): the old file is never lost, and one that is left anywhere but
// under its own name is named.
struct CommitFault {
  const char *name;
  const char *output;  // out.prg exists; new.prg does not
  int refusals;
  enum { written, untouched, aside } outcome;  // aside: the old file under the backup name
};

void PrintTo(const CommitFault &c, std::ostream *os) { *os << c.name; }

class WindowsCommitFaults : public Cli, public ::testing::WithParamInterface<CommitFault> {};

TEST_P(WindowsCommitFaults, LoseNothing) {
  if (!underWindows()) GTEST_SKIP() << "Windows only: ReplaceFileW under wine";
#ifndef RENAME_SHIM
  GTEST_SKIP() << "needs the rename shim, built on Unix hosts";
#else
  const CommitFault &c = GetParam();
  OwnWinePrefix prefix;
  ASSERT_TRUE(prefix.made) << "could not make a wine prefix beside the suite's";
  options.setEnv = {"WINEPREFIX=" + prefix.path, std::string("LD_PRELOAD=") + RENAME_SHIM,
                    "DRAVEL_SHIM_RENAME=" + std::to_string(c.refusals)};
  const std::string output = c.output;
  const RunResult r = run({"-o", output, "game.prg", "a0:on"});
  EXPECT_EQ(r.status, c.outcome == CommitFault::written ? 0 : 1) << r.err;

  std::vector<std::string> others;
  for (const std::string &name : dir.entries()) {
    if (name != "game.prg" && name != "out.prg" && name != "new.prg") others.push_back(name);
  }
  if (c.outcome == CommitFault::written) {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(dir / output), expectedPatched(gameBody(), {{}, Slot{0, 0}}));
    EXPECT_EQ(others, std::vector<std::string>{});
  } else if (c.outcome == CommitFault::aside) {
    // Even the move back was refused: the message says where it is.
    EXPECT_FALSE(fileExists(dir / "out.prg"));
    ASSERT_EQ(others.size(), 1u) << r.err;
    EXPECT_EQ(readFile(dir / others[0]), UNTOUCHED);
    EXPECT_EQ(r.err, "error: the old file could not be moved back from \\\\?\\" + wineName(dir / others[0]) +
                         ": Permission denied\nout.prg: Permission denied\n");
  } else {
    EXPECT_EQ(r.err, output + ": Permission denied\n");
    EXPECT_EQ(readFile(dir / "out.prg"), UNTOUCHED);
    EXPECT_FALSE(fileExists(dir / "new.prg"));
    EXPECT_EQ(others, std::vector<std::string>{});
  }
#endif
}

// A retry takes one refusal; twenty are a failure.
INSTANTIATE_TEST_SUITE_P(
    Renames, WindowsCommitFaults,
    ::testing::Values(CommitFault{"new_file_once", "new.prg", 1, CommitFault::written},
                      CommitFault{"new_file_always", "new.prg", 100, CommitFault::untouched},
                      // ReplaceFileW fails with 1177: the old file is under
                      // the backup name and goes back.
                      CommitFault{"replace_once", "out.prg", 1, CommitFault::untouched},
                      CommitFault{"replace_and_move_back_always", "out.prg", 100, CommitFault::aside}),
    [](const ::testing::TestParamInfo<CommitFault> &info) { return std::string(info.param.name); });

// A program patched in place through a long relative name (five parts of
// 60 characters), from working directories whose absolute length is on
// both sides of a window: a ReplaceFileW without a backup name makes wine
// put the old file under a name of its own in a directory cut at MAX_PATH
// characters, which fails when that directory and the name just overrun
// the buffer ("Invalid argument").
class WindowsLongRelativeName : public Cli, public ::testing::WithParamInterface<size_t> {};

TEST_P(WindowsLongRelativeName, IsReplacedInPlace) {
  if (!underWindows()) GTEST_SKIP() << "Windows only: wine's paths past MAX_PATH";
  const size_t cwdLength = GetParam();
  ASSERT_LT(dir.path.size() + 2, cwdLength) << "the test directory's own path is too long: " << dir.path;
  const std::string cwd = dir / std::string(cwdLength - dir.path.size() - 1, 'w');
  ASSERT_EQ(mkdir(cwd.c_str(), 0755), 0);
  const std::string part(60, 'd');
  std::string relative, linuxDir = cwd;
  for (int k = 0; k < 5; k++) {
    relative += (k > 0 ? "\\" : "") + part;
    linuxDir += "/" + part;
    ASSERT_EQ(mkdir(linuxDir.c_str(), 0755), 0);
  }
  ASSERT_EQ(relative.size(), 304u);
  const std::string name = relative + "\\game.prg";
  writeFile(linuxDir + "/game.prg", programFile(gameBody()));

  options.cwd = cwd;
  const RunResult r = run({"-o", name, name, "a0:on"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(readFile(linuxDir + "/game.prg"), expectedPatched(gameBody(), {{}, Slot{0, 0}}));
  EXPECT_EQ(listDir(linuxDir), (std::vector<std::string>{"game.prg"}));
}

// 58, 59, 69 and 70 always worked; 61 to 68 failed, and 60 did when wine's
// name had its longest form.
INSTANTIATE_TEST_SUITE_P(CwdLengths, WindowsLongRelativeName,
                         ::testing::Values(58, 59, 60, 61, 64, 67, 68, 69, 70),
                         [](const auto &info) { return "cwd_of_" + std::to_string(info.param) + "_characters"; });

}  // namespace

// ---------------------------------------------------------------------------
// Re-patching a patched program replaces its configuration.

namespace repatch {

class Repatch : public Cli, public ::testing::WithParamInterface<size_t> {};

TEST_P(Repatch, RepatchingEqualsPatchingTheOriginal) {
  const Bytes body = patternBody(GetParam(), 77);
  writeFile(dir / "orig.prg", programFile(body));
  const Config first{{{9, 39}, {0, 17}}, Slot{0, 0}};
  const Config second{{{15, 8}}, Slot{207, 1}};

  ASSERT_EQ(run({"-o", "once.prg", "orig.prg", "b1:space", "a0:a", "a0:on"}).status, 0);
  ASSERT_EQ(readFile(dir / "once.prg"), expectedPatched(body, first));

  // Same specifications again: the same file, not one grown by a block.
  RunResult r = run({"-o", "twice.prg", "once.prg", "b1:space", "a0:a", "a0:on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "twice.prg"), readFile(dir / "once.prg"));

  // New specifications: as if the original had been patched with them.
  r = run({"-o", "new.prg", "once.prg", "b7:return", "z7:off"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(dir / "new.prg"), expectedPatched(body, second));

  // In place, over and over: each run quiet, the file as if patched once.
  for (int pass = 0; pass < 2; pass++) {
    r = run({"-o", "once.prg", "once.prg", "b7:return", "z7:off"});
    ASSERT_EQ(r.status, 0) << "pass " << pass << ": " << r.err;
    EXPECT_EQ(r.out, "") << "pass " << pass;
    EXPECT_EQ(r.err, "") << "pass " << pass;
    EXPECT_EQ(readFile(dir / "once.prg"), expectedPatched(body, second)) << "pass " << pass;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Repatch, ::testing::Values(0, 20, 191, 192, 193, 383, 384, 1000, 51005),
                         [](const auto &info) { return "body_of_" + std::to_string(info.param) + "_bytes"; });

TEST_F(Cli, RepatchedLargestProgramIsWithinTheBound) {
  // A patched program of the largest body is 51197 bytes of body itself;
  // the bound applies to the original.
  const Bytes body = patternBody(51005, 5);
  writeFile(dir / "big.prg", programFile(body));
  ASSERT_EQ(run({"-o", "big1.prg", "big.prg", "a0:on"}).status, 0);
  const RunResult r = run({"-o", "big2.prg", "big1.prg", "a1:off"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(readFile(dir / "big2.prg"), expectedPatched(body, {{}, Slot{1, 1}}));

  // The same length that is not a patched program is too big.
  writeFile(dir / "plain.prg", programFile(patternBody(51197, 6)));
  const RunResult plain = run({"-o", "out.prg", "plain.prg", "a0:on"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "error: plain.prg: too big to be patched (199 blocks)\n");
  EXPECT_EQ(readFile(dir / "out.prg"), UNTOUCHED);
}

TEST_F(Cli, NearMissesArePatchedAsOrdinaryPrograms) {
  const Bytes body = patternBody(1000, 8);
  const Bytes patched = [&] {
    const std::string file = expectedPatched(body, {{{9, 39}}, Slot{0, 0}});
    return Bytes(file.begin() + 2, file.end());
  }();
  struct Miss {
    const char *what;
    size_t index;  // into the patched body (file offset - 2)
    unsigned char value;
  };
  for (const Miss &m : {Miss{"a byte of the send routine", 110, 0x00},
                        Miss{"the SYS digits", 7, '3'},
                        Miss{"the restore address", 163, 0x00},
                        Miss{"a NOP of an empty slot", 26, 0xEB},
                        Miss{"the opcode of a filled slot", 17, 0xA0},
                        Miss{"the enable-line command", 46, 0x07}}) {
    Bytes near = patched;
    ASSERT_NE(near[m.index], m.value) << m.what;
    near[m.index] = m.value;
    writeFile(dir / "near.prg", programFile(near));
    const RunResult r = run({"near.prg", "a0:on"});
    ASSERT_EQ(r.status, 0) << m.what << ": " << r.err;
    EXPECT_EQ(r.out, expectedPatched(near, {{}, Slot{0, 0}})) << m.what;
  }
  // Too short to hold a block and a trailer: ordinary, however it starts.
  const Bytes shortOne(patched.begin(), patched.begin() + 383);
  writeFile(dir / "short.prg", programFile(shortOne));
  const RunResult r = run({"short.prg", "a0:on"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expectedPatched(shortOne, {{}, Slot{0, 0}}));
}

}  // namespace repatch
