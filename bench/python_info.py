"""One figure for bench/python_info.sh: the seconds of one call in this process, after one call
to warm it (the file in the page cache, the module loaded), of

    info      sontra.info(the file's bytes), the file read included
    events    a loop over sontra.events() of them
    messages  a loop over sontra.messages() of them (decoded)

    python3 bench/python_info.py WHAT FILE   (the module and the library as the env says)
"""
import sys
import time

import sontra


def info(path):
    with open(path, "rb") as f:
        return sontra.info(f.read())["events"]


def events(path):
    with open(path, "rb") as f:
        return sum(1 for _ in sontra.events(f.read()))


def messages(path):
    with open(path, "rb") as f:
        return sum(1 for _ in sontra.messages(f.read()))


what, path = sys.argv[1], sys.argv[2]
run = {"info": info, "events": events, "messages": messages}[what]
count = run(path)
start = time.perf_counter()
assert run(path) == count
print("%.6f %d" % (time.perf_counter() - start, count))
