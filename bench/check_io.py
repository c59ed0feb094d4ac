#!/usr/bin/env python3
"""Checks from a system-call trace what a batch did to each file of a tree.

Input: a trace made with `strace -f -y -e trace=read,pread64,write,rename,renameat,renameat2,link,linkat`
of a run over a tree, the tree's manifest (kind, size, path) from
make_rom_tree.py, and the tree's absolute root.

Checks: a file needing nothing and a non-ROM are never written nor replaced;
a non-ROM is read only in part (its head); a file to patch is replaced once.
Prints what it found and exits 1 when a check fails.
"""
import collections
import re
import sys

FD_CALL = re.compile(r'^(?:\[pid\s+\d+\]\s+|\d+\s+)?(read|pread64|write|pwrite64)\(\d+<([^>]*)>,.*\)\s+=\s+(-?\d+)')
RENAME = re.compile(r'^(?:\[pid\s+\d+\]\s+|\d+\s+)?(rename|renameat|renameat2|link|linkat)\((.*)\)\s+=\s+(-?\d+)')
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"')
# A name with the folder it is relative to: a descriptor (its path shown by -y) or AT_FDCWD.
AT_NAME = re.compile(r'(?:\d+<([^>]*)>|AT_FDCWD),\s*"((?:[^"\\]|\\.)*)"')


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    trace_path, manifest_path, root = sys.argv[1:]
    kinds = {}
    sizes = {}
    with open(manifest_path) as f:
        for line in f:
            kind, size, rel = line.rstrip("\n").split("\t")
            path = root.rstrip("/") + "/" + rel
            kinds[path] = kind
            sizes[path] = int(size)

    read_bytes = collections.Counter()
    written = collections.Counter()
    replaced = collections.Counter()
    with open(trace_path, errors="replace") as f:
        for line in f:
            m = FD_CALL.match(line)
            if m:
                call, path, result = m.group(1), m.group(2), int(m.group(3))
                if result > 0 and path in kinds:
                    if call.startswith("read") or call == "pread64":
                        read_bytes[path] += result
                    else:
                        written[path] += result
                continue
            m = RENAME.match(line)
            if m and int(m.group(3)) == 0:
                names = AT_NAME.findall(m.group(2)) or [("", n) for n in QUOTED.findall(m.group(2))]
                if names:
                    folder, name = names[-1]
                    target = name if (name.startswith("/") or not folder) else folder + "/" + name
                    if target in kinds:
                        replaced[target] += 1

    failures = []
    by_kind = collections.defaultdict(list)
    for path, kind in kinds.items():
        by_kind[kind].append(path)
        if kind in ("clean", "notrom") and (written[path] or replaced[path]):
            failures.append("%s (%s) was written or replaced" % (path, kind))
        if kind == "notrom" and read_bytes[path] >= sizes[path]:
            failures.append("%s (not a ROM) was read whole" % path)
        if kind == "patch" and replaced[path] != 1:
            failures.append("%s (to patch) was replaced %d times" % (path, replaced[path]))

    for kind in ("patch", "clean", "notrom"):
        paths = by_kind.get(kind, [])
        if not paths:
            continue
        total = sum(sizes[p] for p in paths)
        got = sum(read_bytes[p] for p in paths)
        print("%-7s %5d files, %8.1f MiB: read %8.1f MiB (at most %d bytes of one file), replaced %d, written in place %d"
              % (kind, len(paths), total / 2**20, got / 2**20, max(read_bytes[p] for p in paths),
                 sum(1 for p in paths if replaced[p]), sum(1 for p in paths if written[p])))
    for line in failures[:20]:
        print("FAIL: " + line)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("I/O checks passed: unchanged files never written, non-ROMs read only in part, each patched file replaced once")
    return 0


if __name__ == "__main__":
    sys.exit(main())
