// dravel: puts the start-up block in front of a C64 program so that, when
// RUN, it sends the button and switch configuration to the quorin and then
// runs the program as if nothing had happened.

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "c64/code.h"
#include "mapping.h"

static const double VERSION = 1.0;

static const uint16_t LOAD_ADDRESS = 0x0801;

// From $0801 to the I/O area at $D000 the C64 has 51199 bytes of RAM; the
// loaded patched program (block and body) must fit below it, so bodies of
// BODY_LIMIT bytes or more are refused. The largest ends at $CFFD.
static const int64_t BODY_LIMIT = 51198 - 192;
static_assert(BODY_LIMIT == 51006, "the size bound assumes a 192-byte block");

// A program patched before carries a second block and trailer; the bound
// applies to the program it was made from, so reading allows for them.
static const int64_t READ_LIMIT = BODY_LIMIT + 192;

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

// Reads until n bytes or the end of the file; -1 with errno on a read error.
static ssize_t readFully(int fd, unsigned char *buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, buf + got, n - got);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

static int writeFully(int fd, const unsigned char *buf, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, buf, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// The program as read: its load address and body. `body` points into
// `storage` and has room for at least `code_size` bytes.
struct program {
  uint16_t load;
  unsigned char *storage;
  unsigned char *body;
  int64_t length;
};

static int shortRead(const char *path, int64_t got, int64_t expected) {
  fprintf(stderr,
          "error: %s: file ended early (%lld of %lld bytes read); was it "
          "changed while being read?\n",
          path, static_cast<long long>(got), static_cast<long long>(expected));
  return 0;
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

// Room for `length` bytes behind a `lead` of bytes not part of the body,
// and at least for a body padded to the block's size.
static unsigned char *allocate(size_t lead, int64_t length) {
  const int64_t room = length < code_size ? code_size : length;
  return static_cast<unsigned char *>(malloc(lead + static_cast<size_t>(room)));
}

// A regular file: its size is known before anything is read, so an
// oversized one is refused without reading it.
static int readRegular(const char *path, int fd, int64_t size, program *prog) {
  unsigned char head[2] = {0, 0};
  const int64_t headSize = size < 2 ? size : 2;
  const ssize_t got = readFully(fd, head, static_cast<size_t>(headSize));
  if (got < 0) {
    systemError(path);
    return 0;
  }
  if (got < headSize) return shortRead(path, got, size);

  prog->load = static_cast<uint16_t>(head[0] | head[1] << 8);
  if (!checkLoadAddress(path, prog->load)) return 0;

  prog->length = size - 2;
  if (!checkLength(path, prog->length, READ_LIMIT)) return 0;

  prog->storage = allocate(0, prog->length);
  if (prog->storage == nullptr) {
    systemError(path);
    return 0;
  }
  prog->body = prog->storage;
  const ssize_t bodyGot = readFully(fd, prog->body, static_cast<size_t>(prog->length));
  if (bodyGot < 0) {
    systemError(path);
    return 0;
  }
  if (bodyGot < prog->length) return shortRead(path, bodyGot + 2, size);
  return 1;
}

// A pipe, FIFO or device: its status says nothing about its length, so it
// is read to its end. Bytes past the bound are counted, not kept.
static int readStream(const char *path, int fd, program *prog) {
  const size_t capacity = static_cast<size_t>(2 + READ_LIMIT);
  prog->storage = allocate(2, READ_LIMIT);
  if (prog->storage == nullptr) {
    systemError(path);
    return 0;
  }
  unsigned char *buf = prog->storage;
  buf[0] = buf[1] = 0;
  size_t kept = 0;
  int64_t total = 0;
  unsigned char spill[4096];
  for (;;) {
    unsigned char *dst = kept < capacity ? buf + kept : spill;
    const size_t room = kept < capacity ? capacity - kept : sizeof spill;
    const ssize_t r = read(fd, dst, room);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      systemError(path);
      return 0;
    }
    if (kept < capacity) kept += static_cast<size_t>(r);
    total += r;
  }

  prog->load = static_cast<uint16_t>(buf[0] | buf[1] << 8);
  if (!checkLoadAddress(path, prog->load)) return 0;
  // A stream shorter than two bytes cannot show $0801: never negative.
  prog->length = total - 2;
  if (!checkLength(path, prog->length, READ_LIMIT)) return 0;
  prog->body = buf + 2;
  return 1;
}

// Whether `body` holds, at `offset` of the block, a slot as the tool leaves
// it: the original code with any values at the patch points, or NOPs.
static bool slotMatches(const unsigned char *body, unsigned offset, unsigned size,
                        unsigned pin, unsigned value) {
  const unsigned char *slot = body + offset - 2;
  bool nops = true, slotCode = true;
  for (unsigned k = 0; k < size; k++) {
    nops = nops && slot[k] == NOP;
    if (k != pin && k != value) slotCode = slotCode && slot[k] == code[offset + k];
  }
  return nops || slotCode;
}

// A program that dravel patched before: the block in front, unchanged but
// for the patch points, and a restore address that names the trailer. Only
// an exact match counts; anything else is a program like any other.
static bool isPatched(const program &prog) {
  const int64_t length = prog.length;
  if (length < 2 * static_cast<int64_t>(code_size)) return false;
  const unsigned char *body = prog.body;
  const unsigned buttonSlots[] = {OFFSET_SLOT1, OFFSET_SLOT2, OFFSET_SLOT3, OFFSET_SLOT4};
  for (unsigned offset = 2; offset < code_size; offset++) {
    bool patchPoint = offset == OFFSET_RESTORE_SRC || offset == OFFSET_RESTORE_SRC + 1 ||
                      (offset >= OFFSET_ENABLE && offset < OFFSET_ENABLE + ENABLE_SLOT_SIZE);
    for (unsigned slot : buttonSlots) {
      patchPoint = patchPoint || (offset >= slot && offset < slot + BUTTON_SLOT_SIZE);
    }
    if (!patchPoint && body[offset - 2] != code[offset]) return false;
  }
  for (unsigned slot : buttonSlots) {
    if (!slotMatches(body, slot, BUTTON_SLOT_SIZE, BUTTON_PIN, BUTTON_VALUE)) return false;
  }
  if (!slotMatches(body, OFFSET_ENABLE, ENABLE_SLOT_SIZE, ENABLE_PIN, ENABLE_VALUE)) return false;
  const unsigned source = body[OFFSET_RESTORE_SRC - 2] | body[OFFSET_RESTORE_SRC - 1] << 8;
  return source == ((LOAD_ADDRESS + length - code_size) & 0xFFFF);
}

// Re-patching replaces the configuration: the program is first turned back
// into the one it was made from, so that its old block never runs.
static void unpatch(program *prog) {
  if (!isPatched(*prog)) return;
  const int64_t original = prog->length - code_size;
  // The trailer's first bytes go back in front; the rest never moved.
  memcpy(prog->body, prog->body + original, DISPLACED);
  prog->length = original;
}

static int readProgram(const char *path, program *prog) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    systemError(path);
    return 0;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    systemError(path);
    close(fd);
    return 0;
  }
  const int ok = S_ISREG(st.st_mode) ? readRegular(path, fd, st.st_size, prog)
                                     : readStream(path, fd, prog);
  close(fd);
  if (!ok) return 0;
  unpatch(prog);
  return checkLength(path, prog->length, BODY_LIMIT);
}

