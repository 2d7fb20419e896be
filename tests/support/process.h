// Running the built dravel as a user would: arguments, environment, a
// working directory, limits; capturing what it writes and how it ends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct RunOptions {
  std::string cwd;                       // empty: the test's own
  std::vector<std::string> setEnv;       // "NAME=value"
  std::vector<std::string> unsetEnv;     // names
  long fileSizeLimit = -1;               // RLIMIT_FSIZE in bytes, -1: none
  int umask = -1;                        // -1: inherit
  std::string stdoutPath;                // empty: captured; else opened for writing
  std::string stdoutHeader;              // with stdoutPath: written to it first, as an earlier command would
  bool stdoutReaderGone = false;         // standard output a pipe whose reader has closed it
  std::vector<int> closedFds;            // of 0, 1, 2: closed, as `2>&-` closes one
  const std::string *stdinData = nullptr;  // fed through a pipe; else /dev/null
  // Run as this user (needs root): ids and supplementary groups.
  int uid = -1, gid = -1;
  std::vector<gid_t> groups;
  std::vector<std::string> wrapper;      // a command that runs dravel (strace, say)
  std::string program;                   // empty: dravelPath()
  std::function<void(pid_t)> whileRunning;  // called on a thread of its own
};

struct RunResult {
  int status = -1;    // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// The path of the dravel under test.
const std::string &dravelPath();

// Whether the dravel under test is a Windows build (run under wine):
// DRAVEL_PLATFORM=windows. Cases that cannot exist there are skipped.
bool underWindows();
#define SKIP_ON_WINDOWS(why) \
  if (underWindows()) GTEST_SKIP() << "cannot exist on Windows: " << why

// Whether it is the WebAssembly build run under Node's WASI:
// DRAVEL_PLATFORM=wasi. Cases that cannot exist there are skipped.
bool underWasi();
#define SKIP_ON_WASI(why) \
  if (underWasi()) GTEST_SKIP() << "cannot exist under WASI: " << why

// Whether a tool of the field is on PATH: cases that need one skip
// without it (configuring says which are missing).
bool onPath(const std::string &tool);

// Cases that watch dravel itself through `tool` (strace, gdb) skip without
// it, and where dravel runs under a wrapper (an emulator, valgrind), which
// the tool would watch instead.
#define SKIP_UNLESS_WATCHED_BY(tool)                                                \
  do {                                                                              \
    if (!onPath(tool)) GTEST_SKIP() << "no " tool;                                  \
    if (getenv("DRAVEL") != nullptr) GTEST_SKIP() << "dravel runs under a wrapper"; \
  } while (0)

RunResult runDravel(const std::vector<std::string> &args, const RunOptions &options = {});

// Runs dravel under `strace -f -qq` with these options; LeakSanitizer,
// which cannot work under ptrace, is off for that run.
void traced(RunOptions &options, const std::vector<std::string> &straceOptions);

// A fresh directory, removed again by ~TempDir: under the build tree, or
// under `base` with `mode` for a directory other users must reach.
struct TempDir {
  TempDir();
  TempDir(const std::string &base, mode_t mode);
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string path;
  std::string operator/(const std::string &name) const { return path + "/" + name; }
  std::vector<std::string> entries() const;  // names, sorted, without . and ..
};

// The run's temporary directory ($TMPDIR, else /tmp): outside the build
// tree, which may sit in a checkout that only its owner can enter.
std::string sharedTempBase();

std::vector<std::string> listDir(const std::string &path);  // sorted, without . and ..
std::string readFile(const std::string &path);  // empty if missing
bool fileExists(const std::string &path);
void writeFile(const std::string &path, const std::string &bytes);
std::string bytes(const std::vector<unsigned char> &v);
