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
window; every one of them must have read at its rate without an error. Each
reader's body comes through a pipe and is compared, as it arrives, with the stored
bytes: a differing byte makes it wrong, and an end before the whole file (curl's
"partial file" or a failed receive) a cut.
"""
import subprocess
import threading
import time

import body_check

READERS = 200
# Per reader: 200 KiB/s, 40 MB/s for all of them, about half of what the database
# serves on this machine, so that there is room for the other requests.
RATE = "200k"
# Readers are started this long before the measurements begin, so that every one of
# them has its download open (the database needs a while to start 200 chunks queries).
RAMP_SECONDS = 15.0
SMALL_CONNECTIONS = 16
SMALL_PER_CONNECTION = 4


# curl's exit codes for a body that ended early: "partial file" and a failed receive.
CURL_CUT = (18, 56)


class Readers:
    """READERS curl processes downloading `url` at RATE until `seconds` have passed,
    each body compared with `stored`."""

    def __init__(self, url, seconds, stored):
        self.procs = [subprocess.Popen(
            ["curl", "-s", "-o", "-", "--limit-rate", RATE, "--max-time", str(round(seconds)),
             "-w", "%{stderr}%{http_code} %{size_download}\n", url],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(READERS)]
        self.checks = [body_check.Piecewise(stored) for _ in self.procs]
        self.readers = [threading.Thread(target=self._read, args=(proc, check), daemon=True)
                        for proc, check in zip(self.procs, self.checks)]
        for reader in self.readers:
            reader.start()

    @staticmethod
    def _read(proc, check):
        while piece := proc.stdout.read1(256 * 1024):
            check.feed(piece)

    def kill(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()

    def finish(self):
        """Waits for every reader; returns (readers that got a 200 and kept reading,
        total bytes, the bodies' tally)."""
        healthy, total, tally = 0, 0, body_check.Tally()
        for proc, check, reader in zip(self.procs, self.checks, self.readers):
            proc.wait(timeout=120)
            reader.join(30)
            out = proc.stderr.read().decode()
            # curl ends with 28 (operation timed out) when --max-time cuts a download
            # that was still going, which is what a reader of the whole window does.
            fields = out.split()
            if check.first_difference is not None:
                tally.add(body_check.WRONG, f"slow reader: first difference at {check.first_difference}")
            elif proc.returncode in CURL_CUT:
                tally.add(body_check.CUT)
            elif fields[:1] == ["200"]:
                tally.add(body_check.GOOD)
            if len(fields) == 2 and fields[0] == "200" and proc.returncode in (0, 28) \
                    and check.first_difference is None:
                healthy += 1
                total += int(fields[1])
        return healthy, total, tally


def measure(loads, large_url, window, stored):
    """The figures of one GridFS server alone and under the slow readers.

    `loads` maps "ping", "small" (on the server) and "db ping", "db small" (the db
    limit tool) to functions that make one load and return a dict with p50_ms,
    p99_ms and errors; `large_url` is the large file on the same server, whose
    stored bytes are `stored`."""
    figures = {"alone": {kind: run() for kind, run in loads.items()}}
    readers = Readers(large_url, window, stored)
    try:
        time.sleep(RAMP_SECONDS)
        figures["readers"] = {kind: run() for kind, run in loads.items()}
    except BaseException:
        readers.kill()
        raise
    healthy, total, tally = readers.finish()
    figures["readers_healthy"] = healthy
    figures["readers_bytes"] = total
    figures["readers_bodies"] = tally.as_dict()
    return figures


def growth(figures, kind):
    """How many times the p99 of `kind` grew under the readers."""
    return figures["readers"][kind]["p99_ms"] / max(figures["alone"][kind]["p99_ms"], 0.001)
