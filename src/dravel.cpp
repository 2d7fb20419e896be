// dravel: puts the start-up block in front of a C64 program so that, when
// RUN, it sends the button and switch configuration to the quorin and then
// runs the program as if nothing had happened.

#include <errno.h>
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "filesys.h"
#include "mapping.h"
#include "prgfile.h"

// From the CMake project version, so that a release changes one line.
static const double VERSION = DRAVEL_VERSION;

static const option options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'v'},
    {"outfile", required_argument, nullptr, 'o'},
    {nullptr, 0, nullptr, 0},
};

static const char usage[] =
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
    "corresponding button is pressed.\n";

void version() {
  printf("dravel %.1f - C64 program patcher for the Dravel and the quorin\n",
         VERSION);
}

void help() {
  version();
  puts(usage);
}

static void systemError(const char *path) {
  fprintf(stderr, "%s: %s\n", path, strerror(errno));
}

// Help or version that did not arrive (a full disk, a closed stream) is a
// failure like any other write.
static int printed() {
  if (fflush(stdout) == 0 && !ferror(stdout)) return 0;
  systemError("stdout");
  return 1;
}

static int checkLoadAddress(const char *path, uint16_t load) {
  if (load == LOAD_ADDRESS) return 1;
  printf("error: %s: load address $%04X not supported\n", path, load);
  return 0;
}

static int checkLength(const char *path, int64_t length, int64_t limit) {
  if (length < limit) return 1;
  printf("error: %s: too big to be patched (%lld blocks)\n", path,
         static_cast<long long>(length / 256));
  return 0;
}

// The program's body, once it is known to load at $0801 and to fit; a
// program patched before is first turned back into its original.
static int readBody(const char *path, source *src, int64_t *length) {
  if (!readProgram(path, LOAD_ADDRESS, READ_LIMIT, PATCH_ROOM, src)) return 0;
  if (!checkLoadAddress(path, static_cast<uint16_t>(src->bytes[0] | src->bytes[1] << 8))) return 0;
  // A file shorter than two bytes cannot show $0801: never negative here.
  if (!checkLength(path, src->size - 2, READ_LIMIT)) return 0;
  *length = unpatch(src->bytes + 2, src->size - 2);
  return checkLength(path, *length, BODY_LIMIT);
}

static int run(const char *programPath, char **specs, int specCount,
               const char *outPath) {
  source src = {nullptr, 0};
  int64_t length = 0;
  int ok = readBody(programPath, &src, &length);
  for (int i = 0; ok && i < specCount; i++) ok = parse(specs[i]);
  if (ok) {
    fillImage(length);
    layout(src.bytes, length);
    ok = writeOutput(outPath, src.bytes, patchedSize(length));
  }
  free(src.bytes);
  return ok ? 0 : 1;
}

int main(int argc, char **argv) {
  startRun(&argc, &argv);

  char *outPath = nullptr;
  // Not every C library's getopt_long heeds POSIXLY_CORRECT by itself
  // (musl, and so WASI, does not); a leading "+" asks all of them.
  const char *shortOptions = getenv("POSIXLY_CORRECT") != nullptr ? "+hvo:" : "hvo:";
  int c;
  while ((c = getopt_long(argc, argv, shortOptions, options, nullptr)) != -1) {
    switch (c) {
      case 'h':
        help();
        free(outPath);
        return printed();
      case 'v':
        version();
        free(outPath);
        return printed();
      case 'o':
        free(outPath);
        outPath = strdup(optarg);
        if (outPath == nullptr) {
          systemError(optarg);
          return 1;
        }
        break;
      default:  // getopt_long has said what is wrong
        free(outPath);
        return 1;
    }
  }

  if (argc - optind < 2) {
    help();
    free(outPath);
    return 1;
  }

  const int status = run(argv[optind], argv + optind + 1, argc - optind - 1, outPath);
  free(outPath);
  return status;
}
