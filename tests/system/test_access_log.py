"""The access log: one line per request in the combined log format with the duration,
written to a file (reopened on SIGUSR1) or to standard output, read back and parsed."""
import datetime
import hashlib
import os
import re
import signal
import socket
import time

import pytest

from conftest import raw_exchange
from gridfs_docs import insert_file, put

# address - user [time] "request" status bytes "referer" "user agent" seconds, and for a
# body cut before its declared length, the cause
LINE = re.compile(r'^(?P<address>\S+) - - \[(?P<time>[^\]]+)\] "(?P<request>[^"]*)" (?P<status>\d{3}) '
                  r'(?P<bytes>\d+) "(?P<referer>[^"]*)" "(?P<agent>[^"]*)" (?P<seconds>\d+\.\d{3})'
                  r'(?: cut=(?P<cut>database|client|drain))?$')
DATA = b"hello, access log\n"
MD5 = hashlib.md5(DATA).hexdigest()
WAIT = 5.0


def exchange(port, path, fields=()):
    """One GET on its own connection; returns the status and the body's length."""
    head = f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n".encode()
    for name, value in fields:
        head += name + b": " + value + b"\r\n"
    answer = raw_exchange(port, head + b"\r\n")
    if not answer:
        return 0, 0  # closed without an answer
    return int(answer.split(b" ", 2)[1]), len(answer.split(b"\r\n\r\n", 1)[1])


def request(port, path, fields=()):
    return exchange(port, path, fields)[0]


def log_lines(path, count, timeout=WAIT):
    """The parsed lines of the log at `path`, once it holds `count` of them."""
    deadline = time.monotonic() + timeout
    while True:
        text = open(path, "rb").read().decode("ascii") if os.path.exists(path) else ""
        lines = text.splitlines()
        if len(lines) >= count or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert len(lines) == count, text
    parsed = []
    for line in lines:
        match = LINE.match(line)
        assert match, line
        parsed.append(match.groupdict())
    return parsed


def test_each_answer_is_logged_as_it_went_out(ferret, fresh_db, start_vandrel, tmp_path):
    log = tmp_path / "access.log"
    file_id = put(fresh_db, DATA, md5=MD5, contentType="text/plain")
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-timeout", "2s",
                           "-accesslog", str(log))
    path = f"/{file_id}/a.txt"
    tag = f"{file_id}_{MD5}".encode()
    # A record whose chunks are all missing: its first read fails, and the request
    # is closed without an answer.
    chunkless = insert_file(fresh_db, {"length": 10, "chunkSize": 4, "md5": MD5}, [])
    cases = [  # (fields, path, status, user agent as logged)
        ([(b"User-Agent", b"curl/7.88.1"), (b"Referer", b"http://example.test/page")], path, 200, "curl/7.88.1"),
        ([(b"Range", b"bytes=7-12")], path, 206, "-"),
        ([(b"If-None-Match", tag)], path, 304, "-"),
        ([], "/5f1d7a2b9c8e4f0012345678/missing", 404, "-"),
        # What a field value may hold, escaped as nginx escapes it.
        ([(b"User-Agent", b'a"b\\c\xc3\xa9\te')], path, 200, r"a\x22b\x5Cc\xC3\xA9\x09e"),
        # A control byte in a field value is refused with the head: logged by its first line.
        ([(b"User-Agent", b"a\x01b\x7f")], path, 400, "-"),
        ([], f"/{chunkless}/broken", 0, "-"),
    ]
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    received = [exchange(server.port, target, fields) for fields, target, _, _ in cases]
    assert [status for status, _ in received] == [status for _, _, status, _ in cases]
    assert received[1][1] == 6 and received[2][1] == 0
    ferret.stop()
    try:
        received.append(exchange(server.port, path))
        assert received[-1] == (503, 0)
    finally:
        ferret.start()

    lines = log_lines(log, len(cases) + 1)
    expected = [(target, status, body, agent)
                for (_, target, status, agent), (_, body) in zip(cases + [([], path, 503, "-")], received)]
    for line, (target, status, body_bytes, agent) in zip(lines, expected):
        assert line["address"] == "127.0.0.1"
        assert line["request"] == f"GET {target} HTTP/1.1"
        assert (int(line["status"]), int(line["bytes"]), line["agent"]) == (status, body_bytes, agent)
        when = datetime.datetime.strptime(line["time"], "%d/%b/%Y:%H:%M:%S %z")
        assert before <= when <= datetime.datetime.now(datetime.timezone.utc)
        assert float(line["seconds"]) < 10
        # Only the record whose first read failed fell short of its declared length.
        assert line["cut"] == ("database" if status == 0 else None)
    assert lines[0]["referer"] == "http://example.test/page"
    assert all(line["referer"] == "-" for line in lines[1:])
    # The 503 waited out the database's absence, within its 2 s timeout.
    assert 0.5 <= float(lines[-1]["seconds"]) <= 4


def test_refused_heads_are_logged_with_their_first_line(vandrel, tmp_path, start_vandrel, ferret, fresh_db):
    log = tmp_path / "access.log"
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-accesslog", str(log))
    raw_exchange(server.port, b"GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n")  # two hosts: 400
    raw_exchange(server.port, b"GET /\x1b[31m HTTP/1.1\r\nHost: x\r\n\r\n")  # a control byte in the target
    lines = log_lines(log, 2)
    assert [(line["request"], line["status"]) for line in lines] == [
        ("GET /x HTTP/1.1", "400"), (r"GET /\x1B[31m HTTP/1.1", "400")]


def test_sigusr1_reopens_the_file_after_a_rename(vandrel, tmp_path, start_vandrel, ferret, fresh_db):
    log = tmp_path / "access.log"
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-accesslog", str(log))
    assert request(server.port, "/ping") == 200
    log_lines(log, 1)
    os.rename(log, tmp_path / "access.log.1")
    server.proc.send_signal(signal.SIGUSR1)
    deadline = time.monotonic() + WAIT
    while not log.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert request(server.port, "/ping?after") == 200
    assert [line["request"] for line in log_lines(log, 1)] == ["GET /ping?after HTTP/1.1"]
    assert [line["request"] for line in log_lines(tmp_path / "access.log.1", 1)] == ["GET /ping HTTP/1.1"]
    assert server.proc.poll() is None


def test_standard_output_carries_the_lines_after_the_start_up_lines(ferret, fresh_db, start_vandrel):
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-accesslog", "-")
    assert request(server.port, "/ping") == 200
    deadline = time.monotonic() + WAIT
    while "GET /ping" not in server.stdout() and time.monotonic() < deadline:
        time.sleep(0.05)
    lines = server.stdout().splitlines()
    assert lines[:3] == ["using 1 CPU cores", f"Connecting: {ferret.uri}...", f"Connected to: {ferret.uri}"]
    assert LINE.match(lines[3]) and '"GET /ping HTTP/1.1" 200 3 ' in lines[3]


def test_an_access_log_that_cannot_be_opened_ends_the_start_up(ferret, fresh_db, start_vandrel, tmp_path):
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri,
                           "-accesslog", str(tmp_path / "missing" / "access.log"), wait=False)
    assert server.proc.wait(timeout=15) == 2
    assert "start-up failed: access log: open " in server.stderr()
    assert "No such file or directory" in server.stderr()
    assert "Connecting" not in server.stdout()
