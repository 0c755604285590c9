"""Chaos soak of vandrel: clients of every kind while the database is cut, slowed and
killed on a schedule; see scripts/chaos-soak.

The world: a throwaway PostgreSQL cluster (scripts/postgres.py) under FerretDB
(scripts/ferretdb.py), files from 1 B to 96 MiB written to it directly, and vandrel
reaching it only through a TCP forwarder of this run's own (scripts/tcp_forwarder.py).

The clients, over kept connections where HTTP allows:
  whole      downloads of whole files
  range      ranges at random places (206)
  revalidate If-None-Match with the file's tag (304)
  slow       downloads of the larger files read at a slow reader's pace
  dropper    downloads given up at a random point of the body
  probe      /ping and a small file in turn, a few times a second, for the
             recovery times
Every body is compared byte for byte with the stored bytes, or the range's slice, as
it arrives. A connection that ends before the declared length is a cut body; a body
with one differing byte is a wrong one, which makes the exit status non-zero.

The faults, in rounds of 90 s after a first quiet round:
  cut        the database path cut for 10-20 s in each round, refused (listener shut,
             connections reset) and blackholed (nothing passes) in turn
  delay      50 ms added to the database's round trips in every other round
  kill       FerretDB killed (SIGKILL) and restarted, twice
Printed: answers, wrong and cut bodies (each cut tied to the fault it met), 503s and
how long they took, each fault's recovery (seconds from its end to the first good
answer), /ping, and vandrel's RSS, threads and descriptors every 5 s with their trend.
"""
import argparse
import asyncio
import collections
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import gridfs
import pymongo

import body_check
import ferretdb
import postgres
from local_ports import free_port, wait_for_port

KIB = 1024
MIB = 1024 * KIB
ROUND = 90.0
CUT_AT = 40.0  # seconds into a round
KILL_AT = 75.0
KILL_ROUNDS = (2, 7)
DELAY_MS = 50
SAMPLE_EVERY = 5.0
# vandrel's operation timeout: the default. A cut body ends about this long after
# its fault began, and a fault's recovery must come within it.
TIMEOUT = 10.0
# No byte for this long ends a read on the client's side (vandrel's own bound on a
# write without progress is 60 s).
STALL = 75.0
SLOW_RATE = 512 * KIB
# vandrel's chunk cache, MiB: a quarter of the files' bytes, so that most deliveries
# of the larger files read the database while their bodies go out, and a fault can
# meet them there.
CACHE_MIB = 64
# The other downloads' pace at most: the soak shares the machine, and a few hundred
# MB/s in all keep every kind of request going without taking all of it.
FAST_RATE = 32 * MIB
DATABASE = "soak"
SIZES = [1, 100, 4 * KIB, 64 * KIB, 261119, 261120, 261121, MIB, 2 * MIB + 7, 4 * MIB, 8 * MIB, 8 * MIB + 1,
         16 * MIB, 32 * MIB, 64 * MIB, 96 * MIB] + [4 * KIB + n for n in range(24)]

CACHE = os.environ.get("VANDREL_CACHE", os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                                                      "vandrel"))
FERRETDB = os.environ.get("FERRETDB_BIN", os.path.join(CACHE, "ferretdb-v1.24.2", "ferretdb"))


def now():
    return time.monotonic()


class StoredFile:
    def __init__(self, file_id, size, md5, data):
        self.id, self.size, self.md5, self.data = str(file_id), size, md5, data

    @property
    def path(self):
        return f"/{self.id}/f"

    @property
    def tag(self):
        return f"{self.id}_{self.md5}"


def write_files(uri):
    client = pymongo.MongoClient(uri)
    postgres.create_gridfs_indexes(client, DATABASE)
    bucket = gridfs.GridFS(client[DATABASE])
    rng = random.Random(7)
    files = []
    for size in SIZES:
        data = rng.randbytes(size)
        file_id = bucket.put(data, filename="f", contentType="application/octet-stream")
        md5 = client[DATABASE]["fs.files"].find_one({"_id": file_id})["md5"]
        files.append(StoredFile(file_id, size, md5, data))
    client.close()
    return files


