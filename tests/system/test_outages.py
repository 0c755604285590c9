"""Reads under outages and odd settings, against scripted wire servers (mockupdb).

A failing mongos, a stopped load balancer, a server whose wire version the driver
cannot speak, a staleness limit below the allowed minimum and a server that never
answers: each must end a request within the operation timeout at a bounded cost,
counted here in commands (or connections) that reach the server and in processor
time of the vandrel process, and say why where the failure's text is visible.
FerretDB can play none of these.

Run with -s to see the figures each test measured.
"""
import collections
import http.client
import json
import os
import socket
import subprocess
import threading
import time

import bson
import pytest
from mockupdb import MockupDB

from conftest import binary

FILE_ID = bson.ObjectId("5f1d7a2b9c8e4f0012345678")
MD5 = "900150983cd24fb0d6963f7d28e17f72"
RECORD = {"_id": FILE_ID, "length": 3, "chunkSize": 261120, "md5": MD5, "contentType": "text/plain"}
CHUNK = {"files_id": FILE_ID, "n": 0, "data": bson.Binary(b"abc")}

OPERATION_TIMEOUT = 2.0
# Generous bounds: they prove that a request neither hammered the server nor burned a
# core for its whole operation timeout, whatever else runs on the machine.
COMMANDS_PER_READ_BOUND = 6  # pauses of 0.5 s, 1 s, 2 s... leave room for about 3 in 2 s
CPU_PER_REQUEST_BOUND = 0.5  # seconds; a busy loop burns about the whole operation timeout
ANSWER_BOUND = 30.0
SLACK = 2.0
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
RETRYABLE_SHARD_DOWN = 6  # HostUnreachable, as a mongos answers when a shard is down


def cpu_seconds(pid):
    """User plus system time of a process so far, from /proc/<pid>/stat."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS  # utime and stime, fields 14 and 15


def hello_reply(port, kind="standalone", max_wire_version=13):
    reply = {"ok": 1, "isWritablePrimary": True, "ismaster": True, "helloOk": True,
             "maxWireVersion": max_wire_version, "minWireVersion": 0, "logicalSessionTimeoutMinutes": 30,
             "maxBsonObjectSize": 16 * 1024 * 1024, "maxMessageSizeBytes": 48 * 1024 * 1024}
    if kind in ("mongos", "balancer"):
        reply["msg"] = "isdbgrid"
    if kind == "balancer":
        reply["serviceId"] = bson.ObjectId()
    if kind == "replica set":
        reply.update(setName="rs", hosts=[f"127.0.0.1:{port}"], me=f"127.0.0.1:{port}",
                     lastWrite={"lastWriteDate": bson.datetime.datetime.now(bson.tz_util.utc)})
    return reply


def is_bucket_probe(request):
    """The start-up's look into the bucket: a find on fs.files for any one file."""
    return request.command_name == "find" and request.doc.get("find") == "fs.files" and not request.doc.get("filter")


class Scripted:
    """A scripted server: it answers hello, ping and the start-up's look into the
    bucket (a bucket that holds a file), hands every other command to `on_read` (which
    answers it, or leaves it unanswered), and counts the commands by name (the look
    into the bucket as "bucket probe") and the connections they came on."""

    def __init__(self, kind="standalone", max_wire_version=13):
        self.server = MockupDB(auto_ismaster=False, request_timeout=15)
        self.port = self.server.run()
        self.hello = hello_reply(self.port, kind, max_wire_version)
        self.on_read = lambda request: request.command_err(code=2, errmsg="unscripted")
        self.counts = collections.Counter()
        self.lock = threading.Lock()
        self.server.autoresponds(self._answer)

    def _answer(self, request):
        name = request.command_name
        if name in ("hello", "ismaster", "isMaster"):
            return request.replies(self.hello)
        probe = is_bucket_probe(request)
        with self.lock:
            self.counts["bucket probe" if probe else name] += 1
        if name == "ping":
            return request.ok()
        if name == "buildInfo":  # the start-up's question of what the server is: MongoDB
            return request.replies({"ok": 1, "version": "7.0.0"})
        if probe:
            return request.replies({"cursor": {"id": bson.Int64(0), "ns": "wire.fs.files",
                                               "firstBatch": [{"_id": FILE_ID}]}})
        self.on_read(request)
        return True

    def count(self, name):
        with self.lock:
            return self.counts[name]

    def stop(self):
        self.server.stop()


