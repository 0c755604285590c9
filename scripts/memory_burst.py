"""Resident memory of vandrel during and after a burst of slow downloads; see scripts/memory-burst.

For each allocator setting (a variant), a fresh vandrel is started against one local
FerretDB that holds one file; N clients then download that file, beginning evenly
within a few seconds (--ramp) so that all are under way together, each reading it at a
slow, steady rate, and close. vandrel's resident memory (VmRSS) is sampled
throughout; the table gives its idle level, its peak, and its level 10 s and 30 s after
the last download ended, and where the memory is at the first of those (from
/proc/<pid>/smaps: glibc's main heap, its thread arenas, other anonymous mappings,
mapped files).

Variants other than the program's own behaviour are set from outside, through glibc's
malloc environment variables or a Debian-packaged allocator loaded with LD_PRELOAD; a
variant whose library is not installed is skipped. Loopback only; every wait is bounded.
"""
import argparse
import asyncio
import os
import random
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pymongo
from bson import Binary, ObjectId

import ferretdb
from local_ports import free_port, wait_for_port

KIB = 1024
MIB = 1024 * KIB
CHUNK_SIZE = 261120  # the GridFS writers' default
PIECE = 16 * KIB  # what a reader takes at a time
RECEIVE_BUFFER = 32 * KIB  # small, so that the reader's pace reaches the server through TCP
START_BOUND = 30.0  # seconds for vandrel to listen
ANSWER_BOUND = 60.0  # no head or piece of an answer may take longer
SETTLE_BOUND = 30.0  # for the server to drop its connections after the clients closed
AFTER = (10, 30)  # seconds after the burst at which memory is read
RETRIES_503 = 30  # a reader that is answered 503 this often in a row counts as failed

CHILDREN = []  # the processes this run started

LIB = "/usr/lib/x86_64-linux-gnu"
VARIANTS = {
    "program": {},
    "mmap-threshold": {"MALLOC_MMAP_THRESHOLD_": "131072"},
    "arena-max-2": {"MALLOC_ARENA_MAX": "2"},
    "jemalloc": {"LD_PRELOAD": f"{LIB}/libjemalloc.so.2"},
    "mimalloc": {"LD_PRELOAD": f"{LIB}/libmimalloc.so.2"},
}

CACHE = os.environ.get("VANDREL_CACHE", os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")),
                                                      "vandrel"))
FERRETDB = os.environ.get("FERRETDB_BIN", os.path.join(CACHE, "ferretdb-v1.24.2", "ferretdb"))


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / KIB
    return 0.0


ARENA_HEAP = 64 * MIB  # glibc's thread arenas live in heaps of this size, aligned to it


def resident_parts(pid):
    """Where the resident memory is, in MiB: glibc's main heap (brk), the heaps of its
    thread arenas, other anonymous mappings (blocks mapped on their own, thread stacks)
    and mapped files."""
    parts = {"main heap": 0.0, "thread arenas": 0.0, "other anonymous": 0.0, "files": 0.0}
    kind = None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            fields = line.split()
            if "-" in fields[0] and len(fields) >= 5:
                start, end = (int(x, 16) for x in fields[0].split("-"))
                path = fields[5] if len(fields) > 5 else ""
                if path == "[heap]":
                    kind = "main heap"
                elif path == "" and start % ARENA_HEAP == 0 and end - start <= ARENA_HEAP:
                    kind = "thread arenas"
                elif path == "" or path.startswith("["):
                    kind = "other anonymous"
                else:
                    kind = "files"
            elif fields[0] == "Rss:" and kind is not None:
                parts[kind] += int(fields[1]) / KIB
    return parts


def http_connections(pid, port):
    """The accepted connections that vandrel still holds on its listening port."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    held = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            for line in list(lines)[1:]:
                fields = line.split()
                local, remote = fields[1], fields[2]
                if fields[9] in inodes and int(local.rsplit(":", 1)[1], 16) == port and not remote.endswith(":0000"):
                    held += 1
    return held


async def slow_download(port, path, size, rate_kib, delay, failures, retries):
    """One download, begun after `delay` seconds; a 503 (the database busy) is asked
    again after a second, as its Retry-After says, up to a bound."""
    await asyncio.sleep(delay)
    for _ in range(RETRIES_503):
        answered = await download_once(port, path, size, rate_kib, failures)
        if answered != 503:
            return
        retries.append(1)
        await asyncio.sleep(1.0)
    failures.append("503 after every retry")


async def download_once(port, path, size, rate_kib, failures):
    """Returns the status of the answer, or None when the download failed."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
    sock.setblocking(False)
    writer = None
    try:
        await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port)), ANSWER_BOUND)
        reader, writer = await asyncio.open_connection(sock=sock, limit=PIECE)
        writer.write(f"GET {path} HTTP/1.1\r\nHost: burst\r\nConnection: close\r\n\r\n".encode())
        await writer.drain()
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), ANSWER_BOUND)
        status = int(head.split(b" ", 2)[1])
        if status != 200:
            if status != 503:
                failures.append(f"status {status}")
            return status
        left, pause = size, PIECE / (rate_kib * KIB)
        while left > 0:
            piece = await asyncio.wait_for(reader.read(min(left, PIECE)), ANSWER_BOUND)
            if not piece:
                failures.append("cut short")
                return None
            left -= len(piece)
            await asyncio.sleep(pause)
        return status
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, asyncio.TimeoutError) as failure:
        failures.append(type(failure).__name__)
        return None
    finally:
        if writer is not None:
            writer.close()
        else:
            sock.close()


