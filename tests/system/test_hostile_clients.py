"""Clients that try the server's limits: a request head trickled byte by byte, a
client that pauses reading a large answer, and ten thousand random or malformed
request heads on fresh and kept connections.

Whatever a client does, it gets a well-formed answer from the server's own set or a
closed connection, the server goes on serving everyone else, and its threads return
to their idle number once the clients are gone.
"""
import os
import random
import re
import select
import socket
import threading
import time

import pytest

from conftest import settled_threads, threads_of
from gridfs_docs import put
from incoming import Incoming

KIB = 1024
MIB = 1024 * KIB
READ_TIMEOUT = 60.0  # for a whole request head
SLACK = 5.0
ANSWER_BOUND = 10.0


# ---- files and processes ---------------------------------------------------------

def server_holds_connection(pid, server_port, client_port):
    """Whether the server still has a descriptor for the connection from `client_port`."""
    inodes = set()
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            local_port = int(fields[1].rsplit(":", 1)[1], 16)
            remote_port = int(fields[2].rsplit(":", 1)[1], 16)
            if (local_port, remote_port) == (server_port, client_port) and fields[9] != "0":
                inodes.add(f"socket:[{fields[9]}]")
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
                return True
        except FileNotFoundError:
            pass
    return False


# ---- HTTP ------------------------------------------------------------------------

ALLOWED_STATUSES = {200, 206, 301, 304, 400, 404, 405, 416, 417, 431, 501, 505}
STATUS_LINE = re.compile(rb"HTTP/1\.[01] (\d{3}) [^\x00-\x1f\x7f]*")
FIELD_LINE = re.compile(rb"([!#$%&'*+\-.^_`|~0-9A-Za-z]+): ([^\x00-\x08\x0a-\x1f\x7f]*)")
NO_BODY_STATUSES = {304}


class Malformed(AssertionError):
    pass


def read_answer(incoming, head_method=False):
    """Reads one answer and checks its form; returns (status, fields, body, closes), or
    None when the connection ends before any byte of an answer."""
    head = incoming.take_until(b"\r\n\r\n")
    if head is None:
        if incoming.data:
            raise Malformed(f"an answer cut inside its head: {incoming.data[:200]!r}")
        return None
    lines = head.split(b"\r\n")
    status_line = STATUS_LINE.fullmatch(lines[0])
    if not status_line:
        raise Malformed(f"status line {lines[0]!r}")
    status = int(status_line.group(1))
    if status not in ALLOWED_STATUSES:
        raise Malformed(f"status {status}")
    fields = {}
    for line in lines[1:]:
        field = FIELD_LINE.fullmatch(line)
        if not field:
            raise Malformed(f"field line {line!r}")
        fields[field.group(1).decode().lower()] = field.group(2).decode("latin-1")
    connection = fields.get("connection", "").lower()
    closes = "close" in connection or (lines[0].startswith(b"HTTP/1.0") and "keep-alive" not in connection)
    framed = "content-length" in fields or "transfer-encoding" in fields
    # The server's own refusals are written whole, with a body up to the close, also
    # for HEAD; a handler's answer to HEAD has no body.
    if (head_method and (framed or not closes)) or status in NO_BODY_STATUSES:
        body = b""
    elif fields.get("transfer-encoding") == "chunked":
        body = read_chunked(incoming)
    elif "content-length" in fields:
        body = incoming.take(int(fields["content-length"]))
        if body is None:
            raise Malformed(f"body shorter than its Content-Length: {fields}")
    else:
        if not closes:
            raise Malformed(f"no framing on a kept connection: {fields}")
        body = incoming.take_rest()
    return status, fields, body, closes


def read_chunked(incoming):
    body = b""
    while True:
        size_line = incoming.take_until(b"\r\n")
        if size_line is None or not re.fullmatch(rb"[0-9a-f]+", size_line):
            raise Malformed(f"chunk size line {size_line!r}")
        size = int(size_line, 16)
        chunk = incoming.take(size + 2)
        if chunk is None or not chunk.endswith(b"\r\n"):
            raise Malformed("chunk cut short")
        if size == 0:
            return body
        body += chunk[:-2]