def answer_file(request):
    """Answers the files query with RECORD and the chunks query with its one chunk."""
    collection = request.doc.get("find")
    batch = [RECORD] if collection == "fs.files" else [CHUNK]
    request.replies({"cursor": {"id": bson.Int64(0), "ns": f"wire.{collection}", "firstBatch": batch}})


def shard_down(request):
    request.command_err(code=RETRYABLE_SHARD_DOWN, errmsg="shard rs1 is unreachable")


@pytest.fixture
def scripted():
    servers = []

    def make(**kwargs):
        servers.append(Scripted(**kwargs))
        return servers[-1]

    yield make
    for server in servers:
        server.stop()


def get(server, path, headers=None):
    """One GET; returns (status, body, seconds taken, CPU seconds the server spent meanwhile)."""
    cpu_before = cpu_seconds(server.proc.pid)
    started = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=ANSWER_BOUND)
    conn.request("GET", path, headers=headers or {})
    response = conn.getresponse()
    body = response.read()
    conn.close()
    return response.status, body, time.monotonic() - started, cpu_seconds(server.proc.pid) - cpu_before


def probe(uri, *args):
    """Runs store_probe (one count) and returns its outcome and the CPU seconds it used."""
    started = time.monotonic()
    proc = subprocess.Popen([binary("store_probe"), uri, "wire", *map(str, args)], stdout=subprocess.PIPE, text=True)
    _, status, usage = os.wait4(proc.pid, 0)
    out = proc.stdout.read()
    proc.stdout.close()
    proc.returncode = os.waitstatus_to_exitcode(status)
    return json.loads(out.splitlines()[-1]), time.monotonic() - started, usage.ru_utime + usage.ru_stime


def report(name, **figures):
    print(f"\n[{name}] " + ", ".join(f"{key}={value:.3f}" if isinstance(value, float) else f"{key}={value}"
                                     for key, value in figures.items()))


# ---- the operation timeout beyond what "maxTimeMS" holds -----------------------------------

LARGEST_MAX_TIME_MS = 2147483647  # servers refuse more with BadValue


def refuse_long_max_time(request):
    """Answers like MongoDB and FerretDB: BadValue for a maxTimeMS beyond 32 bits."""
    if request.doc.get("maxTimeMS", 0) > LARGEST_MAX_TIME_MS:
        return request.command_err(code=2, errmsg="BadValue: maxTimeMS out of range")
    return answer_file(request)


@pytest.mark.parametrize("timeout, query", [
    ("597h", ""),  # about a month, "no limit" to whoever wrote it
    ("2562047h", ""),  # the longest duration the option takes
    ("2s", "?timeoutMS=2147484648"),  # 2^31 ms and a second: beyond the largest even less the round trip
    ("2s", "?timeoutMS=9300000000000"),  # beyond the nanoseconds of a 64-bit count
])
def test_a_long_operation_timeout_sends_the_largest_max_time_the_server_takes(start_vandrel, scripted, timeout,
                                                                               query):
    mock = scripted()
    server = start_vandrel("-database", "wire", "-uri", f"mongodb://127.0.0.1:{mock.port}/{query}",
                           "-timeout", timeout)
    sent = []
    mock.on_read = lambda request: (sent.append(request.doc.get("maxTimeMS")), refuse_long_max_time(request))
    status, body, _, _ = get(server, f"/{FILE_ID}/abc.txt")
    assert (status, body) == (200, b"abc")
    assert sent == [LARGEST_MAX_TIME_MS, LARGEST_MAX_TIME_MS]  # the files query and the chunks query


# ---- retries: pauses between tries, and another mongos when there is one ----------------

def test_a_failing_mongos_is_tried_a_few_times_per_request_not_hammered(start_vandrel, scripted):
    mongos = scripted(kind="mongos")
    server = start_vandrel("-database", "wire", "-uri", f"mongodb://127.0.0.1:{mongos.port}/",
                           "-timeout", f"{OPERATION_TIMEOUT:g}s")
    mongos.on_read = shard_down
    requests = 3
    for _ in range(requests):
        status, _, seconds, cpu = get(server, f"/{FILE_ID}/abc.txt")
        assert status == 503  # the database could not answer: unavailable, not missing
        assert seconds < OPERATION_TIMEOUT + SLACK
        report("failing mongos", finds=mongos.count("find"), seconds=seconds, cpu=cpu)
        assert cpu < CPU_PER_REQUEST_BOUND
    finds = mongos.count("find")
    assert requests <= finds <= requests * COMMANDS_PER_READ_BOUND

    # The failure's text is the server's, as the store reports it.
    outcome, seconds, cpu = probe(f"mongodb://127.0.0.1:{mongos.port}/?timeoutMS=2000", "count", FILE_ID, MD5)
    report("failing mongos, store", aggregates=mongos.count("aggregate"), seconds=seconds, cpu=cpu)
    assert outcome == {"op": "count", "error": "shard rs1 is unreachable"}
    assert 1 <= mongos.count("aggregate") <= COMMANDS_PER_READ_BOUND
    assert cpu < CPU_PER_REQUEST_BOUND + 0.5  # the probe's own start-up included


