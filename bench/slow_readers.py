"""The slow-readers scenario of the benchmarks: many downloads of a 16 MiB file read
at a few hundred KiB/s each (phones on a slow network), and, beside them, pings and
small-file requests to the same server process. What it shows is whether the
downloads in flight make the other requests wait or fail.

For each GridFS server, the pings (wrk, fixed time) and the small files (fixed work)
are measured twice: alone, then with the slow downloads running. The db limit tool
makes the same pings and small-file reads directly on the database under the same
slow downloads, so that the database's own slowdown is known: a server is only to
blame for what its requests lose beyond that.

The readers are curl processes (`--limit-rate`), each ending after the scenario's
window; every one of them must have read at its rate without an error.
"""
import subprocess
import time

READERS = 200
# Per reader: 200 KiB/s, 40 MB/s for all of them, about half of what the database
# serves on this machine, so that there is room for the other requests.
RATE = "200k"
# Readers are started this long before the measurements begin, so that every one of
# them has its download open (the database needs a while to start 200 chunks queries).
RAMP_SECONDS = 15.0
SMALL_CONNECTIONS = 16
SMALL_PER_CONNECTION = 4


class Readers:
    """READERS curl processes downloading `url` at RATE until `seconds` have passed."""

    def __init__(self, url, seconds):
        self.procs = [subprocess.Popen(
            ["curl", "-s", "-o", "/dev/null", "--limit-rate", RATE, "--max-time", str(round(seconds)),
             "-w", "%{http_code} %{size_download}\n", url],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) for _ in range(READERS)]

    def kill(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()

    def finish(self):
        """Waits for every reader; returns (readers that got a 200 and kept reading, total bytes)."""
        healthy, total = 0, 0
        for proc in self.procs:
            out, _ = proc.communicate(timeout=120)
            # curl ends with 28 (operation timed out) when --max-time cuts a download
            # that was still going, which is what a reader of the whole window does.
            fields = out.split()
            if len(fields) == 2 and fields[0] == "200" and proc.returncode in (0, 28):
                healthy += 1
                total += int(fields[1])
        return healthy, total


def measure(loads, large_url, window):
    """The figures of one GridFS server alone and under the slow readers.

    `loads` maps "ping", "small" (on the server) and "db ping", "db small" (the db
    limit tool) to functions that make one load and return a dict with p50_ms,
    p99_ms and errors; `large_url` is the large file on the same server."""
    figures = {"alone": {kind: run() for kind, run in loads.items()}}
    readers = Readers(large_url, window)
    try:
        time.sleep(RAMP_SECONDS)
        figures["readers"] = {kind: run() for kind, run in loads.items()}
    except BaseException:
        readers.kill()
        raise
    healthy, total = readers.finish()
    figures["readers_healthy"] = healthy
    figures["readers_bytes"] = total
    return figures


def growth(figures, kind):
    """How many times the p99 of `kind` grew under the readers."""
    return figures["readers"][kind]["p99_ms"] / max(figures["alone"][kind]["p99_ms"], 0.001)


# Noise allowed on top of the database's own slowdown.
NOISE = 1.1


def verdict(figures):
    """Whether the server's pings and small files lost no more p99 under the readers
    than the database's own did, with no error anywhere."""
    met = figures["readers_healthy"] == READERS
    for kind in ("ping", "small"):
        if growth(figures, kind) > growth(figures, "db " + kind) * NOISE:
            met = False
        if figures["alone"][kind]["errors"] or figures["readers"][kind]["errors"]:
            met = False
    return met