def ping_answer(port):
    with socket.create_connection(("127.0.0.1", port), timeout=ANSWER_BOUND) as sock:
        sock.sendall(b"GET /ping HTTP/1.1\r\nHost: t\r\n\r\n")
        return read_answer(Incoming(sock))


# ---- a head trickled byte by byte ------------------------------------------------------

def test_trickled_head_is_closed_at_the_read_timeout_while_others_are_served(vandrel):
    """The read timeout bounds the whole head, however steadily its bytes come."""
    head = b"GET /ping HTTP/1.1\r\nHost: t\r\nX-Trickle: "
    pings = []
    received = b""
    closed_at = None
    with socket.create_connection(("127.0.0.1", vandrel.port), timeout=ANSWER_BOUND) as sock:
        started = time.monotonic()
        for sent in range(int(READ_TIMEOUT + 3 * SLACK)):  # one byte a second
            try:
                sock.send(head[sent:sent + 1] if sent < len(head) else b"a")
                if select.select([sock], [], [], 1.0)[0]:
                    piece = sock.recv(4096)
                    received += piece
                    if not piece:
                        closed_at = time.monotonic() - started
                        break
            except (BrokenPipeError, ConnectionResetError):
                closed_at = time.monotonic() - started
                break
            if sent % 10 == 9:
                pings.append(ping_answer(vandrel.port))
    assert closed_at is not None, "the trickled head was never closed"
    assert READ_TIMEOUT - 1 <= closed_at <= READ_TIMEOUT + SLACK
    assert received == b""  # closed without an answer
    assert len(pings) >= 5 and all(p[0] == 200 and p[2] == b"ack" for p in pings)
    assert vandrel.proc.poll() is None


# ---- a client that pauses reading ----------------------------------------------------------

# A pause that a write timeout of 10 s would not allow (its waits could add up to 20 s,
# as a wait in which the kernel's queue still shrank goes on once more), well within the
# server's minute. That a client which takes nothing for the whole write timeout is cut
# off is pinned by the HTTP server's unit tests, with a shortened timeout.
PAUSE = 25.0


def test_a_reader_that_pauses_within_the_write_timeout_gets_the_whole_file_while_a_slow_one_completes(vandrel):
    data = random.Random(5).randbytes(12 * MIB)
    file_id = put(vandrel.db, data)
    request = f"GET /{file_id}/big HTTP/1.1\r\nHost: t\r\n\r\n".encode()
    idle_threads = threads_of(vandrel.proc.pid)

    slow_result = {}

    def slow_reader():
        # About 0.8 MiB/s: each write makes progress all along.
        with socket.create_connection(("127.0.0.1", vandrel.port), timeout=ANSWER_BOUND) as sock:
            sock.sendall(request)
            incoming = Incoming(sock)
            incoming.take_until(b"\r\n\r\n")
            while len(incoming.data) < len(data) and incoming.more():
                time.sleep(0.08)
            slow_result.update(body=incoming.data)

    with socket.socket() as pausing:
        pausing.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * KIB)
        pausing.settimeout(ANSWER_BOUND)
        pausing.connect(("127.0.0.1", vandrel.port))
        client_port = pausing.getsockname()[1]
        pausing.sendall(request)
        slow = threading.Thread(target=slow_reader)
        slow.start()

        # The answer has begun once its head is here; from then on the client takes no
        # byte, and the server's sends soon wait.
        incoming = Incoming(pausing)
        head = incoming.take_until(b"\r\n\r\n")
        paused = time.monotonic()
        dropped_after = None
        while time.monotonic() - paused < PAUSE:
            if not server_holds_connection(vandrel.proc.pid, vandrel.port, client_port):
                dropped_after = time.monotonic() - paused
                break
            time.sleep(0.2)
        assert dropped_after is None, f"the paused connection was closed after {dropped_after:.1f} s"

        body = incoming.take(len(data))
        slow.join(60)

    assert head is not None and head.startswith(b"HTTP/1.1 200 ")
    assert body == data
    assert slow_result["body"] == data
    assert ping_answer(vandrel.port)[2] == b"ack"
    assert settled_threads(vandrel.proc.pid, idle_threads) <= idle_threads


