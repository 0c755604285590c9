"""The GridFS store against a real FerretDB: the count, the find and the download
stream, driven through the test-only program store_probe.

Files are written as raw documents into fs.files and fs.chunks, so that every test
decides exactly what the store finds, well-formed or not. The probe prints one JSON
line per outcome; texts are written with bytes above 0x7f as \\u00XX, so encoding a
decoded text as Latin-1 gives its exact bytes back.
"""
import json
import subprocess
import tempfile

import pymongo
import pytest
from bson import Binary, Int64, ObjectId

from conftest import binary
from gridfs_docs import DEFAULT_CHUNK, insert_file, put, split

MIB = 1024 * 1024
PROBE_TIMEOUT = 60
FIRST_BATCH = 101  # documents in the first batch of a find without a batch size

NOT_FOUND = "file with given parameters not found"
DECODE_PREFIX = "error decoding files collection document: "
NO_CHUNK_SIZE = "files collection document does not contain a 'chunkSize' field"
CLOSED = "stream is closed or aborted"
ELEMENT_NOT_FOUND = "element not found"
N_NOT_INTEGER = "chunk field 'n' is not an integer"
DATA_NOT_BINARY = "chunk field 'data' is not binary data"
# A damaged file's failures name the file ({id}) and the chunk.
MISSING = "file {id} chunk {expected} missing (found {found})"
ENDS_EARLY = "file {id} chunk {expected} missing (found no more chunks)"
BEYOND = "file {id} has chunks beyond the {count} that its length calls for"
WRONG_SIZE = "file {id} chunk {index} holds {size} bytes (expected {expected})"
UNFIT = "file {id} chunk {index}: {reason}"
NEGATIVE_LENGTH = "files collection document has a negative 'length'"
CHUNK_SIZE_NOT_POSITIVE = "files collection document has a 'chunkSize' of 0 or less for a file with content"
TOO_MANY_CHUNKS = "file has more chunks than a chunk index can count"


# ---- writing files -----------------------------------------------------------

