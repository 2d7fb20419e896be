// Writing the destination among other users, mounts, ACLs and attributes:
// every case ends either with the new bytes in a file that kept its owner,
// group, mode, ACL and attributes, or with exit 1, a message naming the
// output and the old file byte for byte as it was; never with a temporary
// file left behind. The cases need root, to make other users' files and
// to mount; each runs in a tmpfs of its own.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "support/patched.h"
#include "support/process.h"
#include "support/syscalls.h"

namespace {

const uid_t ALICE = 1001, BOB = 1002, CAROL = 1003;
const gid_t SHARED = 2000;

const std::string OLD = "an older file, which a failed run must leave as it is";

// What a replace must keep.
struct Meta {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  std::map<std::string, std::string> attributes;  // the ACL among them
  int flags = 0;  // chattr's d, A, S, ...
  bool operator==(const Meta &o) const {
    return uid == o.uid && gid == o.gid && mode == o.mode && attributes == o.attributes && flags == o.flags;
  }
};

std::ostream &operator<<(std::ostream &os, const Meta &m) {
  os << m.uid << ":" << m.gid << " " << std::oct << m.mode << " flags " << m.flags << std::dec;
  for (const auto &a : m.attributes) os << " " << a.first << "(" << a.second.size() << " bytes)";
  return os;
}

Meta metaOf(const std::string &path) {
  Meta m;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return m;
  m.uid = st.st_uid;
  m.gid = st.st_gid;
  m.mode = st.st_mode & 07777;
  char names[4096];
  const ssize_t n = listxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
    char value[4096];
    const ssize_t v = getxattr(path.c_str(), names + at, value, sizeof value);
    m.attributes[names + at] = v >= 0 ? std::string(value, static_cast<size_t>(v)) : "?";
  }
  // Those an owner sets; not those a file system sets on its own (extents).
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  int flags = 0;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    m.flags = flags & (FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL);
  }
  if (fd >= 0) close(fd);
  return m;
}

// Names under `dir`, at any depth, that look like a temporary file.
std::vector<std::string> temporaries(const std::string &dir) {
  std::vector<std::string> found;
  for (const std::string &name : listDir(dir)) {
    const std::string path = dir + "/" + name;
    if (name.rfind(".dravel-", 0) == 0) found.push_back(path);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      for (const std::string &deeper : temporaries(path)) found.push_back(deeper);
    }
  }
  return found;
}

int sh(const std::string &command) { return system((command + " >/dev/null 2>&1").c_str()); }

std::string baseName(const std::string &path) { return path.substr(path.find_last_of('/') + 1); }

int copyExecutable(const std::string &from, const std::string &to) {
  return sh("cp '" + from + "' '" + to + "' && chmod 0755 '" + to + "'");
}

struct User {
  int uid, gid;
  std::vector<gid_t> groups;
};
const User ROOT{-1, -1, {}};
const User AS_BOB{static_cast<int>(BOB), static_cast<int>(BOB), {BOB}};
const User AS_BOB_IN_SHARED{static_cast<int>(BOB), static_cast<int>(BOB), {BOB, SHARED}};

