"""Byte ranges and the revalidation of files stored without a digest, against the real
binary and a real FerretDB.

A GET with one satisfiable byte range gets that part of the file (206) and reads only
the chunks it covers; a range with no byte in the file gets 416; every other Range is
ignored with the whole file. Requests go over raw sockets (see test_file_delivery) so
that every header field is seen as sent.
"""
import os

import gridfs
import pytest
from bson import ObjectId

from test_file_delivery import CACHE_CONTROL, Stored, command_total, fetch, insert_raw, patient_vandrel  # noqa: F401

CHUNK = 1000
LENGTH = 5500  # five full chunks and a short last one
TYPE = "application/x-test"


def content(size, seed=0):
    """Bytes that differ from chunk to chunk, so misplaced bytes show."""
    return bytes((i * 31 + seed + i // 997) % 251 for i in range(size))


def put_chunked(db, data, chunk_size=CHUNK, **fields):
    file_id = gridfs.GridFS(db).put(data, chunk_size=chunk_size, **fields)
    return Stored(file_id, data, db.fs.files.find_one({"_id": file_id}))


@pytest.fixture
def stored(vandrel):
    return put_chunked(vandrel.db, content(LENGTH), contentType=TYPE)


def assert_part(answer, stored, first, last, content_type=TYPE):
    assert answer.status == 206
    assert answer.fields["Content-Range"] == f"bytes {first}-{last}/{len(stored.data)}"
    assert answer.fields["Content-Length"] == str(last - first + 1)
    assert answer.fields["Etag"] == stored.tag
    assert answer.fields["Cache-Control"] == CACHE_CONTROL
    assert answer.fields["Content-Type"] == content_type
    assert answer.fields["Accept-Ranges"] == "bytes"
    assert "Content-Md5" not in answer.fields  # the digest is the whole file's, not this body's
    assert answer.body == stored.data[first:last + 1]


def assert_whole(answer, stored):
    assert answer.status == 200
    assert "Content-Range" not in answer.fields
    assert answer.fields["Accept-Ranges"] == "bytes"
    assert answer.fields["Content-Length"] == str(len(stored.data))
    assert answer.body == stored.data


# ---- parts ------------------------------------------------------------------------

@pytest.mark.parametrize("value, first, last", [
    ("bytes=1100-1199", 1100, 1199),
    ("bytes=0-0", 0, 0),
    ("bytes=0-999", 0, 999),
    ("bytes=1000-1999", 1000, 1999),
    ("bytes=999-1000", 999, 1000),
    ("bytes=900-4100", 900, 4100),
    ("bytes=2500-", 2500, LENGTH - 1),
    ("bytes=5000-5499", 5000, 5499),
    ("bytes=5499-5499", 5499, 5499),
    ("bytes=5499-", 5499, 5499),
    ("bytes=4999-99999999999999999999999", 4999, 5499),
    ("bytes=-1", 5499, 5499),
    ("bytes=-700", 4800, 5499),
    ("bytes=-5500", 0, 5499),
    ("bytes=-99999", 0, 5499),
    (" BYTES = 10-20", None, None),  # a blank before "=" does not parse
], ids=["inside one chunk", "first byte", "first chunk exactly", "second chunk exactly", "two bytes across a boundary",
        "across several chunks", "open end", "short last chunk exactly", "last byte", "last byte, open end",
        "last byte past 64 bits", "suffix of one", "suffix", "suffix of the whole length", "suffix longer than the file",
        "unparsable"])
def test_one_range_gets_its_part_byte_exact(vandrel, stored, value, first, last):
    answer = fetch(vandrel, stored.path(), fields=[("Range", value)])
    if first is None:
        assert_whole(answer, stored)
    else:
        assert_part(answer, stored, first, last)


def test_part_of_a_file_without_a_stored_type_has_the_type_of_the_whole(vandrel):
    # A PNG signature starts the file; no byte of the part sniffs as PNG.
    data = b"\x89PNG\r\n\x1a\n" + content(3 * CHUNK)
    stored = put_chunked(vandrel.db, data)
    assert "contentType" not in stored.record
    assert fetch(vandrel, stored.path()).fields["Content-Type"] == "image/png"

    assert_part(fetch(vandrel, stored.path(), fields=[("Range", "bytes=1500-2600")]), stored, 1500, 2600, "image/png")
    assert_part(fetch(vandrel, stored.path(), fields=[("Range", "bytes=0-10")]), stored, 0, 10, "image/png")


@pytest.mark.parametrize("value", ["bytes=5500-", "bytes=5500-6000", "bytes=99999999999999999999999-", "bytes=-0"],
                         ids=["first byte at the end", "wholly past the end", "first byte past 64 bits", "empty suffix"])
def test_range_without_a_byte_in_the_file_is_not_satisfiable(vandrel, stored, value):
    finds_before = command_total(vandrel.db, "find")
    answer = fetch(vandrel, stored.path(), fields=[("Range", value)])
    assert answer.status == 416
    assert answer.fields["Content-Range"] == f"bytes */{LENGTH}"
    assert answer.fields["Content-Length"] == "0"
    assert answer.body == b""
    # The file's document was read, and no chunk.
    assert command_total(vandrel.db, "find") - finds_before == 1


# ---- ranges that are ignored ----------------------------------------------------------

@pytest.mark.parametrize("fields", [
    [("Range", "bytes=5-1")],
    [("Range", "bytes=a-b")],
    [("Range", "items=0-10")],
    [("Range", "bytes=0-1,5-6")],
    [("Range", "bytes=0-1"), ("Range", "bytes=5-6")],
    [("Range", "bytes=0-10"), ("If-Range", "{other}")],
    [("Range", "bytes=0-10"), ("If-Range", 'W/"{tag}"')],
    [("Range", "bytes=0-10"), ("If-Range", "Thu, 01 Jan 2026 00:00:00 GMT")],
    [("Range", "bytes=0-10"), ("If-Range", "")],
], ids=["last before first", "not numbers", "other unit", "two ranges", "two Range fields", "If-Range of another file",
        "weak If-Range", "If-Range date", "empty If-Range"])
def test_range_that_is_ignored_gets_the_whole_file(vandrel, stored, fields):
    other = put_chunked(vandrel.db, content(100, seed=7), contentType=TYPE)
    sent = [(name, value.format(tag=stored.tag, other=other.tag)) for name, value in fields]
    answer = fetch(vandrel, stored.path(), fields=sent)
    assert_whole(answer, stored)
    assert answer.fields["Content-Md5"] == stored.record["md5"]


@pytest.mark.parametrize("if_range", ["{tag}", '"{tag}"'], ids=["plain", "quoted"])
def test_current_if_range_gets_the_part(vandrel, stored, if_range):
    answer = fetch(vandrel, stored.path(), fields=[("Range", "bytes=1200-1300"),
                                                   ("If-Range", if_range.format(tag=stored.tag))])
    assert_part(answer, stored, 1200, 1300)


def test_range_of_an_empty_file_is_ignored(vandrel):
    stored = insert_raw(vandrel.db, {"length": 0, "chunkSize": CHUNK, "md5": "m", "contentType": TYPE}, [])
    for value in ("bytes=0-0", "bytes=-5", "bytes=3-"):
        answer = fetch(vandrel, stored.path(), fields=[("Range", value)])
        assert answer.status == 200, value
        assert answer.fields["Content-Length"] == "0"
        assert answer.fields["Accept-Ranges"] == "bytes"
        assert answer.body == b""


def test_current_if_none_match_answers_304_before_the_range(vandrel, stored):
    answer = fetch(vandrel, stored.path(), fields=[("Range", "bytes=0-10"), ("If-None-Match", stored.tag)])
    assert answer.status == 304
    assert "Content-Range" not in answer.fields
    assert answer.body == b""


@pytest.mark.parametrize("method, path, status", [
    ("POST", "/{id}/name.bin", 405),
    ("HEAD", "/{id}/name.bin", 405),
    ("GET", "/{id}/favicon.ico", 404),
    ("GET", "/{short}/name.bin", 404),
    ("GET", f"/{ObjectId()}/name.bin", 404),
], ids=["POST", "HEAD", "favicon", "bad id", "missing file"])
def test_handler_rules_come_before_the_range(vandrel, stored, method, path, status):
    answer = fetch(vandrel, path.format(id=stored.id, short=str(stored.id)[:23]), method=method,
                   fields=[("Range", "bytes=0-10")])
    assert answer.status == status
    assert "Content-Range" not in answer.fields
    assert answer.body == b""


# ---- only the chunks a range covers are read ------------------------------------------------

def test_range_reads_only_the_chunks_it_covers(ferret, fresh_db, start_vandrel):
    # No chunk cache: every request shows what it asks of the database itself.
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-timeout", "30s", "-cache", "0")
    db = fresh_db
    # 300 chunks; the chunks cursor brings 101 in its first batch and the rest by getMore.
    stored = put_chunked(db, content(300 * CHUNK), contentType=TYPE)

    def commands():
        return {name: command_total(db, name) for name in ("find", "getMore", "killCursors")}

    def asked_for(value):
        before = commands()
        answer = fetch(server, stored.path(), fields=[("Range", value)])
        after = commands()
        return answer, {name: after[name] - before[name] for name in before}

    # The premise: the whole file takes two getMores.
    answer, spent = asked_for("bytes=0-")  # a range of the whole file reads it all
    assert_part(answer, stored, 0, 300 * CHUNK - 1)
    assert spent == {"find": 2, "getMore": 2, "killCursors": 0}

    # A part deep in the file: its chunks come in the first batch, so the query started
    # there, and the cursor ends with them.
    answer, spent = asked_for("bytes=250500-251499")
    assert_part(answer, stored, 250500, 251499)
    assert spent == {"find": 2, "getMore": 0, "killCursors": 0}

    # The start of the file: no chunk past the part is read, no cursor is left to kill.
    answer, spent = asked_for("bytes=10-1010")
    assert_part(answer, stored, 10, 1010)
    assert spent == {"find": 2, "getMore": 0, "killCursors": 0}

    # 141 chunks from chunk 10: one batch of 101 and one getMore for the other 40, and
    # none for the 149 chunks after them. Whether the server closes the cursor at its
    # limit after a getMore is the server's affair (FerretDB keeps it); the stream
    # kills one that is left.
    answer, spent = asked_for("bytes=10500-150999")
    assert_part(answer, stored, 10500, 150999)
    assert spent["find"] == 2 and spent["getMore"] == 1 and spent["killCursors"] <= 1


# ---- revalidation of files without a digest --------------------------------------------------

def undigested_files(db):
    """Files without a digest in each stored form: written by a GridFS writer that stores
    none, with a null md5, and with an empty one."""
    data = content(2500, seed=3)
    written = gridfs.GridFS(db, disable_md5=True).put(data, chunk_size=CHUNK, contentType=TYPE)
    files = {"no md5 field": Stored(written, data, db.fs.files.find_one({"_id": written}))}
    assert "md5" not in files["no md5 field"].record
    for name, md5 in (("null md5", None), ("empty md5", "")):
        file_id = gridfs.GridFS(db).put(data, chunk_size=CHUNK, contentType=TYPE)
        db.fs.files.update_one({"_id": file_id}, {"$set": {"md5": md5}})
        files[name] = Stored(file_id, data, db.fs.files.find_one({"_id": file_id}))
    return files


def test_file_without_a_digest_revalidates_by_its_id(vandrel):
    with_digest = put_chunked(vandrel.db, content(700), contentType=TYPE)
    for name, stored in undigested_files(vandrel.db).items():
        tag = f"{stored.id}_"
        answer = fetch(vandrel, stored.path())
        assert answer.status == 200, name
        assert answer.fields["Etag"] == tag, name
        assert "Content-Md5" not in answer.fields, name
        assert answer.body == stored.data, name

        for sent in (tag, f'"{tag}"', f'W/"{tag}"', f"W/{tag}"):
            aggregates_before = command_total(vandrel.db, "aggregate")
            finds_before = command_total(vandrel.db, "find")
            again = fetch(vandrel, stored.path(), fields=[("If-None-Match", sent)])
            assert again.status == 304, (name, sent)
            assert again.fields["Etag"] == sent
            assert again.body == b""
            # One count on fs.files and nothing else.
            assert command_total(vandrel.db, "aggregate") - aggregates_before == 1
            assert command_total(vandrel.db, "find") == finds_before

        # The tag of a file that has a digest, and the digest-less tag of that file.
        for sent in (with_digest.tag, f"{with_digest.id}_"):
            other = fetch(vandrel, stored.path() if sent == with_digest.tag else with_digest.path(),
                          fields=[("If-None-Match", sent)])
            assert other.status == 200, (name, sent)


def test_file_with_a_digest_still_needs_its_digest(vandrel):
    stored = put_chunked(vandrel.db, content(1500), contentType=TYPE)
    assert fetch(vandrel, stored.path(), fields=[("If-None-Match", stored.tag)]).status == 304
    answer = fetch(vandrel, stored.path(), fields=[("If-None-Match", f"{stored.id}_")])
    assert answer.status == 200
    assert answer.fields["Content-Md5"] == stored.record["md5"]
    assert answer.body == stored.data
