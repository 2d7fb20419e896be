// filesys.cpp over the in-memory leaf: every way a destination is written,
// with each call of the run made to fail in turn, a signal arriving at each
// call in turn, and each refusal. A run ends with the new content and the
// old file's metadata, or with a message and the old file as it was, or
// dead of the signal with the old file as it was; never with a temporary
// file left, never with a message on success. The real leaves' own cases
// (tests/replace_test.cpp, tests/cli_test.cpp) show what only a kernel can.

#include <errno.h>
#include <signal.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "filesys.h"
#include "support/memory_leaf.h"

namespace {

using memory::File;
using memory::World;

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 13) % 251);
  return s;
}

File oldFile(size_t size) {
  File f;
  f.bytes = pattern(size, 1);
  f.uid = 1001;
  f.gid = 2000;
  f.mode = 0664;
  f.attributes = {{"system.posix_acl_access", "acl"}, {"user.note", "x"}};
  f.flags = 0x40;  // nodump
  return f;
}

void put(World &w, const std::string &name, const File &f) {
  w.files.push_back(f);
  w.names[name] = static_cast<int>(w.files.size()) - 1;
}

struct Outcome {
  int ok = 0;
  std::string err;
};

// One run of writeOutput in a world that `setup` made.
Outcome write(const std::function<void(World &)> &setup, const std::string &path, const std::string &data,
              const std::function<void(World &)> &faults = nullptr) {
  memory::reset();
  setup(memory::world());
  if (faults) faults(memory::world());
  int argc = 1;
  char name[] = "filesys_test";
  char *args[] = {name, nullptr};
  char **argv = args;
  startRun(&argc, &argv);
  ::testing::internal::CaptureStderr();
  Outcome o;
  o.ok = writeOutput(path.empty() ? nullptr : path.c_str(), reinterpret_cast<const unsigned char *>(data.data()),
                     data.size());
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------------------
// Every call made to fail, every call met by a signal

struct Scenario {
  const char *name;
  std::function<void(World &)> setup;
  size_t oldSize;  // 0 with `absent`
  bool absent;
  size_t newSize;
  bool replaces;  // by a temporary file, rather than in place
};

// What a failing call says: a replace tells a directory that takes no new
// file and a full one from any other failure.
std::vector<int> errorsFor(const Scenario &s) {
  return s.replaces ? std::vector<int>{EIO, EACCES, EPERM, EROFS, ENOSPC} : std::vector<int>{EIO};
}

int firstCall(const std::string &name) {
  const std::vector<std::string> &calls = memory::world().callNames;
  for (size_t i = 0; i < calls.size(); i++) {
    if (calls[i] == name) return static_cast<int>(i) + 1;
  }
  return 0;
}

void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class EveryCall : public ::testing::TestWithParam<Scenario> {
 protected:
  // What a run must leave, whatever failed: the destination new (and
  // keeping what the old one had) on success or after a message that only
  // its directory was not flushed; else the old one untouched, or none.
  void expectSound(const Outcome &o, const std::string &what) {
    const Scenario &s = GetParam();
    const World &w = memory::world();
    const File *now = w.at("out.prg");
    const File old = oldFile(s.oldSize);
    const std::string fresh = pattern(s.newSize, 2);
    // A temporary file that could not be removed is named, and only then
    // is there a message on success.
    const std::vector<std::string> left = w.temporaries();
    const bool named = left.size() == 1 && has(o.err, "could not remove the temporary file " + left[0] + " beside it");
    if (!named) {
      EXPECT_EQ(left, std::vector<std::string>{}) << what << o.err;
    }
    EXPECT_FALSE(has(o.err, "could not be put back")) << what << o.err;
    const bool asNew = (o.ok != 0 || has(o.err, "its directory could not be flushed")) && w.diedOf == 0;
    if (o.ok != 0 && !named) {
      EXPECT_EQ(o.err, "") << what;
    } else if (o.ok == 0 && w.diedOf == 0) {
      EXPECT_TRUE(o.err.rfind("dir/out.prg: ", 0) == 0 || o.err.rfind("error: dir/out.prg: ", 0) == 0) << what << o.err;
    }
    if (asNew) {
      ASSERT_NE(now, nullptr) << what;
      EXPECT_TRUE(now->bytes == fresh) << what << o.err;
      if (!s.absent) {
        EXPECT_TRUE(memory::sameMeta(*now, old)) << what;
      }
    } else if (s.absent) {
      // Made in place in a directory that lets no name go: it stays, said so.
      if (now != nullptr) {
        EXPECT_TRUE(has(o.err, "the unfinished new file could not be removed")) << what << o.err;
      }
    } else {
      ASSERT_NE(now, nullptr) << what;
      EXPECT_TRUE(now->bytes == old.bytes) << what << o.err;
      EXPECT_TRUE(memory::sameMeta(*now, old)) << what << o.err;
    }
  }
};

TEST_P(EveryCall, FailingLeavesTheOldFileOrTheNew) {
  const Scenario &s = GetParam();
  const std::string data = pattern(s.newSize, 2);
  const Outcome clean = write(s.setup, "dir/out.prg", data);
  ASSERT_EQ(clean.ok, 1) << clean.err;
  expectSound(clean, "without a fault: ");
  const int calls = memory::world().calls;
  ASSERT_GT(calls, 3);
  for (const int error : errorsFor(s)) {
    for (int k = 1; k <= calls; k++) {
      const Outcome o = write(s.setup, "dir/out.prg", data, [&](World &w) {
        w.failAt = k;
        w.failErrno = error;
      });
      expectSound(o, "call " + std::to_string(k) + " failing with " + strerror(error) + ": ");
    }
  }
}

TEST_P(EveryCall, ASignalLeavesTheOldFileOrWaitsForTheEnd) {
  const Scenario &s = GetParam();
  const std::string data = pattern(s.newSize, 2);
  write(s.setup, "dir/out.prg", data);
  const int calls = memory::world().calls;
  // From here the destination's own file, or the temporary one, exists.
  const int created = firstCall(s.replaces ? "createIn" : "writeAt");
  int diedWithTheFileMade = 0;
  for (const int sig : {SIGTERM, SIGINT}) {
    for (int k = 1; k <= calls + 1; k++) {
      const Outcome o = write(s.setup, "dir/out.prg", data, [&](World &w) {
        w.signalAt = k;
        w.signal = sig;
      });
      const std::string what = "signal " + std::to_string(sig) + " at call " + std::to_string(k) + ": ";
      const World &w = memory::world();
      if (w.diedOf != 0) {
        if (k > created) diedWithTheFileMade++;
        EXPECT_EQ(w.diedOf, sig) << what;
        // Died before anything changed, as it would have died unflushed.
        const File *now = w.at("out.prg");
        if (s.absent) {
          EXPECT_EQ(now, nullptr) << what;
        } else {
          ASSERT_NE(now, nullptr) << what;
          EXPECT_TRUE(now->bytes == oldFile(s.oldSize).bytes) << what;
        }
        EXPECT_EQ(w.temporaries(), std::vector<std::string>{}) << what;
      } else {
        // Held once the destination may change: the run goes on as if none came.
        EXPECT_EQ(o.ok, 1) << what << o.err;
        expectSound(o, what);
      }
    }
  }
  // A replace is cut short while its temporary file is written, and the
  // file goes; in place, once anything is made, nothing cuts it short.
  if (s.replaces) {
    EXPECT_GT(diedWithTheFileMade, 0);
  } else {
    EXPECT_EQ(diedWithTheFileMade, 0);
  }
}

World &appendOnly(World &w) {
  w.keepsEntries = true;
  return w;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, EveryCall,
    ::testing::Values(
        Scenario{"replace", [](World &w) { put(w, "out.prg", oldFile(300)); }, 300, false, 500, true},
        Scenario{"new_file", [](World &) {}, 0, true, 500, true},
        Scenario{"in_place_shorter", [](World &w) { put(appendOnly(w), "out.prg", oldFile(700)); }, 700, false,
                 500, false},
        Scenario{"in_place_longer", [](World &w) { put(appendOnly(w), "out.prg", oldFile(300)); }, 300, false,
                 500, false},
        Scenario{"in_place_same_length", [](World &w) { put(appendOnly(w), "out.prg", oldFile(500)); }, 500,
                 false, 500, false},
        Scenario{"in_place_over_an_empty_file", [](World &w) { put(appendOnly(w), "out.prg", oldFile(0)); }, 0,
                 false, 500, false},
        Scenario{"new_file_in_place", [](World &w) { appendOnly(w); }, 0, true, 500, false},
        Scenario{"new_file_where_renames_are_refused", [](World &w) { w.renameRefused = true; }, 0, true, 500, true},
        // Each reason a replace turns into a write in place.
        Scenario{"no_room_beside",
                 [](World &w) {
                   w.takesNewFiles = false;
                   put(w, "out.prg", oldFile(700));
                 },
                 700, false, 500, false},
        Scenario{"rename_refused",
                 [](World &w) {
                   w.renameRefused = true;
                   put(w, "out.prg", oldFile(700));
                 },
                 700, false, 500, true},
        Scenario{"metadata_not_carried",
                 [](World &w) {
                   w.carriesMeta = false;
                   put(w, "out.prg", oldFile(300));
                 },
                 300, false, 500, true},
        Scenario{"metadata_unreadable",
                 [](World &w) {
                   w.metaReadable = false;
                   put(w, "out.prg", oldFile(300));
                 },
                 300, false, 500, false},
        Scenario{"reached_through_links",
                 [](World &w) {
                   w.notRenamable = true;
                   put(w, "out.prg", oldFile(300));
                 },
                 300, false, 500, false}),
    [](const ::testing::TestParamInfo<Scenario> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Refusals, and what no single fault can reach

struct Refusal {
  const char *name;
  std::function<void(World &)> setup;
  std::string message;
};

void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, LeaveTheFileAsItIs) {
  const Refusal &r = GetParam();
  const Outcome o = write(
      [&](World &w) {
        put(appendOnly(w), "out.prg", oldFile(300));
        r.setup(w);
      },
      "dir/out.prg", pattern(500, 2));
  EXPECT_EQ(o.ok, 0);
  EXPECT_EQ(o.err, "error: dir/out.prg: " + r.message + "; it was left as it is\n");
  EXPECT_TRUE(memory::world().at("out.prg")->bytes == oldFile(300).bytes);
  EXPECT_EQ(firstCall("writeAt"), 0) << "a refused file was written to";
}

INSTANTIATE_TEST_SUITE_P(
    Why, Refusals,
    ::testing::Values(
        Refusal{"set_id_bits", [](World &w) { w.block = setIdBits; },
                "a write would clear its set-id bits, which only its owner can give back"},
        Refusal{"file_capabilities", [](World &w) { w.block = fileCapabilities; },
                "a write would clear its file capabilities, which only a privileged user can give back"},
        Refusal{"too_large", [](World &w) { w.files[0].claimedSize = (int64_t(64) << 20) + 1; },
                "too large to keep a copy of its old content while it is overwritten"},
        Refusal{"unreadable", [](World &w) { w.readable = false; },
                "its old content cannot be read, to be put back if the write failed"}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

// Two calls fail, the second perhaps in the undo of the first: the old
// file comes back, or the message says that it could not.
TEST(InPlace, AnUndoThatFailsIsSaid) {
  int said = 0;
  // Old files of both lengths, and none: a new file that cannot go again.
  for (const int oldSize : {700, 300, -1}) {
    const auto setup = [&](World &w) {
      appendOnly(w);
      if (oldSize >= 0) put(w, "out.prg", oldFile(static_cast<size_t>(oldSize)));
    };
    write(setup, "dir/out.prg", pattern(500, 2));
    const int calls = memory::world().calls;
    for (int first = 1; first <= calls; first++) {
      for (int second = first + 1; second <= calls + 10; second++) {
        const Outcome o = write(setup, "dir/out.prg", pattern(500, 2), [&](World &w) {
          w.failAt = first;
          w.failAlsoAt = second;
        });
        const std::string what = std::to_string(oldSize) + " bytes, calls " + std::to_string(first) + " and " +
                                 std::to_string(second) + " failing: ";
        const File *now = memory::world().at("out.prg");
        if (o.ok != 0) {
          ASSERT_NE(now, nullptr) << what;
          EXPECT_TRUE(now->bytes == pattern(500, 2)) << what;
          EXPECT_EQ(o.err, "") << what;
        } else if (oldSize < 0) {
          if (has(o.err, "its directory could not be flushed")) {
            EXPECT_TRUE(now != nullptr && now->bytes == pattern(500, 2)) << what << o.err;
          } else if (now != nullptr) {
            EXPECT_TRUE(has(o.err, "the unfinished new file could not be removed")) << what << o.err;
          }
        } else if (now->bytes != oldFile(static_cast<size_t>(oldSize)).bytes) {
          EXPECT_TRUE(has(o.err, "error: dir/out.prg: its old content could not be put back\n")) << what << o.err;
          said++;
        }
      }
    }
  }
  EXPECT_GT(said, 0);
}

// A name that another user makes while the new file is written is not
// taken over: the commit of a new destination never replaces.
TEST(NewFile, ANamePlantedMeanwhileIsRefused) {
  const auto setup = [](World &) {};
  write(setup, "dir/out.prg", pattern(500, 2));
  const int commitAt = firstCall("commit");
  const Outcome o = write(setup, "dir/out.prg", pattern(500, 2), [&](World &w) {
    w.plantAt = commitAt;
    w.plantName = "out.prg";
  });
  EXPECT_EQ(o.ok, 0);
  EXPECT_EQ(o.err, "dir/out.prg: File exists\n");
  EXPECT_EQ(memory::world().at("out.prg")->bytes, "planted");
  EXPECT_EQ(memory::world().at("out.prg")->uid, 1001u);
  EXPECT_EQ(memory::world().temporaries(), std::vector<std::string>{});
}

// A temporary file that cannot be removed after a failure is named.
TEST(Replace, ATemporaryFileLeftIsNamed) {
  const auto setup = [](World &w) { put(w, "out.prg", oldFile(300)); };
  write(setup, "dir/out.prg", pattern(500, 2));
  const int writeAt = firstCall("writeAt");
  write(setup, "dir/out.prg", pattern(500, 2), [&](World &w) { w.failAt = writeAt; });
  const int removeAt = firstCall("removeIn");
  ASSERT_GT(removeAt, writeAt);
  // The write fails, and so does the removal that follows it.
  const Outcome o = write(setup, "dir/out.prg", pattern(500, 2), [&](World &w) {
    w.failAt = writeAt;
    w.failAlsoAt = removeAt;
  });
  ASSERT_EQ(memory::world().temporaries().size(), 1u);
  EXPECT_EQ(o.err, "dir/out.prg: Input/output error\nerror: dir/out.prg: could not remove the temporary file " +
                       memory::world().temporaries()[0] + " beside it: Input/output error\n");
  EXPECT_TRUE(memory::world().at("out.prg")->bytes == oldFile(300).bytes);
}

// A temporary name that is taken is passed over; a hundred are a failure.
TEST(Replace, TakenTemporaryNamesArePassedOver) {
  const auto setup = [](World &w) { put(w, "out.prg", oldFile(300)); };
  Outcome o = write(setup, "dir/out.prg", pattern(500, 2), [](World &w) { w.namesTaken = 99; });
  EXPECT_EQ(o.ok, 1) << o.err;
  EXPECT_TRUE(memory::world().at("out.prg")->bytes == pattern(500, 2));
  o = write(setup, "dir/out.prg", pattern(500, 2), [](World &w) { w.namesTaken = 100; });
  EXPECT_EQ(o.ok, 0);
  EXPECT_EQ(o.err, "dir/out.prg: File exists\n");
  EXPECT_TRUE(memory::world().at("out.prg")->bytes == oldFile(300).bytes);
}

// ---------------------------------------------------------------------------
// What is not a regular file

TEST(Streams, AreWrittenAsTheyCome) {
  // Standard output, without -o.
  Outcome o = write([](World &) {}, "", "bytes");
  EXPECT_EQ(o.ok, 1);
  EXPECT_EQ(memory::world().out, "bytes");
  // A name that leads to one of the process's own streams.
  o = write([](World &w) { w.ownStreams["/dev/stderr"] = 2; }, "/dev/stderr", "bytes");
  EXPECT_EQ(o.ok, 1);
  EXPECT_EQ(memory::world().err, "bytes");
  // A device: appended to, never replaced.
  const auto device = [](World &w) {
    File f;
    f.stream = true;
    f.bytes = "before;";
    put(w, "dev", f);
  };
  o = write(device, "dir/dev", "bytes");
  EXPECT_EQ(o.ok, 1);
  EXPECT_EQ(memory::world().at("dev")->bytes, "before;bytes");
  EXPECT_EQ(memory::world().temporaries(), std::vector<std::string>{});
  // Its failures, the close's among them, are reported, once.
  for (const int k : {2, 3}) {
    for (const int also : {0, 3}) {
      o = write(device, "dir/dev", "bytes", [&](World &w) {
        w.failAt = k;
        w.failAlsoAt = also;
      });
      EXPECT_EQ(o.ok, 0) << k;
      EXPECT_EQ(o.err, "dir/dev: Input/output error\n") << k;
    }
  }
}

TEST(Streams, WhatCannotBeWrittenIsSaid) {
  Outcome o = write([](World &w) { w.danglingLinks.push_back("dl.prg"); }, "dir/dl.prg", "bytes");
  EXPECT_EQ(o.ok, 0);
  EXPECT_EQ(o.err, "error: dir/dl.prg: not writing through a dangling symbolic link\n");
  o = write([](World &) {}, "elsewhere/out.prg", "bytes");
  EXPECT_EQ(o.ok, 0);
  EXPECT_EQ(o.err, "elsewhere/out.prg: No such file or directory\n");
  o = write([](World &) {}, "", "bytes", [](World &w) { w.failAt = 1; });
  EXPECT_EQ(o.ok, 0);
  EXPECT_EQ(o.err, "stdout: Input/output error\n");
}

}  // namespace
