// dravel: puts the start-up block in front of a C64 program so that, when
// RUN, it sends the button and switch configuration to the quorin and then
// runs the program as if nothing had happened.

#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "diskimage.h"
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

// The load address a program file starts with (missing bytes read as 0).
static uint16_t loadAddressOf(const source *src) {
  return static_cast<uint16_t>(src->bytes[0] | src->bytes[1] << 8);
}

// The program's body, once it is known to load at $0801 and to fit; a
// program patched before is first turned back into its original. `name`
// is what the messages call the program.
static int checkBody(const char *name, source *src, int64_t *length) {
  if (!checkLoadAddress(name, loadAddressOf(src))) return 0;
  // A file shorter than two bytes cannot show $0801: never negative here.
  if (!checkLength(name, src->size - 2, READ_LIMIT)) return 0;
  *length = unpatch(src->bytes + 2, src->size - 2);
  return checkLength(name, *length, BODY_LIMIT);
}

// Far past the largest disk image (a D81 with its error bytes) and any
// tape archive of C64 programs.
static const int64_t IMAGE_LIMIT = 4 << 20;

// A tape archive grows by the patched program's length at most.
static const size_t IMAGE_ROOM = READ_LIMIT + PATCH_ROOM;

// Process-wide, as the run has one image at most.
static diskImage disk;

static int diskError(const char *imagePath) {
  fprintf(stderr, "error: %s: %s\n", imagePath, imageError);
  return 0;
}

// The program on the image in `image` is read out as a file of its own and
// checked as one; its new place on the image is settled before anything
// else, so that a full or damaged disk fails the run here. `image` then
// has the size the patched image will have.
static int readFromImage(const char *imagePath, const char *pattern, source *image, source *src,
                         int64_t *length) {
  const size_t size = static_cast<size_t>(image->size);
  if (!openImage(&disk, image->bytes, size, size + IMAGE_ROOM, pattern)) return diskError(imagePath);
  if (!takeProgram(&disk, PATCH_ROOM, &src->bytes, &src->size)) return diskError(imagePath);
  char program[17];
  programName(&disk, program);
  const size_t n = strlen(imagePath) + sizeof program + 1;
  char *name = static_cast<char *>(malloc(n));
  if (name == nullptr) return systemError(imagePath), 0;
  snprintf(name, n, "%s:%s", imagePath, program);
  const int ok = checkBody(name, src, length);
  free(name);
  if (!ok) return 0;
  if (!planProgram(&disk, patchedSize(*length))) return diskError(imagePath);
  image->size = static_cast<int64_t>(disk.newSize);
  return 1;
}

// The file at `path` when it is an image dravel patches; `image->bytes` is
// null for anything else, a program among them. An image of a kind dravel
// knows but does not patch is refused. `expected` is the size a first
// read of it found, or -1.
static int readImage(const char *path, int64_t expected, source *image) {
  if (!readWhole(path, IMAGE_LIMIT, expected, IMAGE_ROOM, image)) return 0;
  if (image->bytes == nullptr) return 1;
  const int kind = recogniseImage(image->bytes, image->size);
  if (kind == 1) return 1;
  free(image->bytes);
  image->bytes = nullptr;
  return kind == 0 ? 1 : diskError(path);
}

// The program argument names a file, or else, split at its last colon, an
// image and a program on it. A program file loads at $0801 and is far
// shorter than any disk image; any other file may be an image.
static int readInput(const char *arg, source *image, source *src, int64_t *length) {
  const char *colon = strrchr(arg, ':');
  if (colon != nullptr && !pathExists(arg)) {
    const size_t n = static_cast<size_t>(colon - arg);
    char *imagePath = static_cast<char *>(malloc(n + 1));
    if (imagePath == nullptr) return systemError(arg), 0;
    memcpy(imagePath, arg, n);
    imagePath[n] = '\0';
    int ok = pathExists(imagePath) ? readImage(imagePath, -1, image) : 1;
    if (ok && image->bytes != nullptr) ok = readFromImage(imagePath, colon + 1, image, src, length);
    free(imagePath);
    if (!ok || image->bytes != nullptr) return ok;
  }
  if (!readProgram(arg, LOAD_ADDRESS, READ_LIMIT, PATCH_ROOM, src)) return 0;
  if (loadAddressOf(src) != LOAD_ADDRESS || src->size - 2 > READ_LIMIT) {
    if (!readImage(arg, src->size, image)) return 0;
    if (image->bytes != nullptr) {
      free(src->bytes);
      src->bytes = nullptr;
      return readFromImage(arg, nullptr, image, src, length);
    }
  }
  return checkBody(arg, src, length);
}

static int run(const char *programPath, char **specs, int specCount,
               const char *outPath) {
  source src = {nullptr, 0}, image = {nullptr, 0};
  int64_t length = 0;
  int ok = readInput(programPath, &image, &src, &length);
  for (int i = 0; ok && i < specCount; i++) ok = parse(specs[i]);
  if (ok) {
    layout(src.bytes, length);
    fillBlock(src.bytes);
    if (image.bytes != nullptr) {
      putProgram(&disk, src.bytes, patchedSize(length));
      ok = writeOutput(outPath, image.bytes, static_cast<size_t>(image.size));
    } else {
      ok = writeOutput(outPath, src.bytes, patchedSize(length));
    }
  }
  free(src.bytes);
  free(image.bytes);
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
