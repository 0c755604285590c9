"""File delivery and revalidation by entity tag, against the real binary and a real FerretDB.

Every request goes over a raw socket, so that each test sees exactly what a client
sees: the status, every header field as sent, the body byte for byte, and whether the
server closed the connection. Well-formed files are stored with GridFS; malformed
layouts are written as raw fs.files and fs.chunks documents.
"""
import dataclasses
import hashlib
import os
import re
import socket
import time

import gridfs
import pytest
from bson import Binary, ObjectId

MIB = 1024 * 1024
CACHE_CONTROL = "max-age=2629000, public"
WAIT = 15.0  # bound on waiting for any one answer
NO_FILE = "5f0c1e2d3b4a59687766554a"  # well formed, names no stored file


# ---- one exchange over a raw socket ---------------------------------------------

@dataclasses.dataclass
class Answer:
    status: int | None  # None when the server sent nothing at all
    fields: dict        # header fields by name as sent (the server sets each once)
    body: bytes
    closed: bool        # the server closed the connection
    client: str         # our address, as the server's log names it

    @property
    def declared_length(self):
        return int(self.fields["Content-Length"])


def request_bytes(method, path, fields, close):
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1"]
    lines += [f"{name}: {value}" for name, value in fields]
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def parse(data, closed, client):
    if not data:
        return Answer(None, {}, b"", closed, client)
    head, _, body = data.partition(b"\r\n\r\n")
    status_line, *field_lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in field_lines:
        name, _, value = line.partition(":")
        assert name not in fields, f"{name} sent twice"
        fields[name] = value.strip()
    return Answer(int(status_line.split(" ")[1]), fields, body, closed, client)


def fetch(server, path, method="GET", fields=(), close=True, timeout=WAIT):
    """One request; reads until the server closes. With close=False the request does
    not ask for closing, so a closed connection is the server's own decision."""
    with socket.create_connection(("127.0.0.1", server.port), timeout=timeout) as s:
        client = "%s:%d" % s.getsockname()
        s.sendall(request_bytes(method, path, fields, close))
        received = bytearray()
        closed = False
        try:
            while chunk := s.recv(MIB):
                received += chunk
            closed = True
        except (socket.timeout, ConnectionResetError):
            pass
    return parse(bytes(received), closed, client)


def wait_until(condition, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


# ---- what the server prints -----------------------------------------------------

def printed_after_start_up(server):
    """Standard output after the start-up lines, which end with "Connected to: ..."."""
    lines = server.stdout().splitlines(keepends=True)
    connected = next(i for i, line in enumerate(lines) if line.startswith("Connected to: "))
    return "".join(lines[connected + 1:])


def panic_line(client, message):
    return re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: panic serving "
                      + re.escape(client) + ": " + re.escape(message) + "$", re.M)


def command_total(db, name):
    """How many commands of that name the database server has run so far."""
    return db.command("serverStatus")["metrics"]["commands"].get(name, {}).get("total", 0)


# ---- files ----------------------------------------------------------------------

@dataclasses.dataclass
class Stored:
    id: ObjectId
    data: bytes
    record: dict  # the fs.files document as stored

    @property
    def tag(self):
        return f"{self.id}_{self.record.get('md5', '')}"

    def path(self, name="name.bin"):
        return f"/{self.id}/{name}"


def put(db, data, **options):
    """A well-formed file written by GridFS (which stores its md5)."""
    file_id = gridfs.GridFS(db).put(data, **options)
    return Stored(file_id, data, db.fs.files.find_one({"_id": file_id}))


def insert_raw(db, fields, chunks):
    """One fs.files document and the given chunk documents, exactly as given."""
    record = {"_id": ObjectId(), **fields}
    db.fs.files.insert_one(record)
    if chunks:
        db.fs.chunks.insert_many([{"files_id": record["_id"], "n": n, "data": Binary(data)} for n, data in chunks])
    return Stored(record["_id"], b"", record)


