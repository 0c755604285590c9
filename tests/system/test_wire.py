"""What reaches the database server, seen by a scripted wire server (mockupdb).

These facts need a server that shows every command it receives and can play a
replica-set member; the rest of the system tests use the real FerretDB.
"""
import http.client
import random
import socket
import threading
import time
import types
import uuid

import bson
import mockupdb
import pytest
from mockupdb import MockupDB

from conftest import wait_for_port

FILE_ID = bson.ObjectId("5f1d7a2b9c8e4f0012345678")
MD5 = "900150983cd24fb0d6963f7d28e17f72"


def _counting_lsid_fields(unpack):
    """mockupdb decodes a command into a dict, where a repeated key shows once; keep
    how many "lsid" fields the raw command held, to catch a second one added by the driver."""
    def wrapped(cls, msg, client, server, request_id):
        request = unpack(cls, msg, client, server, request_id)
        request.lsid_fields = msg.count(b"\x03lsid\x00")
        return request
    return classmethod(wrapped)


mockupdb.OpMsg.unpack = _counting_lsid_fields(mockupdb.OpMsg.unpack.__func__)


def hello_reply(port, replica_set=None):
    reply = {"ok": 1, "isWritablePrimary": True, "ismaster": True, "helloOk": True,
             "maxWireVersion": 13, "minWireVersion": 0, "logicalSessionTimeoutMinutes": 30,
             "maxBsonObjectSize": 16 * 1024 * 1024, "maxMessageSizeBytes": 48 * 1024 * 1024}
    if replica_set:
        reply.update(setName=replica_set, hosts=[f"127.0.0.1:{port}"], me=f"127.0.0.1:{port}")
    return reply


def run_with_tls(server, context):
    """Runs a scripted server that speaks TLS as the ssl.SSLContext `context` says:
    mockupdb's own TLS takes only the certificate packaged with it."""
    packaged = mockupdb._ssl
    mockupdb._ssl = types.SimpleNamespace(wrap_socket=lambda sock, **_: context.wrap_socket(sock, server_side=True))
    try:
        return server.run()
    finally:
        mockupdb._ssl = packaged


class Wire:
    """A scripted server that answers the handshake and hands every other command to the
    test; with `tls_context`, over TLS."""

    def __init__(self, replica_set=None, tls_context=None):
        self.server = MockupDB(auto_ismaster=False, request_timeout=15, ssl=tls_context is not None)
        self.port = run_with_tls(self.server, tls_context) if tls_context else self.server.run()
        self.hello = []
        self.answer_hello(hello_reply(self.port, replica_set))
        # The start-up asks what the server is, to choose how to read chunks: MongoDB.
        self.server.autoresponds("buildInfo", {"ok": 1, "version": "7.0.0"})

    def answer_hello(self, reply):
        """From now on the handshake and the monitors get `reply`."""
        for responder in self.hello:
            self.server.cancel_responder(responder)
        self.hello = [self.server.autoresponds(name, reply) for name in ("hello", "ismaster", "isMaster")]

    def receives(self, timeout=15):
        return self.server.receives(timeout=timeout)

    def stop(self):
        self.server.stop()


@pytest.fixture
def wire():
    servers = []

    def make(replica_set=None):
        servers.append(Wire(replica_set))
        return servers[-1]

    yield make
    for server in servers:
        server.stop()


def answer_startup(wire, bucket=(FILE_ID,)):
    """Answers the start-up's ping, then its look for a file in the bucket with the ids
    `bucket` (none: an empty bucket); returns both commands."""
    startup_ping = wire.receives()
    startup_ping.ok()
    bucket_probe = wire.receives()
    assert bucket_probe.doc["find"] == "fs.files", bucket_probe.doc
    bucket_probe.reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files",
                                   "firstBatch": [{"_id": file_id} for file_id in bucket]}})
    return startup_ping, bucket_probe


def start(start_vandrel, wire, query="", options=()):
    """Starts vandrel on the scripted server, answers its start-up ping and its look
    into the bucket, and waits until it serves; returns the server and the ping."""
    server = start_vandrel("-database", "wire", "-uri", f"mongodb://127.0.0.1:{wire.port}/{query}",
                           "-timeout", "2s", *options, wait=False)
    startup_ping, _ = answer_startup(wire)
    # Serving starts after the start-up's last question (what the server is), which
    # the scripted server answers by itself; the test's own answers come after it.
    assert wait_for_port(server.port, proc=server.proc)
    return server, startup_ping.doc


def get_in_background(server, path, headers=None):
    result = {}

    def run():
        wait_for_port(server.port, proc=server.proc)
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=15)
        conn.request("GET", path, headers=headers or {})
        response = conn.getresponse()
        result["status"] = response.status
        result["headers"] = dict(response.getheaders())
        try:
            result["body"] = response.read()
        except http.client.IncompleteRead as short:
            result["short_body"] = short.partial
        conn.close()

    thread = threading.Thread(target=run)
    thread.start()
    return thread, result


def assert_common_fields(doc, database):
    assert doc["apiVersion"] == "1"
    assert "apiStrict" not in doc and "apiDeprecationErrors" not in doc
    assert doc["$db"] == database
    assert isinstance(doc["lsid"]["id"], uuid.UUID)
    assert "readConcern" not in doc and "writeConcern" not in doc


def assert_under_operation_timeout(doc):
    assert 0 < doc["maxTimeMS"] <= 2000


