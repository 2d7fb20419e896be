// A platform leaf that keeps its files in memory: filesys.cpp linked with
// it instead of a real leaf runs every branch of a write in-process, with
// any call made to fail, a signal arriving at any call, and each way a
// file system or a file can refuse. One directory ("dir") holds the
// files; standard output and error are streams that keep what they get.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "filesys_platform.h"

namespace memory {

struct File {
  std::string bytes;
  unsigned uid = 1000, gid = 1000, mode = 0644;
  std::map<std::string, std::string> attributes;
  int flags = 0;
  bool stream = false;     // a device: written as it comes, at its end
  int64_t claimedSize = -1;  // what its status says, where not its bytes
};

// Whether two files agree in all a replace must keep.
bool sameMeta(const File &a, const File &b);

struct World {
  std::map<std::string, int> names;  // in "dir": name -> index in files
  std::vector<File> files;
  std::vector<std::string> danglingLinks;
  std::map<std::string, int> ownStreams;  // a name -> the descriptor it leads to

  // How the directory and the files behave.
  bool keepsEntries = false;   // append-only: a new name never goes again
  bool takesNewFiles = true;   // false: a new file is refused (EACCES)
  bool renameRefused = false;  // a commit is refused (EPERM)
  bool notRenamable = false;   // the file was reached where its name is not known
  bool carriesMeta = true;     // a new file can be given an old one's metadata
  bool metaReadable = true;    // false: captureMeta gives nothing
  bool readable = true;        // false: the file cannot be opened for reading
  int namesTaken = 0;          // so many temporary names are found taken
  restoreBlock block = restorable;

  // Faults: the calls, counted from 1, that fail with `failErrno`, and the
  // one at which `signal` arrives.
  int failAt = 0, failAlsoAt = 0, failErrno = 5;  // EIO
  int signalAt = 0, signal = 15;                   // SIGTERM
  // Another user makes a file of that name when the call comes.
  int plantAt = 0;
  std::string plantName;

  // What happened.
  int calls = 0;
  std::vector<std::string> callNames;
  int diedOf = 0;
  bool held = false, deferred = false;
  int pending = 0;
  std::string out, err;  // what went to descriptors 1 and 2

  const File *at(const std::string &name) const;
  std::vector<std::string> temporaries() const;  // names ".dravel-..."
};

// The world the leaf works on: reset between runs.
World &world();
void reset();

}  // namespace memory
