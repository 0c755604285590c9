"""Many clients at once: parallel downloads, pings and revalidations on kept
connections, and clients that drop mid-answer while others are served.

Every answer that a client reads whole is byte-exact, and the server goes on
serving: it answers afterwards and its threads return to their idle number. These
are also the tests that the ThreadSanitizer build runs (scripts/test-sanitizers),
so they push many requests through the event loops, the workers, the close watch and
the driver's pool at the same time.
"""
import concurrent.futures
import datetime
import hashlib
import os
import random
import socket
import struct
import threading
import time

import pytest
from bson import Int64

from conftest import settled_threads, threads_of
from gridfs_docs import insert_file, split

KIB = 1024
MIB = 1024 * KIB
# A bound on any one socket operation, so that a stuck server fails the test
# instead of hanging it; generous, because the sanitizer builds are slow.
WAIT = 60.0
CLIENTS = 12
# Longer than a worker lives with nothing to do (kIdleLifetime, 2 s), with room for a
# slow build to end the thread.
STEADY = 4.0
ROUNDS = 2


# ---- files ---------------------------------------------------------------------

class Stored:
    def __init__(self, db, data, chunk_size, content_type):
        self.data = data
        self.md5 = hashlib.md5(data).hexdigest()
        self.id = insert_file(db, {"length": Int64(len(data)), "chunkSize": chunk_size,
                                   "uploadDate": datetime.datetime.now(datetime.timezone.utc),
                                   "md5": self.md5, "contentType": content_type}, split(data, chunk_size))

    @property
    def tag(self):
        return f"{self.id}_{self.md5}"

    @property
    def path(self):
        return f"/{self.id}/file.bin"


@pytest.fixture
def served(ferret, fresh_db, start_vandrel):
    """vandrel on all cores with a long operation timeout (FerretDB is slow to send many
    chunks to many clients at once), and the files it serves: two of a few MiB, one
    of them in small chunks, and a small one."""
    files = [Stored(fresh_db, os.urandom(3 * MIB + 123), 261120, "application/x-large"),
             Stored(fresh_db, os.urandom(MIB + 7), 32 * KIB, "application/x-small-chunks"),
             Stored(fresh_db, b"a small file\n", 261120, "text/plain")]
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-timeout", "60s", "-cpucores", "0")
    return server, files


# ---- a client ----------------------------------------------------------------------