def test_standalone_commands(start_vandrel, wire):
    mock = wire()
    server, startup_ping = start(start_vandrel, mock)
    # Under the start-up context: no maxTimeMS, and a standalone never gets $readPreference.
    assert startup_ping["ping"] == 1
    assert_common_fields(startup_ping, "admin")
    assert "maxTimeMS" not in startup_ping and "$readPreference" not in startup_ping

    thread, result = get_in_background(server, "/ping")
    ping = mock.receives()
    ping.ok()
    thread.join()
    assert result["body"] == b"ack"
    assert_common_fields(ping.doc, "admin")
    assert_under_operation_timeout(ping.doc)
    assert "$readPreference" not in ping.doc

    thread, result = get_in_background(server, f"/{FILE_ID}/abc.txt")
    record = {"_id": FILE_ID, "length": 3, "chunkSize": 261120, "md5": MD5, "contentType": "text/plain"}
    files_query = mock.receives()
    assert files_query.doc["find"] == "fs.files" and files_query.doc["filter"] == {"_id": FILE_ID}
    assert "limit" not in files_query.doc and "sort" not in files_query.doc
    files_query.reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files", "firstBatch": [record]}})
    chunks_query = mock.receives()
    assert chunks_query.doc["find"] == "fs.chunks" and chunks_query.doc["filter"] == {"files_id": FILE_ID}
    assert chunks_query.doc["sort"] == {"n": 1}
    assert chunks_query.doc["batchSize"] == 8  # about 2 MiB of 255 KiB chunks a batch
    chunks_query.reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.chunks",
                                   "firstBatch": [{"files_id": FILE_ID, "n": 0, "data": bson.Binary(b"abc")}]}})
    # The record is decoded from the document that the files query brought: no third query.
    thread.join()
    assert result["status"] == 200 and result["body"] == b"abc"
    assert result["headers"]["Etag"] == f"{FILE_ID}_{MD5}" and result["headers"]["Content-Type"] == "text/plain"
    for command in (files_query, chunks_query):
        assert_common_fields(command.doc, "wire")
        assert_under_operation_timeout(command.doc)
        assert "$readPreference" not in command.doc


def test_the_start_up_looks_for_one_file_id_in_the_bucket(start_vandrel, wire):
    mock = wire()
    server = start_vandrel("-database", "wire", "-uri", f"mongodb://127.0.0.1:{mock.port}/", "-timeout", "2s",
                           wait=False)
    _, bucket_probe = answer_startup(mock, bucket=())
    doc = bucket_probe.doc
    assert {key: doc[key] for key in ("find", "filter", "limit", "projection", "singleBatch")} == {
        "find": "fs.files", "filter": {}, "limit": 1, "projection": {"_id": 1}, "singleBatch": True}
    assert_common_fields(doc, "wire")
    assert_under_operation_timeout(doc)
    assert set(doc) == {"find", "filter", "limit", "projection", "singleBatch", "maxTimeMS", "apiVersion", "lsid",
                        "$db"}, doc
    assert wait_for_port(server.port, proc=server.proc)
    # An empty bucket is said once, and the server serves all the same: the next
    # command is a request's.
    thread, result = get_in_background(server, "/ping")
    assert mock.receives().doc["ping"] == 1
    thread.join()
    assert server.stderr().endswith(
        ' database "wire" holds no file in bucket fs: the bucket is empty or the name is wrong\n')
    assert server.stderr().count("holds no file") == 1


def test_a_failing_look_into_the_bucket_says_nothing_and_serving_starts(start_vandrel, wire):
    mock = wire()
    server = start_vandrel("-database", "wire", "-uri", f"mongodb://127.0.0.1:{mock.port}/", "-timeout", "2s",
                           wait=False)
    mock.receives().ok()  # the start-up ping
    mock.receives().command_err(code=13, errmsg="not authorized on wire")
    assert wait_for_port(server.port, proc=server.proc)
    thread, result = get_in_background(server, "/ping")
    mock.receives().ok()
    thread.join()
    assert result["body"] == b"ack"
    assert server.stderr() == ""


def test_an_operation_whose_connection_drops_is_no_outage(start_vandrel, wire):
    """The dropped connection marks the server unknown until the monitor's next check,
    which finds it answering: no line says that the database went away."""
    mock = wire()
    server, _ = start(start_vandrel, mock, "?heartbeatFrequencyMS=500")
    thread, result = get_in_background(server, f"/{FILE_ID}/abc.txt")
    mock.receives().hangup()
    retried = mock.receives()  # the read is tried again once the server is found again
    assert retried.doc["find"] == "fs.files"
    retried.reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files", "firstBatch": []}})
    thread.join()
    assert result["status"] == 404
    time.sleep(1.5)  # a few of the monitor's checks
    assert "database:" not in server.stderr()


def test_a_monitor_check_that_fails_once_is_no_outage(start_vandrel, wire):
    """A check whose connection drops is followed at once by another; when that one
    finds the server, no line says that the database went away."""
    mock = wire()
    server, _ = start(start_vandrel, mock, "?heartbeatFrequencyMS=500")
    dropped = []

    def drop_the_next_check(request):
        if dropped or request.command_name not in ("hello", "ismaster", "isMaster"):
            return False  # the usual answer
        dropped.append(request)
        return request.hangup()

    mock.server.autoresponds(drop_the_next_check)
    time.sleep(2.0)  # a few of the monitor's checks
    assert len(dropped) == 1
    thread, result = get_in_background(server, "/ping")
    mock.receives().ok()
    thread.join()
    assert result["body"] == b"ack"
    assert "database:" not in server.stderr()


def test_revalidation_costs_one_count(start_vandrel, wire):
    mock = wire()
    server, _ = start(start_vandrel, mock)
    tag = f"{FILE_ID}_{MD5}"
    thread, result = get_in_background(server, f"/{FILE_ID}/abc.txt", {"If-None-Match": tag})
    count = mock.receives()
    assert count.doc["aggregate"] == "fs.files"
    assert count.doc["pipeline"] == [{"$match": {"_id": FILE_ID, "md5": MD5}},
                                     {"$group": {"_id": 1, "n": {"$sum": 1}}}]
    assert count.doc["cursor"] == {}
    assert_common_fields(count.doc, "wire")
    assert_under_operation_timeout(count.doc)
    count.reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files", "firstBatch": [{"_id": 1, "n": 1}]}})
    thread.join()
    assert result["status"] == 304 and result["body"] == b""
    assert result["headers"]["Etag"] == tag
    # Nothing else was asked of the database: the next command to arrive is the ping below.
    thread, result = get_in_background(server, "/ping")
    assert mock.receives().doc["ping"] == 1


