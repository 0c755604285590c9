"""The bound of the process's threads while many downloads read their chunks by
lookups at once: the workers (at most 48), the chunk cache's fetch threads (at most 8)
and the lookups' helper threads (at most 16 for the whole process), beside the threads that the process holds when idle (its
event loops, the driver's monitors, a few of its own). Threads are counted from
/proc/<pid>/task while the downloads run."""
import os
import threading

from conftest import settled_threads
from test_byte_ranges import assert_whole, content, put_chunked
from test_chunk_lookups import looking_up  # noqa: F401  (fixture)
from test_file_delivery import fetch

WORKERS = 48
FETCH_THREADS = 8
LOOKUP_HELPERS = 16
FILES = 40
CHUNK = 1000
# A first lookup of chunk 0 alone, then a batch of the 7 chunks left: each download's
# second fetch would run its lookups four at once, on three threads of their own.
LENGTH = 8 * CHUNK - 5
# Forty downloads' lookups on a busy machine take a while: no answer is timed here.
ANSWER_WAIT = 60


def tasks(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/task"))
    except FileNotFoundError:
        return 0


class PeakThreads:
    """Counts a process's threads over and over on a thread of its own until stopped;
    keeps the most seen."""

    def __init__(self, pid):
        self.pid, self.peak, self.samples = pid, 0, 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            self.peak = max(self.peak, tasks(self.pid))
            self.samples += 1

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


def test_threads_stay_within_the_workers_and_the_lookup_helpers_bound(looking_up):
    stored = [put_chunked(looking_up.db, content(LENGTH, seed=i), chunk_size=CHUNK) for i in range(FILES)]
    pid = looking_up.proc.pid
    # Idle: the loops, the monitors and the process's own threads, no worker (one
    # answered the ping; each ends after 2 s with nothing to do).
    assert fetch(looking_up, "/ping").status == 200
    idle = settled_threads(pid, 0, bound=3.0)

    answers = [None] * FILES

    def download(i):
        answers[i] = fetch(looking_up, stored[i].path(), timeout=ANSWER_WAIT)

    peak = PeakThreads(pid)
    downloads = [threading.Thread(target=download, args=(i,)) for i in range(FILES)]
    for thread in downloads:
        thread.start()
    for thread in downloads:
        thread.join()
    most = peak.stop()

    for answer, one in zip(answers, stored):
        assert_whole(answer, one)
    assert peak.samples > 1
    # More threads than the idle ones came (the downloads ran on workers, fetch threads
    # and helpers), but never more than the bound.
    assert idle < most <= idle + WORKERS + FETCH_THREADS + LOOKUP_HELPERS, (idle, most)
