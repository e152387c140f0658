"""The statements of a PostgreSQL server log (log_statement = 'all') on
stdin, as a pgbench script on stdout: parameters written in, and the
logging's own statements, the merged last-used updates and any statement
holding one of the fragments given as arguments left out."""
import re
import sys

SKIP = ["pg_reload_conf", "ALTER SYSTEM", "last_used_at =", "last_seen_at ="] + sys.argv[1:]

lines = sys.stdin.read().split("\n")
out = []
for i, line in enumerate(lines):
    m = re.search(r"LOG:  (?:execute [^:]*|statement): (.*)$", line)
    if not m:
        continue
    stmt = m.group(1)
    if any(k in stmt for k in SKIP):
        continue
    if i + 1 < len(lines):
        d = re.search(r"DETAIL:  [Pp]arameters: (.*)$", lines[i + 1])
        if d:
            vals = dict(re.findall(r"\$(\d+) = (NULL|'(?:[^']|'')*')", d.group(1)))
            stmt = re.sub(r"\$(\d+)\b", lambda v: vals.get(v.group(1), v.group(0)), stmt)
    # A colon before a letter is a pgbench variable, even inside a string.
    lit, quoted = [], False
    for j, ch in enumerate(stmt):
        if ch == "'":
            quoted = not quoted
        lit.append(ch)
        if quoted and ch == ":" and j + 1 < len(stmt) and (stmt[j + 1].isalpha() or stmt[j + 1] == "_"):
            lit.append("' || '")
    out.append("".join(lit) + ";")
print("\n".join(out))