# vandrel's workers: at most 48, of which file openings take at most 40.
BULK_WORKERS = 40


def test_a_ping_finds_a_worker_while_more_file_openings_than_workers_wait(start_vandrel, wire):
    mock = wire()
    server, _ = start(start_vandrel, mock, options=("-timeout", "10s"))
    openings = [get_in_background(server, f"/{FILE_ID}/{i}.txt") for i in range(60)]
    held = [mock.receives() for _ in range(BULK_WORKERS)]
    assert all(r.doc.get("find") == "fs.files" for r in held)
    # Openings beyond their lane's bound wait for a worker of theirs, sending nothing yet.
    time.sleep(0.5)
    thread, result = get_in_background(server, "/ping")
    ping = mock.receives(timeout=5)
    assert ping.doc.get("ping") == 1, ping.doc
    ping.ok()
    thread.join(5)
    assert result["status"] == 200 and result["body"] == b"ack"

    # The held openings find no such file, and so do those that waited after them.
    for request in held:
        request.reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files", "firstBatch": []}})
    for _ in range(len(openings) - len(held)):
        request = mock.receives()
        assert request.doc.get("find") == "fs.files", request.doc
        request.reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files", "firstBatch": []}})
    for opening, answer in openings:
        opening.join(15)
        assert answer["status"] == 404


@pytest.mark.parametrize("query, mode", [
    ("?replicaSet=rs", "primaryPreferred"),
    ("?replicaSet=rs&readPreference=secondaryPreferred", "secondaryPreferred"),
])
def test_replica_set_member_gets_the_read_preference(start_vandrel, wire, query, mode):
    mock = wire(replica_set="rs")
    server, startup_ping = start(start_vandrel, mock, query)
    assert startup_ping["$readPreference"]["mode"] == mode
    thread, result = get_in_background(server, f"/{FILE_ID}/x", {"If-None-Match": f"{FILE_ID}_{MD5}"})
    count = mock.receives()
    assert count.doc["$readPreference"]["mode"] == mode
    count.reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files", "firstBatch": [{"_id": 1, "n": 1}]}})
    thread.join()
    assert result["status"] == 304


def test_failed_fetch_after_a_full_buffer_is_an_io_error(start_vandrel, wire):
    """A getMore that fails with no bytes placed aborts the answer mid-body."""
    mock = wire()
    server, _ = start(start_vandrel, mock)
    mib = 1 << 20
    record = {"_id": FILE_ID, "length": 2 * mib, "chunkSize": mib, "md5": MD5}
    thread, result = get_in_background(server, f"/{FILE_ID}/big")
    mock.receives().reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files", "firstBatch": [record]}})
    mock.receives().reply({"cursor": {"id": bson.Int64(42), "ns": "wire.fs.chunks",
                                      "firstBatch": [{"files_id": FILE_ID, "n": 0, "data": bson.Binary(b"x" * mib)}]}})
    get_more = mock.receives()
    assert get_more.doc["getMore"] == 42 and "maxTimeMS" not in get_more.doc
    get_more.command_err(code=2, errmsg="injected failure")
    thread.join()
    assert result["status"] == 200
    assert result["short_body"] == b"x" * mib  # the first read's bytes, then the connection closed
    assert server.stdout().endswith("IO error\n")
    assert "http: panic serving" in server.stderr() and "injected failure" in server.stderr()


# ---- downloads through the chunks cursor ------------------------------------------

MIB = 1 << 20
FILE_A = bson.ObjectId("5f1d7a2b9c8e4f00000000aa")
FILE_B = bson.ObjectId("5f1d7a2b9c8e4f00000000bb")
FOUR_CHUNKS = 4  # files of four 1 MiB chunks; the scripted server sends one chunk a batch


def chunk_bytes(file_id, n):
    return random.Random(f"{file_id}-{n}").randbytes(MIB)


def file_bytes(file_id, chunks=FOUR_CHUNKS):
    return b"".join(chunk_bytes(file_id, n) for n in range(chunks))


