"""The long tail ("tail"): requests drawn from a Zipf mix over more files than the
chunk cache holds.

What reaches an origin behind month-long public caching is the cold tail and the
revalidations, not the hot files. So a database of its own (bench_tail) holds FILES
files of 4 to 256 KiB (sizes spread evenly on a log scale: as many of 4-16 KiB as
of 64-256 KiB, about 1.2 GB in all), the same bytes under the world's www/ for
nginx, and one sequence of requests picks file k (its rank, in a shuffled order
independent of size) with a weight of 1 / k^ZIPF. Every system gets the same
sequence on CONNECTIONS connections, its first WARMUP requests unmeasured (to fill
the cache), then REQUESTS measured:

  vandrel        -cache 64 (MiB): about a thousand of the files at once
  vandrel+kept   the same with -keeprecords 1h
  nginx          the same bytes from disk: it keeps no file of its own, the
                 kernel's page cache holds them all

Each vandrel starts here, cold, with its metrics page. Per system: the chunk cache's
hit rate (its counters: batches found in the cache over batches asked for; a file
of this size is one batch), database commands per request (vandrel_db_commands_total
over the measured requests, the pings' left out), the database's CPU per request,
the kept records' hit rate (vandrel+kept: its vandrel_kept_records_hits_total and
_misses_total), and the latencies of all requests, of hits and of misses. nginx has
no hit rate or commands; its latencies by class are those of the same requests.

The load is closed, as the other work loads are: each connection asks for its next
file when the last has come, and the load's client shares the run's cores. So when
hits take less (kept records on), more of the connections wait on misses at once,
and a miss waits longer behind the others: read the misses' latencies beside the
rate.

Hits and misses are told apart by the sequence itself: vandrel's cache keeps
batches up to its bound, least recently read first out, so a request whose file
was read since less than the bound's worth of other files ago (less a margin) is a
hit, and one whose file was not read within the bound's worth plus the margin (or
never) is a miss. The margin covers what the connections' concurrency can reorder
(one file of the largest size per connection) and each batch's reply around its
chunks; the few requests within it count as neither. The cache's own counters
check the split: its misses lie between the sure misses and those plus the
requests within the margin ("split agrees").

Every body is checked whole (status, length and digest against the stored bytes).
"""
import datetime
import hashlib
import http.client
import math
import os
import random
import threading
import time
from collections import OrderedDict

import bson
import pymongo

import body_check
import kept_records
import postgres  # scripts/postgres.py, on bench.py's path
from local_ports import free_port  # scripts/local_ports.py

DATABASE = "bench_tail"
FILES = int(os.environ.get("BENCH_TAIL_FILES", "20000"))
MIN_SIZE, MAX_SIZE = 4 * 1024, 256 * 1024
CHUNK_SIZE = 255 * 1024
CACHE_MIB = 64
ZIPF = 1.0
WARMUP = int(os.environ.get("BENCH_TAIL_WARMUP", "10000"))
REQUESTS = int(os.environ.get("BENCH_TAIL_REQUESTS", "40000"))
CONNECTIONS = 16
# A system's warm-up or measured part stops taking requests past this.
PHASE_CAP_SECONDS = 180
# What a kept batch's reply adds to its chunks' bytes: the reply's fields, each chunk
# document's _id, files_id and n, at most.
REPLY_OVERHEAD = 200
CHUNK_OVERHEAD = 100
SYSTEMS = ("vandrel", kept_records.SYSTEM, "nginx")
# The kept records' counters on the metrics page of a vandrel that keeps them.
KEPT_HITS = "vandrel_kept_records_hits_total"
KEPT_MISSES = "vandrel_kept_records_misses_total"
CONTENT_TYPE = "application/octet-stream"


