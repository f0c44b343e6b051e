#!/usr/bin/env python3
"""Which plan nodes read a PostgreSQL log's blocks: the digest of the plans that
auto_explain logged (durable_postgres.sh with EXPLAIN=1), for agent_ingest.sh.

    bench/explain_digest.py LOG

Prints the plans logged by statement, then the nodes by the blocks they read
themselves (their own buffers less their children's: EXPLAIN counts a node's
children in its own), summed over every plan logged, each with the statement it
belongs to (a trigger's or a function's statement is its own: nested statements
are logged apart), then every automatic vacuum and analyze with its time.
"""
import collections
import re
import sys

entry_re = re.compile(r"^(\S+ \S+) \S+ \[\d+\] LOG:  (.*)$")
node_re = re.compile(r"^(\s*)(?:->  )?([A-Z][A-Za-z ]+?(?: on \S+(?: \S+)?| using \S+ on \S+(?: \S+)?)?)"
                     r"  \(cost=.*?\)(?: \(actual rows=(\d+) loops=(\d+)\))?")
buf_re = re.compile(r"Buffers: shared(?: hit=(\d+))?(?: read=(\d+))?")
label_re = re.compile(r"^\s*(SubPlan \d+|InitPlan \d+|CTE \w+|Trigger .*)")


def entries(path):
    with open(path, errors="replace") as f:
        cur = None
        for line in f:
            line = line.rstrip("\n")
            m = entry_re.match(line)
            if m:
                if cur:
                    yield cur
                cur = (m.group(1), [m.group(2)])
            elif cur and line.startswith("\t"):
                cur[1].append(line[1:])
        if cur:
            yield cur


def nodes(lines):
    """Plan nodes as [indent, name, rows, loops, hit, read, label]."""
    out, label, label_at = [], "", 0
    for line in lines:
        m = label_re.match(line)
        if m and "(cost=" not in line:
            label, label_at = m.group(1), len(line) - len(line.lstrip())
            continue
        m = node_re.match(line)
        if m:
            # A subplan's node hangs from its label, which sits where its
            # siblings' arrows do.
            at = label_at if label else len(m.group(1))
            out.append([at, m.group(2).strip(), int(m.group(3) or 0),
                        int(m.group(4) or 0), 0, 0, label])
            label = ""
            continue
        m = buf_re.search(line)
        if m and out and out[-1][4] == 0 and out[-1][5] == 0:
            out[-1][4], out[-1][5] = int(m.group(1) or 0), int(m.group(2) or 0)
    # A node's own blocks: its count less its direct children's.
    for i, n in enumerate(out):
        child = None
        for j in range(i + 1, len(out)):
            if out[j][0] <= n[0]:
                break
            if child is None or out[j][0] <= child:
                child = out[j][0]
                n[4] -= out[j][4]
                n[5] -= out[j][5]
    return out


def main():
    plans = collections.Counter()
    plan_ms = collections.Counter()
    by_node = collections.defaultdict(lambda: [0, 0, 0, 0, 0, "", ""])
    vacuums = []
    for when, lines in entries(sys.argv[1]):
        head = lines[0]
        if head.startswith("automatic vacuum") or head.startswith("automatic analyze"):
            vacuums.append(f"{when} {head}")
            continue
        m = re.match(r"duration: ([\d.]+) ms  plan:", head)
        if not m:
            continue
        at = next((i for i, l in enumerate(lines) if l.strip().startswith("Query Text:")), None)
        text = "?" if at is None else lines[at].strip()[len("Query Text:"):].strip()
        if at is not None and not text and at + 1 < len(lines):
            text = lines[at + 1].strip()  # a text that begins on its next line
        q = re.sub(r"\s+", " ", text)[:90]
        plans[q] += 1
        plan_ms[q] += float(m.group(1))
        for _, name, rows, loops, hit, read, label in nodes(lines):
            k = (q, (label + ": " if label else "") + name)
            s = by_node[k]
            s[0] += read
            s[1] += hit
            s[2] += 1
            s[3] += loops
            s[4] += rows * max(loops, 1)
            if read > 0:
                s[5] = s[5] or when
                s[6] = when
    print(f"== plans logged by statement ({sum(plans.values())}): count, total ms, statement")
    for q, c in plans.most_common(12):
        print(f"{c:7d} {plan_ms[q] / 1000:9.1f} s  {q}")
    print("== plan nodes by blocks read themselves: read, hit, plans, loops, rows, first and last"
          " plan that read, node, statement")
    for (q, name), s in sorted(by_node.items(), key=lambda kv: -kv[1][0])[:15]:
        span = f"{s[5][11:23]}-{s[6][11:23]}" if s[5] else "-"
        print(f"{s[0]:10d} {s[1]:11d} {s[2]:6d} {s[3]:9d} {s[4]:11d}  {span}  {name}  [{q[:60]}]")
    # The heartbeat path's own tables one by one, the rest counted.
    mine = [v for v in vacuums if re.search(r'\.public\.(servers|server_containers|server_metric_samples)"', v)]
    print(f"== automatic vacuums and analyzes: {len(vacuums)}, of which the server and inventory tables'")
    for v in mine:
        print(v)


main()
