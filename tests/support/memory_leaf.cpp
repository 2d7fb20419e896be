#include "memory_leaf.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace memory {

bool sameMeta(const File &a, const File &b) {
  return a.uid == b.uid && a.gid == b.gid && a.mode == b.mode && a.attributes == b.attributes && a.flags == b.flags;
}

const File *World::at(const std::string &name) const {
  const auto it = names.find(name);
  return it == names.end() ? nullptr : &files[static_cast<size_t>(it->second)];
}

std::vector<std::string> World::temporaries() const {
  std::vector<std::string> found;
  for (const auto &entry : names) {
    if (entry.first.rfind(".dravel-", 0) == 0) found.push_back(entry.first);
  }
  return found;
}

namespace {

World theWorld;
void (*handler)(int) = nullptr;

const int DIRECTORY = 7;

struct Open {
  int file;  // -1 for standard output or error
  int stream;
  bool write;
};
std::map<int, Open> descriptors;

void deliver(int sig) {
  theWorld.pending = 0;
  if (handler != nullptr) handler(sig);
}

// Every primitive starts here: counted, and failed where the world says,
// or after the run died (nothing it did then would happen).
bool step(const char *name) {
  World &w = theWorld;
  if (w.diedOf != 0) {
    errno = EIO;
    return false;
  }
  w.calls++;
  w.callNames.push_back(name);
  if (w.calls == w.plantAt) {
    File planted;
    planted.uid = 1001;
    planted.bytes = "planted";
    w.files.push_back(planted);
    w.names[w.plantName] = static_cast<int>(w.files.size()) - 1;
  }
  if (w.calls == w.signalAt) {
    if (w.held || w.deferred) {
      w.pending = w.signal;
    } else {
      deliver(w.signal);
    }
    if (w.diedOf != 0) {
      errno = EINTR;
      return false;
    }
  }
  if (w.calls == w.failAt || w.calls == w.failAlsoAt) {
    errno = w.failErrno;
    return false;
  }
  return true;
}

File *fileOf(int fd) {
  const auto it = descriptors.find(fd);
  if (it == descriptors.end() || it->second.file < 0) return nullptr;
  return &theWorld.files[static_cast<size_t>(it->second.file)];
}

int openFile(int file, bool write) {
  int fd = 3;
  while (descriptors.count(fd) != 0) fd++;
  descriptors[fd] = Open{file, -1, write};
  return fd;
}

int64_t sizeOf(const File &f) { return f.claimedSize >= 0 ? f.claimedSize : static_cast<int64_t>(f.bytes.size()); }

}  // namespace

World &world() { return theWorld; }

void reset() {
  theWorld = World();
  descriptors.clear();
  descriptors[0] = Open{-1, 0, false};
  descriptors[1] = Open{-1, 1, true};
  descriptors[2] = Open{-1, 2, true};
}

}  // namespace memory

using namespace memory;

// ---------------------------------------------------------------------------
// The run

void platformStart(int *, char ***) {}
void catchSignals(void (*h)(int)) { handler = h; }
void holdSignals() { theWorld.held = true; }
void deferSignals(bool defer) {
  theWorld.deferred = defer;
  if (!defer && !theWorld.held && theWorld.pending != 0) deliver(theWorld.pending);
}
void dieOf(int sig) { theWorld.diedOf = sig; }

// ---------------------------------------------------------------------------
// Files

int openRead(const char *) {
  errno = ENOENT;
  return -1;
}
int statusOfPath(const char *, fileStatus *) {
  errno = ENOENT;
  return 0;
}

int statusOf(int fd, fileStatus *st) {
  if (!step("statusOf")) return 0;
  const File *f = fileOf(fd);
  if (f == nullptr) {
    errno = EBADF;
    return 0;
  }
  st->size = sizeOf(*f);
  st->regular = !f->stream;
  st->directory = false;
  st->device = 1;
  st->inode = static_cast<uint64_t>(descriptors[fd].file) + 1;
  return 1;
}

int64_t readSome(int, unsigned char *, size_t) {
  errno = EBADF;
  return -1;
}

int writeAll(int fd, const unsigned char *buf, size_t n) {
  if (!step("writeAll")) return 0;
  const auto it = descriptors.find(fd);
  if (it == descriptors.end() || !it->second.write) {
    errno = EBADF;
    return 0;
  }
  const std::string bytes(reinterpret_cast<const char *>(buf), n);
  if (it->second.stream == 1) theWorld.out += bytes;
  else if (it->second.stream == 2) theWorld.err += bytes;
  else fileOf(fd)->bytes += bytes;
  return 1;
}

int writeAt(int fd, const unsigned char *buf, size_t n, int64_t at, size_t *done) {
  // A write that fails does so midway, as at a full disk: half of it there.
  const bool ok = step("writeAt");
  const int reason = errno;
  File *f = fileOf(fd);
  if (f == nullptr || !descriptors[fd].write || (!ok && theWorld.diedOf != 0)) {
    errno = ok ? EBADF : reason;
    return 0;
  }
  const size_t from = static_cast<size_t>(at), count = ok ? n : n / 2;
  if (f->bytes.size() < from + count) f->bytes.resize(from + count);
  f->bytes.replace(from, count, reinterpret_cast<const char *>(buf), count);
  if (done != nullptr) *done += count;
  errno = reason;
  return ok ? 1 : 0;
}