# ---- the faults ------------------------------------------------------------------------

class Fault:
    def __init__(self, kind, start, end=None):
        self.kind, self.start, self.end = kind, start, end
        self.recovered = None  # seconds from the end to the first good answer
        self.ping_recovered = None
        self.cuts = 0
        self.answers_503 = 0

    def label(self, origin):
        return f"{self.kind} at {self.start - origin:.0f} s"


class Chaos:
    """Runs the faults' schedule and keeps the record of what happened when."""

    def __init__(self, forwarder, restart_ferretdb, kill_ferretdb, seconds, rng):
        self.forwarder, self.restart_ferretdb, self.kill_ferretdb = forwarder, restart_ferretdb, kill_ferretdb
        self.seconds, self.rng = seconds, rng
        self.faults = []
        self.delays = []  # (start, end) of each 50 ms span
        self.origin = now()

    async def command(self, line):
        self.forwarder.stdin.write((line + "\n").encode())
        self.forwarder.stdin.flush()
        answer = await asyncio.get_running_loop().run_in_executor(None, self.forwarder.stdout.readline)
        if answer.decode().strip() != f"ok {line}":
            raise RuntimeError(f"the forwarder did not take {line!r}: {answer!r}")

    async def until(self, at):
        await asyncio.sleep(max(0.0, self.origin + at - now()))

    async def run(self):
        rounds = int(self.seconds // ROUND)
        modes = ["refuse", "blackhole"]
        for number in range(1, rounds):
            begin = number * ROUND
            if number % 2 == 1:
                await self.until(begin)
                await self.command(f"delay {DELAY_MS}")
                self.delays.append([now(), None])
            elif self.delays and self.delays[-1][1] is None:
                await self.until(begin)
                await self.command("delay 0")
                self.delays[-1][1] = now()
            await self.until(begin + CUT_AT)
            mode = modes[number % 2]
            fault = Fault(f"cut ({mode})", now())
            self.faults.append(fault)
            await self.command(mode)
            await asyncio.sleep(self.rng.uniform(10, 20))
            await self.command("open")
            fault.end = now()
            if number in KILL_ROUNDS:
                await self.until(begin + KILL_AT)
                fault = Fault("FerretDB killed", now())
                self.faults.append(fault)
                await asyncio.get_running_loop().run_in_executor(None, self.kill_ferretdb)
                await asyncio.sleep(2)
                await asyncio.get_running_loop().run_in_executor(None, self.restart_ferretdb)
                fault.end = now()
        if self.delays and self.delays[-1][1] is None:
            await self.command("delay 0")
            self.delays[-1][1] = now()

    def fault_at(self, moment):
        """The fault that a cut at `moment` met: one that was on, or had ended less than
        a timeout before (a delivery waits up to one timeout for the database)."""
        for fault in reversed(self.faults):
            if fault.start <= moment <= (fault.end or moment) + TIMEOUT + 2:
                return fault
        return None

    def delayed_at(self, moment):
        return any(start <= moment <= (end or moment) for start, end in self.delays)

    def good_answer(self, moment, ping):
        """Notes a good answer: the first after a fault's end is its recovery."""
        for fault in self.faults:
            if fault.end is not None and moment >= fault.end:
                if fault.recovered is None:
                    fault.recovered = moment - fault.end
                if ping and fault.ping_recovered is None:
                    fault.ping_recovered = moment - fault.end


# ---- the clients -----------------------------------------------------------------------

class Record:
    """What every client saw."""

    def __init__(self):
        self.answers = collections.Counter()
        self.bodies = body_check.Tally()
        self.cuts = []  # (moment, kind, bytes received of expected, fault or None)
        self.dropped = 0
        self.failures = collections.Counter()
        self.seconds_503 = []
        self.ping_ms = []
        self.bytes = 0


class Cut(Exception):
    pass


async def read_head(reader):
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), STALL)
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            fields[name.strip().lower()] = value.strip()
    return int(lines[0].split(" ")[1]), fields


