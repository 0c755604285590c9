"""Faults that come from outside the server, against the real FerretDB: a database
that stops in the middle of a delivery or between requests and starts again, fs.files
documents and chunks of every malformed shape, and connection strings whose secrets
must never be shown.

Whatever the fault, the server answers what it can, ends what it cannot, keeps its
memory bounded and goes on serving.
"""
import random
import socket
import subprocess
import threading
import time

import pytest
from bson import Binary, Int64

from gridfs_docs import DEFAULT_CHUNK, insert_file, put, split

KIB = 1024
MIB = 1024 * KIB
READ_BUFFER = MIB  # the file handler reads the file in pieces of this size
# FerretDB sends 101 chunks in the first batch of the chunks query; a stop of the
# database must come before the server asks for the next batch.
FIRST_BATCH_CHUNKS = 101
BIG_FILE_CHUNKS = FIRST_BATCH_CHUNKS + 11
HEARTBEAT = 10.0  # the driver's monitor looks at a server this often
SLACK = 5.0
ANSWER_BOUND = 30.0  # no single answer in these tests may take longer
RSS_BOUND_KIB = 64 * KIB


# ---- files -------------------------------------------------------------------

def content(size, seed=0):
    return random.Random(seed).randbytes(size)


# ---- HTTP ----------------------------------------------------------------------

class Answer:
    """What a client got: the status and fields of the head (None without a head), the
    body bytes, and whether the server closed the connection before the body was whole."""

    def __init__(self, status, fields, body, closed):
        self.status, self.fields, self.body, self.closed = status, fields, body, closed

    def __repr__(self):
        return f"Answer({self.status}, {self.fields}, {len(self.body)} body bytes, closed={self.closed})"


def request_bytes(path, fields=()):
    lines = [f"GET {path} HTTP/1.1", "Host: vandrel.test", *(f"{n}: {v}" for n, v in fields)]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def receive(sock):
    """One recv; b"" when the server closed or reset the connection."""
    try:
        return sock.recv(256 * KIB)
    except ConnectionResetError:
        return b""


def read_head(sock):
    """Reads up to the end of the answer head; returns (status, fields, bytes after the head)
    or (None, {}, everything read) when the connection ends first."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = receive(sock)
        if not piece:
            return None, {}, data
        data += piece
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    fields = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        fields[name.strip().lower()] = value.strip()
    return status, fields, rest


def read_answer(sock):
    status, fields, body = read_head(sock)
    if status is None:
        return Answer(None, {}, body, True)
    length = int(fields.get("content-length", "0"))
    while len(body) < length:
        piece = receive(sock)
        if not piece:
            return Answer(status, fields, body, True)
        body += piece
    return Answer(status, fields, body, False)


def get(port, path, fields=(), timeout=ANSWER_BOUND):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(request_bytes(path, fields))
        return read_answer(sock)


def timed_get(port, path):
    started = time.monotonic()
    answer = get(port, path)
    return answer, time.monotonic() - started


def wait_for_ping(port, answer_body, bound):
    """Polls /ping until it answers `answer_body`; returns the last answer."""
    deadline = time.monotonic() + bound
    while True:
        answer = get(port, "/ping")
        if answer.body == answer_body or time.monotonic() > deadline:
            return answer
        time.sleep(0.5)


# ---- the process ------------------------------------------------------------------

def status_kib(pid, field):
    """A memory field of /proc/<pid>/status (VmRSS, VmHWM), in KiB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"{field} not in /proc/{pid}/status")


def io_error_lines(server):
    return server.stdout().count("IO error\n")


def aborts_logged(server):
    return server.stderr().count("http: panic serving")


# ---- a database that stops -----------------------------------------------------------

@pytest.fixture
def outage(ferret, fresh_db):
    """The session's FerretDB for a test that stops it. It is started again afterwards
    whatever the test's outcome (before fresh_db drops its database), so that later
    tests keep their database."""
    yield ferret
    if ferret.proc is None:
        ferret.start()