def assert_delivered(answer, stored):
    assert answer.status == 200
    assert answer.fields["Etag"] == stored.tag  # the id in lower case, whatever the path held
    assert answer.fields["Cache-Control"] == CACHE_CONTROL
    assert answer.fields["Content-Md5"] == stored.record["md5"]
    assert answer.fields["Content-Length"] == str(len(stored.data))
    assert answer.fields["Content-Type"] == stored.record["contentType"]
    assert answer.body == stored.data


def assert_bare(answer, status, method="GET"):
    """A status alone: no body and none of the delivery's header fields."""
    assert answer.status == status
    assert answer.body == b""
    # An answer to HEAD may leave the length out, as it never has a body.
    assert answer.fields.get("Content-Length") in ({"0", None} if method == "HEAD" else {"0"})
    for name in ("Content-Type", "Etag", "Cache-Control", "Content-Md5"):
        assert name not in answer.fields


@pytest.fixture
def patient_vandrel(ferret, fresh_db, start_vandrel):
    """vandrel with a long operation timeout, for files of many chunks: FerretDB takes
    seconds to find and sort them on a busy machine."""
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-timeout", "30s")
    server.db = fresh_db
    return server


@pytest.fixture
def pair(vandrel):
    """Two small files with stored content types in the served database."""
    db = vandrel.db
    return (put(db, os.urandom(5000), contentType="application/x-first", filename="first.bin"),
            put(db, os.urandom(7000), contentType="application/x-second", filename="second.bin"))


# ---- delivery ---------------------------------------------------------------------

@pytest.mark.parametrize("chunk_size, spans_batches", [(261120, False), (40000, True)],
                         ids=["default chunks", "more chunks than one batch holds"])
def test_large_file_is_delivered_byte_exact_with_every_field(patient_vandrel, chunk_size, spans_batches):
    server, db = patient_vandrel, patient_vandrel.db
    # Not a multiple of the chunk size nor of the 1 MiB read buffer: reads cross chunks.
    data = os.urandom(6 * MIB + 12345)
    stored = put(db, data, chunk_size=chunk_size, contentType="application/x-archive")
    more_batches_before = command_total(db, "getMore")

    answer = fetch(server, stored.path("archive.bin"))

    assert answer.status == 200
    # Connection only echoes the close that the request asked for.
    assert set(answer.fields) - {"Connection"} == {"Etag", "Cache-Control", "Content-Md5", "Content-Length",
                                                   "Content-Type", "Accept-Ranges", "Date"}
    assert answer.fields["Accept-Ranges"] == "bytes"
    assert answer.fields["Etag"] == f"{stored.id}_{hashlib.md5(data).hexdigest()}"
    assert answer.fields["Cache-Control"] == CACHE_CONTROL
    assert answer.fields["Content-Md5"] == stored.record["md5"]
    assert answer.fields["Content-Length"] == str(len(data))
    assert answer.fields["Content-Type"] == "application/x-archive"
    assert hashlib.sha256(answer.body).hexdigest() == hashlib.sha256(data).hexdigest()
    if spans_batches:  # the premise: the chunks came in more than one batch
        assert command_total(db, "getMore") > more_batches_before
    assert printed_after_start_up(server) == ""


@pytest.mark.parametrize("path", [
    "/{ID}/name.bin",
    "/{id}/name.bin?download=1&x=%2F",
    "/a/b/{id}/name.bin",
    "/{id}/",
    "/{id}/first%20file.bin",
], ids=["upper-case id", "query string", "leading segments", "trailing slash", "escaped name"])
def test_same_file_under_other_path_forms(vandrel, pair, path):
    first, _ = pair
    answer = fetch(vandrel, path.format(id=first.id, ID=str(first.id).upper()))
    assert_delivered(answer, first)


