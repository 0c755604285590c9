"""Shared fixtures of the system tests: a real FerretDB and the real vandrel binary.

FerretDB runs once per test session with its SQLite backend in a temporary folder on
a free loopback port; tests get fresh databases in it. vandrel is started as a child
process on a free port and talks to it over real sockets.
"""
import http.client
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import uuid

import pymongo
import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts"))
import ferretdb  # noqa: E402  (scripts/ferretdb.py)
from local_ports import free_port, wait_for_port  # noqa: E402  (scripts/local_ports.py)

BUILD_DIR = pathlib.Path(os.environ.get("VANDREL_BUILD_DIR", REPO / "build"))
CACHE = pathlib.Path(os.environ.get("VANDREL_CACHE",
                                    pathlib.Path(os.environ.get("XDG_CACHE_HOME", pathlib.Path.home() / ".cache"))
                                    / "vandrel"))
FERRETDB = pathlib.Path(os.environ.get("FERRETDB_BIN", CACHE / "ferretdb-v1.24.2" / "ferretdb"))
# Under a sanitizer build the reports of each vandrel process go to <log_path>.<pid>.
SANITIZER_LOGS = [option.split("=", 1)[1]
                  for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")
                  for option in os.environ.get(variable, "").split(":") if option.startswith("log_path=")]


# The tests that package the build folder (cpack writes into it) or install the package
# into /usr share those with each other: so marked, they run one after another in one
# worker when the tests run side by side (scripts/system-tests, --dist loadgroup).
packaging = pytest.mark.xdist_group("packaging")


def threads_of(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads line")


def settled_threads(pid, idle, bound=15.0):
    """The thread count once it is back at `idle` (or the last one seen after `bound`)."""
    deadline = time.monotonic() + bound
    while (count := threads_of(pid)) > idle and time.monotonic() < deadline:
        time.sleep(0.2)
    return count


class FerretDB:
    """A FerretDB server that can be stopped and started again on the same port."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="vandrel-ferretdb-")
        self.port = free_port()
        self.uri = f"mongodb://127.0.0.1:{self.port}"
        self.proc = None
        self.client = None

    def start(self):
        log = open(os.path.join(self.dir, "ferretdb.log"), "ab")
        self.proc = ferretdb.start(FERRETDB, self.dir, self.port, log)
        ferretdb.wait_for_ping(self.uri, self.proc)
        self.client = pymongo.MongoClient(self.uri)

    def stop(self):
        if self.client is not None:
            self.client.close()
            self.client = None
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="session")
def ferret():
    if not FERRETDB.exists():
        pytest.fail(f"FerretDB is not built at {FERRETDB}: run scripts/install-deps")
    server = FerretDB()
    server.start()
    yield server
    server.close()


@pytest.fixture
def fresh_db(ferret):
    """A new, empty database for one test."""
    if ferret.client is None:
        ferret.start()
    name = "t_" + uuid.uuid4().hex[:12]
    yield ferret.client[name]
    if ferret.client is not None:
        ferret.client.drop_database(name)


def binary(name):
    path = BUILD_DIR / name
    if not path.exists():
        path = BUILD_DIR / "tests" / name
    if not path.exists():
        pytest.fail(f"{name} is not built in {BUILD_DIR}")
    return str(path)


class Vandrel:
    """A running vandrel process; its output is collected in files."""

    def __init__(self, args, port, prefix=()):
        self.port = port
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([*prefix, binary("vandrel"), *args], stdout=self.out, stderr=self.err)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def stdout(self):
        self.out.seek(0)
        return self.out.read().decode("utf-8", "replace")

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


@pytest.fixture
def start_vandrel():
    """Starts vandrel with the given options and waits until it accepts connections.

    With wait=False it returns at once (for start-ups that are expected to fail).
    `prefix` comes before the binary in the command (`ip netns exec <name>`: it runs
    the binary itself in that network namespace).
    """
    started = []

    def start(*args, wait=True, prefix=()):
        port = free_port()
        if not any(a.startswith("-listen") or a.startswith("--listen") for a in args):
            args = (*args, "-listen", f"127.0.0.1:{port}")
        server = Vandrel(list(args), port, prefix)
        started.append(server)
        if wait and not wait_for_port(port, proc=server.proc, timeout=15.0):
            server.stop()
            pytest.fail(f"vandrel did not start: {server.stdout()} {server.stderr()}")
        return server

    yield start
    for server in started:
        server.stop()
    # A sanitizer report from a server this test started fails the test that caused it.
    reports = [path.read_text() for server in started for log in SANITIZER_LOGS
               for path in [pathlib.Path(f"{log}.{server.proc.pid}")] if path.exists()]
    if reports:
        pytest.fail("sanitizer report in vandrel:\n" + "\n".join(reports), pytrace=False)


@pytest.fixture
def vandrel(ferret, fresh_db, start_vandrel):
    """vandrel serving the test's fresh database."""
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-timeout", "3s")
    server.db = fresh_db
    return server


def fetch(port, path, headers=None):
    """One GET on a connection of its own: the status, the header fields and the body."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=15)
    conn.request("GET", path, headers=headers or {})
    response = conn.getresponse()
    body = response.read()
    conn.close()
    return response.status, dict(response.getheaders()), body


def raw_exchange(port, data, timeout=5.0, read_until_close=True):
    """Sends raw bytes and returns everything read until the server closes (or the timeout)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
                if not read_until_close:
                    break
        except socket.timeout:
            pass
        return b"".join(chunks)
