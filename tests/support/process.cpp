#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <sstream>
#include <stdexcept>

const std::string &dravelPath() {
  static const std::string path = [] {
    const char *env = getenv("DRAVEL");
    return std::string(env != nullptr && *env != '\0' ? env : DRAVEL_PATH);
  }();
  return path;
}

bool underWindows() {
  const char *platform = getenv("DRAVEL_PLATFORM");
  return platform != nullptr && strcmp(platform, "windows") == 0;
}

bool underWasi() {
  const char *platform = getenv("DRAVEL_PLATFORM");
  return platform != nullptr && strcmp(platform, "wasi") == 0;
}

bool onPath(const std::string &tool) { return system(("command -v '" + tool + "' >/dev/null 2>&1").c_str()) == 0; }

RunResult runDravel(const std::vector<std::string> &args, const RunOptions &options) {
  int outPipe[2], errPipe[2], inPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0 || pipe(inPipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (options.stdinData != nullptr) {
      dup2(inPipe[0], 0);
    } else {
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
    }
    if (options.stdoutReaderGone) {
      int gone[2];
      if (pipe(gone) != 0) _exit(125);
      close(gone[0]);
      dup2(gone[1], 1);
    } else if (options.stdoutPath.empty()) {
      dup2(outPipe[1], 1);
    } else {
      const int fd = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(125);
      if (!options.stdoutHeader.empty() &&
          write(fd, options.stdoutHeader.data(), options.stdoutHeader.size()) < 0) {
        _exit(125);
      }
      dup2(fd, 1);
    }
    dup2(errPipe[1], 2);
    for (int fd = 3; fd < 1024; fd++) close(fd);
    for (const int fd : options.closedFds) close(fd);
    // As a shell starts it: the parent ignores SIGPIPE, which exec would keep.
    signal(SIGPIPE, SIG_DFL);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const std::string &name : options.unsetEnv) unsetenv(name.c_str());
    for (const std::string &kv : options.setEnv) {
      const size_t eq = kv.find('=');
      setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    if (options.fileSizeLimit >= 0) {
      rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                   static_cast<rlim_t>(options.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
    if (options.gid >= 0) {
      if (setgroups(options.groups.size(), options.groups.data()) != 0 ||
          setresgid(options.gid, options.gid, options.gid) != 0) {
        _exit(124);
      }
    }
    if (options.uid >= 0 && setresuid(options.uid, options.uid, options.uid) != 0) _exit(124);
    std::vector<char *> argv;
    for (const std::string &w : options.wrapper) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(const_cast<char *>(options.program.empty() ? dravelPath().c_str() : options.program.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  close(inPipe[0]);
  std::thread watcher;
  if (options.whileRunning) watcher = std::thread(options.whileRunning, pid);

  // Feed standard input while draining both outputs, so that no side blocks.
  RunResult result;
  std::string input = options.stdinData != nullptr ? *options.stdinData : std::string();
  size_t fed = 0;
  int inFd = inPipe[1];
  signal(SIGPIPE, SIG_IGN);
  if (options.stdinData == nullptr || input.empty()) {
    close(inFd);
    inFd = -1;
  }
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen || inFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
    if (errOpen) fds[n++] = {errPipe[0], POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) continue;
    for (int i = 0; i < n; i++) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        const ssize_t w = write(inFd, input.data() + fed, input.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        if (w < 0 || fed == input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string &sink = fds[i].fd == outPipe[0] ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else {
        (fds[i].fd == outPipe[0] ? outOpen : errOpen) = false;
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (watcher.joinable()) watcher.join();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void traced(RunOptions &options, const std::vector<std::string> &straceOptions) {
  options.wrapper = {"strace", "-f", "-qq"};
  options.wrapper.insert(options.wrapper.end(), straceOptions.begin(), straceOptions.end());
  const char *asan = getenv("ASAN_OPTIONS");
  options.setEnv.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                           "detect_leaks=0");
}

TempDir::TempDir() : TempDir(TEST_TMP_DIR, 0700) {}

TempDir::TempDir(const std::string &base, mode_t mode) {
  std::string tmpl = base + "/dravel-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + base);
  path = buf.data();
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

std::string sharedTempBase() {
  const char *env = getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

TempDir::~TempDir() {
  const std::string command = "chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
  if (system(command.c_str()) != 0) {
    // What is left is reported by the test command's check of $TMPDIR.
  }
}

std::vector<std::string> TempDir::entries() const { return listDir(path); }

std::vector<std::string> listDir(const std::string &path) {
  std::vector<std::string> names;
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (dirent *e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool fileExists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void writeFile(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string bytes(const std::vector<unsigned char> &v) { return std::string(v.begin(), v.end()); }
