"""Kept file records (-keeprecords): the commands that reach a scripted wire server with
and without them, their expiry, the one find that concurrent first requests share,
their bound, failures never kept; and on the real FerretDB, a kept file deleted since,
and the metrics."""
import threading
import time

import bson
import pytest
from bson import Int64

from conftest import fetch, free_port
from gridfs_docs import put
from test_metrics import scrape, start_metered, value
from test_wire import FILE_A, MD5, MIB, ScriptedGridFS, chunk_bytes, get_in_background, start, wire  # noqa: F401

KEEP = ("-keeprecords", "1m")


class Commands:
    """The scripted GridFS of one file of one 1 MiB chunk, which also counts it
    (its aggregate), and the names of the commands that reach it, in order."""

    def __init__(self, mock):
        self.gridfs = ScriptedGridFS(mock, {FILE_A}, chunks=1)
        mock.server.autoresponds(self.answer_count)

    def answer_count(self, request):
        if request.command_name != "aggregate":
            return False
        self.gridfs.log.append(("aggregate", FILE_A, request.doc))
        return request.replies({"cursor": {"id": Int64(0), "ns": "wire.fs.files", "firstBatch": [{"_id": 1, "n": 1}]}})

    def send(self, server, path, headers=None):
        """One request, with the commands it sends answered meanwhile; its answer."""
        thread, result = get_in_background(server, path, headers)
        self.gridfs.answer_while(thread.is_alive)
        thread.join()
        return result

    def names(self):
        """What has reached the server: "files" and "chunks" for the finds on each."""
        return [doc["find"].split(".")[1] if name == "find" else name for name, _, doc in self.gridfs.log]

    def until_ping(self, server):
        """The names of every command so far, up to a ping sent last: nothing else is asked."""
        assert self.send(server, "/ping")["body"] == b"ack"
        return self.names()


FILE = chunk_bytes(FILE_A, 0)


@pytest.mark.parametrize("options, tag, commands", [
    ((), f"{FILE_A}_{MD5}", ["files", "chunks", "files", "files", "aggregate", "ping"]),
    (("-validators", "standard"), f'"{FILE_A}_{MD5}"', ["files", "chunks", "files", "files", "files", "ping"]),
    (KEEP, f"{FILE_A}_{MD5}", ["files", "chunks", "ping"]),
    ((*KEEP, "-validators", "standard"), f'"{FILE_A}_{MD5}"', ["files", "chunks", "ping"]),
], ids=["off", "off, standard validators", "kept", "kept, standard validators"])
def test_a_kept_record_serves_deliveries_ranges_and_304s_with_no_command(start_vandrel, wire, options, tag,
                                                                        commands):
    """Without the option each request finds the record (and a bare 304 counts it); with
    it, one find and one chunks query serve them all, the bytes from the chunk cache."""
    mock = wire()
    server, _ = start(start_vandrel, mock, options=options)
    database = Commands(mock)
    first, again = database.send(server, f"/{FILE_A}/a"), database.send(server, f"/{FILE_A}/b")
    part = database.send(server, f"/{FILE_A}/c", {"Range": "bytes=10-19"})
    revalidated = database.send(server, f"/{FILE_A}/d", {"If-None-Match": tag})

    assert [(first["status"], first["body"] == FILE), (again["status"], again["body"] == FILE)] == [(200, True)] * 2
    assert (part["status"], part["body"], part["headers"]["Content-Range"]) == (206, FILE[10:20], f"bytes 10-19/{MIB}")
    assert (revalidated["status"], revalidated["headers"]["Etag"]) == (304, tag)
    assert database.until_ping(server) == commands


def test_a_kept_record_is_found_again_once_its_time_has_run_out(start_vandrel, wire):
    mock = wire()
    server, _ = start(start_vandrel, mock, options=("-keeprecords", "2s"))
    database = Commands(mock)
    for _ in range(2):
        assert database.send(server, f"/{FILE_A}/a")["status"] == 200
    assert database.names() == ["files", "chunks"]
    time.sleep(2.5)
    assert database.send(server, f"/{FILE_A}/a")["body"] == FILE
    # Found again; the bytes of the same record still come from the chunk cache.
    assert database.until_ping(server) == ["files", "chunks", "files", "ping"]


def test_concurrent_first_requests_of_a_file_share_one_find(start_vandrel, wire):
    mock = wire()
    metrics_port = free_port()
    server, _ = start(start_vandrel, mock, options=(*KEEP, "-timeout", "10s", "-metrics", f"127.0.0.1:{metrics_port}"))
    database = Commands(mock)
    clients = [get_in_background(server, f"/{FILE_A}/{i}") for i in range(8)]
    find = mock.receives()
    assert (find.doc["find"], find.doc["filter"]) == ("fs.files", {"_id": FILE_A})
    # Every other client comes while the find is in flight: all of them missed.
    deadline = time.monotonic() + 10
    while value(scrape(metrics_port), "vandrel_kept_records_misses_total") < 8 and time.monotonic() < deadline:
        time.sleep(0.05)
    find.reply({"cursor": {"id": Int64(0), "ns": "wire.fs.files", "firstBatch": [database.gridfs.record(FILE_A)]}})
    database.gridfs.answer_while(lambda: any(thread.is_alive() for thread, _ in clients))

    assert [(result["status"], result["body"] == FILE) for _, result in clients] == [(200, True)] * 8
    samples = scrape(metrics_port)
    assert (value(samples, "vandrel_kept_records_misses_total"), value(samples, "vandrel_kept_records_hits_total"),
            value(samples, "vandrel_kept_records")) == (8, 0, 1)
    # No second find of the record: one chunks query, then this ping.
    assert database.until_ping(server) == ["chunks", "ping"]