int readAt(int fd, unsigned char *buf, size_t n, int64_t at) {
  if (!step("readAt")) return 0;
  File *f = fileOf(fd);
  if (f == nullptr || static_cast<size_t>(at) + n > f->bytes.size()) {
    errno = EIO;
    return 0;
  }
  memcpy(buf, f->bytes.data() + at, n);
  return 1;
}

int setLength(int fd, int64_t size) {
  if (!step("setLength")) return 0;
  File *f = fileOf(fd);
  if (f == nullptr) {
    errno = EBADF;
    return 0;
  }
  f->bytes.resize(static_cast<size_t>(size));
  f->claimedSize = -1;
  return 1;
}

int reserve(int, int64_t, int64_t, bool) { return step("reserve") ? 1 : 0; }
int flushFile(int) { return step("flushFile") ? 1 : 0; }

int closeFile(int fd) {
  const bool ok = step("closeFile");
  if (theWorld.diedOf == 0) descriptors.erase(fd);
  return ok ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The destination

int inspect(const char *path, destination *d) {
  *d = destination{absentFile, -1, nullptr, -1, fileStatus{}, theWorld.keepsEntries, !theWorld.notRenamable};
  if (!step("inspect")) return 0;
  const auto own = theWorld.ownStreams.find(path);
  if (own != theWorld.ownStreams.end()) {
    d->kind = ownStream;
    d->descriptor = own->second;
    return 1;
  }
  if (strncmp(path, "dir/", 4) != 0) {
    errno = ENOENT;
    return 0;
  }
  const std::string name = path + 4;
  d->directory = DIRECTORY;
  d->name = strdup(name.c_str());
  const auto &links = theWorld.danglingLinks;
  if (std::find(links.begin(), links.end(), name) != links.end()) {
    d->kind = danglingLink;
    return 1;
  }
  const auto it = theWorld.names.find(name);
  if (it == theWorld.names.end()) return 1;
  const File &f = theWorld.files[static_cast<size_t>(it->second)];
  d->kind = f.stream ? streamFile : regularFile;
  d->descriptor = openFile(it->second, true);
  d->status.size = sizeOf(f);
  d->status.regular = !f.stream;
  return 1;
}

int reopenFile(const destination *d, bool forWriting) {
  if (!step(forWriting ? "reopenForWriting" : "reopenForReading")) return -1;
  if (!forWriting && !theWorld.readable) {
    errno = EACCES;
    return -1;
  }
  return openFile(descriptors[d->descriptor].file, forWriting);
}

void releaseDestination(destination *d) {
  if (d->descriptor >= 0 && d->kind != ownStream) descriptors.erase(d->descriptor);
  free(d->name);
  d->name = nullptr;
  d->descriptor = d->directory = -1;
}

int createIn(int, const char *name, int mode) {
  if (!step("createIn")) return -1;
  if (strncmp(name, ".dravel-", 8) == 0 && theWorld.namesTaken > 0) {
    theWorld.namesTaken--;
    errno = EEXIST;
    return -1;
  }
  if (theWorld.names.count(name) != 0) {
    errno = EEXIST;
    return -1;
  }
  if (!theWorld.takesNewFiles) {
    errno = EACCES;
    return -1;
  }
  File f;
  f.mode = static_cast<unsigned>(mode) & ~022u;
  theWorld.files.push_back(f);
  theWorld.names[name] = static_cast<int>(theWorld.files.size()) - 1;
  return openFile(theWorld.names[name], true);
}

int removeIn(int, const char *name) {
  if (!step("removeIn")) return 0;
  if (theWorld.keepsEntries) {
    errno = EPERM;
    return 0;
  }
  theWorld.names.erase(name);
  return 1;
}

unsigned long long nameSeed() { return 42; }
const char *nameLetters() { return "ABCDEFGHIJKLMNOPQRSTUVWXYZ"; }

// ---------------------------------------------------------------------------
// What a replace must keep

struct fileMeta {
  File file;
};

fileMeta *captureMeta(int fd) {
  if (!step("captureMeta") || !theWorld.metaReadable) return nullptr;
  fileMeta *meta = new fileMeta;
  meta->file = *fileOf(fd);
  meta->file.bytes.clear();
  return meta;
}

int applyMeta(int fd, const fileMeta *meta) {
  if (!step("applyMeta")) return 0;
  File *f = fileOf(fd);
  if (sameMeta(*f, meta->file)) return 1;
  if (!theWorld.carriesMeta) return 0;
  f->uid = meta->file.uid;
  f->gid = meta->file.gid;
  f->mode = meta->file.mode;
  f->attributes = meta->file.attributes;
  f->flags = meta->file.flags;
  return 1;
}

void freeMeta(fileMeta *meta) { delete meta; }
restoreBlock whatCannotBeRestored(const fileMeta *) { return theWorld.block; }

// ---------------------------------------------------------------------------
// Commit

int commit(const destination *d, const char *temp, bool exists, bool *refused) {
  *refused = false;
  if (!step("commit")) {
    *refused = errno == EPERM;
    return 0;
  }
  if (theWorld.renameRefused) {
    *refused = true;
    errno = EPERM;
    return 0;
  }
  if (!exists && theWorld.names.count(d->name) != 0) {
    errno = EEXIST;
    return 0;
  }
  theWorld.names[d->name] = theWorld.names[temp];
  theWorld.names.erase(temp);
  return 1;
}

int flushDirectory(const destination *) { return step("flushDirectory") ? 1 : 0; }
