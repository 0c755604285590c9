"""The viewers scenarios of the benchmarks: thousands of slow clients watching one
file, the load of a video embedded in a popular page, with pings and small-file
requests beside them. Two loads:

  viewers  10,000 clients of the 16 MiB file at 16 KiB/s, arriving over 60 s, on
           vandrel, the peer and nginx in turn: what the chunk cache's sharing and
           each download's memory cost at a large, steady load.
  crowd    15,000 clients of a 2 MiB file at 4 KiB/s, arriving over 20 s, on vandrel
           and nginx: what each open connection costs (threads, memory, CPU) when
           all of them are open at once and each asks for little. The peer is left
           out: at 10,000 viewers it served 55 and grew to 1.8 GiB (FerretDB to
           3 GB), queueing downloads until the viewers gave up, and at 15,000 it
           would tell nothing more for three more minutes of the shared machine.

The clients are bench/viewers (a Go program: one goroutine per viewer, each reading
at its rate for its window after its first byte and then closing with a reset, so
that no socket is left in TIME_WAIT between the servers). This module runs it
against each server and samples the server's process(es) every half second: RSS
(VmRSS, nginx's master and workers summed) and threads, FerretDB's RSS, and the
machine's available memory. If the machine runs short of memory, the load is
stopped (the viewers still reading count as aborted) so that the run cannot take
the machine from its other users.

On loopback, a server's socket to a slow reader grows its send buffer to the
kernel's largest (tcp_wmem, 4 MiB): the server would hand the kernel a viewer's
whole minute of bytes at once and then wait, and 10,000 such sockets would take the
machine's TCP memory (tcp_mem, shared by every user of the machine) to its limit.
Over a real network to a 16 KiB/s client the buffer stays small. So when the run has
a network namespace of its own (bench/run makes one), the scenario bounds the send
buffers of the sockets opened meanwhile to its load's bound there (a few seconds of
a viewer's bytes), and each viewer asks for a small receive buffer: the servers keep
feeding each viewer at its pace for the whole window. Without a namespace of its own
it says so and runs unbounded.

What is read from the database is counted in PostgreSQL's statistics of the
fs.chunks table that holds the file: the rows fetched by scans of any kind
(pg_stat_user_tables, seq_tup_read + idx_tup_fetch), less one row per small-file
request (each small file is one chunk), divided by the file's chunks: how many
times the database read the whole file for the viewers. Each small file is fetched
once before the load, so a server that keeps them (vandrel's chunk cache) reads
none of them in it: the figure is then a range, whose top is the file's reads. The
statistics hear of a backend's reads late (up to PG_STATS_LAG_SECONDS after its last
query), so the count before the load waits for the reads before it, those of the
checks of every server's answers among them. FerretDB fetches every
chunk of the file for each chunks query, whatever part of it the query's batches
then hand out, so this is also the number of chunks queries that were started.

VIEWERS, VIEWERS_ARRIVE_SECONDS and VIEWERS_READ_SECONDS change the viewers load
(10,000 viewers arriving over 60 s, each reading 60 s, by default); CROWD_VIEWERS
the crowd's number (15,000), for a shorter run while developing.
"""
import contextlib
import json
import os
import signal
import subprocess
import threading
import time

PING_RATE = 5
SMALL_RATE = 2
# How long a viewer may wait for the response head.
FIRST_BYTE_SECONDS = 30
# RSS "after" is read this long after the last viewer has gone.
AFTER_SECONDS = 30
SAMPLE_SECONDS = 0.5
# PostgreSQL's backends report their reads to its statistics at most once a second
# while they work, and 10 s after their last query once idle (PGSTAT_IDLE_INTERVAL).
PG_STATS_LAG_SECONDS = 11
TCP_WMEM = "/proc/sys/net/ipv4/tcp_wmem"
# The load stops when the machine's available memory falls below this share of
# its total, or this many bytes, whichever is more: other work shares the machine.
MEMORY_FLOOR_SHARE = 0.15
MEMORY_FLOOR = 2 * 1024 ** 3