def test_database_stopped_mid_download_ends_that_download_alone(outage, fresh_db, start_vandrel):
    data = content(BIG_FILE_CHUNKS * DEFAULT_CHUNK, seed=1)
    big = put(fresh_db, data, DEFAULT_CHUNK)
    small_data = b"served while another download is held"
    small = put(fresh_db, small_data, 8)
    # Long enough for FerretDB to sort the big file's chunks on a busy machine.
    server = start_vandrel("-database", fresh_db.name, "-uri", outage.uri, "-timeout", "15s")

    with socket.create_connection(("127.0.0.1", server.port), timeout=ANSWER_BOUND) as slow:
        # A small window, so that the server stays far behind its first batch of chunks.
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * KIB)
        slow.sendall(request_bytes(f"/{big}/big.bin"))
        status, fields, body = read_head(slow)
        while len(body) < 2 * MIB:  # a slow reader: small pieces with pauses
            piece = receive(slow)
            assert piece, "the download ended before the database was stopped"
            body += piece
            time.sleep(0.005)

        other = get(server.port, f"/{small}/small.txt")
        assert (other.status, other.body) == (200, small_data)

        outage.stop()
        while piece := receive(slow):  # drains until the server closes
            body += piece

    assert (status, int(fields["content-length"])) == (200, len(data))
    assert 2 * MIB <= len(body) < len(data)
    assert body == data[:len(body)]
    assert len(body) % DEFAULT_CHUNK == 0  # whole chunks up to the failed fetch
    # The failed fetch ends the stream quietly when its read had already placed bytes;
    # only a read that fails with none writes "IO error".
    failed_with_no_bytes = len(body) % READ_BUFFER == 0
    assert io_error_lines(server) == (1 if failed_with_no_bytes else 0)
    assert server.proc.poll() is None

    outage.start()
    assert wait_for_ping(server.port, b"ack", HEARTBEAT + ANSWER_BOUND).body == b"ack"
    again = get(server.port, f"/{small}/small.txt")
    assert (again.status, again.body) == (200, small_data)
    assert server.proc.poll() is None


def test_database_restarted_mid_download_still_delivers_the_whole_file(outage, fresh_db, start_vandrel):
    """The database restarts (same data, same port) while a slow client is mid-file:
    the server has forgotten the cursor, and the download goes on from a new chunks
    query at the chunk it needs next."""
    data = content(BIG_FILE_CHUNKS * DEFAULT_CHUNK, seed=5)
    big = put(fresh_db, data, DEFAULT_CHUNK)
    server = start_vandrel("-database", fresh_db.name, "-uri", outage.uri, "-timeout", "15s")

    with socket.create_connection(("127.0.0.1", server.port), timeout=ANSWER_BOUND) as slow:
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * KIB)
        slow.sendall(request_bytes(f"/{big}/big.bin"))
        status, fields, body = read_head(slow)
        while len(body) < 2 * MIB:
            piece = receive(slow)
            assert piece, "the download ended before the database was restarted"
            body += piece
            time.sleep(0.005)
        outage.stop()
        outage.start()
        while len(body) < len(data) and (piece := receive(slow)):
            body += piece

    assert (status, int(fields["content-length"])) == (200, len(data))
    assert len(body) == len(data) and body == data
    assert io_error_lines(server) == 0 and aborts_logged(server) == 0


def test_database_outage_answers_nak_and_503_promptly_then_service_resumes(outage, fresh_db, start_vandrel):
    operation_timeout = 2.0
    data = content(3000, seed=2)
    file_id = put(fresh_db, data, 1000)
    server = start_vandrel("-database", fresh_db.name, "-uri", outage.uri, "-timeout", "2s")
    assert get(server.port, "/ping").body == b"ack"
    assert get(server.port, f"/{file_id}/f").body == data

    outage.stop()
    ping, ping_took = timed_get(server.port, "/ping")
    assert (ping.status, ping.body) == (404, b"nak")
    assert ping_took < operation_timeout + SLACK
    unavailable, unavailable_took = timed_get(server.port, f"/{file_id}/f")
    assert (unavailable.status, unavailable.body, unavailable.closed) == (503, b"", False)
    assert unavailable.fields["retry-after"] == "1"
    assert unavailable_took < operation_timeout + SLACK

    outage.start()
    back = wait_for_ping(server.port, b"ack", HEARTBEAT + SLACK)
    assert (back.status, back.body) == (200, b"ack")
    served = get(server.port, f"/{file_id}/f")
    assert (served.status, served.body) == (200, data)
    assert server.proc.poll() is None
    assert io_error_lines(server) == 0


# ---- a small connection pool ----------------------------------------------------------