class ScriptedGridFS:
    """Plays the database of a few files of 1 MiB chunks: answers the files query,
    the chunks queries (from `n >= k` too, and keeping to a `limit`), getMores (one
    chunk a batch), lookups of one chunk (logged as "lookup"), killCursors and pings,
    and logs each command with the file it concerns.

    `faults` maps (file id, chunk index) to the answers, in turn, of the getMores or
    lookups that would bring that chunk: an error code, or "hangup" to close the
    connection.
    With `resume_empty`, a resumed chunks query gets an empty first batch. With
    `content_type`, the records carry that type. Cursor ids start at `first_cursor_id`;
    a getMore of a cursor that this server never opened gets CursorNotFound and is
    logged as "getMore of another server's cursor". With `hold_chunks_queries`, chunks
    queries are answered only once that many files queries have been. With `on_fault`,
    it is called with this object before each scripted fault is answered."""

    def __init__(self, mock, files, faults=None, resume_empty=False, chunks=FOUR_CHUNKS, content_type=None,
                 first_cursor_id=1000, hold_chunks_queries=0, on_fault=None):
        self.mock, self.files, self.chunk_count = mock, files, chunks
        self.content_type = content_type
        self.faults = {key: list(answers) for key, answers in (faults or {}).items()}
        self.resume_empty = resume_empty
        self.cursors = {}  # cursor id -> [file id, next chunk index, index the cursor ends before]
        self.next_cursor_id = first_cursor_id
        self.log = []  # (command name, file id, command document)
        self.hold_chunks_queries, self.held = hold_chunks_queries, []
        self.missing = set()  # (file id, n) of chunks that lookups do not find
        self.on_fault = on_fault

    def record(self, file_id):
        record = {"_id": file_id, "length": self.chunk_count * MIB, "chunkSize": MIB, "md5": MD5}
        return {**record, "contentType": self.content_type} if self.content_type else record

    def chunks_batch(self, cursor_id, batch_key):
        file_id, n, end = self.cursors[cursor_id]
        batch = [{"files_id": file_id, "n": n, "data": bson.Binary(chunk_bytes(file_id, n))}]
        self.cursors[cursor_id][1] = n + 1
        last = n + 1 >= end
        return {"cursor": {"id": bson.Int64(0 if last else cursor_id), "ns": "wire.fs.chunks", batch_key: batch}}

    def answer_lookup(self, request):
        """A find of one chunk by its index: that chunk in a single batch, or an empty
        batch past the file's end or for a chunk listed in `missing`; a fault scripted
        for the chunk comes first."""
        doc = request.doc
        file_id, n = doc["filter"]["files_id"], doc["filter"]["n"]
        answers = self.faults.get((file_id, n))
        if answers:
            answer = answers.pop(0)
            if answer == "hangup":
                return request.hangup()
            return request.command_err(code=answer, errmsg=f"scripted failure {answer}")
        found = n < self.chunk_count and (file_id, n) not in self.missing
        batch = [{"files_id": file_id, "n": n, "data": bson.Binary(chunk_bytes(file_id, n))}] if found else []
        request.reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.chunks", "firstBatch": batch}})

    def answer_chunks_query(self, request):
        doc = request.doc
        file_id = doc["filter"]["files_id"]
        first = doc["filter"].get("n", {}).get("$gte", 0)
        cursor_id = self.next_cursor_id
        self.next_cursor_id += 1
        limit = doc.get("limit", 0)
        self.cursors[cursor_id] = [file_id, first, first + limit if limit else self.chunk_count]
        if first > 0 and self.resume_empty:
            request.reply({"cursor": {"id": bson.Int64(cursor_id), "ns": "wire.fs.chunks", "firstBatch": []}})
        else:
            request.reply(self.chunks_batch(cursor_id, "firstBatch"))

    def answer_one(self, timeout=15):
        """Answers the next command; returns its log entry."""
        request = self.mock.receives(timeout=timeout)
        doc = request.doc
        name = next(iter(doc))
        file_id = None
        if name == "find" and doc["find"] == "fs.files" and "_id" not in doc["filter"]:
            # The start-up's look into the bucket, which holds files.
            request.reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files",
                                      "firstBatch": [{"_id": file_id} for file_id in sorted(self.files)[:1]]}})
        elif name == "find" and doc["find"] == "fs.files":
            file_id = doc["filter"]["_id"]
            found = [self.record(file_id)] if file_id in self.files else []
            request.reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files", "firstBatch": found}})
            self.hold_chunks_queries -= 1
            if self.hold_chunks_queries <= 0:
                for held in self.held:
                    self.answer_chunks_query(held)
                self.held = []
        elif name == "find" and isinstance(doc["filter"].get("n"), int):
            name, file_id = "lookup", doc["filter"]["files_id"]
            self.answer_lookup(request)
        elif name == "find" and self.hold_chunks_queries > 0:
            file_id = doc["filter"]["files_id"]
            self.held.append(request)
        elif name == "find":
            file_id = doc["filter"]["files_id"]
            self.answer_chunks_query(request)
        elif name == "getMore" and doc["getMore"] not in self.cursors:
            name = "getMore of another server's cursor"
            request.command_err(code=43, errmsg="cursor id not found")
        elif name == "getMore":
            file_id, n, _ = self.cursors[doc["getMore"]]
            answers = self.faults.get((file_id, n))
            if answers:
                answer = answers.pop(0)
                if self.on_fault:
                    self.on_fault(self)
                if answer == "hangup":
                    request.hangup()
                else:
                    request.command_err(code=answer, errmsg=f"scripted failure {answer}")
            else:
                request.reply(self.chunks_batch(doc["getMore"], "nextBatch"))
        elif name == "killCursors":
            file_id = self.cursors[doc["cursors"][0]][0]
            request.reply({"cursorsKilled": doc["cursors"]})
        else:
            request.ok()
        doc["lsid fields"] = getattr(request, "lsid_fields", None)
        self.log.append((name, file_id, doc))
        return self.log[-1]

    def answer_while(self, busy, bound=60):
        """Answers commands while `busy()` holds (within `bound` seconds)."""
        deadline = time.monotonic() + bound
        while busy() and time.monotonic() < deadline:
            try:
                self.answer_one(timeout=0.2)
            except AssertionError:  # nothing arrived in that while
                pass

    def commands(self, file_id, *names):
        return [doc for name, f, doc in self.log if f == file_id and (not names or name in names)]


class SlowReader:
    """An HTTP client on its own thread that reads one answer in pieces with pauses;
    with `stop_after`, it closes the connection once it has that many body bytes; with
    `hold` (an event), it stops reading after its first piece until the event is set."""

    def __init__(self, server, path, piece=64 * 1024, pause=0.05, stop_after=None, fields="", hold=None):
        self.status, self.body, self.closed = None, b"", False
        self.hold = hold
        self.thread = threading.Thread(target=self.run, args=(server, path, piece, pause, stop_after, fields))
        self.thread.start()

    def run(self, server, path, piece, pause, stop_after, fields):
        wait_for_port(server.port, proc=server.proc)
        with socket.socket() as sock:
            # A small window, so that the server's writes wait for this reader.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 * 1024)
            sock.settimeout(30)
            sock.connect(("127.0.0.1", server.port))
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: wire\r\n{fields}\r\n".encode())
            data = b""
            while b"\r\n\r\n" not in data:
                got = sock.recv(65536)
                if not got:
                    self.closed = True
                    return
                data += got
            head, self.body = data.split(b"\r\n\r\n", 1)
            self.status = int(head.split(b" ")[1])
            length = int(next(line.split(b":")[1] for line in head.split(b"\r\n")
                              if line.lower().startswith(b"content-length:")))
            while len(self.body) < length:
                if stop_after is not None and len(self.body) >= stop_after:
                    return
                got = sock.recv(piece)
                if not got:
                    self.closed = True
                    return
                self.body += got
                if self.hold:
                    self.hold.wait(timeout=30)
                time.sleep(pause)

    def running(self):
        return self.thread.is_alive()


