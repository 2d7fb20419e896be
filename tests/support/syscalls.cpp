#include "syscalls.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

std::vector<std::string> straceCalls(const std::string &log) {
  std::vector<std::string> calls;
  std::istringstream lines(readFile(log));
  for (std::string line; std::getline(lines, line);) {
    const size_t name = line.find_first_not_of("0123456789 ");  // after strace's pid column
    if (name != std::string::npos) calls.push_back(line.substr(name));
  }
  return calls;
}

int placeOfCall(RunOptions options, const std::vector<std::string> &args, const std::string &call,
                const std::string &part, const std::string &log) {
  traced(options, {"-o", log, "-e", "trace=" + call});
  runDravel(args, options);
  int place = 0;
  for (const std::string &line : straceCalls(log)) {
    if (line.compare(0, call.size() + 1, call + "(") != 0) continue;
    place++;
    if (line.find(part) != std::string::npos) return place;
  }
  return 0;
}

pid_t traceeOf(pid_t tracer) {
  const std::string children =
      readFile("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
  return static_cast<pid_t>(atoi(children.c_str()));
}

std::function<void(pid_t)> whenTracee(const std::function<bool(pid_t)> &ready, const std::function<bool(pid_t)> &act,
                                      bool *done) {
  return [=](pid_t tracer) {
    for (int i = 0; i < 1000 && !*done; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const pid_t child = traceeOf(tracer);
      if (child > 0 && ready(child) && act(child)) *done = true;
    }
  };
}

std::function<void(pid_t)> whenInCall(const std::vector<long> &numbers, const std::function<void(pid_t)> &act,
                                      bool *done) {
  const auto inOne = [numbers](pid_t child) {
    const std::string call = readFile("/proc/" + std::to_string(child) + "/syscall");
    return !call.empty() && std::find(numbers.begin(), numbers.end(), atol(call.c_str())) != numbers.end();
  };
  return whenTracee(inOne, [act](pid_t child) {
    act(child);
    return true;
  }, done);
}
