#!/usr/bin/env python3
"""Crashes of our programs in the kernel log, which no test may have missed.

  kernel_log.py mark                 the kernel log's last record number, or "unreadable"
  kernel_log.py check MARK DIR...    the segfault and trap lines after MARK of any program built in
                                     DIR...; exit 1 when there is one
"""
import errno
import os
import re
import sys

# "name[pid]: segfault at ..." and "traps: name[pid] general protection fault ... in file[...]"
CRASH = re.compile(r"(?:^|traps: )(?P<comm>[^\[\s]+)\[\d+\]:? (?:segfault at|general protection|trap )"
                   r"(?:.* in (?P<file>[^\[\s]+)\[)?")
COMM_LENGTH = 15  # the kernel keeps this much of a program's name


def records():
    """(number, text) of every record the kernel log holds now; None when it cannot be read."""
    try:
        fd = os.open("/dev/kmsg", os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return None
    found = []
    try:
        while True:
            try:
                record = os.read(fd, 8192).decode(errors="replace")
            except OSError as error:
                if error.errno == errno.EPIPE:  # overwritten while we read: go on with the next
                    continue
                if error.errno == errno.EAGAIN:
                    return found
                return None
            prefix, _, text = record.partition(";")
            found.append((int(prefix.split(",")[1]), text.split("\n")[0]))
    finally:
        os.close(fd)


def our_programs(directories):
    names = set()
    for directory in directories:
        for root, _, files in os.walk(directory):
            for name in files:
                path = os.path.join(root, name)
                if "." not in name and os.access(path, os.X_OK) and not os.path.islink(path):
                    names.add(name)
    return names


def is_ours(match, names):
    comm, file = match.group("comm"), match.group("file")
    return (file in names) or any(name[:COMM_LENGTH] == comm for name in names)


def main():
    if sys.argv[1] == "mark":
        found = records()
        print("unreadable" if found is None else (found[-1][0] if found else -1))
        return 0
    mark, directories = sys.argv[2], sys.argv[3:]
    found = records()
    if mark == "unreadable" or found is None:
        print("kernel log: cannot be read here; no check for crashes the tests missed")
        return 0
    names = our_programs(directories)
    crashes = [text for number, text in found if number > int(mark)
               if (match := CRASH.search(text)) and is_ours(match, names)]
    for text in crashes:
        print(f"kernel log: {text}")
    if crashes:
        print(f"kernel log: {len(crashes)} crash(es) of our programs during the run, though no test failed for them")
        return 1
    print("kernel log: no crash of our programs during the run")
    return 0


if __name__ == "__main__":
    sys.exit(main())