@pytest.mark.parametrize("method, path, status", [
    ("HEAD", "/{id}/name.bin", 405),
    ("get", "/{id}/name.bin", 405),
    ("POST", "/{id}/name.bin", 405),
    ("GET", "/favicon.ico", 404),
    ("GET", "/{id}/favicon.ico", 404),
    ("GET", "/favicon.ico/", 404),
    ("GET", "/", 404),
    ("GET", "/{id}", 404),
    ("GET", f"/{NO_FILE}/name.bin", 404),
    ("GET", "/{short}/name.bin", 404),
    ("GET", "/{id}0/name.bin", 404),
    ("GET", "/0x{id}/name.bin", 404),
    ("GET", "/{id}/name.bin/", 404),
])
def test_answers_with_a_bare_status(vandrel, pair, method, path, status):
    first, _ = pair
    answer = fetch(vandrel, path.format(id=first.id, short=str(first.id)[:23]), method=method)
    assert_bare(answer, status, method)
    assert printed_after_start_up(vandrel) == ""


def test_favicon_needs_no_database(ferret, fresh_db, start_vandrel):
    operation_timeout = 2.0
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-timeout", f"{operation_timeout}s")
    stored = put(fresh_db, b"some content")
    ferret.stop()
    try:
        # Without the database a favicon is still refused at once...
        assert_bare(fetch(server, "/favicon.ico", timeout=operation_timeout / 2), 404)
        assert_bare(fetch(server, "/a/favicon.ico", timeout=operation_timeout / 2), 404)
        # ...while a file waits for the database until the operation timeout ends,
        # and is then unavailable, not missing.
        started = time.monotonic()
        answer = fetch(server, stored.path())
        assert time.monotonic() - started >= operation_timeout / 2
        assert_bare(answer, 503)
        assert answer.fields["Retry-After"] == "1"
    finally:
        ferret.start()


@pytest.mark.parametrize("fields, chunks, content_type", [
    ({"length": 0, "chunkSize": 1000, "md5": "d41d8cd98f00b204e9800998ecf8427e"}, [], None),
    ({"length": 0, "chunkSize": 1000, "md5": "m", "contentType": "text/css"}, [], "text/css"),
    ({"chunkSize": 1000, "md5": "m"}, [(0, b"x" * 1000), (1, b"y" * 500)], None),
], ids=["length 0", "length 0 with a stored type", "no length, chunks present"])
def test_empty_files_are_delivered_empty(vandrel, fields, chunks, content_type):
    stored = insert_raw(vandrel.db, fields, chunks)
    answer = fetch(vandrel, stored.path())
    assert answer.status == 200
    assert answer.fields["Content-Length"] == "0"
    assert answer.fields["Etag"] == f"{stored.id}_{fields['md5']}"
    assert answer.fields.get("Content-Type") == content_type
    assert answer.body == b""


@pytest.mark.parametrize("data, sniffed", [
    (b"plain words and nothing else\n" * 100, "text/plain; charset=utf-8"),
    (b"\x01\x02\x03\x04 binary \x00\xfe\xff" * 100, "application/octet-stream"),
], ids=["text", "binary"])
def test_type_is_sniffed_when_none_is_stored(vandrel, data, sniffed):
    stored = put(vandrel.db, data)
    assert "contentType" not in stored.record
    answer = fetch(vandrel, stored.path())
    assert answer.status == 200
    assert answer.fields["Content-Type"] == sniffed
    assert answer.body == data


def test_record_without_md5_has_a_tag_ending_in_underscore(vandrel):
    data = os.urandom(3000)
    stored = insert_raw(vandrel.db, {"length": len(data), "chunkSize": 1000, "contentType": "image/x-test"},
                        [(n, data[o:o + 1000]) for n, o in enumerate(range(0, len(data), 1000))])

    answer = fetch(vandrel, stored.path())
    assert answer.status == 200
    assert answer.fields["Etag"] == f"{stored.id}_"
    assert "Content-Md5" not in answer.fields  # an empty one would name no digest
    assert answer.body == data

    # The empty digest piece stands for "no digest": the id alone names the content.
    again = fetch(vandrel, stored.path(), fields=[("If-None-Match", f"{stored.id}_")])
    assert again.status == 304
    assert again.body == b""