MiB = 1024 * 1024
KiB = 1024


class Load:
    """One load of viewers: how many, arriving over how long, each reading how long
    at which rate (in reads of `piece` bytes), the world's file they watch (its
    attribute name), the largest send buffer the kernel grows a server's socket's
    to in the run's own network namespace, each viewer's SO_RCVBUF (the kernel
    doubles it), and the systems it runs on."""

    def __init__(self, name, viewers, arrive_seconds, read_seconds, rate, piece, file, send_buffer_max,
                 receive_buffer, systems):
        self.name = name
        self.viewers = viewers
        self.arrive_seconds = arrive_seconds
        self.read_seconds = read_seconds
        self.rate = rate
        self.piece = piece
        self.file = file
        self.send_buffer_max = send_buffer_max
        self.receive_buffer = receive_buffer
        self.systems = systems

    def seconds_needed(self):
        """About how long the load takes on one server."""
        return self.arrive_seconds + self.read_seconds + FIRST_BYTE_SECONDS + AFTER_SECONDS + 15


VIEWERS_LOAD = Load("viewers", int(os.environ.get("VIEWERS", "10000")),
                    float(os.environ.get("VIEWERS_ARRIVE_SECONDS", "60")),
                    float(os.environ.get("VIEWERS_READ_SECONDS", "60")), rate=16 * KiB, piece=16 * KiB,
                    file="slow", send_buffer_max=64 * KiB, receive_buffer=16 * KiB,
                    systems=("vandrel", "peer", "nginx"))
# At 4 KiB/s a viewer reads 240 KiB of the 2 MiB file in its minute: no viewer
# reaches the end, and every connection stays open for its whole window. The send
# buffers' bound is 4 s of a viewer's bytes: 15,000 sockets at the viewers load's
# 64 KiB (and 32 KiB of receive buffer each) would take the machine's TCP memory
# past its pressure mark (about 1.5 GiB here).
CROWD = Load("crowd", int(os.environ.get("CROWD_VIEWERS", "15000")), 20, 60, rate=4 * KiB, piece=4 * KiB,
             file="crowd", send_buffer_max=16 * KiB, receive_buffer=8 * KiB, systems=("vandrel", "nginx"))
LOADS = (VIEWERS_LOAD, CROWD)

# vandrel's chunk cache's bound (the default).
CACHE_BOUND = 256 * MiB
# vandrel's targets in the crowd (the viewers load has none): the threads it may
# have at any time, what each viewer may add above its idle size beyond the bytes
# its cache can hold, the pings' p99, the file read from the database once, and
# its CPU for the run at most this many times nginx's and the db limit tool's for
# the viewers' finds of the file record together.
CROWD_THREADS = 40
CROWD_PER_VIEWER = 6 * KiB
CROWD_PING_P99_MS = 10.0
CROWD_FILE_READS = 1.0
CROWD_CPU_OVER_FLOOR = 1.3


def own_network_namespace():
    """Whether the run is in a network namespace other than the one bench/run was
    started in (which it names in BENCH_OUTER_NETNS)."""
    outer = os.environ.get("BENCH_OUTER_NETNS")
    return bool(outer) and os.readlink("/proc/self/ns/net") != outer


@contextlib.contextmanager
def bounded_send_buffers(bound):
    """Within the run's own network namespace, sockets' send buffers grow to
    `bound` bytes at most until the block ends; yields the bound, or None where
    the namespace is the machine's (nothing is changed then)."""
    if not own_network_namespace():
        yield None
        return
    with open(TCP_WMEM) as f:
        before = f.read().split()
    with open(TCP_WMEM, "w") as f:
        f.write(f"{before[0]} {min(int(before[1]), bound)} {bound}")
    try:
        yield bound
    finally:
        with open(TCP_WMEM, "w") as f:
            f.write(" ".join(before))


