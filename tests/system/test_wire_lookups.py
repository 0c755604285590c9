"""Chunk lookups, seen by the scripted wire server: how the start-up chooses between
them and the sorted chunks query, the commands they send, and how a download by
lookups goes on after a failure or stops at a missing chunk."""
import time

import bson
import pytest

from test_wire import (FILE_A, FOUR_CHUNKS, MIB, ScriptedGridFS, SlowReader, assert_common_fields,
                       assert_under_operation_timeout, chunk_bytes, file_bytes, lsid_of, start, wire)  # noqa: F401

# What FerretDB's explain of a find shows on each of its backends: PostgreSQL's plan
# (a document of nodes, naming the table) and SQLite's (a list of texts), each as the
# "Plan" of its "queryPlanner".
POSTGRESQL_PLAN = {"Plan": {"Node Type": "Bitmap Heap Scan", "Schema": "wire", "Relation Name": "fs_chunks_5b2911ed",
                            "Plans": [{"Node Type": "Bitmap Index Scan", "Index Name": "fs_chunks_gin"}]}}
SQLITE_PLAN = {"Plan": ["id=2 parent=0 notused=0 detail=SCAN fs.chunks_5b2911ed"]}
NO_FILE = bson.ObjectId("0" * 24)


class FerretDB:
    """Makes the scripted server present itself as FerretDB with the given plan, and
    keeps the start-up's questions ("buildInfo" and "explain")."""

    def __init__(self, mock, plan):
        self.plan, self.asked = plan, []
        mock.server.autoresponds(self.answer)

    def answer(self, request):
        name = request.command_name
        if name == "buildInfo":
            reply = {"ok": 1, "version": "7.0.42", "ferretdbVersion": "v1.24.2"}
        elif name == "explain":
            reply = {"ok": 1, "queryPlanner": self.plan, "filterPushdown": True, "sortPushdown": False}
        else:
            return False
        self.asked.append(request.doc)
        return request.replies(reply)


def download(server, gridfs, path, fields=""):
    reader = SlowReader(server, path, pause=0, fields=fields)
    gridfs.answer_while(reader.running)
    return reader


@pytest.mark.parametrize("server_kind, options, way", [
    ("postgresql", (), "lookup"),
    ("sqlite", (), "cursor"),
    ("mongodb", (), "cursor"),
    ("postgresql", ("-chunkreads", "cursor"), "cursor"),
    ("mongodb", ("-chunkreads", "lookup"), "lookup"),
], ids=["ferretdb-postgresql", "ferretdb-sqlite", "mongodb", "forced-cursor", "forced-lookup"])
def test_the_start_up_chooses_how_chunks_are_read(start_vandrel, wire, server_kind, options, way):
    mock = wire()
    ferretdb = FerretDB(mock, POSTGRESQL_PLAN if server_kind == "postgresql" else SQLITE_PLAN) \
        if server_kind != "mongodb" else None
    server, _ = start(start_vandrel, mock, options=options)
    gridfs = ScriptedGridFS(mock, {FILE_A})
    reader = download(server, gridfs, f"/{FILE_A}/a")
    assert (reader.status, reader.body == file_bytes(FILE_A)) == (200, True)

    lookups = gridfs.commands(FILE_A, "lookup")
    chunks_finds = [doc for doc in gridfs.commands(FILE_A, "find") if doc["find"] == "fs.chunks"]
    if way == "lookup":
        assert not chunks_finds and not gridfs.commands(FILE_A, "getMore")
        # The first chunk alone first, so that the first byte waits for one lookup.
        assert lookups[0]["filter"]["n"] == 0
        assert sorted(doc["filter"]["n"] for doc in lookups) == list(range(FOUR_CHUNKS))
    else:
        assert not lookups and len(chunks_finds) == 1 and chunks_finds[0]["sort"] == {"n": 1}
    if ferretdb and "-chunkreads" not in options:
        build_info, explain = ferretdb.asked
        assert build_info["buildInfo"] == 1 and build_info["$db"] == "admin"
        assert explain["explain"] == {"find": "fs.chunks", "filter": {"files_id": NO_FILE, "n": 0}, "limit": 1,
                                      "singleBatch": True}
        assert explain["verbosity"] == "queryPlanner" and explain["$db"] == "wire"
    elif ferretdb:
        assert ferretdb.asked == []  # a way given on the command line asks nothing
    assert server.stderr() == ""


