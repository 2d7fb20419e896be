# A power cut at each system call of a run, for replace_test:
#   gdb -nx -batch -x powercut.py --args <dravel> -o <destination> ...
# For N = 1, 2, ... gdb stops dravel at the N-th system-call event (an
# entry or a return) of its write (from writeOutput on: what comes before
# cannot touch the destination), XFS is shut down as a power cut stops a disk, with its log
# flushed (what was logged is on the disk, data not flushed is lost) or
# without, and mounted again; then what the destination holds is written
# down. The last N is the one at which the run ends without being stopped.
# Before each cut the destination holds the old content, on the disk.
#
# Environment: POWERCUT_MOUNT (where XFS is mounted), POWERCUT_IMAGE (its
# image), POWERCUT_DEST (the destination, a path), POWERCUT_OLD and
# POWERCUT_NEW (files with the old and the new content), POWERCUT_OUT
# (where the lines go: "N flushed|lost stopped|finished STATE TEMPORARIES",
# STATE being old, new, missing or the length of other bytes).
import ctypes
import os
import subprocess

import gdb

mount = os.environ["POWERCUT_MOUNT"]
image = os.environ["POWERCUT_IMAGE"]
dest = os.environ["POWERCUT_DEST"]
with open(os.environ["POWERCUT_OLD"], "rb") as f:
    old = f.read()
with open(os.environ["POWERCUT_NEW"], "rb") as f:
    new = f.read()
libc = ctypes.CDLL(None, use_errno=True)
folder = os.path.dirname(dest)


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def temporaries():
    return [n for n in os.listdir(folder) if n.startswith(".dravel-")]


def prepare():
    for name in temporaries():
        os.unlink(os.path.join(folder, name))
    fd = os.open(dest, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, old)
    os.fsync(fd)
    if libc.syncfs(fd) != 0:
        raise OSError(ctypes.get_errno(), "syncfs")
    os.close(fd)


def state():
    try:
        with open(dest, "rb") as f:
            now = f.read()
    except FileNotFoundError:
        return "missing"
    return "old" if now == old else "new" if now == new else str(len(now))


gdb.execute("set startup-with-shell off")
gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("break writeOutput", to_string=True)
gdb.execute("catch syscall", to_string=True)
lines = []
event = 1
finished = False
while not finished:
    for flushed in (True, False):
        prepare()
        gdb.execute("disable 2")
        gdb.execute("run", to_string=True)
        gdb.execute("enable 2")
        gdb.execute("ignore 2 %d" % (event - 1), to_string=True)
        gdb.execute("continue", to_string=True)
        finished = gdb.selected_inferior().pid == 0
        if finished and int(gdb.parse_and_eval("$_exitcode")) != 0:
            lines.append("%d failed: exit status %d" % (event, int(gdb.parse_and_eval("$_exitcode"))))
        run("xfs_io", "-x", "-c", "shutdown -f" if flushed else "shutdown", mount)
        if not finished:
            gdb.execute("kill", to_string=True)
        run("umount", mount)
        run("mount", "-o", "loop", image, mount)
        lines.append("%d %s %s %s %d" % (event, "flushed" if flushed else "lost", "finished" if finished else "stopped",
                                         state(), len(temporaries())))
    event += 1
with open(os.environ["POWERCUT_OUT"], "w") as f:
    f.write("\n".join(lines) + "\n")
