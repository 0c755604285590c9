"""The large-files scenario of the benchmarks ("seeks"): a film-sized file on FerretDB
over PostgreSQL, where a sorted chunks query is sorted by FerretDB itself after it has
read every chunk of the file, and chunk lookups are served from an index.

In its own database it stores one file of SEEK_FILE_SIZE (1 GiB) and START_COUNT
files of 8 MiB, in GridFS and as local files for nginx, and measures, on vandrel as
it runs on this database (-chunkreads auto: lookups, default -timeout), on vandrel
made to use the sorted query (-chunkreads cursor, with a long -timeout so that its
figures exist at all) and on nginx from disk:

  first byte   of the whole file, and of a 1 MiB range in its middle (curl -r), each
               on a server that has read nothing of the file yet
  whole file   read once, byte-exact, its MB/s
  seeks        SEEK_VIEWERS clients for SEEK_SECONDS, each asking for random 1 MiB
               ranges one after another (a player seeking): answers, errors, first-byte
               p50/p99, MB/s (not on the sorted query: each seek would make FerretDB
               read and hold the whole file, tens of GB for the lot)
  starts       START_COUNT clients each starting a different 8 MiB file at the same
               moment: all served, the slowest first byte
  fresh upload on vandrel, in a database of its own set up as an operator would by
               the README (the chunks' one GIN index made, and analysed, while the
               table was empty): the same 1 GiB file stored with pymongo while vandrel
               runs, then at once a FRESH_RANGE range from its middle: its first byte
               and MB/s, against the whole-file rate of vandrel's lookups above

and FerretDB's peak memory over each server's part. Every answer's bytes are checked
against the stored ones: a body that differs is wrong, one that the connection's end
cut short is cut, and the table counts both per system.
"""
import http.client
import os
import random
import statistics
import threading
import time

import gridfs
import pymongo

from processes import Server, log, memory_kib, reset_peak_rss, wait_until_idle  # first: scripts/ on the path
import body_check  # noqa: E402  (scripts/body_check.py)
from local_ports import free_port  # noqa: E402

SEEK_DB = "bench_seeks"
SEEK_FILE_SIZE = int(os.environ.get("BENCH_SEEK_MIB", "1024")) << 20
START_SIZE = 8 << 20
START_COUNT = 40
RANGE_SIZE = 1 << 20
SEEK_VIEWERS = 32
SEEK_SECONDS = float(os.environ.get("BENCH_SEEK_SECONDS", "20"))
# A client gives up on an answer after this long (the sorted query's whole-file read
# takes about half a minute per GiB).
CLIENT_TIMEOUT = 300
CONTENT_TYPE = "video/mp4"
# The sorted query's first chunk waits for FerretDB to read the whole file: the
# default 10 s would answer 503 to every request of the large file.
CURSOR_TIMEOUT = "5m"
FRESH_DB = "bench_fresh"
FRESH_RANGE = 64 << 20
# vandrel's target: the slowest first byte of the files started at once.
STARTS_FIRST_BYTE_MS = 1500


class Stored:
    def __init__(self, file_id, name, data):
        self.id, self.name, self.data = str(file_id), name, data
        self.path = f"/{file_id}/{name}"


def fill(world, log):
    """Writes the files into SEEK_DB (with the indexes of scripts/postgres.py) and
    under world.www; returns (the large file, the 8 MiB files)."""
    client = pymongo.MongoClient(world.uri)
    db = client[SEEK_DB]
    db["fs.files"].create_index([("filename", 1), ("uploadDate", 1)])
    db["fs.chunks"].create_index([("files_id", 1), ("n", 1)], unique=True)
    world.postgres.add_gridfs_containment_indexes(SEEK_DB)
    rng = random.Random(3)
    bucket = gridfs.GridFS(db)

    def put(name, size):
        piece = 64 << 20  # randbytes takes at most 2 Gbit at a time
        data = b"".join(rng.randbytes(min(piece, size - at)) for at in range(0, size, piece))
        file_id = bucket.put(data, filename=name, contentType=CONTENT_TYPE)
        folder = world.www / str(file_id)
        folder.mkdir(parents=True)
        (folder / name).write_bytes(data)
        for path in (folder, folder / name):
            path.chmod(0o755 if path.is_dir() else 0o644)
        return Stored(file_id, name, data)

    started = time.monotonic()
    large = put("film.mp4", SEEK_FILE_SIZE)
    log(f"seeks: wrote {SEEK_FILE_SIZE >> 20} MiB in {time.monotonic() - started:.0f} s")
    starts = [put(f"clip-{i:02d}.mp4", START_SIZE) for i in range(START_COUNT)]
    client.close()
    return large, starts