def test_a_lookup_is_a_single_batch_find_of_one_chunk(start_vandrel, wire):
    mock = wire()
    FerretDB(mock, POSTGRESQL_PLAN)
    server, _ = start(start_vandrel, mock)
    gridfs = ScriptedGridFS(mock, {FILE_A}, content_type="video/mp4")  # a stored type: no sniffing of chunk 0
    # Bytes 5 of chunk 1 to 10 of chunk 2: the lookups of those two chunks only.
    reader = download(server, gridfs, f"/{FILE_A}/a", fields=f"Range: bytes={MIB + 5}-{2 * MIB + 10}\r\n")
    assert reader.status == 206 and reader.body == file_bytes(FILE_A)[MIB + 5:2 * MIB + 11]
    lookups = gridfs.commands(FILE_A, "lookup")
    assert [doc["filter"] for doc in lookups] == [{"files_id": FILE_A, "n": 1}, {"files_id": FILE_A, "n": 2}]
    for doc in lookups:
        assert set(doc) - {"lsid fields"} == {"find", "filter", "limit", "singleBatch", "maxTimeMS", "apiVersion",
                                              "lsid", "$db"}, doc
        assert doc["lsid fields"] == 1
        assert (doc["find"], doc["limit"], doc["singleBatch"]) == ("fs.chunks", 1, True)
        assert_common_fields(doc, "wire")
        assert_under_operation_timeout(doc)
    assert not gridfs.commands(FILE_A, "killCursors")


@pytest.mark.parametrize("fault", [11602, "hangup"], ids=["InterruptedDueToReplStateChange", "network"])
def test_a_lost_lookup_is_sent_again(start_vandrel, wire, fault):
    mock = wire()
    FerretDB(mock, POSTGRESQL_PLAN)
    server, _ = start(start_vandrel, mock)
    gridfs = ScriptedGridFS(mock, {FILE_A}, faults={(FILE_A, 2): [fault]})
    reader = download(server, gridfs, f"/{FILE_A}/a")
    assert (reader.status, len(reader.body), reader.body == file_bytes(FILE_A)) == (200, FOUR_CHUNKS * MIB, True)
    assert [doc["filter"]["n"] for doc in gridfs.commands(FILE_A, "lookup")].count(2) == 2
    assert "IO error" not in server.stdout()


def test_a_lookup_that_finds_no_chunk_cuts_the_download(start_vandrel, wire):
    mock = wire()
    FerretDB(mock, POSTGRESQL_PLAN)
    server, _ = start(start_vandrel, mock)
    gridfs = ScriptedGridFS(mock, {FILE_A})
    gridfs.missing.add((FILE_A, 2))
    reader = download(server, gridfs, f"/{FILE_A}/a")
    assert reader.status == 200 and reader.closed
    assert reader.body == (chunk_bytes(FILE_A, 0) + chunk_bytes(FILE_A, 1))[:len(reader.body)]
    assert len(reader.body) <= 2 * MIB
    assert server.stdout().endswith("IO error\n")


def test_a_slow_lookup_is_said_once_with_the_index_that_serves_it(start_vandrel, wire):
    mock = wire()
    FerretDB(mock, POSTGRESQL_PLAN)
    server, _ = start(start_vandrel, mock)
    gridfs = ScriptedGridFS(mock, {FILE_A})
    answer_lookup = gridfs.answer_lookup

    def slowly(request):
        time.sleep(0.6)
        answer_lookup(request)

    gridfs.answer_lookup = slowly
    # Two slow lookups, of chunks 0 and 3: one line.
    for n in (0, 3):
        reader = download(server, gridfs, f"/{FILE_A}/a", fields=f"Range: bytes={n * MIB}-{n * MIB + 9}\r\n")
        assert reader.status == 206 and reader.body == chunk_bytes(FILE_A, n)[:10]
    assert [doc["filter"]["n"] for doc in gridfs.commands(FILE_A, "lookup")] == [0, 3]
    lines = server.stderr().splitlines()
    assert len(lines) == 1, lines
    # It cannot know whether the index exists: it says when a lookup is fast, not that one is missing.
    assert lines[0].endswith(" ms; FerretDB over PostgreSQL answers one in milliseconds when PostgreSQL plans it "
                             "on this index, with no other GIN index on files_id and with sequential scans off for "
                             "FerretDB's role (the planner does not count reading each chunk's data for a scan): "
                             "CREATE INDEX ON \"wire\".\"fs_chunks_5b2911ed\" USING gin "
                             "((_jsonb->'files_id'), (_jsonb->'n')); "
                             "ALTER ROLE <FerretDB's role> SET enable_seqscan = off;"), lines[0]
    assert "database: a chunk lookup took " in lines[0]