async def read_body(reader, check, length, record, stop_at, pace, give_up_at=None):
    """Reads `length` bytes into `check`; returns False when the client gave up at
    `give_up_at`, or at the soak's end. Raises Cut when the connection ends first."""
    left = length
    while left > 0:
        if (give_up_at is not None and check.received >= give_up_at) or now() >= stop_at:
            return False
        piece = await asyncio.wait_for(reader.read(min(left, 64 * KIB if pace < MIB else 1 * MIB)), STALL)
        if not piece:
            raise Cut()
        check.feed(piece)
        left -= len(piece)
        record.bytes += len(piece)
        await asyncio.sleep(len(piece) / pace)
    return True


class Client:
    def __init__(self, kind, port, files, record, chaos, stop_at, seed):
        self.kind, self.port, self.files, self.record, self.chaos = kind, port, files, record, chaos
        self.stop_at, self.rng = stop_at, random.Random(seed)
        self.reader = self.writer = None

    async def connect(self):
        limit = 64 * KIB if self.kind == "slow" else 1 * MIB
        self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port, limit=limit)

    def close(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None

    def pick(self):
        if self.kind in ("slow", "dropper"):
            return self.rng.choice([f for f in self.files if f.size >= 4 * MIB])
        if self.kind == "whole" and self.rng.random() < 0.7:
            return self.rng.choice([f for f in self.files if f.size <= 4 * MIB])
        return self.rng.choice(self.files)

    async def run(self):
        while now() < self.stop_at:
            try:
                if self.writer is None:
                    await self.connect()
                keep = await self.one()
                if not keep:
                    self.close()
            except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError) as e:
                self.record.failures[f"{self.kind}: {type(e).__name__}"] += 1
                self.close()
                await asyncio.sleep(0.2)
            if self.kind == "probe":
                await asyncio.sleep(0.25)
        self.close()

    async def one(self):
        """One request and its answer; False when the connection must be closed."""
        if self.kind == "probe":
            ping = self.rng.random() < 0.5
            target = None if ping else self.rng.choice([f for f in self.files if f.size <= 64 * KIB])
        else:
            ping, target = False, self.pick()
        fields = []
        first = last = None
        if ping:
            path = "/ping"
        else:
            path = target.path
            if self.kind == "range" and target.size > 1:
                first = self.rng.randrange(target.size)
                last = min(target.size - 1, first + self.rng.choice([0, 1000, 300 * KIB, 5 * MIB]))
                fields.append(f"Range: bytes={first}-{last}")
            elif self.kind == "revalidate":
                fields.append(f"If-None-Match: {target.tag}")
        request = f"GET {path} HTTP/1.1\r\nHost: soak\r\n" + "".join(f + "\r\n" for f in fields) + "\r\n"
        started = now()
        self.writer.write(request.encode())
        await self.writer.drain()
        status, head = await read_head(self.reader)
        self.record.answers[(self.kind, status)] += 1
        length = int(head.get("content-length", "0"))
        if status == 503:
            self.record.seconds_503.append(now() - started)
            fault = self.chaos.fault_at(started)
            if fault is not None:
                fault.answers_503 += 1
            await asyncio.wait_for(self.reader.readexactly(length), STALL)
            return head.get("connection", "").lower() != "close"
        if ping:
            body = await asyncio.wait_for(self.reader.readexactly(length), STALL)
            self.record.ping_ms.append((now() - started) * 1000)
            if status == 200 and body == b"ack":
                self.chaos.good_answer(now(), ping=True)
            elif not (status == 404 and body == b"nak"):
                self.record.failures[f"ping answered {status} {body[:16]!r}"] += 1
            return True
        if self.kind == "revalidate":
            if status == 304:
                self.chaos.good_answer(now(), ping=False)
            else:
                self.record.failures[f"revalidation answered {status}"] += 1
                await asyncio.wait_for(self.reader.readexactly(length), STALL)
            return True
        expected = target.data
        if first is not None:
            if status != 206 or head.get("content-range") != f"bytes {first}-{last}/{target.size}":
                self.record.failures[f"range answered {status} {head.get('content-range')}"] += 1
                return False
            expected = memoryview(target.data)[first:last + 1]
        elif status != 200:
            self.record.failures[f"{self.kind} answered {status}"] += 1
            return False
        if length != len(expected):
            self.record.bodies.add(body_check.WRONG, f"{path}: Content-Length {length}, stored {len(expected)}")
            return False
        check = body_check.Piecewise(expected)
        what = f"{path} {f'bytes {first}-{last}' if first is not None else 'whole'}"
        give_up = self.rng.randrange(max(1, length)) if self.kind == "dropper" else None
        pace = SLOW_RATE if self.kind == "slow" else FAST_RATE
        try:
            finished = await read_body(self.reader, check, length, self.record, self.stop_at, pace, give_up)
        except (Cut, ConnectionResetError, asyncio.TimeoutError) as e:
            self.note_cut(check, what, started, type(e).__name__)
            return False
        if not finished:
            self.record.dropped += 1
            if check.outcome() == body_check.WRONG:
                self.record.bodies.add(body_check.WRONG, f"{what}: first difference at {check.first_difference}")
            return False
        outcome = check.outcome()
        self.record.bodies.add(outcome, f"{what}: first difference at {check.first_difference}")
        if outcome == body_check.GOOD:
            self.chaos.good_answer(now(), ping=False)
        return True

    def note_cut(self, check, what, started, how):
        if check.first_difference is not None:
            self.record.bodies.add(body_check.WRONG, f"{what}: first difference at {check.first_difference}, "
                                                     f"then the connection ended ({how})")
            return
        self.record.bodies.add(body_check.CUT)
        moment = now()
        fault = self.chaos.fault_at(moment)
        if fault is not None:
            fault.cuts += 1
        self.record.cuts.append((moment, started, self.kind, check.received, len(check.expected), fault, how))


