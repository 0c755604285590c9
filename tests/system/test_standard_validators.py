"""vandrel -validators standard against the real binary and a real FerretDB: the tag
goes out quoted with Last-Modified from the record's uploadDate, If-None-Match is
read as a list (or "*"), If-Modified-Since and If-Range take that date, and every
answer is judged from the file's record, found with one find and no count.
Requests go over raw sockets (see test_file_delivery), so every field is seen as sent.
"""
import datetime
import hashlib

import pytest

from gridfs_docs import insert_file, split
from test_file_delivery import CACHE_CONTROL, NO_FILE, command_total, fetch

UPLOADED = datetime.datetime(2026, 12, 17, 3, 0, 0, 750000, tzinfo=datetime.timezone.utc)
LAST_MODIFIED = "Thu, 17 Dec 2026 03:00:00 GMT"
SECOND_BEFORE = "Thu, 17 Dec 2026 02:59:59 GMT"
DATA = bytes(range(256)) * 40
MD5 = hashlib.md5(DATA).hexdigest()


@pytest.fixture
def standard(ferret, fresh_db, start_vandrel):
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-timeout", "3s",
                           "-validators", "standard")
    server.db = fresh_db
    return server


def store(db, **fields):
    record = {"length": len(DATA), "chunkSize": 1000, "md5": MD5, "uploadDate": UPLOADED,
              "contentType": "application/x-test", **fields}
    record = {name: value for name, value in record.items() if value is not None}
    file_id = insert_file(db, record, split(DATA, 1000))
    return file_id, f"{file_id}_{record.get('md5', '')}"


def test_a_delivery_carries_the_quoted_tag_and_last_modified(standard):
    file_id, tag = store(standard.db)
    answer = fetch(standard, f"/{file_id}/f.bin")
    assert answer.status == 200
    assert answer.fields["Etag"] == f'"{tag}"'
    assert answer.fields["Last-Modified"] == LAST_MODIFIED
    assert answer.fields["Cache-Control"] == CACHE_CONTROL
    assert answer.body == DATA
    part = fetch(standard, f"/{file_id}/f.bin", fields=[("Range", "bytes=10-19")])
    assert (part.status, part.body) == (206, DATA[10:20])
    assert (part.fields["Etag"], part.fields["Last-Modified"]) == (f'"{tag}"', LAST_MODIFIED)


def test_a_record_without_an_upload_date_has_no_last_modified(standard):
    file_id, tag = store(standard.db, uploadDate=None)
    answer = fetch(standard, f"/{file_id}/f.bin")
    assert answer.status == 200
    assert "Last-Modified" not in answer.fields
    assert fetch(standard, f"/{file_id}/f.bin", fields=[("If-Modified-Since", LAST_MODIFIED)]).status == 200


@pytest.mark.parametrize("fields, status", [
    ([("If-None-Match", '"{tag}"')], 304),
    ([("If-None-Match", "{tag}")], 304),
    ([("If-None-Match", 'W/"{tag}"')], 304),
    ([("If-None-Match", '"other", "{tag}"')], 304),
    ([("If-None-Match", '"other"'), ("If-None-Match", '"{tag}"')], 304),
    ([("If-None-Match", "*")], 304),
    ([("If-None-Match", '"other"')], 200),
    ([("If-Modified-Since", LAST_MODIFIED)], 304),
    ([("If-Modified-Since", "Thursday, 17-Dec-26 03:00:00 GMT")], 304),
    ([("If-Modified-Since", SECOND_BEFORE)], 200),
    ([("If-Modified-Since", "not a date")], 200),
    ([("If-None-Match", '"other"'), ("If-Modified-Since", LAST_MODIFIED)], 200),
    ([("If-None-Match", '"{tag}"'), ("If-Modified-Since", SECOND_BEFORE)], 304),
], ids=["quoted", "bare", "weak", "list", "list over two fields", "star", "other tag", "date echoed",
        "date in RFC 850 form", "a second before", "no date", "other tag wins over a date",
        "current tag wins over an old date"])
def test_conditional_requests(standard, fields, status):
    file_id, tag = store(standard.db)
    answer = fetch(standard, f"/{file_id}/f.bin", fields=[(n, v.format(tag=tag)) for n, v in fields])
    assert answer.status == status
    assert answer.fields["Etag"] == f'"{tag}"'  # the tag a 200 carries, never the client's text
    if status == 304:
        assert set(answer.fields) - {"Connection"} == {"Cache-Control", "Etag", "Date"}
        assert answer.fields["Cache-Control"] == CACHE_CONTROL
        assert answer.body == b""
    else:
        assert answer.body == DATA


def test_a_tag_or_star_does_not_rescue_a_missing_file(standard):
    _, tag = store(standard.db)
    for value in ("*", tag, f'"{tag}"'):
        answer = fetch(standard, f"/{NO_FILE}/f.bin", fields=[("If-None-Match", value)])
        assert (answer.status, answer.body) == (404, b"")


@pytest.mark.parametrize("if_range, status", [
    (LAST_MODIFIED, 206),
    ('"{tag}"', 206),
    ("{tag}", 206),
    (SECOND_BEFORE, 200),
    ("Thu, 17 Dec 2026 03:00:01 GMT", 200),
    ('W/"{tag}"', 200),
], ids=["Last-Modified", "quoted tag", "bare tag", "earlier date", "later date", "weak tag"])
def test_if_range_keeps_the_range_for_the_tag_or_the_date(standard, if_range, status):
    file_id, tag = store(standard.db)
    answer = fetch(standard, f"/{file_id}/f.bin", fields=[("Range", "bytes=100-199"),
                                                         ("If-Range", if_range.format(tag=tag))])
    assert answer.status == status
    assert answer.body == (DATA[100:200] if status == 206 else DATA)


def test_a_304_costs_one_find_and_no_count(standard):
    file_id, tag = store(standard.db)
    path = f"/{file_id}/f.bin"
    cases = [([("If-None-Match", f'"{tag}"')], 304), ([("If-Modified-Since", LAST_MODIFIED)], 304),
             ([("If-None-Match", '"other"')], 200)]
    for fields, status in cases:
        finds, counts = command_total(standard.db, "find"), command_total(standard.db, "aggregate")
        assert fetch(standard, path, fields=fields).status == status
        assert command_total(standard.db, "aggregate") == counts
        # One find of the record; a 200 also reads the chunks, with finds of their own.
        finds_made = command_total(standard.db, "find") - finds
        assert finds_made == 1 if status == 304 else finds_made >= 1