def lsid_of(doc):
    return doc["lsid"]["id"]


def test_downloads_carry_their_own_session_and_share_one_pooled_client(start_vandrel, wire):
    """Two downloads read slowly, longer than the operation timeout, through a pool of
    one client: each takes the client only for its own commands, so both go on. The
    find, getMores of each cursor carry that cursor's own lsid; no getMore carries
    maxTimeMS; an exhausted cursor is not killed."""
    mock = wire()
    server, _ = start(start_vandrel, mock, "?maxPoolSize=1")
    chunks = 10  # more than the kernel's socket buffers take in, so each download waits for its reader
    gridfs = ScriptedGridFS(mock, {FILE_A, FILE_B}, chunks=chunks)
    readers = [SlowReader(server, f"/{FILE_A}/a", pause=0.02), SlowReader(server, f"/{FILE_B}/b", pause=0.02)]
    gridfs.answer_while(lambda: any(reader.running() for reader in readers))

    for reader, file_id in zip(readers, (FILE_A, FILE_B)):
        assert (reader.status, reader.body == file_bytes(file_id, chunks)) == (200, True)
    lsids = []
    for file_id in (FILE_A, FILE_B):
        find, *get_mores = gridfs.commands(file_id, "find", "getMore", "killCursors")
        assert find["find"] == "fs.files"  # the files query runs in the driver's own session
        chunks_query, *get_mores = get_mores
        assert chunks_query["find"] == "fs.chunks" and chunks_query["filter"] == {"files_id": file_id}
        assert_common_fields(chunks_query, "wire")
        assert_under_operation_timeout(chunks_query)
        assert [doc["getMore"] for doc in get_mores] == [chunks_query_cursor(gridfs, file_id)] * (chunks - 1)
        for get_more in get_mores:
            assert_common_fields(get_more, "wire")
            assert "maxTimeMS" not in get_more
            assert get_more["collection"] == "fs.chunks"
        assert {lsid_of(doc) for doc in [chunks_query, *get_mores]} == {lsid_of(chunks_query)}
        lsids.append(lsid_of(chunks_query))
    assert lsids[0] != lsids[1]
    # One lsid each: the driver adds none of its own to a command of the cursor's session.
    assert {doc["lsid fields"] for _, _, doc in gridfs.log} == {1}
    # The downloads overlapped: each one's commands came between the other's.
    order = [f for name, f, _ in gridfs.log if name == "getMore"]
    assert order != sorted(order, key=lambda f: f != order[0])
    assert not [name for name, _, _ in gridfs.log if name == "killCursors"]


def chunks_query_cursor(gridfs, file_id):
    return next(cursor_id for cursor_id, (f, *_) in gridfs.cursors.items() if f == file_id)


def test_an_abandoned_download_kills_its_cursor_once(start_vandrel, wire):
    mock = wire()
    server, _ = start(start_vandrel, mock)
    gridfs = ScriptedGridFS(mock, {FILE_A}, chunks=10)
    reader = SlowReader(server, f"/{FILE_A}/a", stop_after=MIB)
    gridfs.answer_while(lambda: not gridfs.commands(FILE_A, "killCursors"))
    reader.thread.join()

    kills = gridfs.commands(FILE_A, "killCursors")
    chunks_query = gridfs.commands(FILE_A, "find")[1]
    assert [kill["cursors"] for kill in kills] == [[chunks_query_cursor(gridfs, FILE_A)]]
    assert kills[0]["killCursors"] == "fs.chunks"
    assert lsid_of(kills[0]) == lsid_of(chunks_query)
    assert_common_fields(kills[0], "wire")
    # Nothing more comes of that download: the next command is this ping's.
    thread, result = get_in_background(server, "/ping")
    assert gridfs.answer_one()[0] == "ping"
    thread.join()
    assert result["body"] == b"ack"


def chunks_queries(gridfs, file_id):
    return [doc for doc in gridfs.commands(file_id, "find") if doc["find"] == "fs.chunks"]


def test_downloads_of_one_file_at_once_share_one_query(start_vandrel, wire):
    """Clients that fetch one file at the same time read one chunks query: one find, one
    getMore per batch, all in the query's session; each client gets the whole file."""
    mock = wire()
    server, _ = start(start_vandrel, mock)
    clients = 5
    # The chunks query is answered once every client has asked for the file.
    gridfs = ScriptedGridFS(mock, {FILE_A}, hold_chunks_queries=clients)
    readers = [SlowReader(server, f"/{FILE_A}/a", pause=0.01) for _ in range(clients)]
    gridfs.answer_while(lambda: any(reader.running() for reader in readers))

    assert [(reader.status, reader.body == file_bytes(FILE_A)) for reader in readers] == [(200, True)] * clients
    [query] = chunks_queries(gridfs, FILE_A)
    get_mores = gridfs.commands(FILE_A, "getMore")
    assert [doc["getMore"] for doc in get_mores] == [chunks_query_cursor(gridfs, FILE_A)] * (FOUR_CHUNKS - 1)
    assert {lsid_of(doc) for doc in get_mores} == {lsid_of(query)}
    assert not gridfs.commands(FILE_A, "killCursors")


