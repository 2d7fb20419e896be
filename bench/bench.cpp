// dravel against cp and against a copy flushed to the disk (dd conv=fsync):
// the same program file, the three run in rotating order, the median ratios
// of wall times; and instruction counts under callgrind, which repeat
// exactly on any machine.
//
//   dravel_bench DRAVEL [ROUNDS]

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

std::string workDir;

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs a command with its output streams sent to a file; returns its status.
int run(const std::vector<std::string> &args, const std::string &errFile = "/dev/null") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    perror(argv[0]);
    exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string program(size_t bodyLength) {
  const std::string path = workDir + "/body" + std::to_string(bodyLength) + ".prg";
  std::ofstream out(path, std::ios::binary);
  out.put(0x01).put(0x08);
  unsigned x = 12345;
  for (size_t i = 0; i < bodyLength; i++) {
    x = x * 1103515245u + 12345u;
    out.put(static_cast<char>(x >> 16));
  }
  return path;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Instructions run, as callgrind counts them.
long long instructions(const std::vector<std::string> &command) {
  std::vector<std::string> args = {"valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"};
  args.insert(args.end(), command.begin(), command.end());
  const std::string log = workDir + "/callgrind.log";
  if (run(args, log) != 0) return -1;
  std::ifstream in(log);
  std::string text;
  long long count = -1;
  while (std::getline(in, text)) {
    const size_t at = text.find("Collected : ");
    if (at != std::string::npos) count = atoll(text.c_str() + at + 12);
  }
  return count;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s DRAVEL [PAIRS]\n", argv[0]);
    return 2;
  }
  const std::string dravel = argv[1];
  const int pairs = argc > 2 ? atoi(argv[2]) : 300;
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/dravel-bench-XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) return 1;
  workDir = tmpl;

  const std::string largest = program(51005);
  const std::string out = workDir + "/out.prg", copy = workDir + "/copy.prg";
  const std::vector<std::string> patchCmd = {dravel, "-o", out, largest, "b1:space", "a0:on"};
  const std::vector<std::string> cpCmd = {"cp", largest, copy};
  // A copy flushed to the disk as dravel flushes its output: the cost of
  // the fsync on its own, beside a plain cp.
  const std::vector<std::string> syncedCmd = {"dd", "if=" + largest, "of=" + workDir + "/synced.prg", "conv=fsync",
                                              "status=none"};
  if (run(patchCmd) != 0 || run(cpCmd) != 0 || run(syncedCmd) != 0) {
    fprintf(stderr, "a command failed\n");
    return 1;
  }

  // Rotate which goes first, so that none always finds a warm cache.
  std::vector<double> toCp, toSynced, dravelTimes, cpTimes, syncedTimes;
  auto timed = [](const std::vector<std::string> &command) {
    const double start = now();
    run(command);
    return now() - start;
  };
  for (int i = 0; i < pairs; i++) {
    double t[3];
    const std::vector<std::string> *commands[3] = {&patchCmd, &cpCmd, &syncedCmd};
    for (int k = 0; k < 3; k++) {
      const int which = (i + k) % 3;
      t[which] = timed(*commands[which]);
    }
    dravelTimes.push_back(t[0]);
    cpTimes.push_back(t[1]);
    syncedTimes.push_back(t[2]);
    toCp.push_back(t[0] / t[1]);
    toSynced.push_back(t[0] / t[2]);
  }
  printf("wall time, largest program (51007-byte file) to a file, %d rounds:\n", pairs);
  printf("  dravel median %.1f us, cp median %.1f us, dd conv=fsync median %.1f us\n", median(dravelTimes) * 1e6,
         median(cpTimes) * 1e6, median(syncedTimes) * 1e6);
  printf("  median ratio dravel/cp: %.3f\n", median(toCp));
  printf("  median ratio dravel/(dd conv=fsync): %.3f\n", median(toSynced));

  printf("instructions (callgrind):\n");
  printf("  cp, largest program:       %lld\n", instructions(cpCmd));
  for (size_t length : {1024, 10240, 51005}) {
    const std::string in = program(length);
    const long long n = instructions({dravel, "-o", out, in, "b1:space", "a0:on"});
    printf("  dravel, body of %5zu bytes: %lld\n", length, n);
  }
  const std::string cleanup = "rm -rf '" + workDir + "'";
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