def test_concurrent_deliveries_never_wait_on_each_other_for_a_pooled_connection(fresh_db, ferret, start_vandrel):
    """More deliveries at once than the pool holds: each must still be served, however
    the pool's connections are shared out among them; a delivery must never wait for a
    second connection while holding the first."""
    data = content(3000, seed=3)
    file_id = put(fresh_db, data, 1000)
    for pool_size, clients in [(1, 1), (2, 6)]:
        server = start_vandrel("-database", fresh_db.name, "-uri", f"{ferret.uri}/?maxPoolSize={pool_size}",
                               "-timeout", "2s")
        answers = [None] * clients

        def fetch(i):
            answers[i] = get(server.port, f"/{file_id}/f")

        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(clients)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(ANSWER_BOUND)
        assert [(a.status, a.body == data) for a in answers] == [(200, True)] * clients, (pool_size, answers)
        server.stop()


def test_twenty_slow_downloads_on_a_pool_of_two_leave_the_database_to_others(fresh_db, ferret, start_vandrel):
    """Twenty downloads of a few MiB, each read at a few hundred KiB/s, through a pool
    of two clients: pings, revalidations and small deliveries are answered correctly
    while they run, none waits for a download to end, and every download arrives whole."""
    pool_size, downloads = 2, 20
    big_data = content(4 * MIB, seed=6)
    big = put(fresh_db, big_data, DEFAULT_CHUNK, md5="b" * 32)
    small_data = b"small and quick"
    small = put(fresh_db, small_data, 8, md5="5" * 32)
    # Of a pool of two, bulk work holds one client: the downloads' batches are read
    # one after the other, each in about a fifth of a second here, so the last of the
    # twenty first batches comes some four seconds in. The operation timeout leaves
    # room for that; the others must still be answered far sooner.
    server = start_vandrel("-database", fresh_db.name, "-uri", f"{ferret.uri}/?maxPoolSize={pool_size}",
                           "-timeout", "15s")
    bodies = [None] * downloads

    def download(i):
        with socket.socket() as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 * KIB)
            sock.settimeout(ANSWER_BOUND)
            sock.connect(("127.0.0.1", server.port))
            sock.sendall(request_bytes(f"/{big}/big.bin"))
            status, fields, body = read_head(sock)
            while status == 200 and len(body) < int(fields["content-length"]):
                piece = sock.recv(32 * KIB)  # about 300 KiB/s
                if not piece:
                    break
                body += piece
                time.sleep(0.1)
            bodies[i] = (status, body)

    threads = [threading.Thread(target=download, args=(i,)) for i in range(downloads)]
    for thread in threads:
        thread.start()
    time.sleep(2)  # every download under way
    others = []
    while any(thread.is_alive() for thread in threads) and len(others) < 60:
        for path, fields, expected in [("/ping", (), (200, b"ack")),
                                       (f"/{small}/s", (("If-None-Match", f"{small}_{'5' * 32}"),), (304, b"")),
                                       (f"/{small}/s", (), (200, small_data))]:
            answer, took = timed_get(server.port, path) if not fields else (None, None)
            if fields:
                started = time.monotonic()
                answer = get(server.port, path, fields)
                took = time.monotonic() - started
            others.append(((answer.status, answer.body), expected, took))
        time.sleep(0.2)
    for thread in threads:
        thread.join(3 * ANSWER_BOUND)

    assert len(others) >= 9
    assert [got for got, _, _ in others] == [expected for _, expected, _ in others]
    # Prompt: far below the time a download takes (over ten seconds at this rate).
    assert max(took for _, _, took in others) < 5.0
    assert [(status, body == big_data) for status, body in bodies] == [(200, True)] * downloads
    assert server.proc.poll() is None


def test_deliveries_held_by_slow_clients_leave_the_database_to_others(fresh_db, ferret, start_vandrel):
    """Clients that read a large answer slowly must not hold every pooled connection:
    /ping and other files are still served meanwhile."""
    pool_size = 2
    big = put(fresh_db, content(8 * MIB, seed=4), DEFAULT_CHUNK)
    small_data = b"small"
    small = put(fresh_db, small_data, 8)
    server = start_vandrel("-database", fresh_db.name, "-uri", f"{ferret.uri}/?maxPoolSize={pool_size}",
                           "-timeout", "2s")
    holders = []
    try:
        for _ in range(pool_size):
            holder = socket.socket()
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * KIB)
            holder.settimeout(ANSWER_BOUND)
            holder.connect(("127.0.0.1", server.port))
            holders.append(holder)
            holder.sendall(request_bytes(f"/{big}/big.bin"))
            status, _, _ = read_head(holder)
            assert status == 200  # the delivery has begun, and the client now reads no further
        ping = get(server.port, "/ping")
        other = get(server.port, f"/{small}/small")
    finally:
        for holder in holders:
            holder.close()
    assert (ping.status, ping.body) == (200, b"ack")
    assert (other.status, other.body) == (200, small_data)


