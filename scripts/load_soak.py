"""Load and soak run of vandrel against a local FerretDB; see scripts/load-soak.

Phases:
  idle    vandrel started and warmed up (every kind of request once).
  load    N concurrent connections for --load-seconds: half of them idle keep-alive
          (a ping now and then, inside the server's 60 s idle wait), half downloading
          files over kept connections, with pings, revalidations (304) and misses (404).
          With --slow-downloads K, K of the downloading connections read the largest
          file over and over at --slow-rate KiB/s, as clients on a slow network do.
  soak    --soak-seconds of mixed traffic on fewer connections, in --soak-rounds
          rounds: downloads, pings, revalidations, misses, downloads dropped
          halfway, malformed heads, HEAD.
After the load and after each soak round every client connection is closed and the
server is given a short while to settle; its resources must then be back near the
idle level. Memory at rest is printed after each round, to show whether it levels off.

vandrel's resources come from /proc: descriptors (split into HTTP connections,
database connections and the rest), threads and resident memory. The database
connections are a pool that never shrinks, so they are bounded by its size rather
than compared with the idle count.
"""
import argparse
import asyncio
import collections
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pymongo
from bson import Binary, ObjectId

import body_check
import ferretdb
from local_ports import free_port, wait_for_port

KIB = 1024
MIB = 1024 * KIB
RUN_BOUND = 570  # seconds; the wrapper kills the run at 600
REQUEST_BOUND = 60.0  # no single request of the load may take longer
IDLE_PING_EVERY = 40.0  # below the server's 60 s idle wait
SETTLE_BOUND = 30.0
POOL_SIZE = 100  # the driver's default maxPoolSize
# How far "near idle" reaches after the load.
THREAD_SLACK = 2
OTHER_FD_SLACK = 2
# Memory that stays after the load without being a leak: freed memory that the allocator
# keeps for reuse (arenas, thread stacks), and the read buffer of each pooled database
# connection, which the driver keeps at the size of the largest reply it has read (here
# the largest file's batch, 4 MiB, rounded up to a power of two).
ALLOCATOR_SLACK_KIB = 64 * KIB
KEPT_PER_DB_CONNECTION_KIB = 8 * KIB

CACHE = os.environ.get("VANDREL_CACHE", os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                                                      "vandrel"))
FERRETDB = os.environ.get("FERRETDB_BIN", os.path.join(CACHE, "ferretdb-v1.24.2", "ferretdb"))


# ---- vandrel's resources --------------------------------------------------------------

def socket_ports():
    """inode -> (local port, remote port) for every TCP socket of the machine."""
    ports = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                for line in list(lines)[1:]:
                    fields = line.split()
                    ports[fields[9]] = (int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16))
        except FileNotFoundError:
            pass
    return ports