class Connection:
    """A kept connection that asks one request at a time and reads each answer by
    its Content-Length."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.pending = b""

    def close(self):
        self.sock.close()

    def _more(self):
        piece = self.sock.recv(MIB)
        assert piece, "the server closed a kept connection"
        self.pending += piece

    def _take(self, count):
        while len(self.pending) < count:
            self._more()
        taken, self.pending = self.pending[:count], self.pending[count:]
        return taken

    def ask(self, path, fields=()):
        lines = [f"GET {path} HTTP/1.1", "Host: 127.0.0.1", *(f"{name}: {value}" for name, value in fields)]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        while b"\r\n\r\n" not in self.pending:
            self._more()
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        status_line, *field_lines = head.decode("latin-1").split("\r\n")
        answer_fields = dict(line.split(": ", 1) for line in field_lines)
        status = int(status_line.split(" ")[1])
        body = b"" if status == 304 else self._take(int(answer_fields["Content-Length"]))
        return status, answer_fields, body


def idle_threads(server, files):
    """The server's thread count at rest, once one of each request has been served
    (so that the close watch and the driver's pool have started): the count once it
    has held still for longer than a worker lives with nothing to do. A worker that
    answered one of them ends by then; an answer that the event loop's own thread gave
    started none, so the count need not fall at all."""
    connection = Connection(server.port)
    connection.ask("/ping")
    connection.ask(files[-1].path)
    connection.ask(files[-1].path, [("If-None-Match", files[-1].tag)])
    connection.close()
    return steady_threads(server.proc.pid, WAIT)


def steady_threads(pid, bound):
    """The thread count once it has not changed for STEADY seconds (or the last one
    seen after `bound`)."""
    deadline = time.monotonic() + bound
    count, since = threads_of(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = threads_of(pid)
        if now != count:
            count, since = now, time.monotonic()
        elif time.monotonic() - since >= STEADY:
            break
    return count


def assert_still_serving(server, files, idle):
    connection = Connection(server.port)
    assert connection.ask("/ping")[::2] == (200, b"ack")
    status, fields, body = connection.ask(files[0].path)
    assert (status, fields["Etag"], body) == (200, files[0].tag, files[0].data)
    connection.close()
    assert server.proc.poll() is None
    # Workers end at their own times, so the count may fall below the idle one.
    assert settled_threads(server.proc.pid, idle, WAIT) <= idle


# ---- many kept connections at once --------------------------------------------------

# The forms in which clients send back a current tag.
TAG_FORMS = ["{tag}", '"{tag}"', "W/{tag}", 'W/"{tag}"']


def kept_client(server, files, seed):
    """Rounds of a ping, a revalidation and a download of every file, in an order of
    its own, on one kept connection; checks every answer."""
    order = random.Random(seed)
    steps = [("ping", None)] + [(kind, f) for f in files for kind in ("revalidate", "download")]
    connection = Connection(server.port)
    try:
        for _ in range(ROUNDS):
            order.shuffle(steps)
            for kind, stored in steps:
                if kind == "ping":
                    status, _, body = connection.ask("/ping")
                    assert (status, body) == (200, b"ack")
                elif kind == "revalidate":
                    sent = order.choice(TAG_FORMS).format(tag=stored.tag)
                    status, fields, _ = connection.ask(stored.path, [("If-None-Match", sent)])
                    assert (status, fields["Etag"]) == (304, sent)
                else:
                    status, fields, body = connection.ask(stored.path)
                    assert (status, fields["Etag"], fields["Content-Length"]) == (200, stored.tag, str(len(stored.data)))
                    assert body == stored.data, f"{stored.path}: {len(body)} bytes differ from those stored"
    finally:
        connection.close()


def test_parallel_downloads_pings_and_revalidations_are_all_exact(served):
    server, files = served
    idle = idle_threads(server, files)

    with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
        jobs = [pool.submit(kept_client, server, files, seed) for seed in range(CLIENTS)]
        for job in jobs:
            job.result()  # raises what failed in that client

    assert_still_serving(server, files, idle)
    assert "panic" not in server.stderr()


# ---- clients that leave mid-answer -------------------------------------------------

# Where a client leaves: after how many bytes of the answer (0: as soon as it has
# sent its request), and whether it resets the connection instead of closing it.
DROPS = [
    ("before any answer", 0, False),
    ("before any answer, reset", 0, True),
    ("inside the head", 40, False),
    ("after the first body bytes", 64 * KIB, False),
    ("mid-body, reset", 512 * KIB, True),
    ("near the end", 3 * MIB, False),
]


def dropping_client(server, stored, received_before_leaving, reset):
    with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * KIB)  # the server cannot run far ahead
        sock.sendall(f"GET {stored.path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        received = 0
        while received < received_before_leaving:
            piece = sock.recv(64 * KIB)
            assert piece, "the server closed before the client left"
            received += len(piece)
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def complete_client(server, stored):
    connection = Connection(server.port)
    try:
        status, fields, body = connection.ask(stored.path)
        assert (status, fields["Etag"]) == (200, stored.tag)
        assert body == stored.data
        assert connection.ask("/ping")[::2] == (200, b"ack")
    finally:
        connection.close()


def test_clients_that_drop_mid_answer_leave_everyone_else_served(served):
    server, files = served
    large = files[0]
    idle = idle_threads(server, files)

    with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
        jobs = [pool.submit(dropping_client, server, large, received, reset)
                for _ in range(3) for _, received, reset in DROPS]
        jobs += [pool.submit(complete_client, server, files[i % 2]) for i in range(CLIENTS)]
        for job in jobs:
            job.result()

    assert_still_serving(server, files, idle)


# ---- many clients of one file, at different speeds ----------------------------------

def paced_client(server, stored, pause, leave_after=None, stall=None):
    """Reads one download in 16 KiB pieces with `pause` seconds between them, through a
    small receive window so that the server's stream keeps to this client's pace. With
    `leave_after`, closes the connection once it has that many body bytes; with `stall`
    (an event), stops reading after the first 64 KiB until the event is set."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=WAIT) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * KIB)
        sock.sendall(f"GET {stored.path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            piece = sock.recv(16 * KIB)
            assert piece, "the server closed before the head"
            data += piece
        head, body = data.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 200 ")
        while len(body) < len(stored.data):
            if leave_after is not None and len(body) >= leave_after:
                return
            if stall is not None and len(body) >= 64 * KIB:
                stall.wait(WAIT)
                stall = None
            piece = sock.recv(16 * KIB)
            assert piece, f"the answer ended after {len(body)} bytes"
            body += piece
            if pause:
                time.sleep(pause)
        assert body == stored.data


def test_clients_of_one_file_at_different_speeds_all_get_it_whole(served, fresh_db):
    """Clients that fetch one file of many batches at once read one shared chunks query:
    fast ones run ahead, some leave midway, and those that stall until the fast ones
    are done have fallen behind what the query keeps and go on with one of their own."""
    server, files = served
    # Small chunks make batches of 101 chunks (404 KiB): twenty batches for this file.
    stored = Stored(fresh_db, os.urandom(8 * MIB), 4 * KIB, "application/x-many-batches")
    idle = idle_threads(server, files)

    fast_done = threading.Event()
    with concurrent.futures.ThreadPoolExecutor(9) as pool:
        fast = [pool.submit(paced_client, server, stored, 0) for _ in range(3)]
        others = [pool.submit(paced_client, server, stored, 0, stall=fast_done) for _ in range(3)]
        others += [pool.submit(paced_client, server, stored, 0.001, leave) for leave in (0, 300 * KIB, 2 * MIB)]
        for job in fast:
            job.result()
        fast_done.set()
        for job in others:
            job.result()

    assert_still_serving(server, files, idle)
    assert "panic" not in server.stderr()
