"""What each request of the benchmarks' loads must receive, from the bytes stored
for nginx under the world's www/ (<www>/<id>/<name>, the same path as on the
GridFS servers): the status, the length and the digest (scripts/body_check.py) of
the whole file, of a range's slice, of /ping's "ack", or nothing for a 304."""
import threading

import body_check

PING = b"ack"


class Expected:
    def __init__(self, www):
        self.www = www
        self.lock = threading.Lock()
        self.found = {}

    def of(self, path, headers):
        """(status, length, digest) that `path` asked with `headers` must bring."""
        key = (path, headers.get("If-None-Match"), headers.get("Range"))
        with self.lock:
            if key not in self.found:
                self.found[key] = self._work_out(path, headers)
            return self.found[key]

    def _work_out(self, path, headers):
        if "If-None-Match" in headers:
            return 304, 0, body_check.digest(b"")
        if path == "/ping":
            return 200, len(PING), body_check.digest(PING)
        data = (self.www / path.lstrip("/")).read_bytes()
        if "Range" in headers:
            first, last = (int(n) for n in headers["Range"].split("=", 1)[1].split("-"))
            data = data[first:last + 1]
            return 206, len(data), body_check.digest(data)
        return 200, len(data), body_check.digest(data)


def cell(rounds, how):
    """A table's cell of wrong and cut bodies over a scenario's rounds: "wrong / cut
    (checked, how)", the wrong ones in bold, and how many of them a sample beside wrk
    checked whole (bench/body_sample.py); "-" where nothing was checked."""
    checked = [r for r in rounds if r.get("checked") == r.get("checked")]  # not NaN
    if not checked:
        return "-"
    wrong = sum(r["wrong"] for r in checked)
    cut = sum(r["cut"] for r in checked)
    count = sum(r["checked"] for r in checked)
    sampled = sum(r.get("sampled", 0) for r in checked)
    shown = f"**{wrong:,}**" if wrong else "0"
    kind = "list" if how.startswith("wrk") else "whole"
    if sampled:
        kind += f", {sampled:,} of them whole"
    return f"{shown} / {cut:,} ({count:,}, {kind})"


def wrong_in_results(results):
    """Wrong bodies over every round of the scenarios of fixed work and time."""
    return sum(r["wrong"] for _, (by_system, _, _) in results for f in by_system.values() for r in f["rounds"]
               if r.get("wrong") == r.get("wrong"))


def wrong_in_slow(slow):
    """Wrong bodies of the slow readers' scenario: the readers' and the loads' beside them."""
    return sum(f["readers_bodies"]["wrong"]
               + sum(f[phase][kind].get("wrong", 0) for phase in ("alone", "readers") for kind in ("ping", "small"))
               for f in slow.values())
