// libFuzzer target: the whole patch run in process, from the command line
// to the written file. Input: a byte N (the number of specifications, 0 to
// 7), then N specifications each ended by a newline, then the program
// file's bytes. The output, when the run succeeds, must be the program's
// body behind the patched block, laid out as the file format says.

#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mapping.h"

int dravel_main(int argc, char **argv);

namespace {

std::string dir;

std::string slurp(const std::string &path) {
  std::string data;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return data;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  fclose(f);
  return data;
}

// libFuzzer ends a timed run through exit(), so the files go with it.
void removeWorkDir() {
  unlink((dir + "/in.prg").c_str());
  unlink((dir + "/out.prg").c_str());
  rmdir(dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/dravel-fuzz-XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) abort();
  dir = tmpl;
  atexit(removeWorkDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t count = data[0] % 8;
  size_t at = 1;
  std::vector<std::string> specs;
  while (specs.size() < count && at < size) {
    std::string s;
    while (at < size && data[at] != '\n') s.push_back(static_cast<char>(data[at++]));
    at++;
    if (s.find('\0') != std::string::npos) return 0;  // not expressible as an argument
    specs.push_back(s);
  }
  const std::string input = dir + "/in.prg", output = dir + "/out.prg";
  const std::string program(reinterpret_cast<const char *>(data) + std::min(at, size), size - std::min(at, size));
  FILE *f = fopen(input.c_str(), "wb");
  if (f == nullptr) abort();
  fwrite(program.data(), 1, program.size(), f);
  fclose(f);
  unlink(output.c_str());

  std::vector<std::string> args = {"dravel", "-o", output, "--", input};
  args.insert(args.end(), specs.begin(), specs.end());
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  resetRecords();
  optind = 0;  // glibc: start getopt_long afresh
  const int status = dravel_main(static_cast<int>(args.size()), argv.data());
  fflush(stdout);
  const std::string written = slurp(output);
  if (status != 0) {
    if (!written.empty()) abort();  // a failed run leaves no output
    return 0;
  }
  // Success: a $0801 program, and the file holds block, body and trailer.
  if (program.size() < 2 || static_cast<unsigned char>(program[0]) != 0x01 ||
      static_cast<unsigned char>(program[1]) != 0x08) {
    abort();
  }
  std::string body = program.substr(2);
  if (written.size() < 386 || written.compare(0, 2, "\x01\x08", 2) != 0) abort();
  const size_t length = written.size() - 194;
  const unsigned source = static_cast<unsigned char>(written[165]) | static_cast<unsigned char>(written[166]) << 8;
  if (source != ((0x0801 + length) & 0xFFFF)) abort();
  if (body.size() < 192) body.resize(192, '\0');
  if (body.size() == length) {  // not a re-patched program: the body itself
    if (written.compare(192, length - 190, body, 190, length - 190) != 0) abort();
    if (written.compare(length + 2, 192, body, 0, 192) != 0) abort();
  } else if (body.size() != length + 192) {
    abort();
  }
  return 0;
}