async def burst(pid, port, path, size, readers, rate_kib, ramp):
    """Runs the downloads, begun evenly over `ramp` seconds; returns (peak RSS in MiB,
    failures, retries)."""
    failures, retries, peak, done = [], [], 0.0, asyncio.Event()

    async def sample():
        nonlocal peak
        while not done.is_set():
            peak = max(peak, rss_mib(pid))
            await asyncio.sleep(0.5)

    sampler = asyncio.create_task(sample())
    bound = ramp + size / (rate_kib * KIB) + RETRIES_503 * 2 + 4 * ANSWER_BOUND
    try:
        await asyncio.wait_for(asyncio.gather(*(slow_download(port, path, size, rate_kib, ramp * n / readers, failures,
                                                              retries) for n in range(readers))), bound)
    finally:
        done.set()
        await sampler
    return peak, failures, retries


def measure(binary, variant, environment, db_uri, path, size, readers, rate_kib, ramp, directory):
    port = free_port()
    env = dict(os.environ, **environment)
    with open(os.path.join(directory, f"vandrel-{variant}-{readers}.log"), "wb") as log:
        proc = subprocess.Popen([binary, "-database", "burst", "-uri", db_uri, "-listen", f"127.0.0.1:{port}"],
                                stdout=log, stderr=subprocess.STDOUT, env=env)
    CHILDREN.append(proc)
    try:
        if not wait_for_port(port, proc, START_BOUND):
            return f"{variant}: vandrel did not start (see {directory})"
        time.sleep(1)
        idle = rss_mib(proc.pid)
        peak, failures, retries = asyncio.run(burst(proc.pid, port, path, size, readers, rate_kib, ramp))
        ended = time.monotonic()
        deadline = ended + SETTLE_BOUND
        while http_connections(proc.pid, port) > 0 and time.monotonic() < deadline:
            time.sleep(0.2)
        after, parts = [], None
        for seconds in AFTER:
            time.sleep(max(0.0, ended + seconds - time.monotonic()))
            after.append(rss_mib(proc.pid))
            parts = parts or resident_parts(proc.pid)
        failed = f"{len(failures)} ({', '.join(sorted(set(failures)))})" if failures else "0"
        where = ", ".join(f"{name} {mib:,.0f}" for name, mib in parts.items())
        return (f"| {variant} | {readers} | {idle:,.0f} | {peak:,.0f} | "
                + " | ".join(f"{a:,.0f}" for a in after) + f" | {failed} | {len(retries)} | {where} |")
    finally:
        proc.kill()
        proc.wait()
        CHILDREN.remove(proc)


def end_on_signal(*_):
    """The wrapper's time limit: the servers this run started end with it."""
    for child in CHILDREN:
        child.kill()
    print("the run took too long", file=sys.stderr, flush=True)
    os._exit(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vandrel", required=True)
    parser.add_argument("--readers", type=int, nargs="+", default=[1000, 2000])
    parser.add_argument("--rate", type=float, default=16.0, help="KiB/s of each reader")
    parser.add_argument("--size", type=int, default=2 * MIB, help="bytes of the file")
    parser.add_argument("--variants", nargs="+", default=list(VARIANTS), choices=list(VARIANTS))
    parser.add_argument("--ramp", type=float, default=20.0, help="seconds over which the readers begin")
    parser.add_argument("--label", default="program", help="the name of the program's own variant in the table")
    args = parser.parse_args()
    if max(args.readers) > 4000:
        sys.exit("at most 4,000 readers")
    signal.signal(signal.SIGTERM, end_on_signal)

    # Each reader takes a descriptor here and one in vandrel, which inherits the limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = 2 * max(args.readers) + 1024
    if soft < needed:
        if hard != resource.RLIM_INFINITY and hard < needed:
            sys.exit(f"the descriptor limit ({hard}) is below the {needed} that the run needs")
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))

    directory = tempfile.mkdtemp(prefix="vandrel-memory-")
    db_port = free_port()
    with open(os.path.join(directory, "ferretdb.log"), "ab") as log:
        ferret = ferretdb.start(FERRETDB, directory, db_port, log)
        CHILDREN.append(ferret)
    try:
        db_uri = f"mongodb://127.0.0.1:{db_port}"
        ferretdb.wait_for_ping(db_uri, ferret)
        db = pymongo.MongoClient(db_uri)["burst"]
        data = random.Random(1).randbytes(args.size)
        file_id = ObjectId()
        db.fs.files.insert_one({"_id": file_id, "length": args.size, "chunkSize": CHUNK_SIZE})
        db.fs.chunks.insert_many([{"files_id": file_id, "n": n, "data": Binary(data[o:o + CHUNK_SIZE])}
                                  for n, o in enumerate(range(0, args.size, CHUNK_SIZE))])
        path = f"/{file_id}/burst"

        print(f"{args.size / MIB:g} MiB file, each reader at {args.rate:g} KiB/s; RSS in MiB; logs in {directory}")
        print()
        print(f"{args.readers} readers begin over {args.ramp:g} s; a 503 is asked again after 1 s")
        print()
        print("| variant | readers | idle | peak | " + " | ".join(f"{s} s after" for s in AFTER)
              + f" | failed | 503 retried | where it is {AFTER[0]} s after |")
        print("|---|---:|---:|---:|" + "---:|" * len(AFTER) + "---|---:|---|")
        for readers in args.readers:
            for variant in args.variants:
                preload = VARIANTS[variant].get("LD_PRELOAD")
                if preload and not os.path.exists(preload):
                    print(f"| {variant} | {readers} | (not installed: {preload}) |")
                    continue
                name = args.label if variant == "program" else variant
                print(measure(args.vandrel, name, VARIANTS[variant], db_uri, path, args.size, readers, args.rate,
                              args.ramp, directory), flush=True)
    finally:
        ferret.kill()
        ferret.wait()


if __name__ == "__main__":
    main()