class Sample:
    def __init__(self, pid, http_port, db_port):
        ports = socket_ports()
        self.http = self.db = self.other = 0
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except FileNotFoundError:
                continue
            local, remote = ports.get(link[len("socket:["):-1], (0, 0)) if link.startswith("socket:[") else (0, 0)
            if local == http_port and remote != 0:
                self.http += 1
            elif remote == db_port:
                self.db += 1
            else:
                self.other += 1
        with open(f"/proc/{pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status)
        self.threads = int(fields["Threads"])
        self.rss_kib = int(fields["VmRSS"].split()[0])

    @property
    def fds(self):
        return self.http + self.db + self.other


class Peak:
    """The largest value of each resource among samples."""

    def __init__(self):
        self.http = self.db = self.other = self.threads = self.rss_kib = self.fds = 0

    def add(self, sample):
        for name in ("http", "db", "other", "threads", "rss_kib", "fds"):
            setattr(self, name, max(getattr(self, name), getattr(sample, name)))


async def sample_while(pid, http_port, db_port, peak, running, every):
    """Samples until every client of the phase is done (`running` is cleared)."""
    while running.is_set():
        peak.add(Sample(pid, http_port, db_port))
        await asyncio.sleep(every)


def settle(pid, http_port, db_port, idle):
    """Waits until the connections are gone and the threads are back, within a bound."""
    deadline = time.monotonic() + SETTLE_BOUND
    while True:
        sample = Sample(pid, http_port, db_port)
        if (sample.http == 0 and sample.threads <= idle.threads) or time.monotonic() > deadline:
            return sample
        time.sleep(0.5)


# ---- HTTP over asyncio ------------------------------------------------------------------

class Stats:
    def __init__(self):
        self.answers = collections.Counter()
        self.failures = collections.Counter()
        self.bytes = 0
        self.bodies = body_check.Tally()

    def text(self):
        answers = " ".join(f"{k}:{v}" for k, v in sorted(self.answers.items(), key=lambda item: str(item[0])))
        failures = " ".join(f"{k}:{v}" for k, v in sorted(self.failures.items())) or "none"
        return f"answers {answers}; body bytes {self.bytes}; {self.bodies.text()}; client-side failures {failures}"


async def read_checked(reader, length, expected, stats, what):
    """Reads a body of `length` bytes; one that the connection's end cuts short is
    counted as cut (or wrong, when what came differs from `expected`) before the
    error goes on."""
    try:
        return await reader.readexactly(length)
    except asyncio.IncompleteReadError as cut:
        right = expected is None or cut.partial == expected[:len(cut.partial)]
        stats.bodies.add(body_check.CUT if right else body_check.WRONG, f"{what}: cut after {len(cut.partial)} bytes")
        raise


async def exchange(reader, writer, request, expect_body=True, stats=None, expected=None):
    """Sends one request and reads its answer; returns (status, fields, body). With
    `stats`, a body cut short is counted there (see read_checked)."""
    writer.write(request)
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            fields[name.strip().lower()] = value.strip()
    length = int(fields.get("content-length", "0"))
    if not expect_body or status == 304:
        body = b""
    elif stats is not None:
        body = await read_checked(reader, length, expected if status == 200 else None, stats, lines[0])
    else:
        body = await reader.readexactly(length)
    return status, fields, body


def get(path, fields=()):
    extra = "".join(f"{name}: {value}\r\n" for name, value in fields)
    return f"GET {path} HTTP/1.1\r\nHost: load\r\n{extra}\r\n".encode()


class Files:
    def __init__(self, ids, sizes, tags, data):
        self.ids, self.sizes, self.tags, self.data = ids, sizes, tags, data


async def one_request(reader, writer, files, rng, stats):
    """One request of the mix over a kept connection; returns False when the connection
    must be given up."""
    roll = rng.random()
    index = rng.randrange(len(files.ids))
    if roll < 0.10:
        status, _, body = await exchange(reader, writer, get("/ping"))
        ok = status == 200 and body == b"ack"
    elif roll < 0.30:
        revalidation = get(f"/{files.ids[index]}/f", [("If-None-Match", files.tags[index])])
        status, _, _ = await exchange(reader, writer, revalidation)
        ok = status == 304
    elif roll < 0.35:
        status, _, _ = await exchange(reader, writer, get(f"/{ObjectId()}/missing"))
        ok = status == 404
    else:
        status, _, body = await exchange(reader, writer, get(f"/{files.ids[index]}/f"), stats=stats,
                                         expected=files.data[index])
        ok = status == 200 and body == files.data[index]
        if status == 200:
            stats.bodies.add(body_check.GOOD if ok else body_check.WRONG,
                             f"/{files.ids[index]}/f: {len(body)} bytes, {files.sizes[index]} stored")
        stats.bytes += len(body)
    stats.answers[status] += 1
    if not ok:
        stats.failures[f"unexpected {status}"] += 1
    return True


async def keep_connecting(port, stats, stop_at, seed, use, limit=4 * MIB):
    """Opens connection after connection until `stop_at` and hands each to `use`
    with this client's random source; a failure is counted and the next one follows."""
    rng = random.Random(seed)
    while time.monotonic() < stop_at:
        writer = None
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=limit)
            await use(reader, writer, rng)
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError) as failure:
            stats.failures[type(failure).__name__] += 1
            await asyncio.sleep(0.1)
        finally:
            if writer is not None:
                writer.close()


async def requests_in_a_row(reader, writer, files, rng, stats, stop_at, most):
    for _ in range(rng.randint(1, most)):
        if time.monotonic() >= stop_at:
            break
        await asyncio.wait_for(one_request(reader, writer, files, rng, stats), REQUEST_BOUND)


SLOW_PIECE = 16 * KIB