@pytest.mark.parametrize("cache", ["0", "256"], ids=["no cache", "cache"])
def test_a_client_far_behind_the_others_reads_what_is_kept_or_a_query_of_its_own(start_vandrel, wire, cache):
    """Of two clients of one file, one stops reading while the other takes the whole
    file. With a cache, the one left behind reads the batches that the other's query
    brought; without one, only the few batches ahead of it are kept, so it asks for the
    rest from the chunk it needs next. Each gets the whole file."""
    mock = wire()
    server, _ = start(start_vandrel, mock, options=("-cache", cache))
    chunks = 16
    gridfs = ScriptedGridFS(mock, {FILE_A}, chunks=chunks, hold_chunks_queries=2)
    held = threading.Event()
    behind = SlowReader(server, f"/{FILE_A}/a", pause=0, hold=held)
    ahead = SlowReader(server, f"/{FILE_A}/a", pause=0)
    gridfs.answer_while(ahead.running)
    held.set()
    gridfs.answer_while(behind.running)

    whole = file_bytes(FILE_A, chunks)
    assert [(reader.status, reader.body == whole) for reader in (ahead, behind)] == [(200, True)] * 2
    queries = chunks_queries(gridfs, FILE_A)
    assert queries[0]["filter"] == {"files_id": FILE_A}
    if cache != "0":
        assert len(queries) == 1
    else:
        shared, own = queries
        resumed_at = own["filter"]["n"]["$gte"]
        # The client left behind had some of the file; its stream needed a chunk that
        # was no longer kept.
        assert 0 < resumed_at < chunks - 8
        assert own["sort"] == {"n": 1} and own["batchSize"] == shared["batchSize"]
    # Both cursors were read to their end: none is left to kill.
    assert not gridfs.commands(FILE_A, "killCursors")


def test_getmores_go_to_the_mongos_that_opened_the_cursor(start_vandrel, wire):
    """With two mongos to choose from, both within the latency window, each getMore goes
    to the mongos that holds its cursor: the other one does not know it."""
    mocks = [wire(), wire()]
    for mock in mocks:
        mock.answer_hello({**hello_reply(mock.port), "msg": "isdbgrid"})
    hosts = ",".join(f"127.0.0.1:{mock.port}" for mock in mocks)
    server = start_vandrel("-database", "wire", "-uri", f"mongodb://{hosts}/?localThresholdMS=1000",
                           "-timeout", "2s", wait=False)
    chunks, downloads = 6, 4
    # Four files: downloads of one file at the same time would share one cursor.
    files = [bson.ObjectId(f"5f1d7a2b9c8e4f00000000c{i}") for i in range(downloads)]
    gridfs = [ScriptedGridFS(mock, set(files), chunks=chunks, first_cursor_id=first)
              for mock, first in zip(mocks, (1000, 2000))]
    fetches = [get_in_background(server, f"/{file_id}/a") for file_id in files]
    answering = [threading.Thread(target=each.answer_while,
                                  args=(lambda: any(thread.is_alive() for thread, _ in fetches),))
                 for each in gridfs]
    for thread in answering:
        thread.start()
    for thread in answering:
        thread.join()

    assert [(result.get("status"), result.get("body") == file_bytes(file_id, chunks))
            for file_id, (_, result) in zip(files, fetches)] == [(200, True)] * downloads
    assert [name for each in gridfs for name, _, _ in each.log if name.startswith("getMore of another")] == []
    # Every chunk after the first of each download came by a getMore of its own cursor,
    # none by a resumed query.
    for file_id in files:
        assert sum(len(each.commands(file_id, "getMore")) for each in gridfs) == chunks - 1
        assert sum(len(each.commands(file_id, "find")) for each in gridfs) == 2


@pytest.mark.parametrize("fault", [43, 50, 11602, "hangup"],
                         ids=["CursorNotFound", "MaxTimeMSExpired", "InterruptedDueToReplStateChange", "network"])
def test_a_lost_cursor_is_resumed_from_the_next_chunk(start_vandrel, wire, fault):
    mock = wire()
    server, _ = start(start_vandrel, mock)
    gridfs = ScriptedGridFS(mock, {FILE_A}, faults={(FILE_A, 2): [fault]})
    reader = SlowReader(server, f"/{FILE_A}/a", pause=0)
    gridfs.answer_while(reader.running)

    assert (reader.status, len(reader.body), reader.body == file_bytes(FILE_A)) == (200, FOUR_CHUNKS * MIB, True)
    first, resumed = gridfs.commands(FILE_A, "find")[1:]
    assert resumed["filter"] == {"files_id": FILE_A, "n": {"$gte": 2}}
    assert resumed["sort"] == {"n": 1} and resumed["batchSize"] == first["batchSize"]
    assert_under_operation_timeout(resumed)
    if fault == "hangup":
        # The session of a command that failed on the network is never used again.
        assert lsid_of(resumed) != lsid_of(first)
    assert "lsid" in first and "lsid" in resumed
    get_mores = gridfs.commands(FILE_A, "getMore")
    assert {lsid_of(doc) for doc in get_mores if doc["getMore"] == resumed_cursor(gridfs)} <= {lsid_of(resumed)}
    # The lost cursor is not killed: the server has forgotten it (or cannot be told).
    assert not gridfs.commands(FILE_A, "killCursors")
    assert server.stdout().count("IO error") == 0


def resumed_cursor(gridfs):
    return max(gridfs.cursors)


# A range's lost cursor: the resumed query starts at the next chunk the range needs and
# asks for no chunk past its last one. Files of ten chunks; (first byte, last byte or
# None for the end, the chunk whose getMore fails, the chunks query's limit, the
# resumed query's limit).
TEN_CHUNKS = 10
SPAN_RESUMPTIONS = [
    ("inside the file", MIB + 5, 6 * MIB + 9, 3, 6, 4),
    ("lost before its last chunk", MIB + 5, 6 * MIB + 9, 6, 6, 1),
    ("to the end of the file", 2 * MIB + 1, None, 5, None, None),
]


@pytest.mark.parametrize("first, last, lost_at, limit, resumed_limit", [case[1:] for case in SPAN_RESUMPTIONS],
                         ids=[case[0] for case in SPAN_RESUMPTIONS])
