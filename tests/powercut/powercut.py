#!/usr/bin/env python3
"""The record after a power cut, on the bytes that reached the disk.

A small guest (Debian's kernel, a busybox initramfs and the statically linked record driver)
runs the record's commands on ext4, xfs and btrfs, each on a disk of its own. QEMU's
blklogwrites driver logs every write and flush the guest's disk takes. Here every state a power
cut can leave is replayed onto a copy of the disk as it was before the guest started: all the
writes up to a flush, plus any subset of the writes after it, which the disk's cache may or may
not have kept. Each state is checked by the file system's own checker and read back by the
record's reading rule: the line before the command or the line after it, whole, mode 0600, and
nothing else in the folder. Prints a table of states replayed and bad states per command and
file system, and exits 1 if any state is bad.

Usage: powercut.py --driver <static record driver> --kernel-cache <folder> --work <folder>
"""

import argparse
import concurrent.futures
import contextlib
import errno
import hashlib
import itertools
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RECORD = "Tabbito.ini"
FOLDER = "rec"  # the record's folder on each disk: the root of an ext4 has lost+found
MIB = 1 << 20
MARK_AREA = MIB  # after the file system, where the guest writes its markers
MARK_TAG = b"TABBITO-MARK "

# The commands, in the order the guest runs them on every disk, with the line each leaves.
# Before the first start there is no record.
ROUTES = [
    ("first start", ["refresh"], "0000000"),
    ("TAKEN, ISO date over 0000000", ["taken", "2027-01-06"], "2027-01-06"),
    ("TAKEN, equal length", ["taken", "2027-01-07"], "2027-01-07"),
    ("TAKEN, shrinking", ["taken", "1/8/27"], "1/8/27"),
    ("Reset", ["reset"], "0"),
    ("TAKEN over 0", ["taken", "1/6/27"], "1/6/27"),
    ("TAKEN, one byte longer", ["taken", "1/10/27"], "1/10/27"),
]

# The file systems, each on a disk of its own in the one guest: (name, type, mkfs options,
# mount options, size in MiB; xfs takes no less than 300).
FILE_SYSTEMS = [
    ("ext4 4 KiB", "ext4", ["-b", "4096"], "data=ordered", 32),
    ("ext4 1 KiB", "ext4", ["-b", "1024"], "data=ordered", 32),
    ("ext4 writeback", "ext4", ["-b", "4096"], "data=writeback", 32),
    ("xfs", "xfs", [], "", 320),
    ("btrfs", "btrfs", [], "", 128),
]

# All subsets of the writes after a flush are replayed up to this many writes; a longer run is
# bounded (see unflushed_subsets).
ALL_SUBSETS_UP_TO = 8

LOG_FLUSH, LOG_FUA, LOG_DISCARD = 1, 2, 4  # QEMU logs no marks of its own
LOG_MAGIC = 0x6A736677736872


def run(command, **kwargs):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    if done.returncode != 0:
        raise SystemExit(f"{' '.join(command)}: exit {done.returncode}\n"
                         + done.stderr.decode(errors="replace"))
    return done


# --- The guest ------------------------------------------------------------------------------


def modules_in_order(tree, release, wanted):
    """The wanted modules and those they need, each after what it needs, from modules.dep."""
    depends = {}
    with open(os.path.join(tree, "lib/modules", release, "modules.dep")) as dep:
        for line in dep:
            module, _, needs = line.partition(":")
            depends[module] = needs.split()
    by_name = {os.path.basename(m).split(".ko")[0].replace("-", "_"): m for m in depends}
    order = []

    def visit(module):
        if module in order:
            return
        for need in depends[module]:
            visit(need)
        order.append(module)

    for name in wanted:
        visit(by_name[name])
    return order