# ---- malformed files ---------------------------------------------------------------------

# A small file of three chunks (4, 4 and 2 bytes) that each shape below spoils.
TEXT = b"0123456789"
CHUNK = 4
GOOD_FIELDS = {"length": len(TEXT), "chunkSize": CHUNK, "md5": "m" * 32}


def good_chunks():
    return split(TEXT, CHUNK)


def with_chunk(index, **changes):
    chunks = good_chunks()
    chunks[index] = {**chunks[index], **changes}
    return chunks


def without_key(mapping, key):
    return {k: v for k, v in mapping.items() if k != key}


# What the client must see for each shape:
#   ("404",)               404 with an empty body, the connection kept
#   ("whole",)             200 and the whole text
#   ("short", CL, n)       200 declaring CL bytes, the first n bytes of the text, then a close
#   ("none",)              the connection closes without any answer
# and whether "IO error" is written (a read that failed with no bytes placed).
MALFORMED = [
    ("length as string", {**GOOD_FIELDS, "length": "10"}, good_chunks(), ("404",), False),
    ("length as double 1024.5", {**GOOD_FIELDS, "length": 1024.5}, good_chunks(), ("404",), False),
    ("md5 as binary subtype 5", {**GOOD_FIELDS, "md5": Binary(b"m" * 16, 5)}, good_chunks(), ("404",), False),
    ("no chunkSize", without_key(GOOD_FIELDS, "chunkSize"), good_chunks(), ("404",), False),
    ("chunkSize 0", {**GOOD_FIELDS, "chunkSize": 0}, good_chunks(), ("404",), False),
    ("chunkSize negative", {**GOOD_FIELDS, "chunkSize": -4}, good_chunks(), ("404",), False),
    ("length negative", {**GOOD_FIELDS, "length": -10}, good_chunks(), ("404",), False),
    ("huge length, chunkSize 1: more chunks than an index counts",
     {**GOOD_FIELDS, "length": Int64(2 ** 40), "chunkSize": 1}, split(TEXT[:3], 1), ("404",), False),
    ("huge length, chunkSize 1: only three chunks stored",
     {**GOOD_FIELDS, "length": Int64(2_000_000_000), "chunkSize": 1}, split(TEXT[:3], 1),
     ("short", 2_000_000_000, 3), False),
    ("chunk data not binary", GOOD_FIELDS, with_chunk(0, data="0123"), ("none",), True),
    ("chunk without n", GOOD_FIELDS, [without_key(good_chunks()[0], "n"), *good_chunks()[1:]], ("none",), True),
    ("chunk n as string", GOOD_FIELDS, with_chunk(0, n="0"), ("none",), True),
    ("chunk larger than chunkSize (cut to it)", GOOD_FIELDS, with_chunk(0, data=Binary(b"0123XY")), ("whole",), False),
    ("chunk of 8 MiB for a chunkSize of 4 (cut to it)", GOOD_FIELDS,
     with_chunk(1, data=Binary(b"4567" + bytes(8 * MIB))), ("whole",), False),
    ("last chunk larger than its share", GOOD_FIELDS, with_chunk(2, data=Binary(b"89XY")), ("short", 10, 8), False),
    # The surplus chunk's bytes come in the same read as the whole file; that write
    # goes past the declared length and is refused whole.
    ("surplus chunk", GOOD_FIELDS, [*good_chunks(), {"n": 3, "data": Binary(b"ABCD")}], ("short", 10, 0), False),
    # The first read brings chunk 0 with the failure, the second a failure alone; the
    # abort drops the bytes still held for the answer head.
    ("middle chunk missing", GOOD_FIELDS, [good_chunks()[0], good_chunks()[2]], ("none",), True),
    ("last chunk missing", GOOD_FIELDS, good_chunks()[:2], ("short", 10, 8), False),
    ("no chunks at all", GOOD_FIELDS, [], ("none",), True),
]


@pytest.mark.parametrize("fields, chunks, expected, io_error", [m[1:] for m in MALFORMED],
                         ids=[m[0] for m in MALFORMED])