// Short programs are padded so that the trailer and the restore source
// address always lie behind the block, where the restorer expects them.
static void pad(program *prog) {
  if (prog->length >= code_size) return;
  memset(prog->body + prog->length, 0, static_cast<size_t>(code_size - prog->length));
  prog->length = code_size;
}

static void fillImage(int64_t length) {
  for (const mapping &button : buttons) {
    if (button.defined) {
      code[button.offset + BUTTON_PIN] = button.pin;
      code[button.offset + BUTTON_VALUE] = button.value;
    } else {
      memset(code + button.offset, NOP, BUTTON_SLOT_SIZE);
    }
  }
  if (line->defined) {
    code[line->offset + ENABLE_PIN] = line->pin;
    code[line->offset + ENABLE_VALUE] = line->value;
  } else {
    memset(code + line->offset, NOP, ENABLE_SLOT_SIZE);
  }
  // The trailer lands right behind the body on the C64.
  const unsigned source = static_cast<unsigned>((LOAD_ADDRESS + length) & 0xFFFF);
  code[OFFSET_RESTORE_SRC] = static_cast<unsigned char>(source & 0xFF);
  code[OFFSET_RESTORE_SRC + 1] = static_cast<unsigned char>(source >> 8);
}

// Block, the body from the first byte the block displaces, then the
// displaced start of the body again as the trailer.
static int writePatched(int fd, const program &prog) {
  const size_t length = static_cast<size_t>(prog.length);
  if (writeFully(fd, code, code_size) != 0) return -1;
  if (writeFully(fd, prog.body + DISPLACED, length - DISPLACED) != 0) return -1;
  return writeFully(fd, prog.body, code_size);
}