def test_a_retry_goes_to_another_mongos_than_the_one_that_failed(start_vandrel, scripted):
    failing, healthy = scripted(kind="mongos"), scripted(kind="mongos")
    seeds = f"127.0.0.1:{failing.port},127.0.0.1:{healthy.port}"
    # No chunk cache: each request sends its chunks query too.
    server = start_vandrel("-database", "wire", "-uri", f"mongodb://{seeds}/", "-timeout", "10s", "-cache", "0")
    finds = []  # (mongos, collection), in the order they arrived
    failing.on_read = lambda request: (finds.append(("failing", request.doc["find"])), shard_down(request))
    healthy.on_read = lambda request: (finds.append(("healthy", request.doc["find"])), answer_file(request))
    requests = 8
    for _ in range(requests):
        status, body, _, _ = get(server, f"/{FILE_ID}/abc.txt")
        assert (status, body) == (200, b"abc")
    report("two mongos", failing_finds=failing.count("find"), healthy_finds=healthy.count("find"))
    # Each read (the files query, the chunks query) meets the failing mongos at most
    # once: its retry goes to the other one, which answers.
    assert healthy.count("find") == 2 * requests
    assert failing.count("find") >= 1  # the driver's own choice still reaches it
    assert all(not (a == b and a[0] == "failing") for a, b in zip(finds, finds[1:])), finds


class StoppedBalancer:
    """What is left at a load balancer's address once it has stopped: connections are
    accepted and closed at once. Counts them."""

    def __init__(self, port):
        self.listener = socket.create_server(("127.0.0.1", port), reuse_port=False)
        self.connects = 0
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connects += 1
            conn.close()

    def count(self):
        with self.lock:
            return self.connects

    def close(self):
        self.listener.close()


def test_a_stopped_load_balancer_gets_a_few_connects_per_request(start_vandrel, scripted):
    balancer = scripted(kind="balancer")
    server = start_vandrel("-database", "wire", "-uri", f"mongodb://127.0.0.1:{balancer.port}/?loadBalanced=true",
                           "-timeout", f"{OPERATION_TIMEOUT:g}s")
    balancer.stop()
    stopped = StoppedBalancer(balancer.port)
    try:
        requests = 3
        for _ in range(requests):
            status, _, seconds, cpu = get(server, f"/{FILE_ID}/abc.txt")
            assert status == 503  # the database could not answer: unavailable, not missing
            assert seconds < OPERATION_TIMEOUT + SLACK
            report("stopped balancer", connects=stopped.count(), seconds=seconds, cpu=cpu)
            assert cpu < CPU_PER_REQUEST_BOUND
        assert stopped.count() <= requests * COMMANDS_PER_READ_BOUND
    finally:
        stopped.close()


# ---- server selection: errors that waiting cannot mend end the operation at once -------

def startup_outcome(start_vandrel, uri):
    """Starts vandrel and waits for it to end; returns (exit status, output, seconds, CPU seconds)."""
    started = time.monotonic()
    server = start_vandrel("-database", "wire", "-uri", uri, "-timeout", "5s", wait=False)
    _, status, usage = os.wait4(server.proc.pid, 0)
    server.proc.returncode = os.waitstatus_to_exitcode(status)
    return server.proc.returncode, server.stdout() + server.stderr(), time.monotonic() - started, \
        usage.ru_utime + usage.ru_stime


