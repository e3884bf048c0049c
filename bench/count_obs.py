#!/usr/bin/python3
"""Counts the aggregator sink's output instead of keeping it (a busy agent
sends tens of thousands of observations a second): reads the sink's JSON
lines on standard input and keeps "<observations> <undecodable>" in the file
named by the argument, rewritten at most every half second and at the end.

    python3 tests/fakes/aggrsink --unix S | python3 bench/count_obs.py COUNT_FILE
"""

import os
import sys
import time


def save(path, n, errors):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d %d\n" % (n, errors))
    os.replace(tmp, path)


def main():
    path = sys.argv[1]
    n = errors = 0
    last = 0.0
    save(path, 0, 0)
    for line in sys.stdin:
        if line.startswith('{"error"'):
            errors += 1
        else:
            n += 1
        now = time.monotonic()
        if now - last >= 0.5:
            save(path, n, errors)
            last = now
    save(path, n, errors)


if __name__ == "__main__":
    main()