# ---- entity tags that try to become query operators ----------------------------------------

def test_entity_tag_digest_is_compared_as_a_plain_string(vandrel):
    """The digest of an If-None-Match tag goes into the count as a string value: no text
    in it works as an operator, a pattern or a second condition."""
    data = b"revalidated file"
    file_id = put(vandrel.db, data)
    digest = "d" * 32
    tags = {
        f"{file_id}_{digest}": 304,
        f'{file_id}_{{"$ne": ""}}': 200,
        f'{file_id}_{{"$exists": true}}': 200,
        f"{file_id}_.*": 200,
        f"{file_id}_/.*/": 200,
        f"{file_id}_{digest[:-1]}": 200,
        f"{file_id}_{digest.upper()}": 200,
        f'{file_id}_{digest}", "md5": {{"$ne": "x"}}': 200,
    }
    for tag, status in tags.items():
        with socket.create_connection(("127.0.0.1", vandrel.port), timeout=ANSWER_BOUND) as sock:
            sock.sendall(f"GET /{file_id}/f HTTP/1.1\r\nHost: t\r\nIf-None-Match: {tag}\r\n\r\n".encode())
            answer = read_answer(Incoming(sock))
        assert (answer[0], answer[2]) == (status, data if status == 200 else b""), tag


# ---- ten thousand random and malformed heads ---------------------------------------------

FUZZ_CASES = 10_000
FUZZ_SEED = 20240601
QUIET_WAIT = 1.0  # a server that says nothing this long waits for bytes that will not come

METHODS = ["GET", "GET", "GET", "HEAD", "POST", "PUT", "OPTIONS", "CONNECT", "DELETE", "get", "PRI", "G\x00T",
           "GET\x7f", "", "M" * 300, "\xff\xfe"]
VERSIONS = ["HTTP/1.1", "HTTP/1.1", "HTTP/1.0", "HTTP/2.0", "HTTP/0.9", "HTTP/1.10", "http/1.1", "HTTP/1",
            "HTTP/9.9", "", "HTTP/1.1 extra", "HTTP/1.\x00", "HTTP/\xb9.1"]
PALETTE = b"\x00\x01\t\n\r \"#%&*,./:;=?@[\\]^_`{|}~\x7f\x80\xc3\xa9\xffaZ09-"


def fuzz_targets(file_id):
    return ["/", "/ping", "/PING", "/ping/", "/ping?x=1;y", "*", "//ping", "/a/../ping", "/./ping", "/x/./y?q=1",
            "/../../etc/passwd", "/..%2f..%2fetc/passwd", "http://h/ping", "https://h:1/x?y", "h:80", "?", "#",
            "/%zz", "/%00/x", "/%2e%2e/ping", "/\xe9t\xe9", "/x y", "/\x01", f"/{file_id}/f",
            f"/{file_id}/f?a;b", f"/{file_id.upper()}/f", f"//{file_id}//f", f"/{file_id}", f"/{file_id}/",
            "/0123456789abcdef01234567/missing", "/favicon.ico", "/x/favicon.ico", "/" + "a" * 6000,
            "/" + "%41" * 2000, ""]