async def slow_download(reader, writer, files, stats, rate_kib):
    """One download of the largest file, read in small pieces at `rate_kib` KiB/s."""
    writer.write(get(f"/{files.ids[-1]}/slow"))
    await writer.drain()
    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), REQUEST_BOUND)
    status = int(head.split(b" ")[1])
    stats.answers[status] += 1
    if status != 200:
        stats.failures[f"unexpected {status}"] += 1
        return False
    left = files.sizes[-1]
    pause = SLOW_PIECE / (rate_kib * KIB)
    check = body_check.Piecewise(files.data[-1])
    while left > 0:
        piece = await asyncio.wait_for(reader.read(min(left, SLOW_PIECE)), REQUEST_BOUND)
        if not piece:
            stats.failures["slow download cut"] += 1
            stats.bodies.add(check.outcome(), f"slow download: cut after {check.received} bytes, first difference "
                                              f"at {check.first_difference}")
            return False
        check.feed(piece)
        left -= len(piece)
        stats.bytes += len(piece)
        await asyncio.sleep(pause)
    stats.bodies.add(check.outcome(), f"slow download: first difference at {check.first_difference}")
    return check.outcome() == body_check.GOOD


async def slow_downloader(port, files, stats, stop_at, seed, rate_kib):
    async def use(reader, writer, rng):
        while time.monotonic() < stop_at and await slow_download(reader, writer, files, stats, rate_kib):
            pass
    # A small buffer, so that the client's pace reaches the server through TCP.
    await keep_connecting(port, stats, stop_at, seed, use, limit=SLOW_PIECE)


async def downloader(port, files, stats, stop_at, seed):
    async def use(reader, writer, rng):
        await requests_in_a_row(reader, writer, files, rng, stats, stop_at, 30)
    await keep_connecting(port, stats, stop_at, seed, use)


async def idler(port, stats, stop_at):
    writer = None
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        while True:
            status, _, body = await asyncio.wait_for(exchange(reader, writer, get("/ping")), REQUEST_BOUND)
            stats.answers[status] += 1
            if body != b"ack":
                stats.failures["ping without ack"] += 1
            if time.monotonic() + IDLE_PING_EVERY >= stop_at:
                await asyncio.sleep(max(0.0, stop_at - time.monotonic()))
                return
            await asyncio.sleep(IDLE_PING_EVERY)
    except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError) as failure:
        stats.failures["idle: " + type(failure).__name__] += 1
    finally:
        if writer is not None:
            writer.close()


MALFORMED_HEADS = [b"GET / HTTP/9.9\r\nHost: x\r\n\r\n", b"GET /ping HTTP/1.1\r\n\r\n",
                   b"GET /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
                   b"\x00\x01\x02\r\n\r\n", b"GET /ping HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 40000 + b"\r\n\r\n"]


async def soak_client(port, files, stats, stop_at, seed):
    """Mixed traffic: the request mix, plus dropped downloads, malformed heads and HEAD."""
    async def use(reader, writer, rng):
        roll = rng.random()
        if roll < 0.05:  # a download dropped halfway
            writer.write(get(f"/{files.ids[-1]}/big"))
            await writer.drain()
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), REQUEST_BOUND)
            if head.startswith(b"HTTP/1.1 200 "):
                half = files.sizes[-1] // 2
                received = await asyncio.wait_for(
                    read_checked(reader, half, files.data[-1], stats, "a download dropped halfway"), REQUEST_BOUND)
                if received != files.data[-1][:half]:
                    stats.bodies.add(body_check.WRONG, "a download dropped halfway: its first half differs")
                stats.answers["200 dropped"] += 1
            else:
                stats.answers[int(head.split(b" ")[1])] += 1
                stats.failures["unexpected " + head.split(b" ")[1].decode()] += 1
        elif roll < 0.10:  # a malformed head: the server refuses and closes
            try:
                writer.write(rng.choice(MALFORMED_HEADS))
                await writer.drain()
                head = await asyncio.wait_for(reader.read(64 * KIB), REQUEST_BOUND)
            except ConnectionResetError:  # the server closed before the head was all sent
                head = b""
            stats.answers[int(head.split(b" ")[1]) if head.startswith(b"HTTP/1.1 ") else "closed"] += 1
        elif roll < 0.12:
            head_request = b"HEAD /ping HTTP/1.1\r\nHost: x\r\n\r\n"
            status, _, _ = await asyncio.wait_for(exchange(reader, writer, head_request, expect_body=False),
                                                  REQUEST_BOUND)
            stats.answers[status] += 1
        else:
            await requests_in_a_row(reader, writer, files, rng, stats, stop_at, 10)
    await keep_connecting(port, stats, stop_at, seed, use)


# ---- the run -------------------------------------------------------------------------------

def start_ferretdb(directory, port):
    log = open(os.path.join(directory, "ferretdb.log"), "ab")
    proc = ferretdb.start(FERRETDB, directory, port, log)
    try:
        ferretdb.wait_for_ping(f"mongodb://127.0.0.1:{port}", proc)
    except RuntimeError as failure:
        proc.kill()
        sys.exit(str(failure))
    return proc