# A body whose connection ended before its length, in place of a status.
CUT = "cut"


def get(port, path, first=None, last=None):
    """One GET (a range when `first` is given): status (CUT for a body cut short),
    seconds to the first body byte, seconds in all, the body."""
    started = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=CLIENT_TIMEOUT)
    headers = {} if first is None else {"Range": f"bytes={first}-{last}"}
    try:
        connection.request("GET", path, headers=headers)
        response = connection.getresponse()
        body = bytearray(response.read(1))
        first_byte = time.monotonic() - started
        while piece := response.read(1 << 20):
            body += piece
        return response.status, first_byte, time.monotonic() - started, bytes(body)
    except http.client.IncompleteRead:
        return CUT, None, time.monotonic() - started, b""
    except (OSError, http.client.HTTPException):
        return None, None, time.monotonic() - started, b""
    finally:
        connection.close()


def check(condition, what):
    if not condition:
        raise RuntimeError(f"seeks: check failed: {what}")


class Bodies:
    """Wrong and cut bodies of one system's part, each body checked whole."""

    def __init__(self):
        self.checked = self.wrong = self.cut = 0
        self.lock = threading.Lock()

    def note(self, status, body, stored, want_status):
        """Counts one answer; True when it is the stored bytes with `want_status`."""
        with self.lock:
            if status == CUT:
                self.checked += 1
                self.cut += 1
            elif status == want_status:
                self.checked += 1
                if body != stored:
                    self.wrong += 1
                    body_check.alarm(f"seeks: {len(body)} bytes with {status}, not the {len(stored)} stored")
        return status == want_status and body == stored

    def as_dict(self):
        return {"checked": self.checked, "wrong": self.wrong, "cut": self.cut}


def whole_and_middle(port, large, bodies):
    """First byte of the whole file and of a range in its middle, each first; then
    the whole file read once."""
    middle = SEEK_FILE_SIZE // 2 + 12_345
    status, middle_first, _, body = get(port, large.path, middle, middle + RANGE_SIZE - 1)
    check(bodies.note(status, body, large.data[middle:middle + RANGE_SIZE], 206), "the middle range")
    status, first, seconds, body = get(port, large.path)
    check(bodies.note(status, body, large.data, 200), f"the whole file ({status}, {len(body)} bytes)")
    return {"first_byte_ms": first * 1e3, "middle_first_byte_ms": middle_first * 1e3,
            "whole_mb_s": len(body) / 1e6 / seconds}


