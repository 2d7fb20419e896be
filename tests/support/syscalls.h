// A system call of a run: its place among the calls of its kind, and the
// moment dravel, strace's child, is held in one, so that a fault, a
// signal or another user's change meets that very call.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "process.h"

// The calls strace logged into `log`, each as "name(arguments) = result",
// its pid column left out.
std::vector<std::string> straceCalls(const std::string &log);

// The place (from 1) among the `call` calls of a run with `args`, traced
// into `log`, of the first one whose line holds `part`; 0 for none. The
// run's effects stay: the caller sets the scene again.
int placeOfCall(RunOptions options, const std::vector<std::string> &args, const std::string &call,
                const std::string &part, const std::string &log);

// dravel, strace's child; 0 before it runs.
pid_t traceeOf(pid_t tracer);

// For RunOptions::whileRunning: `act` on dravel once `ready` says it is
// time, again until `act` says it is done (*done then), for five seconds
// at most.
std::function<void(pid_t)> whenTracee(const std::function<bool(pid_t)> &ready, const std::function<bool(pid_t)> &act,
                                      bool *done);

// For RunOptions::whileRunning: `act` on dravel once it is held in one of
// the system calls `numbers` (strace holding it there), once; *done says
// that it happened.
std::function<void(pid_t)> whenInCall(const std::vector<long> &numbers, const std::function<void(pid_t)> &act,
                                      bool *done);