def write_files(uri, database):
    """Files of one, a few and many chunks; the last one is the largest."""
    db = pymongo.MongoClient(uri)[database]
    rng = random.Random(1)
    ids, sizes, tags, stored = [], [], [], []
    for size in (4 * KIB, 200 * KIB, 1 * MIB, 4 * MIB):
        data = rng.randbytes(size)
        file_id = ObjectId()
        md5 = "%032x" % rng.getrandbits(128)
        db.fs.files.insert_one({"_id": file_id, "length": size, "chunkSize": 261120, "md5": md5})
        db.fs.chunks.insert_many([{"files_id": file_id, "n": n, "data": Binary(data[o:o + 261120])}
                                  for n, o in enumerate(range(0, size, 261120))])
        ids.append(str(file_id))
        sizes.append(size)
        tags.append(f"{file_id}_{md5}")
        stored.append(data)
    return Files(ids, sizes, tags, stored)


async def run_phase(pid, port, db_port, clients, seconds, every):
    """Runs the clients (coroutines) while sampling vandrel every `every` seconds."""
    peak, running = Peak(), asyncio.Event()
    running.set()
    sampler = asyncio.create_task(sample_while(pid, port, db_port, peak, running, every))
    try:
        await asyncio.wait_for(asyncio.gather(*clients), seconds + 2 * REQUEST_BOUND)
    finally:
        running.clear()
        await sampler
    return peak


async def run_load(port, db_port, pid, files, connections, seconds, slow, slow_rate):
    stats = Stats()
    stop_at = time.monotonic() + seconds
    idle_half = connections // 2
    downloaders = connections - idle_half
    slow = min(slow, downloaders)
    clients = [idler(port, stats, stop_at) for _ in range(idle_half)]
    clients += [slow_downloader(port, files, stats, stop_at, seed, slow_rate) for seed in range(slow)]
    clients += [downloader(port, files, stats, stop_at, seed) for seed in range(slow, downloaders)]
    return stats, await run_phase(pid, port, db_port, clients, seconds, 1.0)


async def run_soak(port, db_port, pid, files, clients, seconds, number):
    stats = Stats()
    stop_at = time.monotonic() + seconds
    soakers = [soak_client(port, files, stats, stop_at, 1000 * (number + 1) + seed) for seed in range(clients)]
    return stats, await run_phase(pid, port, db_port, soakers, seconds, 2.0)


def warm_up(port, files):
    async def once():
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=4 * MIB)
        rng, stats = random.Random(0), Stats()
        for _ in range(40):
            await one_request(reader, writer, files, rng, stats)
        writer.close()
        return stats
    return asyncio.run(once())