class TailFile:
    def __init__(self, file_id, name, size, digest):
        self.id = file_id
        self.name = name
        self.size = size
        self.digest = digest

    @property
    def path(self):
        return f"/{self.id}/{self.name}"

    @property
    def batch_bytes(self):
        """What the cache counts for this file: its one batch's reply."""
        return self.size + REPLY_OVERHEAD + CHUNK_OVERHEAD * -(-self.size // CHUNK_SIZE)


def fill(world, log):
    """Writes the files into GridFS (the documents as any GridFS writer stores them,
    inserted in bulk) and under www/; returns them in the order of their rank."""
    rng = random.Random(11)
    client = pymongo.MongoClient(world.uri)
    postgres.create_gridfs_indexes(client, DATABASE)
    files_collection, chunks_collection = client[DATABASE]["fs.files"], client[DATABASE]["fs.chunks"]
    found, records, chunks, pending = [], [], [], 0
    began = time.monotonic()
    uploaded = datetime.datetime.now(datetime.timezone.utc)
    for number in range(FILES):
        size = round(math.exp(rng.uniform(math.log(MIN_SIZE), math.log(MAX_SIZE))))
        data = rng.randbytes(size)
        file_id = bson.ObjectId()
        name = f"tail-{number:05d}.bin"
        records.append({"_id": file_id, "length": size, "chunkSize": CHUNK_SIZE, "uploadDate": uploaded,
                        "md5": hashlib.md5(data).hexdigest(), "filename": name, "contentType": CONTENT_TYPE})
        for n, start in enumerate(range(0, size, CHUNK_SIZE)):
            chunks.append({"files_id": file_id, "n": n, "data": bson.Binary(data[start:start + CHUNK_SIZE])})
        pending += size
        folder = world.www / str(file_id)
        folder.mkdir(parents=True)
        (folder / name).write_bytes(data)
        found.append(TailFile(str(file_id), name, size, body_check.digest(data)))
        if pending >= 8 * 1024 * 1024 or number == FILES - 1:
            # Chunks first: a record is never there before its bytes.
            chunks_collection.insert_many(chunks, ordered=False)
            files_collection.insert_many(records, ordered=False)
            records, chunks, pending = [], [], 0
    stored = files_collection.count_documents({})
    client.close()
    if stored != FILES:
        raise RuntimeError(f"long tail: {stored} file records stored, not {FILES}")
    world.postgres.add_gridfs_containment_indexes(DATABASE)
    for path in [world.www, *(world.www / f.id for f in found), *(world.www / f.id / f.name for f in found)]:
        path.chmod(0o755 if path.is_dir() else 0o644)
    total = sum(f.size for f in found)
    log(f"long tail: {FILES:,} files, {total / 1e9:.2f} GB, written in {time.monotonic() - began:.0f} s")
    rng.shuffle(found)
    return found


def sequence(count):
    """The requests' files by rank: rank k drawn with a weight of 1 / k^ZIPF."""
    rng = random.Random(12)
    weights = [1 / (k ** ZIPF) for k in range(1, FILES + 1)]
    return rng.choices(range(FILES), weights=weights, k=count)


def split(files, ranks):
    """For each request of the sequence: "hit", "miss" or None (within the margin),
    from the least-recently-read order that vandrel's chunk cache keeps."""
    capacity = CACHE_MIB * 1024 * 1024
    margin = CONNECTIONS * TailFile(None, None, MAX_SIZE, None).batch_bytes + capacity // 100

    class Recent:
        def __init__(self, bound):
            self.bound, self.held, self.bytes = bound, OrderedDict(), 0

        def read(self, rank):
            """Whether `rank` was held; it is held (the most recent) after."""
            held = rank in self.held
            if held:
                self.held.move_to_end(rank)
            else:
                self.held[rank] = True
                self.bytes += files[rank].batch_bytes
                while self.bytes > self.bound:
                    old, _ = self.held.popitem(last=False)
                    self.bytes -= files[old].batch_bytes
            return held

    small, large = Recent(capacity - margin), Recent(capacity + margin)
    found = []
    for rank in ranks:
        in_small, in_large = small.read(rank), large.read(rank)
        found.append("hit" if in_small else "miss" if not in_large else None)
    return found


def load(port, files, ranks, first, last):
    """Requests first..last-1 of the sequence on CONNECTIONS connections, each taking
    the next; returns the latencies (None where a request failed), the tally of
    bodies and the seconds."""
    latencies = [None] * (last - first)
    lock = threading.Lock()
    position = [first]
    tallies = []
    deadline = time.monotonic() + PHASE_CAP_SECONDS

    def connection():
        tally = body_check.Tally()
        tallies.append(tally)
        client = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        buffer = bytearray(MAX_SIZE)
        view = memoryview(buffer)
        while time.monotonic() < deadline:
            with lock:
                index = position[0]
                position[0] += 1
            if index >= last:
                break
            file = files[ranks[index]]
            received = 0
            hasher = body_check.hasher()
            began = time.monotonic()
            try:
                client.request("GET", file.path)
                response = client.getresponse()
                while n := response.readinto(buffer):
                    received += n
                    hasher.update(view[:n])
                good = response.status == 200 and received == file.size and hasher.digest() == file.digest
                tally.add(body_check.GOOD if good else body_check.WRONG,
                          f"{file.path}: status {response.status}, {received} of {file.size} bytes")
                if good:
                    latencies[index - first] = time.monotonic() - began
            except (OSError, http.client.HTTPException):
                # No answer, or one that ended early: a failed request, and a cut body
                # when some of it came.
                if received:
                    tally.add(body_check.CUT)
                client.close()
        client.close()

    began = time.monotonic()
    threads = [threading.Thread(target=connection, daemon=True) for _ in range(CONNECTIONS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(PHASE_CAP_SECONDS + 70)
    seconds = time.monotonic() - began
    tally = body_check.Tally()
    for t in tallies:
        tally.merge(t)
    return latencies, tally, seconds


def counters(port):
    """The chunk cache's hits and misses, the commands less the pings', and the kept
    records' hits and misses (None where the server keeps none)."""
    m = kept_records.metrics(port)
    return {"hits": m.get("vandrel_chunk_cache_hits_total", 0.0),
            "misses": m.get("vandrel_chunk_cache_misses_total", 0.0), "commands": kept_records.commands(port),
            "kept_hits": m.get(KEPT_HITS), "kept_misses": m.get(KEPT_MISSES)}


def percentile_ms(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * (len(ordered) - 1) + 0.5))] * 1000


def measure(port, metrics_port, files, ranks, classes, world, pids, tools):
    """One system's warm-up and measured requests, and its figures."""
    _, _, cpu_seconds, _, wait_until_idle = tools
    wait_until_idle(world)
    _, warm, _ = load(port, files, ranks, 0, WARMUP)
    wait_until_idle(world)
    before = counters(metrics_port) if metrics_port else None
    cpu_before, db_before = cpu_seconds(pids), world.db_cpu()
    latencies, tally, seconds = load(port, files, ranks, WARMUP, WARMUP + REQUESTS)
    db_cpu, cpu = world.db_cpu() - db_before, cpu_seconds(pids) - cpu_before
    tally.merge(warm)
    answered = [l for l in latencies if l is not None]
    measured = classes[WARMUP:WARMUP + REQUESTS]
    by_class = {kind: [l for l, c in zip(latencies, measured) if l is not None and c == kind]
                for kind in ("hit", "miss")}
    f = {"requests": len(answered), "seconds": seconds, "rate": len(answered) / seconds if seconds else 0,
         "p50_ms": percentile_ms(answered, 0.5), "p99_ms": percentile_ms(answered, 0.99),
         "server_cpu_per_10k": cpu / len(answered) * 1e4 if answered else float("nan"),
         "db_cpu_per_10k": db_cpu / len(answered) * 1e4 if answered else float("nan"),
         "sure_hits": measured.count("hit"), "sure_misses": measured.count("miss"),
         "within_margin": measured.count(None),
         "failed": len(latencies) - len(answered),
         "checked": tally.checked, "wrong": tally.wrong, "cut": tally.cut}
    for kind, values in by_class.items():
        f[f"{kind}_p50_ms"], f[f"{kind}_p99_ms"] = percentile_ms(values, 0.5), percentile_ms(values, 0.99)
    if before:
        after = counters(metrics_port)
        hits, misses = after["hits"] - before["hits"], after["misses"] - before["misses"]
        f["hit_rate"] = hits / (hits + misses) if hits + misses else float("nan")
        f["cache_misses"] = misses
        commands = after["commands"] - before["commands"]
        f["commands_per_request"] = commands / len(answered) if answered else float("nan")
        if after["kept_hits"] is not None and after["kept_misses"] is not None:
            kept_hits = after["kept_hits"] - before["kept_hits"]
            kept_misses = after["kept_misses"] - before["kept_misses"]
            total = kept_hits + kept_misses
            f["kept_hit_rate"] = kept_hits / total if total else float("nan")
        f["split_agrees"] = f["sure_misses"] <= f["cache_misses"] <= f["sure_misses"] + f["within_margin"]
    return f


def run(args, world, nginx, root, systems, tools, log):
    """The scenario on those of `systems` that take part, nginx being the run's own
    (`nginx`, a processes.Server, or None); returns its figures. `tools`: (Server,
    vandrel_argv, cpu_seconds, run_wrk, wait_until_idle) of bench.py."""
    Server, vandrel_argv, _, _, _ = tools
    files = fill(world, log)
    ranks = sequence(WARMUP + REQUESTS)
    classes = split(files, ranks)
    log(f"long tail: {len(set(ranks)):,} files asked for in {len(ranks):,} requests; of the measured, "
        f"{classes[WARMUP:].count('hit'):,} hits, {classes[WARMUP:].count('miss'):,} misses and "
        f"{classes[WARMUP:].count(None):,} within the margin by the sequence")
    found = {}
    for system in SYSTEMS:
        if system not in systems:
            continue
        server = None
        if system == "nginx":
            if nginx is None:
                continue
            port, metrics_port, pids = nginx.port, None, nginx.pids
        else:
            port, metrics_port = free_port(), free_port()
            extra = ["-cache", str(CACHE_MIB)]
            extra += (kept_records.options(metrics_port) if system == kept_records.SYSTEM
                      else ["-metrics", f"127.0.0.1:{metrics_port}"])
            server = Server(system, vandrel_argv(args, world, DATABASE, port) + extra, port,
                            root / f"{system.replace('+', '-')}-tail.log")
            pids = server.pids
        try:
            log(f"long tail | {system}: {WARMUP:,} requests to warm up, then {REQUESTS:,} measured")
            f = measure(port, metrics_port, files, ranks, classes, world, pids, tools)
        finally:
            if server:
                server.close()
        found[system] = f
        log(f"long tail | {system}: {f['rate']:.0f} req/s, hit rate {fmt_rate(f.get('hit_rate'))}, commands per "
            f"request {f.get('commands_per_request', float('nan')):.2f}, misses p50/p99 {f['miss_p50_ms']:.1f}/"
            f"{f['miss_p99_ms']:.1f} ms, bodies wrong {f['wrong']} / cut {f['cut']} of {f['checked']}")
    return {"files": FILES, "bytes": sum(f.size for f in files), "distinct": len(set(ranks[WARMUP:])),
            "systems": found}


def fmt_rate(value):
    return "-" if value is None or value != value else f"{value:.1%}"


def render(tail, fmt):
    found = tail["systems"]
    lines = ["", f"Long tail: {tail['files']:,} files of 4-256 KiB ({tail['bytes'] / 1e9:.2f} GB), {REQUESTS:,} "
             f"requests after {WARMUP:,} to warm up, drawn with a weight of 1/k^{ZIPF:g} for the file of rank k "
             f"({tail['distinct']:,} files asked for), on {CONNECTIONS} connections; vandrel with -cache "
             f"{CACHE_MIB}, with kept records off and on. Hit rates: the chunk cache's counters, and the kept "
             "records' (vandrel+kept); commands: per request, the pings' left out. Hits and misses by the "
             "sequence against the cache's bound (bench/long_tail.py says how); nginx keeps no file of its own "
             "(the page cache holds them all): its hit rate and commands do not apply, its latencies by class "
             "are those of the same requests. Server CPU: vandrel's, or nginx's master and workers'; DB CPU: "
             "FerretDB's and PostgreSQL's. Failed: requests without a right answer. Every body checked whole.", "",
             "| system | rate req/s | hit rate | db commands / request | server CPU s/10k | DB CPU s/10k | p50 ms | "
             "p99 ms | hits p50 / p99 ms | misses p50 / p99 ms | sure hits / misses / within margin | split agrees | "
             "kept records' hit rate | failed | bodies wrong / cut (checked) |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|---|---:|---|"]
    for system, f in found.items():
        agrees = "-" if "split_agrees" not in f else ("yes" if f["split_agrees"] else
                                                       f"NO ({f['cache_misses']:,.0f} misses counted)")
        commands = f.get("commands_per_request")
        wrong = f"**{f['wrong']:,}**" if f["wrong"] else "0"
        lines.append(f"| {system} | {fmt(f['rate'])} | {fmt_rate(f.get('hit_rate'))} | "
                     f"{'-' if commands is None else f'{commands:.2f}'} | "
                     f"{fmt(f['server_cpu_per_10k'], 2)} | {fmt(f['db_cpu_per_10k'], 2)} | "
                     f"{fmt(f['p50_ms'])} | {fmt(f['p99_ms'])} | {fmt(f['hit_p50_ms'])} / {fmt(f['hit_p99_ms'])} | "
                     f"{fmt(f['miss_p50_ms'])} / {fmt(f['miss_p99_ms'])} | {f['sure_hits']:,} / "
                     f"{f['sure_misses']:,} / {f['within_margin']:,} | {agrees} | "
                     f"{fmt_rate(f.get('kept_hit_rate'))} | {f['failed']:,} | "
                     f"{wrong} / {f['cut']:,} ({f['checked']:,}, whole) |")
    return lines


def wrong_bodies(tail):
    return sum(f["wrong"] for f in tail["systems"].values())