static int writeDirect(const char *path, const program &prog) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    systemError(path);
    return 0;
  }
  if (writePatched(fd, prog) != 0) {
    systemError(path);
    close(fd);
    return 0;
  }
  if (close(fd) != 0) {
    systemError(path);
    return 0;
  }
  return 1;
}

static int writeStdout(const program &prog) {
  if (writePatched(STDOUT_FILENO, prog) != 0 || close(STDOUT_FILENO) != 0) {
    systemError("stdout");
    return 0;
  }
  return 1;
}

static mode_t newFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The destination is only ever replaced by a complete file: the patched
// program goes to a temporary file beside it, which is then renamed over
// it. A failure leaves the destination as it was, which matters most when
// a program is patched in place.
static int writeFile(const char *path, const program &prog) {
  // A symbolic link stays; the file it leads to is what gets replaced.
  struct stat st;
  const bool isLink = lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
  char *resolved = isLink ? realpath(path, nullptr) : nullptr;
  const bool dangling = isLink && resolved == nullptr;  // opening it creates the file it names
  const char *target = resolved != nullptr ? resolved : path;
  const bool exists = stat(target, &st) == 0;

  // Devices, FIFOs and the like are written, never replaced.
  if (dangling || (exists && !S_ISREG(st.st_mode))) {
    free(resolved);
    return writeDirect(path, prog);
  }
  // Replacing is not a way around a destination that may not be written.
  if (exists && faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0) {
    systemError(path);
    free(resolved);
    return 0;
  }

  static const char suffix[] = ".dravel-XXXXXX";
  const char *slash = strrchr(target, '/');
  const size_t dirLength = slash != nullptr ? static_cast<size_t>(slash - target + 1) : 0;
  char *temp = static_cast<char *>(malloc(dirLength + sizeof suffix));
  if (temp == nullptr) {
    systemError(path);
    free(resolved);
    return 0;
  }
  memcpy(temp, target, dirLength);
  memcpy(temp + dirLength, suffix, sizeof suffix);

  const int fd = mkstemp(temp);
  if (fd < 0) {
    const int reason = errno;
    free(temp);
    free(resolved);
    // A directory that takes no new file (not writable, say) still lets the
    // destination itself be written. A full disk does not: truncating the
    // destination there could lose it, so that is reported instead.
    if (reason == EACCES || reason == EPERM || reason == EROFS || reason == ENAMETOOLONG) {
      return writeDirect(path, prog);
    }
    errno = reason;
    systemError(path);
    return 0;
  }

  const mode_t mode = exists ? st.st_mode & 07777 : newFileMode();
  int ok = fchmod(fd, mode) == 0;
  if (ok && exists && (st.st_uid != geteuid() || st.st_gid != getegid())) {
    // Best effort: only a privileged user can hand the file back.
    (void)!fchown(fd, st.st_uid, st.st_gid);
  }
  if (ok) ok = writePatched(fd, prog) == 0;
  if (ok) {
    ok = close(fd) == 0;
  } else {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  if (ok) ok = rename(temp, target) == 0;
  if (!ok) {
    systemError(path);
    unlink(temp);
  }
  free(temp);
  free(resolved);
  return ok;
}

static int run(const char *programPath, char **specs, int specCount,
               const char *outPath) {
  program prog = {0, nullptr, nullptr, 0};
  if (!readProgram(programPath, &prog)) {
    free(prog.storage);
    return 1;
  }
  pad(&prog);

  int ok = 1;
  for (int i = 0; ok && i < specCount; i++) ok = parse(specs[i]);
  if (ok) {
    fillImage(prog.length);
    ok = outPath != nullptr ? writeFile(outPath, prog) : writeStdout(prog);
  }
  free(prog.storage);
  return ok ? 0 : 1;
}

int main(int argc, char **argv) {
  // Past a file size limit a write must fail and be reported, not kill us.
  signal(SIGXFSZ, SIG_IGN);

  char *outPath = nullptr;
  int c;
  while ((c = getopt_long(argc, argv, "hvo:", options, nullptr)) != -1) {
    switch (c) {
      case 'h':
        help();
        free(outPath);
        return 0;
      case 'v':
        version();
        free(outPath);
        return 0;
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