def test_records_past_the_bound_go_least_recently_used_first(start_vandrel, wire):
    """Records of empty files with 4 MiB of metadata each: each is charged 8 MiB and
    1 KiB, so three fit the bound of 32 MiB and a fourth pushes the least recent out."""
    mock = wire()
    server, _ = start(start_vandrel, mock, options=KEEP)
    ids = [bson.ObjectId() for _ in range(4)]
    metadata = {"blob": bson.Binary(b"m" * (4 * MIB))}
    found = []

    def answer_find(request):
        if request.command_name != "find" or "_id" not in request.doc["filter"]:
            return False
        file_id = request.doc["filter"]["_id"]
        found.append(ids.index(file_id))
        record = {"_id": file_id, "length": 0, "chunkSize": MIB, "metadata": metadata}
        return request.replies({"cursor": {"id": Int64(0), "ns": "wire.fs.files", "firstBatch": [record]}})

    mock.server.autoresponds(answer_find)
    # 0 1 2 kept; 3 pushes 0 out; 3 2 1 are kept; 0 is found again and pushes 3 out.
    for index in (0, 1, 2, 3, 3, 2, 1, 0, 2):
        status, headers, body = fetch(server.port, f"/{ids[index]}/empty")
        assert (status, headers["Content-Length"], body) == (200, "0", b"")
    assert found == [0, 1, 2, 3, 0]


@pytest.mark.parametrize("fail, status", [
    (lambda request: request.command_err(code=2, errmsg="scripted failure"), 503),
    (lambda request: request.reply({"cursor": {"id": Int64(0), "ns": "wire.fs.files", "firstBatch": []}}), 404),
], ids=["the database's failure", "no such file"])
def test_a_failed_find_is_not_kept(start_vandrel, wire, fail, status):
    mock = wire()
    server, _ = start(start_vandrel, mock, options=KEEP)
    thread, result = get_in_background(server, f"/{FILE_A}/a")
    find = mock.receives()
    assert find.doc["find"] == "fs.files"
    fail(find)
    thread.join()
    assert result["status"] == status
    # The next request asks again, and gets the file.
    database = Commands(mock)
    assert database.send(server, f"/{FILE_A}/a")["body"] == FILE
    assert database.until_ping(server) == ["files", "chunks", "ping"]


# ---- the real FerretDB ---------------------------------------------------------------

DATA = bytes(range(256)) * 2048  # 512 KiB: three chunks


def delete_file(db, file_id):
    db.fs.files.delete_one({"_id": file_id})
    db.fs.chunks.delete_many({"files_id": file_id})


@pytest.mark.parametrize("headers", [{}, {"Range": "bytes=300000-300009"}], ids=["whole", "range"])
def test_a_kept_file_deleted_since_whose_chunks_are_gone_answers_404_and_is_no_longer_kept(ferret, fresh_db,
                                                                                            start_vandrel, headers):
    # No chunk cache: a deleted file's chunks are gone at once. A stored type: nothing
    # is read to sniff one before the head.
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, *KEEP, "-cache", "0")
    file_id = put(fresh_db, DATA, filename="a.bin", contentType="application/octet-stream")
    assert fetch(server.port, f"/{file_id}/a.bin")[2] == DATA
    delete_file(fresh_db, file_id)
    assert fetch(server.port, f"/{file_id}/a.bin", headers)[::2] == (404, b"")
    # The record was dropped: a file written again under that id is found anew, with its new length.
    new = b"written again" * 100
    fresh_db.fs.files.insert_one({"_id": file_id, "length": len(new), "chunkSize": 255 * 1024, "md5": "e" * 32})
    fresh_db.fs.chunks.insert_one({"files_id": file_id, "n": 0, "data": bson.Binary(new)})
    status, fields, body = fetch(server.port, f"/{file_id}/a.bin")
    assert (status, body, fields["Etag"]) == (200, new, f"{file_id}_{'e' * 32}")


def test_a_kept_file_deleted_since_is_served_from_the_cached_chunks_for_the_kept_time(ferret, fresh_db,
                                                                                       start_vandrel):
    """The option's cost: what the chunk cache still holds of a deleted file goes out."""
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, *KEEP)
    file_id = put(fresh_db, DATA, filename="a.bin")
    assert fetch(server.port, f"/{file_id}/a.bin")[2] == DATA
    delete_file(fresh_db, file_id)
    status, _, body = fetch(server.port, f"/{file_id}/a.bin")
    assert (status, body) == (200, DATA)
    # Without the option the same deletion answers 404 at once.
    plain = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri)
    assert fetch(plain.port, f"/{file_id}/a.bin")[0] == 404


@pytest.mark.parametrize("options, series", [((), False), (KEEP, True)], ids=["off", "kept"])
def test_the_metrics_count_kept_record_hits_and_misses_only_with_the_option(ferret, fresh_db, start_vandrel, options,
                                                                           series):
    server = start_metered(ferret, fresh_db, start_vandrel, *options)
    file_id = put(fresh_db, DATA, filename="a.bin")
    for _ in range(3):
        assert fetch(server.port, f"/{file_id}/a.bin")[0] == 200
    samples = scrape(server.metrics_port)
    kept_series = {name for name, _ in samples if name.startswith("vandrel_kept_records")}
    if not series:
        assert kept_series == set()
        return
    assert kept_series == {"vandrel_kept_records_hits_total", "vandrel_kept_records_misses_total",
                           "vandrel_kept_records"}
    assert (value(samples, "vandrel_kept_records_hits_total"), value(samples, "vandrel_kept_records_misses_total"),
            value(samples, "vandrel_kept_records")) == (2, 1, 1)