def test_a_range_resumes_within_its_chunks(start_vandrel, wire, first, last, lost_at, limit, resumed_limit):
    mock = wire()
    server, _ = start(start_vandrel, mock)
    # A stored type: the type of a part that does not start the file is never sniffed
    # from a stream of the file's first bytes.
    gridfs = ScriptedGridFS(mock, {FILE_A}, faults={(FILE_A, lost_at): [43]}, chunks=TEN_CHUNKS,
                            content_type="video/webm")
    span = f"{first}-{'' if last is None else last}"
    reader = SlowReader(server, f"/{FILE_A}/a", pause=0, fields=f"Range: bytes={span}\r\n")
    gridfs.answer_while(reader.running)

    end = TEN_CHUNKS * MIB if last is None else last + 1
    assert (reader.status, reader.body == file_bytes(FILE_A, TEN_CHUNKS)[first:end]) == (206, True)
    chunks_query, resumed = gridfs.commands(FILE_A, "find")[1:]
    assert chunks_query["filter"] == {"files_id": FILE_A, "n": {"$gte": first // MIB}}
    assert chunks_query.get("limit") == limit
    assert resumed["filter"] == {"files_id": FILE_A, "n": {"$gte": lost_at}}
    assert resumed.get("limit") == resumed_limit
    # No chunk past the range was sent, and no cursor was left to kill.
    assert [n for _, n, _ in gridfs.cursors.values()] == [lost_at, (end - 1) // MIB + 1]
    assert not gridfs.commands(FILE_A, "killCursors")
    assert server.stdout().count("IO error") == 0


def test_a_cursor_lost_again_before_any_chunk_is_not_resumed_twice(start_vandrel, wire):
    mock = wire()
    server, _ = start(start_vandrel, mock)
    gridfs = ScriptedGridFS(mock, {FILE_A}, faults={(FILE_A, 2): [43, 43]}, resume_empty=True)
    reader = SlowReader(server, f"/{FILE_A}/a", pause=0)
    gridfs.answer_while(reader.running)

    # Two chunks, then a read that fails with no bytes: the answer is cut.
    assert (reader.status, reader.body, reader.closed) == (200, file_bytes(FILE_A, 2), True)
    assert len(gridfs.commands(FILE_A, "find")) == 3  # the files query, the chunks query, one resumption
    assert server.stdout().endswith("IO error\n")


# ---- a download that cannot be opened: unavailable or missing ------------------------

def files_query_error(gridfs):
    gridfs.mock.receives().command_err(code=13, errmsg="not authorized on wire")


def chunks_query_error(gridfs):
    gridfs.mock.receives().reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files",
                                             "firstBatch": [gridfs.record(FILE_A)]}})
    gridfs.mock.receives().command_err(code=96, errmsg="operation failed")


def database_gone(gridfs):
    gridfs.mock.stop()


def no_server_selectable(gridfs):
    # The monitor now finds the server in a state that no read may select.
    gridfs.mock.answer_hello({"ok": 0, "errmsg": "shutting down", "code": 91})


def no_such_file(gridfs):
    gridfs.mock.receives().reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files", "firstBatch": []}})


def undecodable_record(gridfs):
    record = {**gridfs.record(FILE_A), "length": "4194304"}
    gridfs.mock.receives().reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files", "firstBatch": [record]}})


def record_without_chunk_size(gridfs):
    record = {k: v for k, v in gridfs.record(FILE_A).items() if k != "chunkSize"}
    gridfs.mock.receives().reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files", "firstBatch": [record]}})


# A database that cannot answer makes the file unavailable for now (503, ask again in a
# second); only a file that is not there, or whose record cannot be read, is missing.
UNAVAILABLE_OR_MISSING = [
    ("files query error", files_query_error, 503),
    ("chunks query error", chunks_query_error, 503),
    ("database stopped", database_gone, 503),
    ("no server selectable", no_server_selectable, 503),
    ("no such file", no_such_file, 404),
    ("undecodable record", undecodable_record, 404),
    ("record without chunkSize", record_without_chunk_size, 404),
]


@pytest.mark.parametrize("script, status", [case[1:] for case in UNAVAILABLE_OR_MISSING],
                         ids=[case[0] for case in UNAVAILABLE_OR_MISSING])
def test_a_download_that_cannot_be_opened_is_unavailable_or_missing(start_vandrel, wire, script, status):
    mock = wire()
    server, _ = start(start_vandrel, mock, "?heartbeatFrequencyMS=500")
    gridfs = ScriptedGridFS(mock, {FILE_A})
    if script is no_server_selectable:
        script(gridfs)
        time.sleep(1.5)  # a few heartbeats
    thread, result = get_in_background(server, f"/{FILE_A}/a")
    if script is not no_server_selectable:
        script(gridfs)
    thread.join()
    assert (result["status"], result["body"]) == (status, b"")
    assert result["headers"].get("Retry-After") == ("1" if status == 503 else None)
    for name in ("Etag", "Cache-Control", "Content-Md5"):
        assert name not in result["headers"]
    assert server.stdout().count("IO error") == 0


def test_range_asks_only_for_the_chunks_it_covers(start_vandrel, wire):
    mock = wire()
    server, _ = start(start_vandrel, mock)
    record = {"_id": FILE_ID, "length": 10, "chunkSize": 2, "md5": MD5, "contentType": "text/plain"}
    # Bytes 5 to 7 lie in chunks 2 and 3 of five.
    thread, result = get_in_background(server, f"/{FILE_ID}/abc.txt", {"Range": "bytes=5-7"})
    mock.receives().reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files", "firstBatch": [record]}})
    chunks_query = mock.receives()
    assert chunks_query.doc["filter"] == {"files_id": FILE_ID, "n": {"$gte": 2}}
    assert chunks_query.doc["sort"] == {"n": 1}
    assert chunks_query.doc["limit"] == 2
    chunks_query.reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.chunks", "firstBatch": [
        {"files_id": FILE_ID, "n": 2, "data": bson.Binary(b"45")},
        {"files_id": FILE_ID, "n": 3, "data": bson.Binary(b"67")}]}})
    thread.join()
    assert result["status"] == 206 and result["body"] == b"567"
    assert result["headers"]["Content-Range"] == "bytes 5-7/10"
    # Nothing else was asked of the database.
    thread, result = get_in_background(server, "/ping")
    assert mock.receives().doc["ping"] == 1