def test_malformed_file_is_answered_within_bounds_and_serving_goes_on(vandrel, fields, chunks, expected, io_error):
    good = put(vandrel.db, TEXT, CHUNK)
    assert get(vandrel.port, f"/{good}/good.txt").body == TEXT
    idle_rss = status_kib(vandrel.proc.pid, "VmRSS")
    spoiled = insert_file(vandrel.db, fields, chunks)

    answer = get(vandrel.port, f"/{spoiled}/spoiled.txt")

    kind = expected[0]
    if kind == "404":
        assert (answer.status, answer.body, answer.closed) == (404, b"", False), answer
    elif kind == "whole":
        assert (answer.status, answer.body, answer.closed) == (200, TEXT, False), answer
    elif kind == "short":
        declared, delivered = expected[1:]
        assert (answer.status, int(answer.fields["content-length"])) == (200, declared), answer
        assert (answer.body, answer.closed) == (TEXT[:delivered], True), answer
    else:
        assert (answer.status, answer.body, answer.closed) == (None, b"", True), answer
    assert io_error_lines(vandrel) == (1 if io_error else 0)
    assert aborts_logged(vandrel) == (1 if io_error else 0)

    assert vandrel.proc.poll() is None
    assert get(vandrel.port, f"/{good}/good.txt").body == TEXT
    assert status_kib(vandrel.proc.pid, "VmHWM") - idle_rss < RSS_BOUND_KIB


def test_stored_texts_never_split_the_answer_head(vandrel):
    """contentType and md5 come from the database as they are; a line break in them
    must not start a header field of its own. A type with one is no type at all and
    is dropped (the body is sniffed); a digest keeps its text, blanked."""
    file_id = put(vandrel.db, TEXT, CHUNK, contentType="text/plain\r\nSet-Cookie: a=1",
                  md5="m\r\nX-Injected: 1\nX-Also: 2")
    with socket.create_connection(("127.0.0.1", vandrel.port), timeout=ANSWER_BOUND) as sock:
        sock.sendall(request_bytes(f"/{file_id}/f"))
        data = b""
        while b"\r\n\r\n" not in data:
            piece = receive(sock)
            assert piece
            data += piece
    lines = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    assert not any("\r" in line or "\n" in line for line in lines)
    names = [line.split(":", 1)[0].lower() for line in lines[1:]]
    assert "set-cookie" not in names and "x-injected" not in names and "x-also" not in names
    assert "Content-Type: text/plain; charset=utf-8" in lines
    assert "Content-Md5: m  X-Injected: 1 X-Also: 2" in lines


# ---- secrets --------------------------------------------------------------------------

def run_to_end(args, bound=20):
    from conftest import binary
    done = subprocess.run([binary("vandrel"), *args], capture_output=True, text=True, timeout=bound)
    return done.stdout + done.stderr


# Port 99999 makes the driver refuse each string at once, after the "Connecting" line.
SECRETS = [
    # '?' is no delimiter inside the user information: the driver takes it as part of the password.
    ("password holding '?'", "mongodb://reader:pa?ss1@127.0.0.1:99999", "pa?ss1"),
    # A scheme that the driver refuses still carries a password that must not be shown.
    ("scheme in capitals", "MONGODB://reader:s3cret2@127.0.0.1:99999", "s3cret2"),
    ("scheme with one slash", "mongodb:/reader:s3cret3@127.0.0.1:99999", "s3cret3"),
    # The password of the client certificate's key is a password of the connection string too.
    ("certificate key password", "mongodb://127.0.0.1:99999/?tlsCertificateKeyFilePassword=k3ypass4", "k3ypass4"),
]


@pytest.mark.parametrize("uri, secret", [s[1:] for s in SECRETS], ids=[s[0] for s in SECRETS])
def test_connection_string_secrets_are_never_shown(uri, secret):
    shown = run_to_end(["-database", "x", "-uri", uri, "-timeout", "1s", "-listen", "127.0.0.1:0"])
    assert "Connecting: " in shown
    assert secret not in shown


def test_driver_messages_never_reach_the_output():
    """The driver's own log lines (here about a port it cannot read) go nowhere, also
    while the connection string is read before the session exists."""
    shown = run_to_end(["-database", "x", "-uri", "mongodb://reader:pw@127.0.0.1:99999", "-listen", "127.0.0.1:0"])
    assert "Can't connect to db: error parsing uri" in shown
    assert "mongoc" not in shown