def status_field(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def meminfo(field):
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * KiB
    return 0


def tcp_memory():
    """Bytes the kernel holds for TCP sockets (/proc/net/sockstat, in pages)."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE")
    return 0


class Sampler:
    """Samples the server's RSS and threads, FerretDB's RSS and the kernel's TCP
    memory every SAMPLE_SECONDS; calls `on_low_memory` once if the machine's
    available memory falls below the floor."""

    def __init__(self, pids, db_pid, on_low_memory):
        self.pids = pids
        self.db_pid = db_pid
        self.on_low_memory = on_low_memory
        self.floor = max(MEMORY_FLOOR, MEMORY_FLOOR_SHARE * meminfo("MemTotal"))
        self.peak_rss = self.peak_threads = self.peak_db = self.peak_tcp = 0
        self.least_available = meminfo("MemAvailable")
        self.low_memory = False
        self.samples = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._started = time.monotonic()
        self._thread.start()

    def rss(self):
        return sum(status_field(pid, "VmRSS") for pid in self.pids) * KiB

    def _run(self):
        while not self._stop.is_set():
            rss = self.rss()
            threads = sum(status_field(pid, "Threads") for pid in self.pids)
            db = status_field(self.db_pid, "VmRSS") * KiB
            tcp = tcp_memory()
            available = meminfo("MemAvailable")
            self.samples.append((round(time.monotonic() - self._started, 1), rss // MiB, threads))
            self.peak_rss, self.peak_threads = max(self.peak_rss, rss), max(self.peak_threads, threads)
            self.peak_db, self.peak_tcp = max(self.peak_db, db), max(self.peak_tcp, tcp)
            self.least_available = min(self.least_available, available)
            if available < self.floor and not self.low_memory:
                self.low_memory = True
                self.on_low_memory()
            self._stop.wait(SAMPLE_SECONDS)

    def stop(self):
        self._stop.set()
        self._thread.join()


def start_tool(load, tool, port, path, size, small_list, log, www):
    """Starts the viewers program against the server on `port`; it compares every
    body with the stored bytes under `www`."""
    argv = [tool, "-addr", f"127.0.0.1:{port}", "-path", path, "-size", str(size), "-viewers", str(load.viewers),
            "-arrive", f"{load.arrive_seconds}s", "-read", f"{load.read_seconds}s", "-rate", str(load.rate),
            "-piece", str(load.piece), "-first-byte", f"{FIRST_BYTE_SECONDS}s", "-ping-rate", str(PING_RATE),
            "-small", small_list, "-small-rate", str(SMALL_RATE), "-rcvbuf", str(load.receive_buffer), "-www", str(www)]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=log)
    return proc


def measure(load, system, server, tool, file, chunks, small_list, world, chunk_rows, log, cpu_of, warm=None,
            chunk_scans=None):
    """The figures of one server under the load's viewers.

    `server` has .port and .pids; `file` is the viewers' file (.path, .size) of
    `chunks` chunks;
    `chunk_rows()` gives the fs.chunks rows the database has fetched so far, or None
    where no database is involved; `log` receives the tool's progress lines;
    `cpu_of(pids)` gives the processor seconds the processes have used so far;
    `warm()`, if given, fetches each small file once before the load; `chunk_scans()`,
    if given, the scans of the fs.chunks table so far (a chunk lookup starts one)."""
    if warm:
        warm()
    if chunk_rows() is not None:
        time.sleep(PG_STATS_LAG_SECONDS)  # every read before the load is counted before it
    idle = sum(status_field(pid, "VmRSS") for pid in server.pids) * KiB
    rows_before = chunk_rows()
    scans_before = chunk_scans() if chunk_scans else None
    cpu_before = cpu_of(server.pids)
    proc = start_tool(load, tool, server.port, file.path, file.size, small_list, log, world.www)
    sampler = Sampler(server.pids, world.proc.pid, lambda: proc.send_signal(signal.SIGTERM))
    try:
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        out = proc.stdout.read().decode()
        if proc.returncode != 0 or not out.strip():
            raise RuntimeError(f"bench/viewers failed on {system} (exit {proc.returncode})")
        figures = json.loads(out.strip().splitlines()[-1])
        cpu = cpu_of(server.pids) - cpu_before
        time.sleep(AFTER_SECONDS)
        after = sampler.rss()
    finally:
        sampler.stop()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    rows_after = chunk_rows()
    scans = chunk_scans() - scans_before if chunk_scans else None
    reads = reads_at_most = None
    if rows_before is not None and rows_after is not None:
        # A small-file request reads one row when it reaches the database, and none
        # when a cache answers it: the file's reads lie between the rows less one per
        # small-file request and all of the rows.
        small_requests = figures["small"]["answered"] + figures["small"]["failed"]
        reads = max(rows_after - rows_before - small_requests, 0) / chunks
        reads_at_most = (rows_after - rows_before) / chunks
    return {
        "viewers": load.viewers, "served": figures["served"], "failures": figures["failures"],
        "aborted_for_memory": sampler.low_memory, "least_available_mib": sampler.least_available // MiB,
        "idle_mib": idle / MiB, "peak_mib": sampler.peak_rss / MiB, "after_mib": after / MiB,
        "peak_threads": sampler.peak_threads, "ferretdb_peak_mib": sampler.peak_db / MiB,
        "tcp_memory_peak_mib": sampler.peak_tcp / MiB, "file_reads": reads, "file_reads_at_most": reads_at_most,
        "chunk_rows": None if reads is None else rows_after - rows_before, "chunk_scans": scans,
        "ping": figures["ping"], "small": figures["small"], "first_byte": figures["first_byte"],
        "longest_wait": figures["longest_wait"], "bytes": figures["bytes"], "server_cpu_s": cpu,
        "tool_cpu_s": usage.ru_utime + usage.ru_stime, "seconds": figures["seconds"],
        "rss_samples": sampler.samples,
    }


def fmt_ms(value):
    if value < 0:
        return "-"
    if value >= 1e12:
        return "failed"
    return f"{value:,.0f}" if value >= 100 else f"{value:.1f}"


def bodies(f):
    """Wrong and cut bodies of a run of bench/viewers, each checked whole: the
    viewers' (a reset mid-body is a cut too) and the side requests'."""
    wrong = cut = 0
    for failures in (f["failures"], f.get("ping", {}).get("failures", {}), f.get("small", {}).get("failures", {})):
        wrong += failures.get("wrong", 0)
        cut += failures.get("cut", 0)
    cut += f["failures"].get("reset", 0)
    return wrong, cut


def bodies_cell(f):
    wrong, cut = bodies(f)
    return f"{'**' if wrong else ''}{wrong}{'**' if wrong else ''} / {cut}"


def failures_text(failures):
    return ", ".join(f"{kind} {n:,}" for kind, n in sorted(failures.items())) or "none"


def buffers_text(load, send_buffer_max):
    if send_buffer_max:
        return (f"Servers' send buffers grew to {send_buffer_max // KiB} KiB at most (the run's own network "
                f"namespace), each viewer's receive buffer {2 * load.receive_buffer // KiB} KiB. ")
    return "The run had no network namespace of its own: servers' send buffers grew to the machine's largest. "


def reads_text(f):
    """The file's reads from the database: between the rows less one per small-file
    request and all the rows, over the file's chunks; "-" where no database is read."""
    return "-" if f["file_reads"] is None else f"{f['file_reads']:,.1f} to {f['file_reads_at_most']:,.1f}"


def load_text(load, size):
    return (f"{load.viewers:,} clients fetch a {size / MiB:g} MiB file at {load.rate // KiB} KiB/s each, arriving "
            f"evenly over {load.arrive_seconds:g} s, each reading for {load.read_seconds:g} s after its first byte "
            f"and then closing (bench/viewers); beside them {PING_RATE} /ping and {SMALL_RATE} small-file requests a "
            "second on connections of their own")


def render(load, found, send_buffer_max, size, cache_bytes, record_finds=None):
    """The load's table and vandrel's targets. `size` is the file's length;
    `cache_bytes` the most vandrel's chunk cache can hold in the load; `record_finds`
    the db limit tool's figures for the database work of the viewers' requests."""
    if load is CROWD:
        return render_crowd(found, send_buffer_max, size, cache_bytes, record_finds)
    bound = buffers_text(load, send_buffer_max)
    lines = ["", f"Viewers: {load_text(load, size)}. "
             "RSS: VmRSS sampled every 0.5 s (nginx: master and workers summed), idle "
             f"before the load, peak over it, and {AFTER_SECONDS} s after the last viewer left. File reads: rows "
             "PostgreSQL fetched from fs.chunks over the file's chunks, less one row per small-file request (a server "
             "that answers small files from a cache reads fewer: the figure is then a range). Latencies "
             "count a failed request as the slowest; first byte: the response head's wait, of the viewers served. "
             + bound, "",
             "| system | viewers served | failures | idle RSS MiB | peak RSS MiB | RSS after MiB | peak threads | "
             "file reads from db | ping p50 / p99 / max ms | ping failures | small p99 ms | small failures | "
             "first byte p99 ms | server CPU s | FerretDB peak MiB | bodies wrong / cut (whole) |",
             "|---|---:|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|"]
    for system, f in found.items():
        reads = reads_text(f)
        # nginx reads no database: FerretDB's size then is what the system before left.
        ferretdb = "-" if f["file_reads"] is None else f"{f['ferretdb_peak_mib']:,.0f}"
        failures = failures_text(f["failures"])
        if f["aborted_for_memory"]:
            failures += f" (load stopped: machine memory low, {f['least_available_mib']:,} MiB available)"
        p, s = f["ping"], f["small"]
        lines.append(
            f"| {system} | {f['served']:,}/{f['viewers']:,} | {failures} | {f['idle_mib']:.1f} | "
            f"{f['peak_mib']:,.1f} | {f['after_mib']:,.1f} | {f['peak_threads']:,} | {reads} | "
            f"{fmt_ms(p['p50_ms'])} / {fmt_ms(p['p99_ms'])} / {fmt_ms(p['max_ms'])} | {p['failed']} | "
            f"{fmt_ms(s['p99_ms'])} | {s['failed']} | {fmt_ms(f['first_byte']['p99_ms'])} | "
            f"{f['server_cpu_s']:.1f} | {ferretdb} | {bodies_cell(f)} |")
    return lines


def crowd_targets(f, nginx, cache_bytes, record_finds):
    """vandrel's targets in the crowd: (label, met) pairs; the CPU's is None
    without nginx's figure and the db limit tool's."""
    viewers = f["viewers"]
    above = (f["peak_mib"] - f["idle_mib"]) * MiB
    bound = cache_bytes + CROWD_PER_VIEWER * viewers
    p99 = f["ping"]["p99_ms"]
    cpu = (f"CPU for the run ≤ {CROWD_CPU_OVER_FLOOR:g}× (nginx's + the db limit tool's for the record finds) "
           "(not both run)", None)
    if nginx and record_finds:
        floor = nginx["server_cpu_s"] + record_finds["cpu_s"]
        cpu = (f"CPU for the run ≤ {CROWD_CPU_OVER_FLOOR:g}× (nginx's + the db limit tool's for the record finds) "
               f"({f['server_cpu_s']:.1f} s against {nginx['server_cpu_s']:.1f} + {record_finds['cpu_s']:.1f} s)",
               f["server_cpu_s"] <= CROWD_CPU_OVER_FLOOR * floor)
    # The file's reads lie between the fs.chunks rows less one per small-file
    # request and all of the rows: met when even all of them are one read, missed
    # when even the fewest are more, and not told between.
    low, high = f["file_reads"], f["file_reads_at_most"]
    reads = None if low is None else (True if high <= CROWD_FILE_READS else False if low > CROWD_FILE_READS else None)
    return [
        (f"every viewer served, no error or cut ({f['served']:,}/{viewers:,})", f["served"] == viewers),
        (f"threads ≤ {CROWD_THREADS} at any time ({f['peak_threads']:,} at the peak)",
         f["peak_threads"] <= CROWD_THREADS),
        (f"peak RSS above idle ≤ cache bytes + {CROWD_PER_VIEWER // KiB} KiB × viewers = {bound / MiB:,.1f} MiB "
         f"({above / MiB:,.1f} MiB)", above <= bound),
        cpu,
        (f"/ping p99 < {CROWD_PING_P99_MS:g} ms, failures counted as slowest ({fmt_ms(p99)} ms)",
         p99 < CROWD_PING_P99_MS),
        (f"the file read from the database once ({'-' if low is None else f'{low:.1f} to {high:.1f} times'})", reads),
        ("no wrong body", bodies(f)[0] == 0),
    ]


def verdict(met):
    return "-" if met is None else "met" if met else "MISSED"


def render_crowd(found, send_buffer_max, size, cache_bytes, record_finds):
    lines = ["", f"Crowd: {load_text(CROWD, size)}. RSS: VmRSS sampled every {SAMPLE_SECONDS:g} s (nginx: master "
             "and workers summed), above its size just before the load; per viewer: that peak, less what the chunk "
             f"cache can hold in this load (vandrel: the file and the small files, {cache_bytes / MiB:.1f} MiB; its "
             f"bound is {CACHE_BOUND // MiB} MiB; nginx keeps no cache of its own), over the viewers. Threads: the "
             f"most seen in any sample. CPU: user+sys of the server's processes over the run. Latencies count a "
             "failed request as the slowest. File reads: rows PostgreSQL fetched from fs.chunks over the file's "
             "chunks, less one row per small-file request, to all of them (the small files were fetched once "
             "before the load: a server that keeps them reads none, and its figure is the top); chunk scans: the "
             "scans PostgreSQL started on that table meanwhile, one per chunk lookup (vandrel reads a chunk by a "
             "lookup of its own on FerretDB over PostgreSQL), so the file's chunks over them is one read of it. "
             + buffers_text(CROWD, send_buffer_max), "",
             "| system | viewers served | failures | peak threads | idle RSS MiB | peak RSS above idle MiB | "
             "per viewer KiB | RSS after MiB | server CPU s | ping p50 / p99 / max ms | ping failures | small p99 ms "
             "| first byte p99 ms | file reads from db | chunk scans | bodies wrong / cut (whole) |",
             "|---|---:|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|"]
    for system, f in found.items():
        netted = cache_bytes if system != "nginx" else 0
        above = (f["peak_mib"] - f["idle_mib"]) * MiB
        failures = failures_text(f["failures"])
        if f["aborted_for_memory"]:
            failures += f" (load stopped: machine memory low, {f['least_available_mib']:,} MiB available)"
        p = f["ping"]
        lines.append(
            f"| {system} | {f['served']:,}/{f['viewers']:,} | {failures} | {f['peak_threads']:,} | "
            f"{f['idle_mib']:.1f} | {above / MiB:,.1f} | {(above - netted) / f['viewers'] / KiB:,.1f} | "
            f"{f['after_mib']:,.1f} | {f['server_cpu_s']:.1f} | "
            f"{fmt_ms(p['p50_ms'])} / {fmt_ms(p['p99_ms'])} / {fmt_ms(p['max_ms'])} | {p['failed']} | "
            f"{fmt_ms(f['small']['p99_ms'])} | {fmt_ms(f['first_byte']['p99_ms'])} | {reads_text(f)} | "
            f"{'-' if f['chunk_scans'] is None else format(f['chunk_scans'], ',')} | {bodies_cell(f)} |")
    if record_finds:
        lines += ["", f"The database work of the viewers' requests alone: {record_finds['finds']:,} finds of the "
                  f"file's record (one a viewer; the chunks come from the cache), 64 at once, cost the db limit tool "
                  f"{record_finds['cpu_s']:.1f} s of CPU with no HTTP in front ({record_finds['errors']} errors)."]
    if "vandrel" in found:
        lines += ["", "| vandrel target | result |", "|---|---|"]
        lines += [f"| {label} | {verdict(met)} |"
                  for label, met in crowd_targets(found["vandrel"], found.get("nginx"), cache_bytes, record_finds)]
    return lines