def content(size, seed=0):
    """Bytes that differ from chunk to chunk, so misplaced bytes show."""
    return bytes((i * 31 + seed + i // 997) % 251 for i in range(size))


# ---- running the probe ---------------------------------------------------------

def probe(ferret, db, *args):
    out = subprocess.run([binary("store_probe"), ferret.uri, db.name, *map(str, args)],
                         capture_output=True, text=True, timeout=PROBE_TIMEOUT)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


def read_file(ferret, db, file_id, buffer_size):
    """Opens, reads until end-of-stream and closes; returns (lines, bytes read)."""
    with tempfile.NamedTemporaryFile() as out:
        lines = probe(ferret, db, "read", file_id, buffer_size, out.name)
        data = out.read()
    return lines, data


def reads(lines):
    """Each read as (count, failure text or None, end-of-stream)."""
    return [(l["count"], l.get("error"), l["eos"]) for l in lines if l["op"] == "read"]


def opened(lines):
    assert lines[0]["op"] == "open"
    return lines[0]


class Held:
    """A probe that holds an open stream until told to go on."""

    def __init__(self, ferret, db, file_id, buffer_size, reads_first, then_read=False, out_path=None):
        args = [binary("store_probe"), ferret.uri, db.name, "hold", str(file_id), str(buffer_size), str(reads_first)]
        if then_read:
            args.append("read")
        if out_path:
            args.append(out_path)
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = []

    def until(self, op):
        while True:
            line = self.proc.stdout.readline()
            assert line, "the probe ended early"
            self.lines.append(json.loads(line))
            if self.lines[-1]["op"] == op:
                return self.lines[-1]

    def go_on(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()

    def finish(self):
        self.proc.communicate("\n", timeout=PROBE_TIMEOUT)
        assert self.proc.returncode == 0

    def close_counting(self, ferret):
        """Lets the stream close and the probe end; returns the server's command totals
        from just before the close and just after it."""
        before = command_totals(ferret)
        self.go_on()
        assert self.until("close") == {"op": "close", "ok": True}
        after = command_totals(ferret)
        self.finish()
        return before, after


def command_totals(ferret):
    """How many commands of each name the server has run so far."""
    metrics = ferret.client.admin.command("serverStatus")["metrics"]["commands"]
    return {name: m["total"] for name, m in metrics.items()}


def delta(before, after, name):
    return after.get(name, 0) - before.get(name, 0)


# ---- reading whole files -------------------------------------------------------

@pytest.mark.parametrize("buffer_size", [MIB, 4096, 777])
def test_file_spanning_several_batches_is_read_whole_and_byte_exact(ferret, fresh_db, buffer_size):
    # 1000-byte chunks: far more chunks than the server's first batch holds.
    data = content(350 * 1000 + 517)
    file_id = put(fresh_db, data, 1000)

    before = command_totals(ferret)
    lines, got = read_file(ferret, fresh_db, file_id, buffer_size)
    after = command_totals(ferret)

    assert got == data
    counts = [c for c, _, _ in reads(lines)]
    full, rest = divmod(len(data), buffer_size)
    assert counts == [buffer_size] * full + ([rest] if rest else []) + [0]
    assert all(failure is None for _, failure, _ in reads(lines))
    assert reads(lines)[-1][2] is True
    assert delta(before, after, "getMore") >= 1
    assert lines[-1] == {"op": "close", "ok": True}


def test_three_full_chunks_come_in_one_read_of_a_mebibyte(ferret, fresh_db):
    data = content(3 * DEFAULT_CHUNK, seed=7)
    file_id = put(fresh_db, data, DEFAULT_CHUNK)
    lines, got = read_file(ferret, fresh_db, file_id, MIB)
    assert reads(lines) == [(3 * DEFAULT_CHUNK, None, False), (0, None, True)]
    assert got == data


def test_a_mebibyte_buffer_is_filled_across_chunk_boundaries(ferret, fresh_db):
    data = content(5 * DEFAULT_CHUNK + 12345, seed=3)
    file_id = put(fresh_db, data, DEFAULT_CHUNK)
    lines, got = read_file(ferret, fresh_db, file_id, MIB)
    assert reads(lines) == [(MIB, None, False), (len(data) - MIB, None, False), (0, None, True)]
    assert got == data


@pytest.mark.parametrize("fields", [{"length": 0, "chunkSize": 1000}, {"chunkSize": 1000}, {"length": 0}],
                         ids=["length 0", "no length", "length 0 without chunkSize"])
def test_an_empty_file_ends_at_once_and_its_chunks_are_not_asked_for(ferret, fresh_db, fields):
    file_id = insert_file(fresh_db, fields, split(content(2500), 1000))
    before = command_totals(ferret)
    lines, got = read_file(ferret, fresh_db, file_id, MIB)
    after = command_totals(ferret)
    assert opened(lines)["state"] == "done"
    assert reads(lines) == [(0, None, True)]
    assert got == b""
    assert delta(before, after, "find") == 1  # the files query only


def test_length_stored_as_a_whole_double_reads_as_that_length(ferret, fresh_db):
    data = content(1024)
    file_id = insert_file(fresh_db, {"length": 1024.0, "chunkSize": 1000, "md5": "m"}, split(data, 1000))
    record = probe(ferret, fresh_db, "find", file_id)[0]["record"]
    assert record["Length"] == 1024
    lines, got = read_file(ferret, fresh_db, file_id, MIB)
    assert got == data
    assert reads(lines) == [(1024, None, False), (0, None, True)]


# ---- opening failures -----------------------------------------------------------

@pytest.mark.parametrize("fields, failure", [
    ({"length": 10}, NO_CHUNK_SIZE),
    ({"length": 10, "chunksize": 1000}, NO_CHUNK_SIZE),
    ({"length": 1024.5, "chunkSize": 1000}, DECODE_PREFIX),
    ({"length": "1024", "chunkSize": 1000}, DECODE_PREFIX),
    ({"length": 10, "chunkSize": Int64(2 ** 31)}, DECODE_PREFIX),
    ({"length": 10, "chunkSize": 1000, "uploadDate": "yesterday"}, DECODE_PREFIX),
    ({"length": 10, "chunkSize": 0}, CHUNK_SIZE_NOT_POSITIVE),
    ({"length": 10, "chunkSize": -4}, CHUNK_SIZE_NOT_POSITIVE),
    ({"length": -10, "chunkSize": 1000}, NEGATIVE_LENGTH),
    ({"length": Int64(2 ** 40), "chunkSize": 1}, TOO_MANY_CHUNKS),
], ids=["no chunkSize", "chunksize in lower case", "fractional length", "length as text", "chunkSize above int32",
        "uploadDate not a date", "chunkSize 0", "negative chunkSize", "negative length", "too many chunks"])
def test_opening_fails_on_a_files_document_it_cannot_read(ferret, fresh_db, fields, failure):
    file_id = insert_file(fresh_db, fields, split(content(10), 1000))
    before = command_totals(ferret)
    lines = probe(ferret, fresh_db, "read", file_id, MIB)
    after = command_totals(ferret)
    assert len(lines) == 1
    if failure == DECODE_PREFIX:
        assert lines[0]["error"].startswith(DECODE_PREFIX)
        assert len(lines[0]["error"]) > len(DECODE_PREFIX)
    else:
        assert lines[0]["error"] == failure
    assert delta(before, after, "find") == 1  # nothing was asked of fs.chunks


def test_opening_a_missing_file_fails(ferret, fresh_db):
    put(fresh_db, content(10), 1000)
    assert probe(ferret, fresh_db, "read", ObjectId(), MIB) == [{"op": "open", "error": NOT_FOUND}]


# ---- chunks out of place --------------------------------------------------------

def chunk(n, size, seed=0):
    return {"n": n, "data": Binary(content(size, seed))}


# A file of length 2500 in chunks of 1000: three chunks, the last of 500 bytes.
# Each case gives the chunk documents, the reads of a 1 MiB buffer, and the bytes.
CHUNK_CASES = {
    "last chunk one byte short": (
        [chunk(0, 1000, 1), chunk(1, 1000, 2), chunk(2, 499, 3)],
        [(2000, WRONG_SIZE.format(id="{id}", index=2, size=499, expected=500), False), (0, None, True)],
        content(1000, 1) + content(1000, 2)),
    "chunks 0 and 2 of three": (
        [chunk(0, 1000, 1), chunk(2, 500, 3)],
        [(1000, MISSING.format(id="{id}", expected=1, found=2), False),
         (0, ENDS_EARLY.format(id="{id}", expected=1), False), (0, None, True)],
        content(1000, 1)),
    "last chunk missing": (
        [chunk(0, 1000, 1), chunk(1, 1000, 2)],
        [(2000, ENDS_EARLY.format(id="{id}", expected=2), False), (0, None, True)],
        content(1000, 1) + content(1000, 2)),
    "surplus full-size chunk": (
        [chunk(0, 1000, 1), chunk(1, 1000, 2), chunk(2, 500, 3), chunk(3, 1000, 4)],
        [(3500, BEYOND.format(id="{id}", count=3), False), (0, None, True)],
        content(1000, 1) + content(1000, 2) + content(500, 3) + content(1000, 4)),
    "no chunks at all": (
        [],
        [(0, ENDS_EARLY.format(id="{id}", expected=0), False), (0, None, True)],
        b""),
    "oversized chunk is cut to chunk size": (
        [chunk(0, 1200, 1), chunk(1, 1000, 2), chunk(2, 500, 3)],
        [(2500, None, False), (0, None, True)],
        content(1200, 1)[:1000] + content(1000, 2) + content(500, 3)),
    "64-bit n counts by its low 32 bits": (
        [chunk(0, 1000, 1), chunk(1, 1000, 2), {"n": Int64(2 ** 32 + 2), "data": Binary(content(500, 3))}],
        [(2500, None, False), (0, None, True)],
        content(1000, 1) + content(1000, 2) + content(500, 3)),
    "last chunk without data": (
        [chunk(0, 1000, 1), chunk(1, 1000, 2), {"n": 2}],
        [(2000, UNFIT.format(id="{id}", index=2, reason=ELEMENT_NOT_FOUND), False), (0, None, True)],
        content(1000, 1) + content(1000, 2)),
    "last chunk with text data": (
        [chunk(0, 1000, 1), chunk(1, 1000, 2), {"n": 2, "data": "x" * 500}],
        [(2000, UNFIT.format(id="{id}", index=2, reason=DATA_NOT_BINARY), False), (0, None, True)],
        content(1000, 1) + content(1000, 2)),
    "last chunk with a double n": (
        [chunk(0, 1000, 1), chunk(1, 1000, 2), {"n": 2.0, "data": Binary(content(500, 3))}],
        [(2000, UNFIT.format(id="{id}", index=2, reason=N_NOT_INTEGER), False),
         (0, ENDS_EARLY.format(id="{id}", expected=2), False), (0, None, True)],
        content(1000, 1) + content(1000, 2)),
    # A chunk without n sorts before every numbered one.
    "a chunk without n": (
        [{"data": Binary(content(1000, 9))}, chunk(0, 1000, 1), chunk(1, 1000, 2), chunk(2, 500, 3)],
        [(0, UNFIT.format(id="{id}", index=0, reason=ELEMENT_NOT_FOUND), False), (2500, None, False),
         (0, None, True)],
        content(1000, 1) + content(1000, 2) + content(500, 3)),
}


@pytest.mark.parametrize("case", CHUNK_CASES, ids=list(CHUNK_CASES))
def test_chunks_are_checked_as_they_are_read(ferret, fresh_db, case):
    chunks, expected_reads, expected_bytes = CHUNK_CASES[case]
    file_id = insert_file(fresh_db, {"length": 2500, "chunkSize": 1000}, chunks)
    lines, got = read_file(ferret, fresh_db, file_id, MIB)
    assert reads(lines) == [(count, failure and failure.format(id=file_id), end)
                            for count, failure, end in expected_reads]
    assert got == expected_bytes
    assert lines[-1] == {"op": "close", "ok": True}


def test_a_small_buffer_gets_every_byte_before_a_short_last_chunk(ferret, fresh_db):
    chunks = [chunk(0, 1000, 1), chunk(1, 1000, 2), chunk(2, 499, 3)]
    file_id = insert_file(fresh_db, {"length": 2500, "chunkSize": 1000}, chunks)
    lines, got = read_file(ferret, fresh_db, file_id, 600)
    short = WRONG_SIZE.format(id=file_id, index=2, size=499, expected=500)
    assert reads(lines) == [(600, None, False), (600, None, False), (600, None, False), (200, short, False),
                            (0, None, True)]
    assert got == content(1000, 1) + content(1000, 2)


# ---- reading a span of the file ------------------------------------------------

def read_span(ferret, db, file_id, buffer_size, first, last):
    with tempfile.NamedTemporaryFile() as out:
        lines = probe(ferret, db, "read-span", file_id, buffer_size, first, last, out.name)
        data = out.read()
    return lines, data


@pytest.mark.parametrize("first, last", [(0, 0), (1100, 1199), (999, 1000), (1000, 1999), (900, 2499), (2499, 2499),
                                         (2000, 2499), (0, 2499)],
                         ids=["first byte", "inside one chunk", "across a boundary", "one chunk exactly",
                              "across chunks to the end", "last byte", "short last chunk", "whole file"])
@pytest.mark.parametrize("buffer_size", [7, MIB])
def test_a_span_reads_its_bytes_exactly(ferret, fresh_db, first, last, buffer_size):
    data = content(2500)
    file_id = insert_file(fresh_db, {"length": 2500, "chunkSize": 1000}, split(data, 1000))
    lines, got = read_span(ferret, fresh_db, file_id, buffer_size, first, last)
    assert lines[0] == {"op": "choose", "length": 2500}
    assert got == data[first:last + 1]
    read_lines = reads(lines)
    assert read_lines[-1] == (0, None, True)
    assert all(failure is None for _, failure, _ in read_lines)
    assert lines[-1] == {"op": "close", "ok": True}


def test_a_span_checks_the_chunks_it_reads_and_only_those(ferret, fresh_db):
    # Chunk 0 is missing and chunk 3 is short; a span of chunks 1 and 2 reads neither.
    chunks = [chunk(1, 1000, 2), chunk(2, 1000, 3), chunk(3, 10, 4)]
    file_id = insert_file(fresh_db, {"length": 3500, "chunkSize": 1000}, chunks)
    lines, got = read_span(ferret, fresh_db, file_id, MIB, 1500, 2999)
    assert reads(lines) == [(1500, None, False), (0, None, True)]
    assert got == content(1000, 2)[500:] + content(1000, 3)
    # Reaching into chunk 3 finds it short.
    lines, got = read_span(ferret, fresh_db, file_id, MIB, 2500, 3100)
    assert reads(lines) == [(500, WRONG_SIZE.format(id=file_id, index=3, size=10, expected=500), False),
                            (0, None, True)]


def test_a_span_of_many_batches_ends_on_the_server_at_its_last_chunk(ferret, fresh_db):
    # 400 chunks of 100 bytes, batches of 101 chunks; the span needs chunks 50 to 349.
    data = content(40000)
    file_id = insert_file(fresh_db, {"length": 40000, "chunkSize": 100}, split(data, 100))
    before = command_totals(ferret)
    lines, got = read_span(ferret, fresh_db, file_id, MIB, 5050, 34949)
    assert got == data[5050:34950]
    assert reads(lines) == [(29900, None, False), (0, None, True)]
    # The limit let the server end the cursor with the span's last chunk: two getMores
    # (101 + 101 + 98 chunks) and nothing left to kill.
    after = command_totals(ferret)
    assert (delta(before, after, "getMore"), delta(before, after, "killCursors")) == (2, 0)


@pytest.mark.parametrize("first, last", [(-1, 5), (5, 4), (0, 2500), (2500, 2500)])
def test_a_span_outside_the_file_fails_the_opening(ferret, fresh_db, first, last):
    file_id = insert_file(fresh_db, {"length": 2500, "chunkSize": 1000}, split(content(2500), 1000))
    lines, _ = read_span(ferret, fresh_db, file_id, MIB, first, last)
    assert lines[-1] == {"op": "open", "error": "byte span lies outside the file"}


def test_the_next_piece_is_ready_while_its_chunk_is_fetched_already(ferret, fresh_db):
    # 1000-byte chunks come 101 to a batch: reading one chunk at a time, the next
    # piece is ready but where its chunk starts a batch that is yet to be fetched.
    chunks_per_batch = 101
    chunk_count = 250
    file_id = put(fresh_db, content(chunk_count * 1000), 1000)
    lines = probe(ferret, fresh_db, "ready", file_id, 1000)
    ready = [l["ready"] for l in lines if l["op"] == "ready"]
    assert len(ready) == chunk_count + 3  # before each read, the last one's end-of-stream included, and after
    assert ready[:chunk_count] == [i == 0 or i % chunks_per_batch != 0 for i in range(chunk_count)]
    assert ready[-2:] == [True, True]  # done, then closed
    assert reads(lines)[-1] == (0, None, True)


# ---- closing ------------------------------------------------------------------

def test_a_closed_stream_refuses_reads_and_a_second_close(ferret, fresh_db):
    file_id = put(fresh_db, content(2500), 1000)
    lines = probe(ferret, fresh_db, "close-twice", file_id)
    assert lines == [
        {"op": "open", "state": "open"},
        {"op": "close", "ok": True},
        {"op": "read", "count": 0, "eos": False, "error": CLOSED, "state": "closed"},
        {"op": "close", "error": CLOSED},
    ]


def test_closing_before_the_last_batch_kills_the_server_cursor(ferret, fresh_db):
    file_id = put(fresh_db, content(300 * 1000), 1000)
    held = Held(ferret, fresh_db, file_id, 1000, 1)
    cursor_id = held.until("cursor")["id"]
    assert cursor_id != 0
    # The server holds the cursor: another connection can take a document from it.
    fresh_db.command("getMore", Int64(cursor_id), collection="fs.chunks", batchSize=1)

    before, after = held.close_counting(ferret)

    assert delta(before, after, "killCursors") == 1
    with pytest.raises(pymongo.errors.OperationFailure) as failure:
        fresh_db.command("getMore", Int64(cursor_id), collection="fs.chunks")
    assert failure.value.code == 43  # CursorNotFound


@pytest.mark.parametrize("chunk_count, reads_first", [(300, -1), (3, 1), (0, 0)],
                         ids=["after the end", "after the last batch, before the end", "empty file"])
def test_closing_when_the_server_holds_no_cursor_sends_nothing(ferret, fresh_db, chunk_count, reads_first):
    file_id = put(fresh_db, content(chunk_count * 1000), 1000)
    held = Held(ferret, fresh_db, file_id, 1000, reads_first)
    assert held.until("cursor")["id"] == 0

    before, after = held.close_counting(ferret)

    assert delta(before, after, "killCursors") == 0
    assert delta(before, after, "getMore") == 0


def test_a_cursor_lost_mid_file_is_resumed_from_the_next_chunk(ferret, fresh_db):
    """The server forgets the cursor (as after a restart or its idle-cursor timeout):
    the next fetch fails with CursorNotFound, and the stream sends a new chunks query
    from the chunk it needs next, so the whole file still comes, byte-exact."""
    data = content(300 * 1000)
    file_id = put(fresh_db, data, 1000)
    with tempfile.NamedTemporaryFile() as out:
        held = Held(ferret, fresh_db, file_id, 1000, 50, then_read=True, out_path=out.name)
        cursor_id = held.until("cursor")["id"]
        assert cursor_id != 0
        killed = fresh_db.command("killCursors", "fs.chunks", cursors=[Int64(cursor_id)])
        assert killed["cursorsKilled"] == [cursor_id]

        before, after = held.close_counting(ferret)
        got = out.read()

    assert got == data
    assert reads([l for l in held.lines if l["op"] == "read"]) == [(1000, None, False)] * 300 + [(0, None, True)]
    # The failed fetch, then one new chunks query; a chunk from the wrong place would
    # have failed the index check.
    assert delta(before, after, "getMore") >= 1
    assert delta(before, after, "find") == 1


# ---- the file record ------------------------------------------------------------

def test_find_gives_the_record_and_reads_the_id_in_either_case(ferret, fresh_db):
    file_id = put(fresh_db, content(10), 1000, filename="report.pdf", contentType="application/pdf",
                  md5="0f90def3a9747a72ae49b3ffc20bd484")
    for text in (str(file_id), str(file_id).upper()):
        assert probe(ferret, fresh_db, "find", text) == [{"op": "find", "record": {
            "Id": str(file_id), "Type": "application/pdf", "Name": "report.pdf", "Length": 10,
            "MD5": "0f90def3a9747a72ae49b3ffc20bd484"}}]


@pytest.mark.parametrize("md5, expected", [
    (Binary(b"\x01\xfe digest", 0), b"\x01\xfe digest"),
    (Binary(b"0123456789abcdef", 5), None),
    (None, b""),
], ids=["binary subtype 0", "binary subtype 5", "null"])
def test_find_decodes_the_digest_by_its_type(ferret, fresh_db, md5, expected):
    file_id = put(fresh_db, content(10), 1000, md5=md5)
    line = probe(ferret, fresh_db, "find", file_id)[0]
    if expected is None:
        assert "subtype 5" in line["error"]
    else:
        assert line["record"]["MD5"].encode("latin-1") == expected
    # The stream does not read the digest: it opens either way.
    lines, got = read_file(ferret, fresh_db, file_id, MIB)
    assert got == content(10)


@pytest.mark.parametrize("fields, error", [
    ({"length": 1024.5}, "not a whole number"),
    ({"length": "1024"}, "integer field \"length\""),
    ({"contentType": 12}, "text field \"contentType\""),
], ids=["fractional length", "length as text", "numeric content type"])
def test_find_fails_on_a_record_that_does_not_decode(ferret, fresh_db, fields, error):
    file_id = insert_file(fresh_db, fields, [])
    line = probe(ferret, fresh_db, "find", file_id)[0]
    assert error in line["error"]


def test_find_of_a_missing_file_fails(ferret, fresh_db):
    put(fresh_db, content(10), 1000)
    line = probe(ferret, fresh_db, "find", ObjectId())[0]
    assert "record" not in line and line["error"]


# ---- the count ------------------------------------------------------------------

def test_count_matches_id_and_digest_exactly(ferret, fresh_db):
    digest = "0f90def3a9747a72ae49b3ffc20bd484"
    file_id = put(fresh_db, content(10), 1000, md5=digest)
    other_id = put(fresh_db, content(10), 1000, md5=digest.upper())
    cases = [
        (file_id, digest, 1),
        (str(file_id).upper(), digest, 1),
        (file_id, digest.upper(), 0),
        (file_id, "0" * 32, 0),
        (file_id, "", 0),
        (file_id, '{"$ne": ""}', 0),
        (other_id, digest, 0),
        (other_id, digest.upper(), 1),
        (ObjectId(), digest, 0),
    ]
    for file, md5, count in cases:
        assert probe(ferret, fresh_db, "count", file, md5) == [{"op": "count", "count": count}], (file, md5)


def test_an_empty_digest_counts_the_file_without_one(ferret, fresh_db):
    missing = put(fresh_db, content(10), 1000)
    fresh_db.fs.files.update_one({"_id": missing}, {"$unset": {"md5": ""}})
    null = put(fresh_db, content(10), 1000, md5=None)
    empty = put(fresh_db, content(10), 1000, md5="")
    digested = put(fresh_db, content(10), 1000, md5="0f90def3a9747a72ae49b3ffc20bd484")
    cases = [(missing, 1), (null, 1), (empty, 1), (digested, 0), (ObjectId(), 0)]
    for file, count in cases:
        assert probe(ferret, fresh_db, "count", file, "") == [{"op": "count", "count": count}], file
