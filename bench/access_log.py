"""What vandrel's access log costs, and whether it holds what was asked of the server.

The system "vandrel+log" is the same binary with the same flags as "vandrel", plus
`-accesslog` to a file in the run's folder, as a production server writes it. It
takes its turn beside vandrel in the scenarios whose figure is a rate of requests
(small files, revalidations, /ping), so that the cost of a line per request shows
as the ratio of the two rates within one run.

The log is read as it grows: before and after each round the reader waits until
the writer thread has written what the server has answered (it writes within half a
second of a line), so that a round's lines are its own, not the warm-up's or the
checks'. Every line is matched against the combined format with the duration, and
its status tallied.
"""
import collections
import re
import statistics
import time

SYSTEM = "vandrel+log"
# The system it is compared with: the same binary and flags without the log.
BASE = "vandrel"
# The writer thread writes a line within 0.5 s of it: the log has settled once it
# stayed the same over longer than that...
SETTLE_INTERVAL = 0.75
# ...and a wait for that lasts at most this long.
SETTLE_WAIT = 15.0
# The server's own log says this when lines were dropped or a write failed.
SERVER_LOG_MARK = b"access log:"

# address - user [time] "request" status bytes "referer" "user agent" seconds
LINE = re.compile(rb'^\S+ - - \[[^\]]+\] "[^"]*" (?P<status>\d{3}) \d+ "[^"]*" "[^"]*" \d+\.\d{3}$')


class Reader:
    """Counts and checks the lines of one access log as it grows."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""
        self.lines = 0
        self.malformed = 0
        self.samples = []  # the first few malformed lines, for the report
        self.statuses = collections.Counter()

    def read(self):
        """Reads what was written since the last call; returns the count of whole lines."""
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return self.lines
        self.offset += len(data)
        *whole, self.partial = (self.partial + data).split(b"\n")
        for line in whole:
            self.lines += 1
            match = LINE.match(line)
            if match:
                self.statuses[match["status"].decode()] += 1
                continue
            self.malformed += 1
            if len(self.samples) < 3:
                self.samples.append(line[:200].decode("ascii", "replace"))
        return self.lines

    def settled(self):
        """The count of lines once the writer thread has written what it holds."""
        deadline = time.monotonic() + SETTLE_WAIT
        count = self.read()
        while time.monotonic() < deadline:
            time.sleep(SETTLE_INTERVAL)
            now = self.read()
            if now == count:
                break
            count = now
        return count

    def summary(self, server_log):
        """The whole log's figures, and what the server's own log said of it."""
        self.read()
        said = [line.decode("utf-8", "replace") for line in server_log.read_bytes().splitlines()
                if SERVER_LOG_MARK in line]
        return {"path": str(self.path), "lines": self.lines, "bytes": self.offset,
                "unfinished_line": bool(self.partial), "malformed": self.malformed,
                "malformed_samples": self.samples, "statuses": dict(sorted(self.statuses.items())),
                "server_said": said[:10]}


def ratio(a, b, key):
    return a[key] / b[key] if a and b and b[key] else float("nan")


def render(results, logs, fmt):
    """The cost table (vandrel+log against vandrel, per round and as medians) and the
    check of the lines written against the answers the loads counted."""
    rows = [(scenario, by_system[BASE], by_system[SYSTEM]) for scenario, (by_system, _, _) in results
            if BASE in by_system and SYSTEM in by_system]
    if not rows:
        return []
    lines = ["", f"The access log's cost: {SYSTEM} is vandrel with the same flags plus `-accesslog <file>` (a "
             "file in the run's folder on the machine's disk); both take turns within each round. Per-round ratio: "
             f"{SYSTEM}'s rate over vandrel's of the same round; their median is what a load on the machine that "
             "changes from round to round moves less than the ratio of the two medians.",
             "",
             f"| scenario | vandrel rate per round | {SYSTEM} rate per round | per-round ratio | median per-round "
             f"ratio | ratio of medians | p99 ms vandrel vs {SYSTEM} | CPU/10k vandrel vs {SYSTEM} |",
             "|---|---|---|---|---:|---:|---:|---:|"]
    for scenario, base, logged in rows:
        plain = [r["rate"] for r in base["rounds"]]
        with_log = [r["rate"] for r in logged["rounds"]]
        paired = [w / p for p, w in zip(plain, with_log) if p]
        median = statistics.median(paired) if paired else float("nan")
        lines.append(
            f"| {scenario.label} | {' / '.join(fmt(r) for r in plain)} | {' / '.join(fmt(r) for r in with_log)} | "
            f"{' / '.join(f'{r:.3f}' for r in paired)} | {median:.3f} | {ratio(logged, base, 'rate'):.3f} | "
            f"{fmt(base['p99_ms'])} vs "
            f"{fmt(logged['p99_ms'])} | {fmt(base['cpu_per'], 2)} vs {fmt(logged['cpu_per'], 2)} |")
    lines += ["", "Lines written against answers counted, per round (the answers wrk or the Python client "
              "received; wrk's requests still in flight when its time ran out are answered and logged too, but "
              "not counted by wrk: up to one per connection more).", "",
              "| scenario | answers per round | lines per round | lines − answers |",
              "|---|---|---|---|"]
    for scenario, _, logged in rows:
        answers = [r["responses"] for r in logged["rounds"]]
        written = [r["log_lines"] for r in logged["rounds"]]
        lines.append(f"| {scenario.label} | {' / '.join(f'{a:,.0f}' for a in answers)} | "
                     f"{' / '.join(f'{w:,.0f}' for w in written)} | "
                     f"{' / '.join(f'{w - a:+,.0f}' for a, w in zip(answers, written))} |")
    if logs:
        lines += ["", "The whole logs (checks, warm-ups and rounds): every line matched against the combined "
                  "format with the duration.", "",
                  "| database | lines | MB | malformed | statuses | the server's log on the access log |",
                  "|---|---:|---:|---:|---|---|"]
        for database, s in logs.items():
            statuses = ", ".join(f"{k}: {v:,}" for k, v in s["statuses"].items()) or "-"
            said = "; ".join(s["server_said"]) or "nothing"
            lines.append(f"| {database} | {s['lines']:,} | {s['bytes'] / 1e6:.1f} | {s['malformed']} | {statuses} | "
                         f"{said} |")
    return lines