def fuzz_fields(file_id):
    tag = f"{file_id}_{'d' * 32}"
    return [("Host", ""), ("Host", "a b"), ("Host", "h\x00"), ("Host", "[::1]:80"), ("Host", "h\xe9"),
            ("Host", "x"), ("Transfer-Encoding", "chunked"), ("Transfer-Encoding", "gzip"),
            ("Transfer-Encoding", "chunked, chunked"), ("Transfer-Encoding", "identity"),
            ("Content-Length", "5"), ("Content-Length", "0"), ("Content-Length", "-1"), ("Content-Length", "1e3"),
            ("Content-Length", "99999999999999999999"), ("Content-Length", " 7"), ("Content-Length", "3"),
            ("Expect", "100-continue"), ("Expect", "x"), ("Connection", "close"), ("Connection", "keep-alive"),
            ("Connection", "upgrade, x"), ("Upgrade", "h2c"), ("If-None-Match", tag), ("If-None-Match", f'W/"{tag}"'),
            ("If-None-Match", "*"), ("If-None-Match", "zz_" + "d" * 32), ("If-None-Match", '"a_b_c", x'),
            ("If-None-Match", "\x80" * 40), ("X-Long", "a" * 40000), ("X-Long", "b" * 30000),
            ("Bad Name", "v"), ("Bad\x7f", "v"), ("", "empty name"), ("X-Ctl", "a\x01b"), ("X-Nul", "a\x00b"),
            ("X-Obs-Fold", "a\r\n b"), ("X-Bare-Lf", "a\nb: c"), ("X-Cr", "a\rb"), ("X-Hi", "\xc3\xa9\xff"),
            ("Cookie", "a=b; " * 200), ("Range", "bytes=0-1"), ("Range", "bytes=999999999-"),
            ("Accept-Encoding", "gzip")]


class Case:
    """One fuzzed request: its bytes, whether its first line names HEAD, whether it
    surely ends where its head does (no edits, no body announced) so that a kept
    connection must be ready for the next request, and whether its body is cut short
    on purpose (the client then ends its sending side at once)."""

    def __init__(self, data, head_method=False, clean_end=False, cut_short=False):
        self.data, self.head_method, self.clean_end, self.cut_short = data, head_method, clean_end, cut_short

    def __repr__(self):
        return repr(self.data[:300])


def request_body(fields, rng):
    """The body that the fields announce, now and then cut short; returns (bytes, cut)."""
    names = {name.lower(): value.strip() for name, value in fields}
    cut = rng.random() < 0.1
    if names.get("transfer-encoding") == "chunked":
        if cut:
            return rng.choice([b"5\r\nhel", b"5\r\nhello\r\n", b""]), True
        whole = [b"5\r\nhello\r\n0\r\n\r\n", b"0\r\n\r\n", b"zz\r\n", b"5;x=y\r\nhello\r\n0\r\nT: v\r\n\r\n"]
        return rng.choice(whole), False
    if names.get("content-length", "").isdigit() and int(names["content-length"]) < 100:
        length = int(names["content-length"])
        if cut and length > 0:
            return bytes(rng.randrange(256) for _ in range(length - 1)), True
        return bytes(rng.randrange(256) for _ in range(length)), False
    return b"", False


def mutate(head, rng):
    """A few random edits anywhere before the blank line that ends the head."""
    data = bytearray(head[:-4])
    for _ in range(rng.randint(1, 4)):
        at = rng.randrange(len(data) + 1)
        edit = rng.random()
        if edit < 0.35 and at < len(data):
            data[at] = rng.choice(PALETTE)
        elif edit < 0.7:
            data[at:at] = bytes([rng.choice(PALETTE)])
        elif at < len(data):
            del data[at]
    return bytes(data) + head[-4:]


def fuzz_case(rng, targets, fields_pool):
    if rng.random() < 0.05:
        data = bytes(rng.randrange(256) for _ in range(rng.randint(1, 300))) + b"\r\n\r\n"
        return Case(data, head_method=data.startswith(b"HEAD "))
    # Nearly half are plausible requests that only a field or an edit spoils.
    plausible = rng.random() < 0.45
    method = "GET" if plausible else rng.choice(METHODS)
    version = "HTTP/1.1" if plausible else rng.choice(VERSIONS)
    target = rng.choice(targets)
    fields = [("Host", "vandrel.test")] if plausible or rng.random() < 0.85 else []
    fields += rng.sample(fields_pool, k=rng.randint(0, 1 if plausible else 3))
    if rng.random() < 0.05:
        fields += fields  # every field twice
    end = "\n" if rng.random() < 0.03 else "\r\n"
    head = (f"{method} {target} {version}{end}" + "".join(f"{n}: {v}{end}" for n, v in fields) + end)
    data = head.encode("latin-1")
    edited = rng.random() < (0.1 if plausible else 0.3)
    if edited:
        data = mutate(data, rng)
    body, cut = request_body(fields, rng)
    announces_body = any(name in ("Transfer-Encoding", "Content-Length") and value != "0" for name, value in fields)
    return Case(data + body, method == "HEAD", not edited and not announces_body, cut)