@pytest.mark.parametrize("kind, max_wire_version, query, cause", [
    ("standalone", 5, "",
     "Server at 127.0.0.1:{port} reports wire version 5, but this version of libmongoc requires at least 6"),
    ("replica set", 13, "?replicaSet=rs&readPreference=secondaryPreferred&maxStalenessSeconds=30",
     "maxStalenessSeconds is set to 30, it must be at least 90"),
])
def test_a_selection_error_that_waiting_cannot_mend_ends_the_start_up_ping_at_once(
        start_vandrel, scripted, kind, max_wire_version, query, cause):
    mock = scripted(kind=kind, max_wire_version=max_wire_version)
    status, output, seconds, cpu = startup_outcome(start_vandrel, f"mongodb://127.0.0.1:{mock.port}/{query}")
    report("selection error at start-up", seconds=seconds, cpu=cpu, pings=mock.count("ping"))
    assert status == 2
    assert "Can't ping MongoDB: server selection error: " + cause.format(port=mock.port) in output
    assert ", current topology: { Type: " in output and f"Addr: 127.0.0.1:{mock.port}" in output
    assert "context deadline exceeded" not in output
    assert mock.count("ping") == 0
    assert seconds < 5.0  # the start-up context allows 10 s
    assert cpu < 1.0


def test_a_server_that_turns_incompatible_fails_each_request_at_once(start_vandrel, scripted):
    mock = scripted()
    server = start_vandrel("-database", "wire", "-uri", f"mongodb://127.0.0.1:{mock.port}/?heartbeatFrequencyMS=500",
                           "-timeout", "10s")
    mock.hello = hello_reply(mock.port, max_wire_version=5)
    deadline = time.monotonic() + ANSWER_BOUND
    while get(server, "/ping")[1] != b"nak":  # once the monitor has seen the new hello
        assert time.monotonic() < deadline
        time.sleep(0.2)
    finds_before = mock.count("find")
    status, _, seconds, cpu = get(server, f"/{FILE_ID}/abc.txt")
    report("incompatible server", seconds=seconds, cpu=cpu, finds=mock.count("find") - finds_before)
    assert status == 503  # the database could not answer: unavailable, not missing
    assert mock.count("find") == finds_before
    assert seconds < 2.0  # the operation timeout is 10 s
    assert cpu < CPU_PER_REQUEST_BOUND

    outcome, _, _ = probe(f"mongodb://127.0.0.1:{mock.port}/", "find", FILE_ID)
    assert outcome["error"].startswith(f"server selection error: Server at 127.0.0.1:{mock.port} reports wire "
                                       "version 5, but this version of libmongoc requires at least 6")
    assert ", current topology: { Type: Single, Servers: [{ Addr: " in outcome["error"]


# ---- a stalled command: the operation timeout ends it, not the socket timeout ------------

@pytest.mark.parametrize("timeout, query, operation_timeout", [
    ("2s", "?socketTimeoutMS=6000", 2.0),
    ("2s", "?socketTimeoutMS=0", 2.0),  # 0 would be the driver's five minutes
    ("10s", "?timeoutMS=1500", 1.5),
])
def test_a_stalled_command_holds_a_request_until_the_operation_timeout(start_vandrel, scripted, timeout, query,
                                                                       operation_timeout):
    mock = scripted()
    server = start_vandrel("-database", "wire", "-uri", f"mongodb://127.0.0.1:{mock.port}/{query}",
                           "-timeout", timeout)
    mock.on_read = lambda request: None  # never answered
    status, _, seconds, cpu = get(server, f"/{FILE_ID}/abc.txt")
    report("stalled command", query=query, seconds=seconds, cpu=cpu, finds=mock.count("find"))
    assert status == 503  # the database could not answer: unavailable, not missing
    assert operation_timeout * 0.8 <= seconds < operation_timeout + SLACK
    assert mock.count("find") == 1  # no time was left for a second try


# ---- a request's operations share one operation timeout -------------------------------

def never_answer(mock):
    mock.on_read = lambda request: None


def stop(mock):
    mock.stop()


@pytest.mark.parametrize("outage", [never_answer, stop], ids=["commands never answered", "server stopped"])
def test_a_revalidation_during_an_outage_is_answered_within_one_operation_timeout(start_vandrel, scripted, outage):
    mock = scripted()
    server = start_vandrel("-database", "wire", "-uri", f"mongodb://127.0.0.1:{mock.port}/", "-timeout", "2s")
    outage(mock)
    status, _, seconds, _ = get(server, f"/{FILE_ID}/abc.txt", {"If-None-Match": f"{FILE_ID}_{MD5}"})
    report("revalidation in an outage", outage=outage.__name__, seconds=seconds)
    assert status == 503
    # The count waited the operation timeout out; the find that follows it has no
    # second one to wait (it would take twice the timeout).
    assert seconds < OPERATION_TIMEOUT * 1.5
    if outage is never_answer:
        assert (mock.count("aggregate"), mock.count("find")) == (1, 0)