def seeks(port, large, bodies):
    """SEEK_VIEWERS clients asking for random 1 MiB ranges for SEEK_SECONDS."""
    first_bytes, failures, received = [], [], [0]
    lock = threading.Lock()
    ends = time.monotonic() + SEEK_SECONDS

    def viewer(seed):
        rng = random.Random(seed)
        while time.monotonic() < ends:
            first = rng.randrange(0, SEEK_FILE_SIZE - RANGE_SIZE)
            status, first_byte, _, body = get(port, large.path, first, first + RANGE_SIZE - 1)
            good = bodies.note(status, body, large.data[first:first + RANGE_SIZE], 206)
            with lock:
                if good:
                    first_bytes.append(first_byte)
                    received[0] += len(body)
                else:
                    failures.append(status)

    started = time.monotonic()
    threads = [threading.Thread(target=viewer, args=(i,)) for i in range(SEEK_VIEWERS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    elapsed = time.monotonic() - started
    ordered = sorted(first_bytes)
    return {"answers": len(first_bytes), "errors": len(failures), "mb_s": received[0] / 1e6 / elapsed,
            "p50_ms": statistics.median(ordered) * 1e3 if ordered else float("nan"),
            "p99_ms": ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] * 1e3 if ordered else float("nan")}


def starts_at_once(port, starts, bodies):
    """Each 8 MiB file started by a client of its own, all at the same moment."""
    found = [None] * len(starts)
    gate = threading.Barrier(len(starts))

    def client(i):
        gate.wait()
        found[i] = get(port, starts[i].path)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(len(starts))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    served = [r for r, stored in zip(found, starts) if bodies.note(r[0], r[3], stored.data, 200)]
    return {"served": len(served), "clients": len(starts),
            "slowest_first_byte_ms": max(r[1] for r in served) * 1e3 if served else float("nan"),
            "last_done_s": max(r[2] for r in found)}


def readme_chunk_index(world, database):
    """The chunks' index exactly as the README tells an operator to make it, and an
    ANALYZE of the still empty table (the statistics that the planner then keeps until
    autovacuum comes by)."""
    table = world.postgres.table(database, "fs.chunks")
    world.postgres.psql(f"CREATE INDEX ON \"{database}\".\"{table}\" USING gin ((_jsonb->'files_id'), (_jsonb->'n')); "
                        f"ANALYZE \"{database}\".\"{table}\"")


def fresh_upload(args, world, root, large):
    """A running vandrel, the large file stored with pymongo's GridFSBucket, and at once
    a FRESH_RANGE range from its middle."""
    client = pymongo.MongoClient(world.uri)
    db = client[FRESH_DB]
    db.create_collection("fs.files")
    db.create_collection("fs.chunks")
    readme_chunk_index(world, FRESH_DB)
    port = free_port()
    server = Server("vandrel, fresh upload", [args.vandrel, "-database", FRESH_DB, "-uri", world.uri, "-listen",
                                             f"127.0.0.1:{port}", "-cpucores", "2"], port, root / "seeks-fresh.log")
    try:
        started = time.monotonic()
        file_id = gridfs.GridFSBucket(db).upload_from_stream("film.mp4", large.data,
                                                              metadata={"contentType": CONTENT_TYPE})
        log(f"seeks | fresh upload: stored {SEEK_FILE_SIZE >> 20} MiB in {time.monotonic() - started:.0f} s")
        middle = SEEK_FILE_SIZE // 2 + 12_345
        status, first_byte, seconds, body = get(port, f"/{file_id}/film.mp4", middle, middle + FRESH_RANGE - 1)
        check(status == 206 and body == large.data[middle:middle + FRESH_RANGE], f"the fresh range ({status})")
        slow_lines = [line for line in (root / "seeks-fresh.log").read_text().splitlines() if "lookup took" in line]
        return {"first_byte_ms": first_byte * 1e3, "mb_s": len(body) / 1e6 / seconds, "slow_lines": slow_lines}
    finally:
        server.close()
        client.drop_database(FRESH_DB)
        client.close()


def run(args, world, nginx_port, root, only_fresh=False):
    """The scenario on each system: vandrel twice, and nginx on `nginx_port` (None:
    not run); with `only_fresh`, vandrel's first bytes and whole file, then the fresh
    upload."""
    log(f"seeks: writing a {SEEK_FILE_SIZE >> 20} MiB file and {START_COUNT} of 8 MiB into GridFS")
    large, starts = fill(world, log)
    found = {}
    systems = [("vandrel", ["-chunkreads", "auto"]),
               ("vandrel, sorted query", ["-chunkreads", "cursor", "-timeout", CURSOR_TIMEOUT]),
               ("nginx", None)]
    if nginx_port is None:
        systems.pop()
    if only_fresh:
        systems = systems[:1]
    for system, options in systems:
        wait_until_idle(world)
        server = None
        if options is not None:
            port = free_port()
            server = Server(system, [args.vandrel, "-database", SEEK_DB, "-uri", world.uri, "-listen",
                                     f"127.0.0.1:{port}", "-cpucores", "2", *options], port,
                            root / f"seeks-{system.replace(' ', '').replace(',', '-')}.log")
        else:
            port = nginx_port
        try:
            reset_peak_rss(world.proc.pid)
            log(f"seeks | {system}: first bytes and the whole file")
            bodies = Bodies()
            f = whole_and_middle(port, large, bodies)
            if only_fresh:
                f["bodies"] = bodies.as_dict()
                found[system] = f
                continue
            if system != "vandrel, sorted query":
                log(f"seeks | {system}: {SEEK_VIEWERS} viewers seeking for {SEEK_SECONDS:g} s")
                f["seeks"] = seeks(port, large, bodies)
            log(f"seeks | {system}: {START_COUNT} files started at once")
            wait_until_idle(world)
            f["starts"] = starts_at_once(port, starts, bodies)
            f["bodies"] = bodies.as_dict()
            f["db_peak_mib"] = memory_kib(world.proc.pid, "VmHWM") / 1024
            found[system] = f
            log(f"seeks | {system}: {f}")
        finally:
            if server:
                server.close()
    wait_until_idle(world)
    log("seeks | fresh upload: storing the large file while vandrel runs, then a range of it at once")
    found["fresh upload"] = fresh_upload(args, world, root, large)
    log(f"seeks | fresh upload: {found['fresh upload']}")
    return found


def bodies_cell(b):
    wrong = f"**{b['wrong']:,}**" if b["wrong"] else "0"
    return f"{wrong} / {b['cut']:,} ({b['checked']:,})"


def wrong_bodies(found):
    """Wrong bodies over the systems' parts (the fresh upload's range is checked apart:
    a wrong one stops the run)."""
    return sum(f["bodies"]["wrong"] for f in found.values() if "bodies" in f)


def fmt(value, digits=0):
    return "-" if value is None or value != value else f"{value:,.{digits}f}"


def render(found):
    lines = ["", f"### Large files: a {SEEK_FILE_SIZE >> 20} MiB file and {START_COUNT} of 8 MiB on FerretDB over "
             "PostgreSQL", "",
             "| system | first byte, ms | middle range's first byte, ms | whole file, MB/s | "
             f"seeks ({SEEK_VIEWERS} viewers): answers / errors | seek first byte p50 / p99, ms | seeks, MB/s | "
             f"{START_COUNT} starts: served | slowest first byte, ms | FerretDB peak, MiB | "
             "bodies wrong / cut (checked, whole) |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for system, f in found.items():
        if system == "fresh upload":
            continue
        s = f.get("seeks")
        seek_cells = (f"{s['answers']} / {s['errors']} | {fmt(s['p50_ms'])} / {fmt(s['p99_ms'])} | "
                      f"{fmt(s['mb_s'], 1)}") if s else "not run | - | -"
        st = f.get("starts", {"served": "-", "clients": "-", "slowest_first_byte_ms": None})
        f.setdefault("db_peak_mib", None)
        lines.append(f"| {system} | {fmt(f['first_byte_ms'])} | {fmt(f['middle_first_byte_ms'])} | "
                     f"{fmt(f['whole_mb_s'], 1)} | {seek_cells} | {st['served']}/{st['clients']} | "
                     f"{fmt(st['slowest_first_byte_ms'])} | {fmt(f['db_peak_mib'])} | {bodies_cell(f['bodies'])} |")
    if "vandrel" in found and "starts" in found["vandrel"]:
        slowest = found["vandrel"]["starts"]["slowest_first_byte_ms"]
        met = slowest <= STARTS_FIRST_BYTE_MS
        lines += ["", f"vandrel's target: the slowest of the {START_COUNT} first bytes within "
                  f"{STARTS_FIRST_BYTE_MS / 1000:g} s ({fmt(slowest)} ms): {'met' if met else 'MISSED'}."]
    fresh = found.get("fresh upload")
    if fresh and "vandrel" in found:
        ratio = fresh["mb_s"] / found["vandrel"]["whole_mb_s"]
        lines += ["", f"Right after the upload (the README's index, analysed while the table was empty): a "
                  f"{FRESH_RANGE >> 20} MiB range from the middle had its first byte after "
                  f"{fmt(fresh['first_byte_ms'])} ms (target: under 300) and came at {fmt(fresh['mb_s'], 1)} MB/s, "
                  f"{ratio:.2f} of vandrel's whole-file rate above (target: 0.7 or more); "
                  f"slow-lookup lines: {len(fresh['slow_lines'])}."]
    return lines