@pytest.mark.parametrize("fields", [
    {"length": -5, "chunkSize": 1000, "md5": "m"},
    {"length": 10, "md5": "m"},
], ids=["negative length", "no chunkSize"])
def test_record_the_stream_refuses_is_not_found(vandrel, fields):
    stored = insert_raw(vandrel.db, fields, [(0, b"0123456789")])
    assert_bare(fetch(vandrel, stored.path()), 404)


# ---- broken chunk layouts -----------------------------------------------------------

def test_short_last_chunk_ends_the_body_early_without_a_message(vandrel):
    data = os.urandom(2500)
    # The last chunk lacks one byte: its bytes are never handed out.
    stored = insert_raw(vandrel.db, {"length": 2500, "chunkSize": 1000, "md5": "m", "contentType": "x/y"},
                        [(0, data[:1000]), (1, data[1000:2000]), (2, data[2000:2499])])

    answer = fetch(vandrel, stored.path(), close=False)

    assert answer.status == 200
    assert answer.fields["Content-Length"] == "2500"
    assert answer.fields["Etag"] == f"{stored.id}_m"
    assert answer.fields["Content-Type"] == "x/y"
    assert answer.body == data[:2000]
    assert answer.closed
    assert printed_after_start_up(vandrel) == ""
    assert "panic" not in vandrel.stderr()


@pytest.mark.parametrize("chunk_numbers, delivered", [([1], 0), ([0, 2], MIB)],
                         ids=["at the first read", "after the first mebibyte"])
def test_read_failure_without_bytes_aborts_the_answer(vandrel, pair, chunk_numbers, delivered):
    data = os.urandom(3 * MIB)
    chunks = [(n, data[n * MIB:(n + 1) * MIB]) for n in chunk_numbers]
    stored = insert_raw(vandrel.db, {"length": 3 * MIB, "chunkSize": MIB, "md5": "m", "contentType": "x/y"}, chunks)

    answer = fetch(vandrel, stored.path(), close=False)

    if delivered == 0:
        assert answer.status is None  # not even a status line
    else:
        assert answer.status == 200
        assert answer.declared_length == 3 * MIB
        assert answer.body == data[:delivered]
    assert answer.closed
    assert printed_after_start_up(vandrel) == "IO error\n"
    # The line names the file and the first chunk not in its place.
    missing = next(n for n in range(3) if n not in chunk_numbers)
    message = f"file {stored.id} chunk {missing} missing (found {chunk_numbers[missing]})"
    assert wait_until(lambda: panic_line(answer.client, message).search(vandrel.stderr()))
    # The server goes on serving.
    assert_delivered(fetch(vandrel, pair[0].path()), pair[0])


def test_client_that_leaves_early_stops_the_copy(patient_vandrel):
    server, db = patient_vandrel, patient_vandrel.db
    # Far more than the socket buffers hold, and more than the server's first batch of
    # chunks (101 of them), so the chunks cursor is still open on the server when the
    # client leaves. A copy that read on to the end would leave no cursor to kill.
    big = put(db, os.urandom(32 * MIB), contentType="x/y")
    small = put(db, b"still here", contentType="text/plain")
    kills_before = command_total(db, "killCursors")

    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)  # no growing receive buffer
        s.settimeout(WAIT)
        s.connect(("127.0.0.1", server.port))
        s.sendall(request_bytes("GET", big.path(), [], close=False))
        received = b""
        while b"\r\n\r\n" not in received or len(received) < 64 * 1024:
            chunk = s.recv(65536)
            assert chunk, "the server closed before sending the start of the body"
            received += chunk
    head = parse(received, False, "")
    assert head.status == 200
    assert head.declared_length == 32 * MIB

    # Closing the download stream early kills its server cursor.
    assert wait_until(lambda: command_total(db, "killCursors") > kills_before)
    assert_delivered(fetch(server, small.path()), small)
    assert printed_after_start_up(server) == ""
    assert "panic" not in server.stderr()