def cpio(entries):
    """An uncompressed newc archive of (name, mode, data or None, device) entries."""
    out = bytearray()
    for number, (name, mode, data, device) in enumerate(entries + [("TRAILER!!!", 0, b"", 0)]):
        data = data or b""
        encoded = name.encode() + b"\0"
        fields = [number + 1, mode, 0, 0, 1, 0, len(data), 0, 0,
                  device >> 8, device & 0xFF, len(encoded), 0]
        out += b"070701" + b"".join(b"%08X" % field for field in fields) + encoded
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def guest_script(disks):
    """The guest's init: loads the modules, then on each disk runs the commands, writing a
    marker after each past the end of the file system, with a flush."""
    lines = [
        "#!/bin/busybox sh",
        "/bin/busybox --install -s /bin",
        "mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev",
        "for module in $(cat /modules/order); do",
        "  insmod /modules/$module || echo 'TABBITO failed insmod' $module",
        "done",
        "mark() {",
        "  echo \"TABBITO-MARK $2\" |",
        "    dd of=$1 bs=4096 seek=$3 count=1 conv=sync,notrunc,fsync 2>/dev/null ||",
        "    echo TABBITO failed mark $1 $2",
        "}",
    ]
    for disk, (_, kind, _, options, size) in zip(disks, FILE_SYSTEMS):
        device = "/dev/" + disk
        mark_block = size * MIB // 4096
        mount = f"mount -t {kind}" + (f" -o {options}" if options else "")
        lines += [
            f"{mount} {device} /mnt || echo TABBITO failed mount {disk}",
            f"mkdir /mnt/{FOLDER} && cd /mnt/{FOLDER} && sync",
            f"mark {device} 0 {mark_block}",
        ]
        for step, (_, command, _) in enumerate(ROUTES, 1):
            lines += [
                f"echo TABBITO {disk} {step} $(/recorddriver {' '.join(command)})",
                # The commands of a day are seconds apart or more, time enough for the file
                # system to commit what the last one left unsynced (a cut, say).
                "sync",
                f"mark {device} {step} {mark_block}",
            ]
        lines += ["cd /", "umount /mnt"]
    lines += ["echo TABBITO done", "poweroff -f"]
    return "\n".join(lines) + "\n"


def initramfs(tree, release, driver, disks):
    wanted = ["virtio_pci", "virtio_blk", "crc32c_generic", "ext4", "xfs", "btrfs"]
    modules = modules_in_order(tree, release, wanted)
    entries = [(folder, stat.S_IFDIR | 0o755, None, 0)
               for folder in ("bin", "dev", "proc", "sys", "mnt", "modules")]
    entries.append(("dev/console", stat.S_IFCHR | 0o600, None, (5 << 8) | 1))
    with open("/bin/busybox", "rb") as busybox:
        entries.append(("bin/busybox", stat.S_IFREG | 0o755, busybox.read(), 0))
    entries.append(("init", stat.S_IFREG | 0o755, guest_script(disks).encode(), 0))
    with open(driver, "rb") as program:
        entries.append(("recorddriver", stat.S_IFREG | 0o755, program.read(), 0))
    names = []
    for module in modules:
        name = os.path.basename(module)
        names.append(name)
        with open(os.path.join(tree, "lib/modules", release, module), "rb") as ko:
            entries.append(("modules/" + name, stat.S_IFREG | 0o644, ko.read(), 0))
    entries.append(("modules/order", stat.S_IFREG | 0o644, ("\n".join(names) + "\n").encode(), 0))
    return cpio(entries)