class FuzzRun:
    def __init__(self, port):
        self.port = port
        self.answers = {}
        self.closes_without_answer = 0
        self.waits = 0

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=QUIET_WAIT)
        return sock, Incoming(sock)

    def answer(self, sock, incoming, case):
        """Sends the case and reads the answer. A server that says nothing within the
        quiet wait is told that no more bytes come, and must then answer or close."""
        try:
            sock.sendall(case.data)
            if case.cut_short:
                sock.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass  # a server that closed at once (after a head too long) may still have answered
        try:
            answer = read_answer(incoming, case.head_method)
        except socket.timeout:
            self.waits += 1
            try:
                sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            sock.settimeout(ANSWER_BOUND)
            answer = read_answer(incoming, case.head_method)
        if answer is None:
            self.closes_without_answer += 1
        else:
            self.answers[answer[0]] = self.answers.get(answer[0], 0) + 1
        return answer

    def on_fresh_connection(self, case):
        sock, incoming = self.connect()
        with sock:
            answer = self.answer(sock, incoming, case)
            if answer is not None and answer[3]:
                sock.settimeout(ANSWER_BOUND)
                assert incoming.take_rest() == b"", "bytes after an answer that closes"

    def on_kept_connection(self, cases, rng):
        """Sends the cases one after another on one connection, with a ping that must
        succeed after those that end cleanly; opens a new connection after a close."""
        sock, incoming = self.connect()
        try:
            for case in cases:
                answer = self.answer(sock, incoming, case)
                if answer is None or answer[3] or incoming.ended or case.cut_short:
                    sock.close()
                    sock, incoming = self.connect()
                    continue
                if case.clean_end and rng.random() < 0.5:
                    ping = self.answer(sock, incoming, Case(b"GET /ping HTTP/1.1\r\nHost: t\r\n\r\n"))
                    assert ping is not None and ping[:1] == (200,) and ping[2] == b"ack", (case, ping)
        finally:
            sock.close()


def test_ten_thousand_random_and_malformed_heads_get_well_formed_answers(vandrel):
    file_id = str(put(vandrel.db, b"fuzzed file"))
    assert ping_answer(vandrel.port)[2] == b"ack"
    idle_threads = threads_of(vandrel.proc.pid)
    rng = random.Random(FUZZ_SEED)
    targets, fields_pool = fuzz_targets(file_id), fuzz_fields(file_id)
    run = FuzzRun(vandrel.port)

    sent = 0
    while sent < FUZZ_CASES:
        if rng.random() < 0.5:
            case = fuzz_case(rng, targets, fields_pool)
            try:
                run.on_fresh_connection(case)
            except Malformed as wrong:
                pytest.fail(f"case {sent} (seed {FUZZ_SEED}) {case}: {wrong}")
            sent += 1
        else:
            cases = [fuzz_case(rng, targets, fields_pool) for _ in range(rng.randint(2, 8))]
            try:
                run.on_kept_connection(cases, rng)
            except Malformed as wrong:
                pytest.fail(f"kept connection from case {sent} (seed {FUZZ_SEED}) {cases}: {wrong}")
            sent += len(cases)

    assert vandrel.proc.poll() is None
    assert ping_answer(vandrel.port)[2] == b"ack"
    assert settled_threads(vandrel.proc.pid, idle_threads) <= idle_threads
    # Most heads are refused, yet every kind of answer has come up.
    assert ALLOWED_STATUSES <= set(run.answers), run.answers
    assert run.waits < FUZZ_CASES // 100, (run.waits, run.answers)