# ---- vandrel's resources ---------------------------------------------------------------

def resources(pid):
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return (int(fields["VmRSS"].split()[0]) / KIB, int(fields["Threads"]), len(os.listdir(f"/proc/{pid}/fd")))


async def sample(pid, samples, origin, stop_at):
    while now() < stop_at:
        try:
            samples.append((now() - origin, *resources(pid)))
        except (OSError, KeyError):
            return
        await asyncio.sleep(SAMPLE_EVERY)


def slope(points):
    """Least-squares slope of (x, y) points, per unit of x."""
    if len(points) < 2:
        return float("nan")
    mx = statistics.fmean(x for x, _ in points)
    my = statistics.fmean(y for _, y in points)
    var = sum((x - mx) ** 2 for x, _ in points)
    return sum((x - mx) * (y - my) for x, y in points) / var if var else float("nan")


# ---- the report ------------------------------------------------------------------------

def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


def report(record, chaos, samples, seconds, clients, load_before, load_after):
    origin = chaos.origin
    out = [f"chaos soak: {seconds / 60:.1f} min, {clients} clients, {len(SIZES)} files of 1 B to "
           f"{max(SIZES) // MIB} MiB ({sum(SIZES) / MIB:.0f} MiB), vandrel's cache {CACHE_MIB} MiB; the machine's "
           f"load average {load_before:.1f} at the start, "
           f"{load_after:.1f} at the end", ""]
    answers = collections.defaultdict(collections.Counter)
    for (kind, status), count in record.answers.items():
        answers[kind][status] += count
    out.append("| client | answers |")
    out.append("|---|---|")
    for kind in sorted(answers):
        out.append(f"| {kind} | " + ", ".join(f"{s}: {c:,}" for s, c in sorted(answers[kind].items())) + " |")
    out += ["", f"Bodies compared byte for byte: {record.bodies.checked:,} ({record.bytes / 1e9:.1f} GB received); "
                f"**wrong: {record.bodies.wrong}**; cut: {record.bodies.cut}; given up by the clients (the "
                f"droppers', and reads still going at the soak's end): {record.dropped:,}."]
    for wrong in record.bodies.wrongs:
        out.append(f"  WRONG: {wrong}")
    failures = ", ".join(f"{k}: {v}" for k, v in sorted(record.failures.items())) or "none"
    out.append(f"Other client-side failures: {failures}.")
    if record.seconds_503:
        s = record.seconds_503
        out.append(f"503s: {len(s):,}, answered after {min(s):.2f} s (least), {statistics.median(s):.2f} s "
                   f"(median), {max(s):.2f} s (most).")
    else:
        out.append("503s: none.")
    pings = record.ping_ms
    out.append(f"/ping: {len(pings):,} answers, p50 {percentile(pings, 50):.1f} ms, p99 {percentile(pings, 99):.1f} "
               f"ms, most {max(pings, default=float('nan')):.0f} ms (outages included).")
    out += ["", "| fault | length s | 503s | cut bodies | first good answer after its end, s | first ack, s |",
            "|---|---:|---:|---:|---:|---:|"]
    for fault in chaos.faults:
        length = (fault.end - fault.start) if fault.end else float("nan")

        def fmt(value):
            if value is None:
                return "none"
            return f"{value:.2f}" + (" (over the timeout)" if value > TIMEOUT else "")
        out.append(f"| {fault.label(origin)} | {length:.1f} | {fault.answers_503} | {fault.cuts} | "
                   f"{fmt(fault.recovered)} | {fmt(fault.ping_recovered)} |")
    spans = ", ".join(f"{s - origin:.0f}-{e - origin:.0f} s" for s, e in chaos.delays if e)
    out.append(f"\n{DELAY_MS} ms added to each database round trip during {spans or 'no span'}.")
    unexplained = [c for c in record.cuts if c[5] is None]
    def met(fault, moment):
        if fault:
            return fault.label(origin)
        return "during the added delay, no fault" if chaos.delayed_at(moment) else "NO FAULT"
    if record.cuts:
        out.append("")
        out.append("Cut bodies: " + "; ".join(
            f"{kind} at {moment - origin:.0f} s, {got:,} of {want:,} bytes after {moment - began:.1f} s "
            f"({met(fault, moment)})" for moment, began, kind, got, want, fault, _ in record.cuts[:40])
            + ("; ..." if len(record.cuts) > 40 else ""))
    if unexplained:
        out.append(f"Cut bodies that met no fault: {len(unexplained)}.")
    out += ["", "vandrel's resources (sampled every 5 s), by round of 90 s:", "",
            "| round | RSS MiB min | median | max | threads max | descriptors max |", "|---:|---:|---:|---:|---:|---:|"]
    by_round = collections.defaultdict(list)
    for moment, rss, threads, fds in samples:
        by_round[int(moment // ROUND)].append((rss, threads, fds))
    for number in sorted(by_round):
        rows = by_round[number]
        rss = [r for r, _, _ in rows]
        out.append(f"| {number + 1} | {min(rss):.0f} | {statistics.median(rss):.0f} | {max(rss):.0f} | "
                   f"{max(t for _, t, _ in rows)} | {max(f for _, _, f in rows)} |")
    after_first = [s for s in samples if s[0] >= ROUND]
    if after_first:
        per_10min = 600.0
        out.append("")
        out.append(f"Trend after the first round (least squares, per 10 minutes): RSS "
                   f"{slope([(s[0], s[1]) for s in after_first]) * per_10min:+.1f} MiB, threads "
                   f"{slope([(s[0], s[2]) for s in after_first]) * per_10min:+.1f}, descriptors "
                   f"{slope([(s[0], s[3]) for s in after_first]) * per_10min:+.1f}; most threads "
                   f"{max(s[2] for s in samples)}, most descriptors {max(s[3] for s in samples)}.")
    return "\n".join(out)


# ---- the run ---------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vandrel", required=True)
    parser.add_argument("--minutes", type=float, default=22.0, help="length of the soak (at most 28)")
    parser.add_argument("--out", help="folder for the report, the samples and vandrel's logs (kept)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if not 1.5 <= args.minutes <= 28:
        sys.exit("--minutes must be between 1.5 and 28")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("the soak took too long"))
    signal.signal(signal.SIGINT, lambda *_: sys.exit("the soak was interrupted"))
    seconds = args.minutes * 60
    out = args.out or tempfile.mkdtemp(prefix="vandrel-soak-out-")
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="vandrel-soak-")
    log = open(os.path.join(out, "databases.log"), "ab")
    processes = {}
    cluster = None
    try:
        print(f"chaos soak: the world in {work}, the logs in {out}", flush=True)
        cluster = postgres.Cluster(os.path.join(work, "postgres"), free_port(), log)
        db_port, forward_port, port = free_port(), free_port(), free_port()
        ferret_dir = os.path.join(work, "ferretdb")
        os.makedirs(ferret_dir)

        def start_ferretdb():
            processes["ferretdb"] = ferretdb.start(FERRETDB, ferret_dir, db_port, log, cluster.url)
            ferretdb.wait_for_ping(f"mongodb://127.0.0.1:{db_port}", processes["ferretdb"], timeout=60)

        def kill_ferretdb():
            processes["ferretdb"].kill()
            processes["ferretdb"].wait()

        start_ferretdb()
        print("chaos soak: writing the files", flush=True)
        files = write_files(f"mongodb://127.0.0.1:{db_port}")
        cluster.add_gridfs_containment_indexes(DATABASE)
        processes["forwarder"] = subprocess.Popen(
            [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "tcp_forwarder.py"),
             str(forward_port), str(db_port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if processes["forwarder"].stdout.readline().strip() != b"ready":
            sys.exit("the forwarder did not start")
        processes["vandrel"] = subprocess.Popen(
            [args.vandrel, "-database", DATABASE, "-uri", f"mongodb://127.0.0.1:{forward_port}", "-listen",
             f"127.0.0.1:{port}", "-cpucores", "2", "-cache", str(CACHE_MIB),
             "-accesslog", os.path.join(out, "access.log")],
            stdout=open(os.path.join(out, "vandrel.out"), "wb"), stderr=open(os.path.join(out, "vandrel.err"), "wb"))
        if not wait_for_port(port, processes["vandrel"]):
            sys.exit("vandrel did not start")

        record = Record()
        chaos = Chaos(processes["forwarder"], start_ferretdb, kill_ferretdb, seconds, random.Random(args.seed))
        stop_at = chaos.origin + seconds
        kinds = ["whole"] * 8 + ["range"] * 4 + ["revalidate"] * 3 + ["slow"] * 3 + ["dropper"] * 3 + ["probe"]
        samples = []
        load_before = os.getloadavg()[0]
        print(f"chaos soak: {len(kinds)} clients for {args.minutes:g} min", flush=True)

        async def soak():
            clients = [Client(kind, port, files, record, chaos, stop_at, args.seed * 1000 + n).run()
                       for n, kind in enumerate(kinds)]
            sampler = asyncio.create_task(sample(processes["vandrel"].pid, samples, chaos.origin, stop_at))
            faults = asyncio.create_task(chaos.run())
            await asyncio.wait_for(asyncio.gather(*clients, faults, sampler), seconds + STALL + 30)

        asyncio.run(soak())
        alive = processes["vandrel"].poll() is None
        text = report(record, chaos, samples, seconds, len(kinds), load_before, os.getloadavg()[0])
        with open(os.path.join(out, "samples.csv"), "w") as f:
            f.write("seconds,rss_mib,threads,descriptors\n")
            f.writelines(f"{t:.1f},{r:.1f},{n},{d}\n" for t, r, n, d in samples)
        with open(os.path.join(out, "report.md"), "w") as f:
            f.write(text + "\n")
        print(text)
        print(f"\nchaos soak: the report, the samples and vandrel's logs are in {out}")
        if not alive:
            print("FAIL vandrel has ended", file=sys.stderr)
            return 1
        if record.bodies.wrong:
            body_check.alarm(f"{record.bodies.wrong} wrong bodies")
            return 1
        print("ok: no wrong byte")
        return 0
    finally:
        for name in ("vandrel", "forwarder", "ferretdb"):
            proc = processes.get(name)
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
        if cluster is not None:
            cluster.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