def make_disk(path, kind, options, size):
    """A sparse disk with the file system in its first size MiB and the markers after it."""
    with open(path, "wb") as disk:
        disk.truncate(size * MIB + MARK_AREA)
    if kind == "ext4":
        # Inode tables and journal written now, not by a thread in the guest meanwhile.
        run(["mkfs.ext4", "-q", "-F", *options, "-E", "lazy_itable_init=0,lazy_journal_init=0,"
             "nodiscard", path, str(size * MIB // int(options[1]))])
    elif kind == "xfs":
        run(["mkfs.xfs", "-q", "-f", "-K", "-d", f"size={size}m", path])
    else:
        run(["mkfs.btrfs", "-q", "-f", "-K", "-b", f"{size}m", path])


def boot_guest(work, kernel, initrd, disks):
    """Runs the guest over the disks, each logged; returns the guest's TABBITO lines."""
    command = ["qemu-system-x86_64", "-accel", "tcg", "-m", "512", "-smp", "1", "-nographic",
               "-no-reboot", "-nodefaults", "-serial", "stdio", "-kernel", kernel, "-initrd",
               initrd, "-append", "console=ttyS0 panic=-1 quiet loglevel=3 rdinit=/init"]
    for disk in disks:
        image, log = os.path.join(work, disk + ".img"), os.path.join(work, disk + ".log")
        open(log, "wb").close()
        command += [
            "-blockdev", f"driver=file,filename={image},node-name={disk}-image",
            "-blockdev", f"driver=file,filename={log},node-name={disk}-log",
            "-blockdev", f"driver=blklogwrites,file={disk}-image,log={disk}-log,"
                         f"log-sector-size=512,node-name={disk}",
            "-device", f"virtio-blk-pci,drive={disk}",
        ]
    guest = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=1200)
    output = guest.stdout.decode(errors="replace")
    with open(os.path.join(work, "guest.txt"), "w") as console:
        console.write(output)
    # The firmware's screen codes may stand before the first line.
    return [line[line.find("TABBITO "):].strip() for line in output.splitlines()
            if "TABBITO " in line]


# --- The log --------------------------------------------------------------------------------


def read_log(path):
    """The log's entries, in the order the disk took them: (flags, byte offset, data)."""
    with open(path, "rb") as log:
        content = log.read()
    magic, version, count, sector_size = struct.unpack_from("<QQQI", content)
    if magic != LOG_MAGIC or version != 1:
        raise SystemExit(f"{path}: not a write log")
    entries, at = [], sector_size
    for _ in range(count):
        sector, sectors, flags, _ = struct.unpack_from("<QQQQ", content, at)
        at += sector_size
        length = sectors * sector_size
        if flags & LOG_DISCARD:
            data = bytes(length)  # what a discarded range reads as is unsaid: zeros
        else:
            data = content[at:at + length]
            at += length
        entries.append((flags, sector * sector_size, data))
    return entries


def windows(entries, fs_bytes):
    """The log cut at the guest's markers: for each command, the groups of writes between the
    flushes from the marker before it to the marker after it, and all the writes before."""
    current, marks = [[]], []
    for flags, offset, data in entries:
        if offset >= fs_bytes and data.startswith(MARK_TAG):
            marks.append(current)
            current = [[]]
            continue
        if data:
            current[-1].append((offset, data, bool(flags & LOG_FUA)))
        if flags & LOG_FLUSH:
            current.append([])
    # marks[0] closes what came before the first command; each later one closes a command.
    if len(marks) != len(ROUTES) + 1:
        raise SystemExit(f"{len(marks)} markers in the log, {len(ROUTES) + 1} expected")
    before = [write[:2] for group in marks[0] for write in group]
    return before, marks[1:]


def unflushed_subsets(group):
    """The subsets of a group of writes after a flush that a power cut can leave: any of them,
    save that a write the disk took with FUA is there once a later one is. Every subset up to
    ALL_SUBSETS_UP_TO writes; past that every prefix, and every prefix with one write held
    back, which covers a cache that keeps all but one of the writes it took."""
    count = len(group)
    if count <= ALL_SUBSETS_UP_TO:
        candidates = itertools.chain.from_iterable(
            itertools.combinations(range(count), size) for size in range(count + 1))
    else:
        candidates = itertools.chain(
            (tuple(range(end)) for end in range(count + 1)),
            (tuple(i for i in range(end) if i != held)
             for end in range(2, count + 1) for held in range(end - 1)))
    seen = set()
    for subset in candidates:
        if subset in seen:
            continue
        seen.add(subset)
        last = subset[-1] if subset else -1
        if all(i in subset for i in range(last) if group[i][2]):
            yield subset


# --- Reading a crash state back -------------------------------------------------------------


def first_line(content):
    """The line as the program reads it: up to the first CR or Ctrl-Z."""
    end = len(content)
    for stop in (b"\r", b"\x1a"):
        at = content.find(stop)
        if at != -1:
            end = min(end, at)
    return content[:end]


def judge(listing, old, new):
    """What is wrong with the folder by the reading rule, or None. listing maps each name in
    the folder to (mode, content)."""
    names = sorted(listing)
    if not names and old is None:
        return None
    if names != [RECORD]:
        return "folder holds " + (", ".join(names) or "nothing")
    mode, content = listing[RECORD]
    if not stat.S_ISREG(mode) or stat.S_IMODE(mode) != 0o600:
        return f"mode {oct(mode)}"
    if content == b"" and old is None:
        return None  # a first start cut before its line: reads as not taken
    line = first_line(content)
    for allowed in (old, new):
        if allowed is not None and line == allowed.encode() and \
                content[len(line):len(line) + 2] == b"\r\n":
            return None
    return f"reads {content!r}"


# Every copy of a disk has the file system's identity: xfs mounts copies side by side when told
# to, btrfs takes one at a time, and forgets each copy once it is unmounted.
BTRFS_MOUNT = threading.Lock()


def unmount(mount):
    """Unmounts, waiting out a moment's business: a program that another thread starts holds
    a copy of this thread's descriptors until it runs."""
    for _ in range(100):
        done = subprocess.run(["umount", mount], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if done.returncode == 0:
            return
        time.sleep(0.05)
    raise SystemExit(f"umount {mount}: " + done.stderr.decode(errors="replace"))


def read_mounted(image, kind):
    """Mounts the state as the machine would after the cut, replaying the file system's log,
    and reads the record's folder: (complaint or None, listing)."""
    listing = {}
    mount = tempfile.mkdtemp(prefix="mount-", dir=os.path.dirname(image))
    lock = BTRFS_MOUNT if kind == "btrfs" else contextlib.nullcontext()
    try:
        with lock:
            options = "loop,nouuid" if kind == "xfs" else "loop"
            mounted = subprocess.run(["mount", "-t", kind, "-o", options, image, mount],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if mounted.returncode != 0:
                return "mount fails: " + mounted.stdout.decode(errors="replace").strip(), listing
            try:
                folder = os.path.join(mount, FOLDER)
                for name in os.listdir(folder):
                    path = os.path.join(folder, name)
                    status = os.lstat(path)
                    content = b""
                    if stat.S_ISREG(status.st_mode):
                        with open(path, "rb") as record:
                            content = record.read()
                    listing[name] = (status.st_mode, content)
            except OSError as error:
                return f"cannot read the folder: {error}", listing
            finally:
                unmount(mount)
                if kind == "btrfs":
                    run(["btrfs", "device", "scan", "--forget"])
    finally:
        os.rmdir(mount)
    return None, listing


def read_back(image, kind):
    """Recovers the state as a mount after the cut would (the journal or log replayed), checks
    it with the file system's checker and reads the record's folder. Returns (checker's
    complaint or None, listing)."""
    listing = {}
    if kind == "ext4":
        recovered = subprocess.run(["e2fsck", "-E", "journal_only", "-y", image],
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if recovered.returncode not in (0, 1):
            return "journal: " + recovered.stdout.decode(errors="replace"), listing
        folder = subprocess.run(["debugfs", "-R", f"ls -p /{FOLDER}", image],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
        for entry in folder.stdout.decode(errors="replace").splitlines():
            # /inode/mode/uid/gid/name/size/
            fields = entry.split("/")
            if len(fields) < 7 or fields[5] in (".", ".."):
                continue
            content = subprocess.run(["debugfs", "-R", f"cat /{FOLDER}/{fields[5]}", image],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     check=True).stdout
            listing[fields[5]] = (int(fields[2], 8), content)
        checker = ["e2fsck", "-f", "-n", image]
    else:
        complaint, listing = read_mounted(image, kind)
        if complaint is not None:
            return complaint, listing
        checker = ["xfs_repair", "-n", image] if kind == "xfs" else \
            ["btrfs", "check", "--readonly", image]
    checked = subprocess.run(checker, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if checked.returncode != 0:
        return " ".join(checker[:-1]) + ": " + checked.stdout.decode(errors="replace")[-400:], \
            listing
    return None, listing


def sparse_copy(source, target):
    """A copy of the disk that copies only what the file systems wrote, a few MiB of hundreds."""
    with open(source, "rb") as original, open(target, "wb") as copy:
        size = os.fstat(original.fileno()).st_size
        copy.truncate(size)
        at = 0
        while at < size:
            try:
                data = os.lseek(original.fileno(), at, os.SEEK_DATA)
            except OSError as error:
                if error.errno == errno.ENXIO:
                    break  # only a hole is left
                raise
            at = os.lseek(original.fileno(), data, os.SEEK_HOLE)
            while data < at:
                data += os.copy_file_range(original.fileno(), copy.fileno(), at - data, data,
                                           data)


def replay_state(base, image, writes, kind, old, new):
    """One crash state: the writes applied to a copy of the disk, read back and judged."""
    sparse_copy(base, image)
    with open(image, "r+b") as disk:
        for offset, data in writes:
            disk.seek(offset)
            disk.write(data)
    try:
        complaint, listing = read_back(image, kind)
        if complaint is None:
            complaint = judge(listing, old, new)
        return complaint
    finally:
        os.unlink(image)


def states(before, window):
    """Every crash state of one command's window, as lists of writes on top of `before`:
    all writes up to a flush, plus one of the subsets of the writes after it."""
    durable = list(before)
    for group in window:
        for subset in unflushed_subsets(group):
            yield durable + [group[i][:2] for i in subset]
        durable += [write[:2] for write in group]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", required=True)
    parser.add_argument("--kernel-cache", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("The power-cut test reads xfs and btrfs through loop mounts: run it as root")
        return 1
    started = time.monotonic()

    tree = run([os.path.join(HERE, "fetch-kernel"), args.kernel_cache]).stdout.decode().strip()
    release = os.listdir(os.path.join(tree, "lib/modules"))[0]
    kernel = os.path.join(tree, "boot", "vmlinuz-" + release)

    work = args.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    disks = ["vd" + chr(ord("a") + i) for i in range(len(FILE_SYSTEMS))]
    for disk, (_, kind, options, _, size) in zip(disks, FILE_SYSTEMS):
        make_disk(os.path.join(work, disk + ".base"), kind, options, size)
        sparse_copy(os.path.join(work, disk + ".base"), os.path.join(work, disk + ".img"))
    initrd = os.path.join(work, "initrd.cpio")
    with open(initrd, "wb") as archive:
        archive.write(initramfs(tree, release, args.driver, disks))

    said = boot_guest(work, kernel, initrd, disks)
    booted = time.monotonic()
    expected = []
    for disk in disks:
        for step, (_, command, line) in enumerate(ROUTES, 1):
            result = ("line " + line) if command[0] == "refresh" else "ok"
            expected.append(f"TABBITO {disk} {step} {result}")
    if said != expected + ["TABBITO done"]:
        print("The guest did not run the commands as expected; it said:")
        print("\n".join(said) or "(nothing: see guest.txt)")
        with open(os.path.join(work, "guest.txt")) as console:
            print(console.read()[-3000:])
        return 1

    # Every state of every command on every disk, replayed in parallel.
    jobs = []
    for disk, (name, kind, _, _, size) in zip(disks, FILE_SYSTEMS):
        before, command_windows = windows(read_log(os.path.join(work, disk + ".log")),
                                          size * MIB)
        old = None
        for step, (window, (route, _, new)) in enumerate(zip(command_windows, ROUTES)):
            seen = set()
            for writes in states(before, window):
                key = hashlib.sha256(repr(writes).encode()).digest()
                if key in seen:
                    continue
                seen.add(key)
                jobs.append((name, route, kind, disk, writes, old, new))
            before = before + [write[:2] for group in window for write in group]
            old = new
    table = {}
    bad = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = []
        for number, (name, route, kind, disk, writes, old, new) in enumerate(jobs):
            image = os.path.join(work, f"state-{number}.img")
            futures.append(pool.submit(replay_state, os.path.join(work, disk + ".base"), image,
                                       writes, kind, old, new))
        for (name, route, *_), future in zip(jobs, futures):
            complaint = future.result()
            replayed, wrong = table.get((route, name), (0, 0))
            table[(route, name)] = (replayed + 1, wrong + (complaint is not None))
            if complaint is not None:
                bad.append(f"{name}, {route}: {complaint}")

    names = [fs[0] for fs in FILE_SYSTEMS]
    rows = [["command"] + names]
    for route, _, _ in ROUTES:
        rows.append([route] + [f"{table[(route, n)][1]} of {table[(route, n)][0]}"
                               for n in names])
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]))]
    print("Bad states of the states replayed, per command and file system:")
    for number, row in enumerate(rows):
        print("| " + " | ".join(cell.ljust(width) for cell, width in zip(row, widths)) + " |")
        if number == 0:
            print("|" + "|".join("-" * (width + 2) for width in widths) + "|")
    print(f"{len(jobs)} states in all; the guest ran {booted - started:.0f} s, the whole test "
          f"{time.monotonic() - started:.0f} s")
    for line in bad[:40]:
        print("BAD", line)
    if len(bad) > 40:
        print(f"and {len(bad) - 40} more bad states")
    if bad:
        return 1
    shutil.rmtree(work)  # kept after a failure, to look at the disks and the logs
    return 0


if __name__ == "__main__":
    sys.exit(main())