class Replace : public ::testing::Test {
 public:  // the case table's set-up functions use the helpers
  void SetUp() override {
    SKIP_ON_WINDOWS("POSIX owners, modes, ACLs and mounts");
    SKIP_ON_WASI("no owners, modes, ACLs, attributes or links to keep: every write there is in place");
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make other users' files and to mount";
    // Runs that die of a signal whose default dumps core leave none.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // The users a case runs as must reach the fixture and the dravel under
    // test, so both live in a directory of the run's own, not in the build
    // tree, whose checkout may sit in a home directory only root can enter.
    const std::string bin = dir / "bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    options.program = bin + "/" + baseName(dravelPath());
    ASSERT_EQ(copyExecutable(dravelPath(), options.program), 0);
    if (const char *real = getenv("DRAVEL_REAL")) {  // dravel under a wrapper
      const std::string copy = bin + "/real-" + baseName(real);
      ASSERT_EQ(copyExecutable(real, copy), 0);
      options.setEnv.push_back("DRAVEL_REAL=" + copy);
    }
    root = dir / "fs";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", root.c_str(), "tmpfs", 0, "size=4m,mode=0755"), 0) << strerror(errno);
    mounted.push_back(root);
    writeFile(root + "/game.prg", programFile(body()));
    ASSERT_EQ(chmod((root + "/game.prg").c_str(), 0644), 0);
    options.cwd = root;
    options.unsetEnv = {"POSIXLY_CORRECT"};
  }
  void TearDown() override {
    for (const std::string &f : undo) sh(f);
    for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
  static const Bytes &body() {
    static const Bytes b = patternBody(1000, 21);
    return b;
  }
  std::string at(const std::string &name) const { return root + "/" + name; }
  void directory(const std::string &name, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    ASSERT_EQ(mkdir(at(name).c_str(), 0700), 0);
    ASSERT_EQ(chown(at(name).c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(at(name).c_str(), mode), 0);
  }
  void file(const std::string &name, const std::string &content, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    writeFile(at(name), content);
    ASSERT_EQ(chown(at(name).c_str(), uid, gid), 0);
    ASSERT_EQ(chmod(at(name).c_str(), mode), 0);
  }
  // XFS on a loop device of the test's own, mounted at `mnt`, to be shut
  // down as a power cut stops a disk: "" or why it cannot be had.
  std::string mountXfs(const std::string &image, const std::string &mnt) {
    if (!onPath("mkfs.xfs") || !onPath("xfs_io")) return "no xfsprogs";
    if (mkdir(mnt.c_str(), 0755) != 0) return "cannot make " + mnt;
    if (sh("truncate -s 320M '" + image + "' && mkfs.xfs -q '" + image + "'") != 0) return "mkfs.xfs failed";
    if (sh("mount -o loop '" + image + "' '" + mnt + "'") != 0) return "cannot mount a loop device here";
    undo.push_back("umount '" + mnt + "'");
    return "";
  }
  // The cut, and the file system mounted again as after the power came back.
  void cutAndRemount(const std::string &image, const std::string &mnt, bool logFlushed) {
    ASSERT_EQ(sh("xfs_io -x -c '" + std::string(logFlushed ? "shutdown -f" : "shutdown") + "' '" + mnt + "'"), 0);
    ASSERT_EQ(sh("umount '" + mnt + "' && mount -o loop '" + image + "' '" + mnt + "'"), 0);
  }
  RunResult run(const User &user, const std::vector<std::string> &args) {
    options.uid = user.uid;
    options.gid = user.gid;
    options.groups = user.groups;
    return runDravel(args, options);
  }
  TempDir dir{sharedTempBase(), 0755};
  std::string root;
  RunOptions options;
  std::vector<std::string> mounted, undo;
};

struct Case {
  const char *name;
  // Makes the destination and what is around it; "" or why it cannot run.
  std::function<std::string(Replace &)> setup;
  User user;
  std::string destination;
  std::string program;  // "" for game.prg
  long fileSizeLimit;
  std::string failure;  // "" when the run must succeed; else its stderr
  // A fault strace injects into the calls on the destination
  // ("close:error=EIO:when=2"), and a file that must stay as it was.
  std::string inject = "";
  std::string unchanged = "";
  bool closedStderr = false;  // run with 2>&-: the failure is said nowhere
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class ReplaceCases : public Replace, public ::testing::WithParamInterface<Case> {};

TEST_P(ReplaceCases, KeepsEverythingOrFailsLeavingTheOldFile) {
  const Case &c = GetParam();
  const std::string skip = c.setup(*this);
  if (!skip.empty()) GTEST_SKIP() << skip;
  const std::string program = c.program.empty() ? "game.prg" : c.program;
  const std::string dest = at(c.destination);
  const Bytes original = [&] {
    const std::string f = readFile(at(program));
    return Bytes(f.begin() + 2, f.end());
  }();
  const std::string before = readFile(dest);
  const std::string unchanged = c.unchanged.empty() ? "" : readFile(at(c.unchanged));
  const Meta meta = metaOf(dest);
  const bool existed = fileExists(dest);
  options.fileSizeLimit = c.fileSizeLimit;
  if (!c.inject.empty()) {
    SKIP_UNLESS_WATCHED_BY("strace");
    const std::string call = c.inject.substr(0, c.inject.find(':'));
    traced(options, {"-o", "/dev/null", "-P", dest, "-e", "trace=" + call,
                       "-e", "inject=" + c.inject});
  }
  if (c.closedStderr) options.closedFds = {2};

  const RunResult r = run(c.user, {"-o", c.destination, program, "a0:on"});
  if (c.failure.empty()) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(dest), expectedPatched(original, {{}, Slot{0, 0}}));
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.closedStderr ? "" : c.failure);
    EXPECT_EQ(readFile(dest), before);
  }
  if (!c.unchanged.empty()) {
    EXPECT_EQ(readFile(at(c.unchanged)), unchanged);
  }
  if (existed) {
    EXPECT_EQ(metaOf(dest), meta);
  }
  EXPECT_EQ(temporaries(root), std::vector<std::string>{});
}

std::string withAcl(Replace &t, const std::string &name) {
  t.file(name, OLD, 0640);
  if (sh("setfacl -m u:" + std::to_string(CAROL) + ":rw '" + t.at(name) + "'") != 0) return "no setfacl (acl)";
  if (sh("setfattr -n user.note -v x '" + t.at(name) + "'") != 0) return "no setfattr (attr)";
  return "";
}

// A directory Bob may not write, with his own program in it.
std::string bobsProgramInAnUnwritableDirectory(Replace &t) {
  t.directory("ro", 0755);
  t.file("ro/g.prg", programFile(patternBody(1000, 5)), 0644, BOB, BOB);
  return "";
}

// The same, with a program larger than the patched one: writing it in
// place shortens it.
std::string bobsLargerProgramInAnUnwritableDirectory(Replace &t) {
  t.directory("ro", 0755);
  t.file("ro/big.prg", programFile(patternBody(4000, 7)), 0644, BOB, BOB);
  return "";
}

// A directory that takes new entries but never lets one go, holding `file`.
std::string appendOnly(Replace &t, const std::string &dir, mode_t mode, const std::string &file, mode_t fileMode) {
  if (!fileExists(t.at(dir))) t.directory(dir, mode);
  if (!file.empty()) t.file(dir + "/" + file, OLD, fileMode);
  if (sh("chattr +a '" + t.at(dir) + "'") != 0) return std::string("chattr +a not supported here");
  t.undo.push_back("chattr -a '" + t.at(dir) + "'");
  return std::string();
}