def test_revalidation_of_a_tag_without_a_digest_counts_by_id(start_vandrel, wire):
    mock = wire()
    server, _ = start(start_vandrel, mock)
    thread, result = get_in_background(server, f"/{FILE_ID}/abc.txt", {"If-None-Match": f"{FILE_ID}_"})
    count = mock.receives()
    assert count.doc["pipeline"] == [{"$match": {"_id": FILE_ID, "md5": {"$in": [None, ""]}}},
                                     {"$group": {"_id": 1, "n": {"$sum": 1}}}]
    count.reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files", "firstBatch": [{"_id": 1, "n": 1}]}})
    thread.join()
    assert result["status"] == 304


# ---- one files query a request -------------------------------------------------------

UNTYPED_ID = bson.ObjectId("5f1d7a2b9c8e4f00000000cc")
TEN_BYTES = b"0123456789"


def answer_small_files(request):
    """Answers the files query for FILE_ID (typed) and UNTYPED_ID (untyped), ten bytes in
    chunks of four, each chunks query from its `n >= k` on, and a count of 0."""
    doc = request.doc
    if "aggregate" in doc:
        return request.replies({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files", "firstBatch": []}})
    if doc.get("find") == "fs.files":
        file_id = doc["filter"]["_id"]
        record = {"_id": file_id, "length": 10, "chunkSize": 4, "md5": MD5}
        if file_id == FILE_ID:
            record["contentType"] = "text/plain"
        return request.replies({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files", "firstBatch": [record]}})
    first = doc["filter"].get("n", {}).get("$gte", 0)
    end = first + doc["limit"] if doc.get("limit") else 3
    chunks = [{"files_id": doc["filter"]["files_id"], "n": n, "data": bson.Binary(TEN_BYTES[4 * n:4 * n + 4])}
              for n in range(first, end)]
    return request.replies({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.chunks", "firstBatch": chunks}})


@pytest.mark.parametrize("file_id, headers, status, body", [
    (FILE_ID, {}, 200, TEN_BYTES),
    (FILE_ID, {"Range": "bytes=5-7"}, 206, b"567"),
    (UNTYPED_ID, {"Range": "bytes=5-7"}, 206, b"567"),  # its type comes from its first bytes
    (UNTYPED_ID, {"Range": "bytes=20-"}, 416, b""),
    (FILE_ID, {"If-None-Match": f"{FILE_ID}_0000"}, 200, TEN_BYTES),  # no longer current
], ids=["whole file", "range", "range of an untyped file", "unsatisfiable range", "revalidation declined"])
def test_a_request_reads_the_file_record_once(start_vandrel, wire, file_id, headers, status, body):
    mock = wire()
    server, _ = start(start_vandrel, mock)
    queries = []
    mock.server.autoresponds(lambda request: (queries.append(request.doc), answer_small_files(request))[1])
    thread, result = get_in_background(server, f"/{file_id}/x", headers)
    thread.join()
    assert (result["status"], result.get("body")) == (status, body)
    if file_id == UNTYPED_ID and status == 206:
        assert result["headers"]["Content-Type"] == "text/plain; charset=utf-8"
    files_queries = [doc for doc in queries if doc.get("find") == "fs.files"]
    assert len(files_queries) == 1


# ---- a late joiner of a shared chunks query --------------------------------------------

def test_a_late_joiner_of_a_query_that_timed_out_makes_an_attempt_of_its_own(start_vandrel, wire):
    mock = wire()
    server = start_vandrel("-database", "wire", "-uri", f"mongodb://127.0.0.1:{mock.port}/", "-timeout", "3s",
                           wait=False)
    answer_startup(mock)
    record = {"_id": FILE_A, "length": MIB, "chunkSize": MIB, "md5": MD5}
    first, first_result = get_in_background(server, f"/{FILE_A}/a")
    mock.receives().reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files", "firstBatch": [record]}})
    held = mock.receives()  # the first request's chunks query, never answered
    assert held.doc["find"] == "fs.chunks"
    started = time.monotonic()
    time.sleep(2.8)
    second, second_result = get_in_background(server, f"/{FILE_A}/b")
    mock.receives().reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files", "firstBatch": [record]}})
    # The second request joins the first one's query, which then runs out of the first
    # request's time; the second sends a query of its own, answered at once.
    own = mock.receives(timeout=10)
    assert own.doc["find"] == "fs.chunks" and time.monotonic() - started >= 2.9
    own.reply({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.chunks",
                          "firstBatch": [{"files_id": FILE_A, "n": 0, "data": bson.Binary(chunk_bytes(FILE_A, 0))}]}})
    second.join()
    first.join()
    assert first_result["status"] == 503
    assert (second_result["status"], second_result["body"]) == (200, chunk_bytes(FILE_A, 0))


# ---- downloads read through the chunk cache ---------------------------------------------

@pytest.mark.parametrize("fault", [None, 43], ids=["cursor read to its end", "cursor lost and resumed"])
def test_a_later_download_of_a_file_reads_its_chunks_from_the_cache(start_vandrel, wire, fault):
    """A viewer who presses play after another has watched the file gets it byte-exact
    from what the first download brought: no chunks query, no getMore."""
    mock = wire()
    server, _ = start(start_vandrel, mock)
    gridfs = ScriptedGridFS(mock, {FILE_A}, faults={(FILE_A, 2): [fault]} if fault else None)
    first = SlowReader(server, f"/{FILE_A}/a", pause=0)
    gridfs.answer_while(first.running)
    chunk_commands = len(gridfs.log)

    later = SlowReader(server, f"/{FILE_A}/b", pause=0)
    gridfs.answer_while(later.running)
    part = SlowReader(server, f"/{FILE_A}/c", pause=0, fields=f"Range: bytes={MIB - 10}-{2 * MIB + 9}\r\n")
    gridfs.answer_while(part.running)

    assert (first.status, first.body == file_bytes(FILE_A)) == (200, True)
    assert (later.status, later.body == file_bytes(FILE_A)) == (200, True)
    assert (part.status, part.body) == (206, file_bytes(FILE_A)[MIB - 10:2 * MIB + 10])
    # Each later request asked for the file record only.
    assert [(name, doc.get("find")) for name, _, doc in gridfs.log[chunk_commands:]] == [("find", "fs.files")] * 2