def row(name, s):
    return f"{name:<22}{s.fds:>8}{s.http:>8}{s.db:>8}{s.other:>8}{s.threads:>9}{s.rss_kib / 1024:>10.1f}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vandrel", required=True)
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--load-seconds", type=float, default=60)
    parser.add_argument("--soak-seconds", type=float, default=300)
    parser.add_argument("--soak-clients", type=int, default=100)
    parser.add_argument("--soak-rounds", type=int, default=5)
    parser.add_argument("--slow-downloads", type=int, default=0)
    parser.add_argument("--slow-rate", type=float, default=200.0, help="KiB/s of each slow download")
    args = parser.parse_args()
    # The wrapper's time limit ends the run with SIGTERM: stop vandrel and FerretDB too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("the run took too long"))
    if args.soak_rounds < 1:
        sys.exit("the soak needs a round at least")
    if args.load_seconds + args.soak_seconds + 2 * REQUEST_BOUND + (args.soak_rounds + 1) * 5 > RUN_BOUND:
        sys.exit(f"load and soak together must leave room within {RUN_BOUND} s")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = 2 * args.connections + 4 * POOL_SIZE
    if soft < needed:
        if hard != resource.RLIM_INFINITY and hard < needed:
            sys.exit(f"the descriptor limit ({hard}) is below the {needed} that the run needs")
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))

    directory = tempfile.mkdtemp(prefix="vandrel-load-")
    db_port, port = free_port(), free_port()
    ferret = start_ferretdb(directory, db_port)
    vandrel = None
    try:
        uri = f"mongodb://127.0.0.1:{db_port}"
        files = write_files(uri, "load")
        out = open(os.path.join(directory, "vandrel.out"), "wb")
        err = open(os.path.join(directory, "vandrel.err"), "wb")
        vandrel = subprocess.Popen([args.vandrel, "-database", "load", "-uri", uri, "-listen", f"127.0.0.1:{port}"],
                                   stdout=out, stderr=err)
        if not wait_for_port(port):
            sys.exit("vandrel did not start")
        pid = vandrel.pid

        warm = warm_up(port, files)
        time.sleep(1)
        idle = Sample(pid, port, db_port)
        print(f"idle after warm-up ({warm.text()})", flush=True)

        started = time.monotonic()
        load_stats, load_peak = asyncio.run(run_load(port, db_port, pid, files, args.connections, args.load_seconds,
                                                             args.slow_downloads, args.slow_rate))
        print(f"load: {args.connections} connections ({args.slow_downloads} slow downloads at {args.slow_rate:g} KiB/s),"
              f" {time.monotonic() - started:.0f} s; {load_stats.text()}", flush=True)
        after_load = settle(pid, port, db_port, idle)

        soak_peak, rests = Peak(), []
        bodies = body_check.Tally()
        bodies.merge(load_stats.bodies)
        round_seconds = args.soak_seconds / args.soak_rounds
        for number in range(args.soak_rounds):
            started = time.monotonic()
            stats, peak = asyncio.run(run_soak(port, db_port, pid, files, args.soak_clients, round_seconds, number))
            rests.append(settle(pid, port, db_port, idle))
            soak_peak.add(peak)
            bodies.merge(stats.bodies)
            print(f"soak round {number + 1}: {args.soak_clients} clients, {time.monotonic() - started:.0f} s, "
                  f"RSS peak {peak.rss_kib / KIB:.1f} MiB, at rest {rests[-1].rss_kib / KIB:.1f} MiB; {stats.text()}",
                  flush=True)
        after_soak = rests[-1]
        alive = vandrel.poll() is None

        print()
        print(f"{'':<22}{'fds':>8}{'http':>8}{'db':>8}{'other':>8}{'threads':>9}{'RSS MiB':>10}")
        for name, sample in [("idle", idle), ("load (peak)", load_peak), ("after load", after_load),
                             ("soak (peak)", soak_peak), ("after soak", after_soak)]:
            print(row(name, sample))
        print()

        print(f"vandrel's bodies, load and soak: {bodies.text()}")
        for wrong in bodies.wrongs:
            print(f"  WRONG: {wrong}")
        print()
        checks = [
            ("vandrel is alive", alive),
            ("no wrong body under load or soak (each compared whole with the stored bytes)", bodies.wrong == 0),
            ("the load reached its connections", load_peak.http >= 0.9 * args.connections),
            ("files were delivered", load_stats.answers[200] > 0),
            ("no unexpected answer under load", not any(k.startswith("unexpected") or k == "ping without ack"
                                                        for k in load_stats.failures)),
        ]
        for name, sample in [("after load", after_load), ("after soak", after_soak)]:
            checks += [
                (f"{name}: no HTTP connection left", sample.http == 0),
                (f"{name}: threads back to idle (+{THREAD_SLACK})", sample.threads <= idle.threads + THREAD_SLACK),
                (f"{name}: other descriptors back to idle (+{OTHER_FD_SLACK})",
                 sample.other <= idle.other + OTHER_FD_SLACK),
                (f"{name}: database connections within the pool ({POOL_SIZE} + monitors)",
                 sample.db <= POOL_SIZE + 2),
                (f"{name}: RSS within idle + {ALLOCATOR_SLACK_KIB // KIB} MiB"
                 f" + {KEPT_PER_DB_CONNECTION_KIB // KIB} MiB per pooled database connection opened since idle",
                 sample.rss_kib <= idle.rss_kib + ALLOCATOR_SLACK_KIB
                 + max(0, sample.db - idle.db) * KEPT_PER_DB_CONNECTION_KIB),
            ]
        checks.append(("soak: every round's rest back to idle threads, with no HTTP connection left",
                       all(rest.http == 0 and rest.threads <= idle.threads + THREAD_SLACK for rest in rests)))
        for name, ok in checks:
            print(f"{'ok  ' if ok else 'FAIL'} {name}")
        if not all(ok for _, ok in checks):
            print(f"vandrel's output is kept in {directory}")
            directory = None
            return 1
        return 0
    finally:
        if vandrel is not None and vandrel.poll() is None:
            vandrel.kill()
            vandrel.wait()
        ferret.kill()
        ferret.wait()
        if directory:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
