"""The processes of a benchmark run, shared by bench/bench.py and its scenarios'
modules: their CPU and memory from /proc, a server started and stopped, the wait
for the database to finish a load's work, the progress line and the open-files
limit. It puts scripts/ on the import path for the modules shared with the tests
(body_check, ferretdb, local_ports, postgres)."""
import os
import pathlib
import resource
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))
from local_ports import wait_for_port  # noqa: E402  (scripts/local_ports.py)

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# A load is over for the database when FerretDB uses less than this many cores...
DB_IDLE_CORES = 0.1
# ...and a wait for that lasts at most this long.
DB_IDLE_WAIT = 30.0

# Open files for this process and every server and tool it starts: the crowd and
# the connection scenarios hold 15,000 connections at once. Without
# CAP_SYS_RESOURCE the hard limit cannot be raised, and what the machine gives is
# taken (20,000 on the benchmarks' machine: the servers and the load tool fit,
# each a process of its own).
OPEN_FILES = 65536


def log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def cpu_seconds(pids, reaped=False):
    """User plus system time of the given processes, all their threads; with `reaped`,
    also that of their children that have ended (cutime, cstime). A process that has
    ended by now counts nothing."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
        if reaped:
            total += int(fields[13]) + int(fields[14])  # cutime, cstime
    return total / CLOCK_TICKS


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def reset_peak_rss(pid):
    # Writing 5 makes the process's VmHWM its current RSS.
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def wait_until_idle(world):
    """Waits until the database has finished the work of the last load. A server that
    dropped its clients (the peer, under the viewers) can leave PostgreSQL running their
    queries for minutes, which the next scenario would meet: those are cancelled, a few
    times over while FerretDB hands on what it still holds, and the wait begins again."""
    if quiet_within(world, DB_IDLE_WAIT):
        return
    for _ in range(3):
        if not world.postgres:
            break
        cancelled = world.postgres.cancel_queries()
        log(f"the database was still busy after the last load: cancelled {cancelled} queries left by its clients")
        if quiet_within(world, DB_IDLE_WAIT / 3):
            return
    log("the database was still busy after the last load")


def quiet_within(world, seconds):
    """Whether the database's CPU falls below DB_IDLE_CORES within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        before = world.db_cpu()
        time.sleep(0.5)
        if (world.db_cpu() - before) / 0.5 < DB_IDLE_CORES:
            return True
    return False


class Server:
    def __init__(self, name, argv, port, log_path, access=None):
        self.name = name
        self.port = port
        self.log_path = log_path
        self.access = access  # an access_log.Reader of the log it writes, if any
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_for_port(port, self.proc):
            raise RuntimeError(f"{name} did not start; see {log_path}")
        self.pids = [self.proc.pid] + children(self.proc.pid)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.wait()
        self.log.close()


def raise_open_files():
    """Raises this process's open-files limit (inherited by the servers and tools it
    starts) to OPEN_FILES: as root the hard limit too, otherwise the soft one up to
    the hard one."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = max(soft, OPEN_FILES)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, max(hard, wanted)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)