# ---- revalidation ----------------------------------------------------------------------

@pytest.mark.parametrize("path, tag", [
    ("/{id}/name.bin", "{tag}"),
    ("/{id}/name.bin", "{ID}_{md5}"),
    ("/{id}/name.bin", '"{tag}"'),
    ("/{id}/name.bin", "W/{tag}"),
    ("/{id}/name.bin", 'W/"{tag}"'),
    ("/{ID}/name.bin", "{tag}"),
    ("/a/{id}/", "{tag}"),
], ids=["as issued", "upper-case id in the tag", "quoted", "weak", "weak and quoted",
        "upper-case id in the path", "other path form"])
def test_current_tag_is_not_modified(vandrel, pair, path, tag):
    first, _ = pair
    names = {"id": first.id, "ID": str(first.id).upper(), "md5": first.record["md5"], "tag": first.tag}
    sent = tag.format(**names)

    answer = fetch(vandrel, path.format(**names), fields=[("If-None-Match", sent)])

    assert answer.status == 304
    assert set(answer.fields) - {"Connection"} == {"Cache-Control", "Etag", "Date"}
    assert answer.fields["Cache-Control"] == CACHE_CONTROL
    assert answer.fields["Etag"] == sent
    assert answer.body == b""


@pytest.mark.parametrize("tag", [
    "*",
    "",
    "{tag}, {tag}",
    '"{tag}", "other"',
    '"other", {tag}',
    "{other}",
    "zz_{md5}",
    "{short}_{md5}",
    "{id}_{MD5}",
    "{id}_",
    "{id}_not-the-digest",
    "{tag}_x",
    "{md5}",
], ids=["star", "empty", "two tags", "tag then another", "another then tag", "tag of another file",
        "id piece not hex", "id piece of 23 digits", "digest in upper case", "empty digest", "other digest",
        "three pieces", "no underscore"])
def test_tag_that_is_not_current_for_the_path_delivers(vandrel, pair, tag):
    first, second = pair
    sent = tag.format(tag=first.tag, id=first.id, md5=first.record["md5"], MD5=first.record["md5"].upper(),
                      short=str(first.id)[:23], other=second.tag)
    answer = fetch(vandrel, first.path(), fields=[("If-None-Match", sent)])
    assert_delivered(answer, first)


@pytest.mark.parametrize("path", ["/name.bin", "/{id}", "/{short}/name.bin", f"/{NO_FILE}/name.bin",
                                  "/{id}/favicon.ico"],
                         ids=["no id segment", "id alone", "id of 23 digits", "id of no file", "favicon"])
def test_current_tag_does_not_rescue_a_path_without_its_file(vandrel, pair, path):
    first, _ = pair
    answer = fetch(vandrel, path.format(id=first.id, short=str(first.id)[:23]),
                   fields=[("If-None-Match", first.tag)])
    assert_bare(answer, 404)


def test_changed_digest_delivers_the_file_with_the_new_tag(vandrel, pair):
    first, _ = pair
    old_tag = first.tag
    vandrel.db.fs.files.update_one({"_id": first.id}, {"$set": {"md5": "0123456789abcdef" * 2}})
    first.record["md5"] = "0123456789abcdef" * 2

    answer = fetch(vandrel, first.path(), fields=[("If-None-Match", old_tag)])
    assert_delivered(answer, first)
    assert answer.fields["Etag"] != old_tag

    assert fetch(vandrel, first.path(), fields=[("If-None-Match", first.tag)]).status == 304