std::string withCapability(Replace &t, const std::string &name) {
  if (sh("setcap cap_net_raw+ep '" + t.at(name) + "'") != 0) return "no setcap (libcap2-bin)";
  return "";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceCases,
    ::testing::Values(
        // A sticky world-writable directory: another user's 0666 file may
        // be written but not renamed over.
        Case{"sticky_directory_others_file",
             [](Replace &t) {
               t.directory("pub", 01777);
               t.file("pub/s.prg", OLD, 0666, ALICE, ALICE);
               return std::string();
             },
             AS_BOB, "pub/s.prg", "", -1, ""},
        // A shared group directory: one member patches another's file.
        Case{"shared_group_directory",
             [](Replace &t) {
               t.directory("shared", 01775, ALICE, SHARED);
               t.file("shared/s.prg", OLD, 0664, ALICE, SHARED);
               return std::string();
             },
             AS_BOB_IN_SHARED, "shared/s.prg", "", -1, ""},
        // Alice's file patched in place by Bob, a member of its group: it
        // stays hers.
        Case{"anothers_file_in_place",
             [](Replace &t) {
               t.directory("g", 02775, ALICE, SHARED);
               t.file("g/a.prg", programFile(patternBody(700, 4)), 0660, ALICE, SHARED);
               return std::string();
             },
             AS_BOB_IN_SHARED, "g/a.prg", "g/a.prg", -1, ""},
        // A setgid directory of a group Bob is not in: his file keeps his group.
        Case{"setgid_directory",
             [](Replace &t) {
               t.directory("sg", 02777, 0, SHARED);
               t.file("sg/b.prg", OLD, 0664, BOB, BOB);
               return std::string();
             },
             AS_BOB, "sg/b.prg", "", -1, ""},
        Case{"acl_and_attribute", [](Replace &t) { return withAcl(t, "acl.prg"); }, ROOT, "acl.prg", "", -1, ""},
        Case{"acl_and_attribute_other_owner",
             [](Replace &t) {
               const std::string skip = withAcl(t, "acl.prg");
               if (chown(t.at("acl.prg").c_str(), BOB, BOB) != 0) return std::string("chown failed");
               return skip;
             },
             AS_BOB, "acl.prg", "", -1, ""},
        // A file bind-mounted over the destination: rename gives EBUSY.
        Case{"bind_mounted_destination",
             [](Replace &t) {
               t.file("real.prg", OLD, 0644);
               t.file("dst.prg", "", 0644);
               if (mount(t.at("real.prg").c_str(), t.at("dst.prg").c_str(), nullptr, MS_BIND, nullptr) != 0) {
                 return std::string("bind mount failed: ") + strerror(errno);
               }
               t.mounted.push_back(t.at("dst.prg"));
               return std::string();
             },
             ROOT, "dst.prg", "", -1, ""},
        // An append-only directory takes new names but never lets them go.
        Case{"append_only_directory",
             [](Replace &t) {
               t.directory("ao", 0755);
               t.file("ao/s.prg", OLD, 0644);
               if (sh("chattr +a '" + t.at("ao") + "'") != 0) return std::string("chattr +a not supported here");
               t.undo.push_back("chattr -a '" + t.at("ao") + "'");
               return std::string();
             },
             ROOT, "ao/s.prg", "", -1, ""},
        // A directory Bob may not write, with his own program in it: it is
        // patched in place, and a failure leaves it whole.
        Case{"unwritable_directory_in_place",
             bobsProgramInAnUnwritableDirectory,
             AS_BOB, "ro/g.prg", "ro/g.prg", -1, ""},
        Case{"unwritable_directory_in_place_file_too_large",
             bobsProgramInAnUnwritableDirectory,
             AS_BOB, "ro/g.prg", "ro/g.prg", 600, "ro/g.prg: File too large\n"},
        Case{"unwritable_directory_in_place_disk_full",
             [](Replace &t) {
               // A file system of 64 KiB, full: the patched program needs
               // one page more than the old one holds.
               t.directory("small", 0755);
               if (mount("tmpfs", t.at("small").c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
                 return std::string("tmpfs mount failed");
               }
               t.mounted.push_back(t.at("small"));
               t.directory("small/ro", 0755);
               t.file("small/ro/g.prg", programFile(patternBody(4000, 6)), 0644, BOB, BOB);
               sh("dd if=/dev/zero of='" + t.at("small/fill") + "' bs=4k");
               return std::string();
             },
             AS_BOB, "small/ro/g.prg", "small/ro/g.prg", -1, "small/ro/g.prg: No space left on device\n"},
        // A read-only destination is refused, as a plain write would be.
        Case{"read_only_destination",
             [](Replace &t) {
               t.file("mine.prg", OLD, 0444, BOB, BOB);
               return std::string();
             },
             AS_BOB, "mine.prg", "", -1, "mine.prg: Permission denied\n"},
        // Bob's link in a sticky directory to a file of root's: root may
        // not follow it (protected symlinks), so neither may dravel.
        Case{"link_of_another_user_in_a_sticky_directory",
             [](Replace &t) {
               std::string previous = readFile("/proc/sys/fs/protected_symlinks");
               previous = previous.substr(0, previous.find('\n'));
               if (previous.empty() || sh("sysctl -w fs.protected_symlinks=1") != 0) {
                 return std::string("fs.protected_symlinks cannot be set");
               }
               t.undo.insert(t.undo.begin(), "sysctl -w fs.protected_symlinks=" + previous);
               t.directory("secret", 0700);
               t.file("secret/victim.txt", OLD, 0644);
               t.directory("pub", 01777);
               if (symlink(t.at("secret/victim.txt").c_str(), t.at("pub/out.prg").c_str()) != 0 ||
                   lchown(t.at("pub/out.prg").c_str(), BOB, BOB) != 0) {
                 return std::string("symlink failed");
               }
               return std::string();
             },
             ROOT, "pub/out.prg", "", -1, "pub/out.prg: Permission denied\n", "", "secret/victim.txt"},
        // With standard error closed, the message of a failure in place
        // must not go into the destination, which took descriptor 2.
        Case{"closed_standard_error_and_a_failure_in_place",
             [](Replace &t) { return appendOnly(t, "ao", 0755, "s.prg", 0644); },
             ROOT, "ao/s.prg", "", 600, "ao/s.prg: File too large\n", "", "", true},
        // A file system that fails the close (an upload on close, a quota)
        // after the new bytes were written in place: the old ones go back.
        Case{"close_fails_after_writing_in_place",
             bobsProgramInAnUnwritableDirectory,
             AS_BOB, "ro/g.prg", "", -1, "ro/g.prg: Input/output error\n", "close:error=EIO:when=3"},
        // The new bytes are written, then shortening the file fails: the
        // old bytes that were overwritten are put back.
        Case{"shortening_fails_after_writing_in_place",
             bobsLargerProgramInAnUnwritableDirectory,
             AS_BOB, "ro/big.prg", "", -1, "ro/big.prg: Input/output error\n", "ftruncate:error=EIO:when=1"},
        // Shorter than the old file: the tail that shortening removed
        // comes back too.
        Case{"flush_fails_after_shortening_in_place",
             bobsLargerProgramInAnUnwritableDirectory,
             AS_BOB, "ro/big.prg", "", -1, "ro/big.prg: Input/output error\n", "fsync:error=EIO:when=2"},
        Case{"close_fails_after_shortening_in_place",
             bobsLargerProgramInAnUnwritableDirectory,
             AS_BOB, "ro/big.prg", "", -1, "ro/big.prg: Input/output error\n", "close:error=EIO:when=3"},
        // A group member may write a shared set-group-ID file, but the
        // write clears the bit and only the owner can set it again.
        Case{"shared_setgid_file_in_place",
             [](Replace &t) {
               t.directory("sh", 0755, ALICE, SHARED);
               t.file("sh/g.prg", programFile(patternBody(4000, 8)), 02775, ALICE, SHARED);
               return std::string();
             },
             AS_BOB_IN_SHARED, "sh/g.prg", "", -1,
             "error: sh/g.prg: a write would clear its set-id bits, which only its owner can give back; it was "
             "left as it is\n"},
        // Written but not readable: the old content could not be put back.
        Case{"write_only_file_in_place",
             [](Replace &t) {
               t.directory("ro", 0755);
               t.file("ro/w.prg", OLD, 0620, ALICE, SHARED);
               return std::string();
             },
             AS_BOB_IN_SHARED, "ro/w.prg", "", -1,
             "error: ro/w.prg: its old content cannot be read, to be put back if the write failed; it was left "
             "as it is\n"},
        // In place through a symbolic link: the file it leads to keeps its
        // ACL and attributes, not the link's (it has none).
        Case{"link_to_a_file_overwritten_in_place",
             [](Replace &t) {
               t.directory("ao", 0755);
               std::string skip = withAcl(t, "ao/real.prg");
               if (!skip.empty()) return skip;
               skip = appendOnly(t, "ao", 0755, "", 0);
               if (!skip.empty()) return skip;
               if (symlink("ao/real.prg", t.at("link.prg").c_str()) != 0) return std::string("symlink failed");
               return std::string();
             },
             ROOT, "link.prg", "", -1, ""},
        Case{"flush_fails_after_writing_in_place",
             bobsProgramInAnUnwritableDirectory,
             AS_BOB, "ro/g.prg", "", -1, "ro/g.prg: Input/output error\n", "fsync:error=EIO:when=1"},
        // Set-id bits and capabilities, which a write clears, stay.
        Case{"setuid_file_of_the_caller",
             [](Replace &t) {
               t.directory("home", 0755, BOB, BOB);
               t.file("home/s.prg", OLD, 04755, BOB, BOB);
               return std::string();
             },
             AS_BOB, "home/s.prg", "", -1, ""},
        Case{"setgid_file_of_the_caller",
             [](Replace &t) {
               t.directory("home", 0755, BOB, BOB);
               t.file("home/s.prg", OLD, 02750, BOB, BOB);
               return std::string();
             },
             AS_BOB, "home/s.prg", "", -1, ""},
        Case{"setuid_file_in_place",
             [](Replace &t) {
               t.directory("ro", 0755);
               t.file("ro/s.prg", OLD, 04755, BOB, BOB);
               return std::string();
             },
             AS_BOB, "ro/s.prg", "", -1, ""},
        Case{"file_capability",
             [](Replace &t) {
               t.file("cap.prg", OLD, 0755);
               return withCapability(t, "cap.prg");
             },
             ROOT, "cap.prg", "", -1, ""},
        Case{"file_capability_in_place",
             [](Replace &t) {
               const std::string skip = appendOnly(t, "ao", 0755, "", 0);
               t.file("ao/cap.prg", OLD, 0755);
               return skip.empty() ? withCapability(t, "ao/cap.prg") : skip;
             },
             ROOT, "ao/cap.prg", "", -1, ""},
        // Append-only and not readable by the caller: its flags are still
        // known, and no temporary file is made there.
        Case{"unreadable_append_only_directory",
             [](Replace &t) { return appendOnly(t, "ao", 0733, "s.prg", 0666); },
             AS_BOB, "ao/s.prg", "", -1, ""},
        // A FUSE layer over an append-only directory, which cannot show the
        // directory's flags (FS_IOC_GETFLAGS gives ENOTTY): still no
        // temporary file there, which could never go again.
        Case{"fuse_layer_over_an_append_only_directory",
             [](Replace &t) {
               if (!onPath("bindfs")) return std::string("no bindfs");
               if (access("/dev/fuse", R_OK | W_OK) != 0) return std::string("no /dev/fuse");
               const std::string skip = appendOnly(t, "under", 0755, "s.prg", 0644);
               if (!skip.empty()) return skip;
               t.directory("fuse", 0755);
               if (sh("bindfs '" + t.at("under") + "' '" + t.at("fuse") + "'") != 0) {
                 return std::string("bindfs could not mount");
               }
               t.undo.insert(t.undo.begin(), "umount '" + t.at("fuse") + "'");
               return std::string();
             },
             ROOT, "fuse/s.prg", "", -1, ""},
        // A directory with a default ACL: the temporary file gets an ACL
        // the old file did not have, and it must not keep it.
        Case{"default_acl_directory_plain_file",
             [](Replace &t) {
               t.directory("dacl", 0777);
               t.file("dacl/s.prg", OLD, 0644);
               if (sh("setfacl -d -m u:" + std::to_string(CAROL) + ":rw '" + t.at("dacl") + "'") != 0) {
                 return std::string("no setfacl (acl)");
               }
               return std::string();
             },
             ROOT, "dacl/s.prg", "", -1, ""},
        // Inode flags, and attributes only a privileged user sees: the
        // new file has them too.
        Case{"inode_flags_and_trusted_attribute",
             [](Replace &t) {
               t.file("fl.prg", OLD, 0644);
               if (sh("chattr +dA '" + t.at("fl.prg") + "'") != 0) return std::string("chattr +dA not supported here");
               if (sh("setfattr -n trusted.note -v x '" + t.at("fl.prg") + "'") != 0) return std::string("no setfattr (attr)");
               return std::string();
             },
             ROOT, "fl.prg", "", -1, ""},
        // Bob's own program with a capability, in place: setting one again
        // takes a privilege, not ownership, and the message says so.
        Case{"capability_of_the_callers_own_file_in_place",
             [](Replace &t) {
               t.directory("ro", 0755);
               t.file("ro/cap.prg", OLD, 0755, BOB, BOB);
               return withCapability(t, "ro/cap.prg");
             },
             AS_BOB, "ro/cap.prg", "", -1,
             "error: ro/cap.prg: a write would clear its file capabilities, which only a privileged user can give "
             "back; it was left as it is\n"},
        // A new file there that fails cannot be removed again: said so.
        Case{"new_file_in_an_append_only_directory_fails",
             [](Replace &t) { return appendOnly(t, "ao", 0755, "", 0); },
             ROOT, "ao/new.prg", "", 600,
             "ao/new.prg: File too large\n"
             "error: ao/new.prg: the unfinished new file could not be removed: Operation not permitted\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A new file gets what any new file gets there: the umask, or the
// directory's default ACL, which replaces the umask.
TEST_F(Replace, NewFileGetsWhatTheDirectoryGives) {
  directory("plain", 0777);
  directory("acl", 0777);
  if (sh("setfacl -d -m u:" + std::to_string(CAROL) + ":rw '" + at("acl") + "'") != 0) {
    GTEST_SKIP() << "no setfacl (acl)";
  }
  options.umask = 027;
  for (const std::string sub : {"plain", "acl"}) {
    // The reference: a file made by an ordinary open, as Bob, same umask.
    const pid_t pid = fork();
    if (pid == 0) {
      umask(027);
      if (setresgid(BOB, BOB, BOB) != 0 || setresuid(BOB, BOB, BOB) != 0) _exit(1);
      const int fd = open((at(sub) + "/ref.prg").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(status, 0);
    const RunResult r = run(AS_BOB, {"-o", sub + "/new.prg", "game.prg", "a0:on"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(metaOf(at(sub) + "/new.prg"), metaOf(at(sub) + "/ref.prg")) << sub;
    EXPECT_EQ(readFile(at(sub) + "/new.prg"), expectedPatched(body(), {{}, Slot{0, 0}}));
  }
  EXPECT_EQ(metaOf(at("plain/new.prg")).mode, 0640u);
  EXPECT_EQ(metaOf(at("acl/new.prg")).attributes.count("system.posix_acl_access"), 1u);
  EXPECT_EQ(temporaries(root), std::vector<std::string>{});
}

// A FAT file system through FUSE has no modes to set: the run still works,
// as shell redirection does.
TEST_F(Replace, FuseFatDestination) {
  if (!onPath("fusefat") || !onPath("mkfs.fat")) GTEST_SKIP() << "no fusefat or mkfs.fat";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
  const std::string image = at("fat.img"), mnt = at("fat");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  ASSERT_EQ(sh("dd if=/dev/zero of='" + image + "' bs=1k count=2048 && mkfs.fat '" + image + "'"), 0);
  if (sh("fusefat -o rw+ '" + image + "' '" + mnt + "'") != 0) GTEST_SKIP() << "fusefat could not mount";
  undo.push_back("umount '" + mnt + "'");
  writeFile(mnt + "/old.prg", OLD);
  writeFile(mnt + "/game.prg", programFile(body()));
  // No space can be reserved there: a write that fails midway is undone.
  options.fileSizeLimit = 600;
  RunResult failed = run(ROOT, {"-o", "fat/game.prg", "fat/game.prg", "a0:on"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "fat/game.prg: File too large\n");
  EXPECT_EQ(readFile(mnt + "/game.prg"), programFile(body()));
  options.fileSizeLimit = -1;
  for (const std::vector<std::string> &args : {std::vector<std::string>{"-o", "fat/old.prg", "game.prg", "a0:on"},
                                              std::vector<std::string>{"-o", "fat/new.prg", "game.prg", "a0:on"},
                                              std::vector<std::string>{"-o", "fat/game.prg", "fat/game.prg", "a0:on"}}) {
    const RunResult r = run(ROOT, args);
    EXPECT_EQ(r.status, 0) << args[1] << ": " << r.err;
    EXPECT_EQ(readFile(root + "/" + args[1]), expectedPatched(body(), {{}, Slot{0, 0}})) << args[1];
  }
  EXPECT_EQ(temporaries(mnt), std::vector<std::string>{});
}

// An interrupt while the temporary file is written: it is removed, and
// dravel dies of the signal. strace holds the write for a while, so that
// the signal lands while the file exists.
TEST_F(Replace, SignalDuringTheWriteLeavesNoTemporaryFile) {
  SKIP_UNLESS_WATCHED_BY("strace");
  file("out.prg", OLD, 0644);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM}) {
    traced(options, {"-o", "/dev/null", "-e", "trace=write,pwrite64",
                       "-e", "inject=write,pwrite64:delay_enter=3000000"});
    bool sent = false;
    // Once its temporary file exists.
    options.whileRunning = whenTracee([&](pid_t) { return !temporaries(root).empty(); },
                                      [sig](pid_t child) { return kill(child, sig) == 0; }, &sent);
    const RunResult r = run(ROOT, {"-o", "out.prg", "game.prg", "a0:on"});
    ASSERT_TRUE(sent) << "signal " << sig << " not sent";
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_EQ(readFile(at("out.prg")), OLD);
    EXPECT_EQ(temporaries(root), std::vector<std::string>{}) << "signal " << sig;
  }
}

// Sends `sig` to dravel, strace's child, once it is held in the system
// call `number` (strace holds it there).
std::function<void(pid_t)> signalIn(int sig, long number, bool *sent) {
  return whenInCall({number}, [sig](pid_t child) { kill(child, sig); }, sent);
}

// Once the destination may have changed, a signal no longer ends the run:
// it finishes, and its status says what became of the destination.
TEST_F(Replace, SignalOnceTheDestinationChangesWaitsForTheEnd) {
  SKIP_UNLESS_WATCHED_BY("strace");
  const std::string expected = expectedPatched(body(), {{}, Slot{0, 0}});
  // In place (an append-only directory), the write held up by strace.
  const std::string skip = appendOnly(*this, "ao", 0755, "s.prg", 0644);
  if (!skip.empty()) GTEST_SKIP() << skip;
  bool sent = false;
  traced(options, {"-o", "/dev/null", "-P", at("ao/s.prg"), "-e", "trace=pwrite64",
                     "-e", "inject=pwrite64:delay_enter=1500000"});
  options.whileRunning = signalIn(SIGTERM, SYS_pwrite64, &sent);
  RunResult r = run(ROOT, {"-o", "ao/s.prg", "game.prg", "a0:on"});
  ASSERT_TRUE(sent);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(at("ao/s.prg")), expected);

  // At the rename.
  file("out.prg", OLD, 0644);
  sent = false;
  traced(options, {"-o", "/dev/null", "-e", "trace=renameat",
                     "-e", "inject=renameat:delay_enter=1500000"});
  options.whileRunning = signalIn(SIGINT, SYS_renameat, &sent);
  r = run(ROOT, {"-o", "out.prg", "game.prg", "a0:on"});
  ASSERT_TRUE(sent);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(at("out.prg")), expected);
  EXPECT_EQ(temporaries(root), std::vector<std::string>{});
}

// A signal that comes while the temporary file is being created is taken
// only once the file is registered, and so removes it.
TEST_F(Replace, SignalWhileTheTemporaryFileIsMadeLeavesNone) {
  SKIP_UNLESS_WATCHED_BY("strace");
  file("out.prg", OLD, 0644);
  const std::vector<std::string> args = {"-o", "out.prg", "game.prg", "a0:on"};
  const int made = placeOfCall(options, args, "openat", "\".dravel-", dir / "calls.txt");
  ASSERT_GT(made, 0) << readFile(dir / "calls.txt");
  file("out.prg", OLD, 0644);
  // strace sends the signal as that open starts.
  traced(options, {"-o", "/dev/null", "-e", "trace=openat",
                     "-e", "inject=openat:signal=SIGINT:when=" + std::to_string(made)});
  const RunResult r = run(ROOT, args);
  EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
  EXPECT_EQ(readFile(at("out.prg")), OLD);
  EXPECT_EQ(temporaries(root), std::vector<std::string>{});
}

// Every signal whose default ends the process is caught or held, not only
// those a user commonly sends: while the temporary file is written, each
// removes it and ends the run as it would have; while a file is written
// in place, none cuts the write short.
TEST_F(Replace, SignalsOfEveryKindAreCaughtOrHeld) {
  SKIP_UNLESS_WATCHED_BY("strace");
  for (const int sig : {SIGIO, SIGSTKFLT, 34, 64, SIGABRT, SIGSYS, SIGTRAP, SIGBUS}) {
    file("out.prg", OLD, 0644);
    traced(options, {"-o", "/dev/null", "-e", "trace=pwrite64",
                       "-e", "inject=pwrite64:signal=" + std::to_string(sig) + ":when=1"});
    const RunResult r = run(ROOT, {"-o", "out.prg", "game.prg", "a0:on"});
    EXPECT_EQ(r.status, 128 + sig) << "signal " << sig << ": " << r.err;
    EXPECT_EQ(readFile(at("out.prg")), OLD) << "signal " << sig;
    EXPECT_EQ(temporaries(root), std::vector<std::string>{}) << "signal " << sig;
  }
  // In place, shortened: the signal comes as the file is cut to its new
  // length, which must not be left new bytes over the old tail.
  bobsLargerProgramInAnUnwritableDirectory(*this);
  traced(options, {"-o", "/dev/null", "-e", "trace=ftruncate", "-e", "inject=ftruncate:signal=SIGIO"});
  const RunResult r = run(AS_BOB, {"-o", "ro/big.prg", "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(readFile(at("ro/big.prg")) == expectedPatched(body(), {{}, Slot{0, 0}}));
}

// Root writing in place in a directory of Bob's, who swaps the name for a
// link to a set-user-ID program of root's while dravel opens it: whatever
// dravel writes, Bob's file never gets root's owner and mode, and the
// program is not touched. The path is too long for a temporary name
// beside it in a program that joins names into paths, which then wrote in
// place.
TEST_F(Replace, ANameSwappedWhileItIsOpenedGetsNothingOfAnother) {
  SKIP_UNLESS_WATCHED_BY("strace");
  file("passwd", "a program of root's", 04755);
  int deep = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(deep, 0);
  std::string relative;
  for (int i = 0; i < 21; i++) {
    const std::string part(i < 20 ? 200 : 64, i < 20 ? 'd' : 'e');
    ASSERT_EQ(mkdirat(deep, part.c_str(), 0755), 0);
    ASSERT_EQ(fchownat(deep, part.c_str(), BOB, BOB, 0), 0);
    const int next = openat(deep, part.c_str(), O_RDONLY | O_DIRECTORY);
    close(deep);
    deep = next;
    ASSERT_GE(deep, 0);
    relative += (relative.empty() ? "" : "/") + part;
  }
  const int made = openat(deep, "x.prg", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(made, 0);
  ASSERT_EQ(fchown(made, BOB, BOB), 0);
  struct stat bobs;
  ASSERT_EQ(fstat(made, &bobs), 0);
  close(made);

  // Every open after the program's is held up a while; once dravel holds
  // Bob's file open, Bob moves it aside and puts the link in its place.
  traced(options, {"-o", "/dev/null", "-e", "trace=openat", "-e", "inject=openat:delay_exit=300000:when=2+"});
  bool swapped = false;
  const auto holdsBobsFile = [&](pid_t child) {
    const std::string fds = "/proc/" + std::to_string(child) + "/fd";
    for (const std::string &fd : listDir(fds)) {
      struct stat held;
      if (stat((fds + "/" + fd).c_str(), &held) == 0 && held.st_ino == bobs.st_ino && held.st_dev == bobs.st_dev) {
        return true;
      }
    }
    return false;
  };
  options.whileRunning = whenTracee(holdsBobsFile, [&](pid_t) {
    return renameat(deep, "x.prg", deep, "x.old") == 0 && symlinkat(at("passwd").c_str(), deep, "x.prg") == 0;
  }, &swapped);
  run(ROOT, {"-o", relative + "/x.prg", "game.prg", "a0:on"});
  ASSERT_TRUE(swapped);
  struct stat after;
  ASSERT_EQ(fstatat(deep, "x.old", &after, 0), 0);
  close(deep);
  EXPECT_EQ(after.st_ino, bobs.st_ino);
  EXPECT_EQ(after.st_uid, BOB);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(readFile(at("passwd")), "a program of root's");
  EXPECT_EQ(metaOf(at("passwd")).mode, 04755u);
}

// With fs.protected_symlinks, root may not follow Bob's link in a sticky
// directory, also when it leads to one of root's own descriptors: the
// kernel says so, and the file behind the descriptor stays as it was.
TEST_F(Replace, ALinkToADescriptorInAStickyDirectoryIsRefused) {
  std::string previous = readFile("/proc/sys/fs/protected_symlinks");
  previous = previous.substr(0, previous.find('\n'));
  if (previous.empty() || sh("sysctl -w fs.protected_symlinks=1") != 0) {
    GTEST_SKIP() << "fs.protected_symlinks cannot be set";
  }
  undo.insert(undo.begin(), "sysctl -w fs.protected_symlinks=" + previous);
  directory("pub", 01777);
  ASSERT_EQ(symlink("/proc/self/fd/3", at("pub/out.prg").c_str()), 0);
  ASSERT_EQ(lchown(at("pub/out.prg").c_str(), BOB, BOB), 0);
  file("important.log", "root's log\n", 0600);
  // dravel -o pub/out.prg game.prg a0:on 3>>important.log
  options.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" 3>>important.log"};
  const RunResult r = run(ROOT, {"-o", "pub/out.prg", "game.prg", "a0:on"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pub/out.prg: Permission denied\n");
  EXPECT_EQ(readFile(at("important.log")), "root's log\n");
  EXPECT_EQ(temporaries(root), std::vector<std::string>{});
}

// A new destination in a sticky directory that Alice makes while Bob's
// file is renamed into place: her file stays hers and as it was, and the
// run says the name is taken.
TEST_F(Replace, ANamePlantedBeforeTheRenameIsNotTakenOver) {
  SKIP_UNLESS_WATCHED_BY("strace");
  directory("pub", 01777);
  traced(options, {"-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
                     "-e", "inject=rename,renameat,renameat2:delay_enter=800000"});
  bool planted = false;
  options.whileRunning = whenInCall({SYS_rename, SYS_renameat, SYS_renameat2}, [&](pid_t) {
    file("pub/new.prg", "Alice's", 0666, ALICE, ALICE);
  }, &planted);
  const RunResult r = run(AS_BOB, {"-o", "pub/new.prg", "game.prg", "a0:on"});
  ASSERT_TRUE(planted);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pub/new.prg: File exists\n");
  EXPECT_EQ(readFile(at("pub/new.prg")), "Alice's");
  EXPECT_EQ(metaOf(at("pub/new.prg")).uid, ALICE);
  EXPECT_EQ(temporaries(root), std::vector<std::string>{});
}

// A success must survive a power cut. XFS on a loop device, shut down as
// a crash would stop it (its log flushed, the data in the page cache
// lost), then mounted again: the file is the new one, never empty. Without
// the flushes XFS keeps the rename and loses the data: a file of 0 bytes.
TEST_F(Replace, PowerCutAfterSuccessKeepsTheNewFile) {
  const std::string image = dir / "xfs.img", mnt = dir / "xfs";
  const std::string skip = mountXfs(image, mnt);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(mkdir((mnt + "/ao").c_str(), 0755), 0);
  const Bytes old = patternBody(30000, 9);
  for (const std::string name : {"game.prg", "ao/game.prg"}) writeFile(mnt + "/" + name, programFile(old));
  ASSERT_EQ(sh("sync"), 0);
  const bool appendOnly = sh("chattr +a '" + mnt + "/ao'") == 0;
  if (appendOnly) undo.insert(undo.begin(), "chattr -a '" + mnt + "/ao'");

  options.cwd = mnt;
  const std::string expected = expectedPatched(old, {{}, Slot{0, 0}});
  for (const std::string name : {"game.prg", "ao/game.prg"}) {
    const RunResult r = run(ROOT, {"-o", name, name, "a0:on"});
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
  }
  options.cwd = root;
  cutAndRemount(image, mnt, true);
  // Sizes first: a diff of two 30 KB files says less than their lengths.
  for (const std::string name : {"game.prg", "ao/game.prg"}) {
    if (name != "game.prg" && !appendOnly) continue;
    const std::string after = readFile(mnt + "/" + name);
    EXPECT_EQ(after.size(), expected.size()) << name;
    EXPECT_TRUE(after == expected) << name << " is neither empty nor the new file, but other bytes";
  }
  EXPECT_EQ(temporaries(mnt), std::vector<std::string>{});
}

// A directory that Bob may write and search but not read (0300) cannot be
// opened to be flushed; the run still ends with its new file on the disk,
// which a cut that loses XFS's log shows.
TEST_F(Replace, ADirectoryThatCannotBeReadIsFlushedAllTheSame) {
  const std::string image = dir / "xfs.img", mnt = dir / "xfs";
  const std::string skip = mountXfs(image, mnt);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(mkdir((mnt + "/wo").c_str(), 0700), 0);
  writeFile(mnt + "/wo/out.prg", OLD);
  writeFile(mnt + "/game.prg", programFile(body()));
  ASSERT_EQ(sh("chown -R " + std::to_string(BOB) + ":" + std::to_string(BOB) + " '" + mnt + "/wo' && chmod 0300 '" +
               mnt + "/wo' && chmod 0644 '" + mnt + "/game.prg' && sync"),
            0);
  const RunResult r = run(AS_BOB, {"-o", mnt + "/wo/out.prg", mnt + "/game.prg", "a0:on"});
  ASSERT_EQ(r.status, 0) << r.err;
  cutAndRemount(image, mnt, false);
  EXPECT_TRUE(readFile(mnt + "/wo/out.prg") == expectedPatched(body(), {{}, Slot{0, 0}}));
  EXPECT_EQ(temporaries(mnt), std::vector<std::string>{});
}

// A power cut at every point of a run: gdb stops dravel at its N-th
// system-call event, for every N, and XFS is shut down with its log
// flushed or lost, then mounted again (tests/support/powercut.py). A
// replace leaves the old file or the new one at every point; in place, the
// new length comes only with the new bytes (a cut may mix old and new ones
// at the old length: in place is not atomic); after the run, the new file.
TEST_F(Replace, PowerCutAtEverySystemCall) {
  if (getenv("DRAVEL") != nullptr) {
    GTEST_SKIP() << "dravel runs under a wrapper (an emulator, valgrind): the cuts would fall among the wrapper's "
                    "calls and show nothing that the native run does not";
  }
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "under AddressSanitizer the run's calls are mostly the sanitizer's: the native run shows the order "
                  "on the disk";
#endif
  if (!onPath("gdb")) GTEST_SKIP() << "no gdb";
  const std::string image = dir / "xfs.img", mnt = dir / "xfs";
  const std::string skip = mountXfs(image, mnt);
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(mkdir((mnt + "/ao").c_str(), 0755), 0);
  if (sh("chattr +a '" + mnt + "/ao'") != 0) GTEST_SKIP() << "chattr +a not supported here";
  undo.insert(undo.begin(), "chattr -a '" + mnt + "/ao'");
  // A 5000-byte destination, a 3194-byte patched program: in place, the
  // file is shortened.
  const Bytes program = patternBody(3000, 12);
  const std::string old = bytes(patternBody(5000, 13)), fresh = expectedPatched(program, {{}, Slot{0, 0}});
  writeFile(mnt + "/game.prg", programFile(program));
  writeFile(dir / "old", old);
  writeFile(dir / "new", fresh);
  for (const std::string name : {"out.prg", "ao/out.prg"}) {
    const bool inPlace = name != "out.prg";
    options.wrapper = {"gdb", "-nx", "-batch", "-x", POWERCUT_SCRIPT, "--args"};
    options.setEnv = {"POWERCUT_MOUNT=" + mnt, "POWERCUT_IMAGE=" + image, "POWERCUT_DEST=" + mnt + "/" + name,
                      "POWERCUT_OLD=" + dir / "old", "POWERCUT_NEW=" + dir / "new", "POWERCUT_OUT=" + dir / "cuts"};
    options.cwd = dir.path;  // not in the mount, which is unmounted at each cut
    const RunResult r = run(ROOT, {"-o", mnt + "/" + name, mnt + "/game.prg", "a0:on"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::istringstream lines(readFile(dir / "cuts"));
    int points = 0, newBeforeTheEnd = 0;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string event, log, when, state;
      int temporaryFiles = -1;
      words >> event >> log >> when >> state >> temporaryFiles;
      const std::string what = name + ", event " + line;
      ASSERT_NE(log, "failed:") << what;
      points++;
      if (when == "finished") {
        EXPECT_EQ(state, "new") << what;
        EXPECT_EQ(temporaryFiles, 0) << what;
      } else if (inPlace) {
        EXPECT_TRUE(state == "old" || state == "new" || state == std::to_string(old.size())) << what;
        EXPECT_EQ(temporaryFiles, 0) << what;
      } else {
        EXPECT_TRUE(state == "old" || state == "new") << what;
      }
      if (when == "stopped" && state == "new") newBeforeTheEnd++;
    }
    EXPECT_GT(points, 60) << name;
    EXPECT_GT(newBeforeTheEnd, 0) << name;
    std::cerr << name << ": " << points << " cuts, " << newBeforeTheEnd << " of them after the new file was there\n";
  }
}

}  // namespace
