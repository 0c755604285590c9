"""What reaches the database server, seen by a scripted wire server (mockupdb).

These facts need a server that shows every command it receives and can play a
replica-set member; the rest of the system tests use the real FerretDB.
"""
import http.client
import threading
import uuid

import bson
import pytest
from mockupdb import MockupDB

from conftest import wait_for_port

FILE_ID = bson.ObjectId("5f1d7a2b9c8e4f0012345678")
MD5 = "900150983cd24fb0d6963f7d28e17f72"


def hello_reply(port, replica_set=None):
    reply = {"ok": 1, "isWritablePrimary": True, "ismaster": True, "helloOk": True,
             "maxWireVersion": 13, "minWireVersion": 0, "logicalSessionTimeoutMinutes": 30,
             "maxBsonObjectSize": 16 * 1024 * 1024, "maxMessageSizeBytes": 48 * 1024 * 1024}
    if replica_set:
        reply.update(setName=replica_set, hosts=[f"127.0.0.1:{port}"], me=f"127.0.0.1:{port}")
    return reply


class Wire:
    """A scripted server that answers the handshake and hands every other command to the test."""

    def __init__(self, replica_set=None):
        self.server = MockupDB(auto_ismaster=False, request_timeout=15)
        self.port = self.server.run()
        reply = hello_reply(self.port, replica_set)
        for name in ("hello", "ismaster", "isMaster"):
            self.server.autoresponds(name, reply)

    def receives(self):
        return self.server.receives(timeout=15)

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


def start(start_vandrel, wire, query=""):
    """Starts vandrel on the scripted server and answers its start-up ping; returns both."""
    server = start_vandrel("-database", "wire", "-uri", f"mongodb://127.0.0.1:{wire.port}/{query}",
                           "-timeout", "2s", wait=False)
    startup_ping = wire.receives()
    startup_ping.ok()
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
