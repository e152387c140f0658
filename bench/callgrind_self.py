"""Instructions per request from callgrind dumps (one or more threads'):
the total of the functions' own costs divided by the requests, and the TOP
functions by their own instructions.
usage: callgrind_self.py REQUESTS TOP DUMP..."""
import collections
import re
import sys

names = {}
own = collections.Counter()
current = None
after_call = False


def name(ref):
    m = re.match(r"\((\d+)\)(?: (.*))?", ref)
    if not m:
        return ref
    if m.group(2):
        names[m.group(1)] = m.group(2)
    return names.get(m.group(1), ref)


for dump in sys.argv[3:]:
    # Names are numbered per file.
    names.clear()
    for line in open(dump, errors="replace"):
        line = line.rstrip("\n")
        if line.startswith("fn="):
            current = name(line[3:])
        elif line.startswith("cfn="):
            name(line[4:])
        elif line.startswith("calls="):
            after_call = True
        elif line and (line[0].isdigit() or line[0] in "+-*"):
            parts = line.split()
            if len(parts) >= 2:
                # The line after calls= is the callee's inclusive cost.
                if not after_call:
                    own[current] += int(parts[1])
                after_call = False

requests, top = int(sys.argv[1]), int(sys.argv[2])
total = sum(own.values())
print(f"{total / requests:,.0f} instructions per request ({requests} requests)")
for fn, c in own.most_common(top):
    print(f"  {c / requests:9,.0f} {100 * c / total:5.1f} %  {fn[:120]}")
