"""The lines an operator reads on standard error when something is wrong beyond a single
request: the database gone and back under a running server, a bucket with no file at
start, and accepting that works again after running out of descriptors."""
import re
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import pytest

from conftest import binary, free_port, wait_for_port
from gridfs_docs import put

LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "
LOST = re.compile(r"^" + LOG_PREFIX + r"database: no server answers: (.+)$", re.M)
BACK = re.compile(r"^" + LOG_PREFIX + r"database: answering again after (\d+(?:\.\d)?s|\d+ms) since its last answer$",
                  re.M)
EMPTY_BUCKET = 'database "{name}" holds no file in bucket fs: the bucket is empty or the name is wrong'
# How long the monitor may take to see the database again: its heartbeat (10 s by
# default) and a margin.
BACK_BOUND = 30.0


def status_of(server, path, timeout=10):
    try:
        with urllib.request.urlopen(server.url(path), timeout=timeout) as answer:
            return answer.status
    except urllib.error.HTTPError as error:
        return error.code


def wait_for(condition, bound):
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


# ---- the database gone and back ------------------------------------------------------

def test_a_stopped_database_gets_one_lost_line_and_one_back_line(ferret, fresh_db, start_vandrel):
    file_id = put(fresh_db, b"hello")
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-timeout", "2s")
    assert status_of(server, f"/{file_id}/a") == 200
    ferret.stop()
    try:
        # A few requests during the outage: each is unavailable, none adds a line.
        statuses = []
        for _ in range(4):
            statuses.append(status_of(server, f"/{file_id}/a"))
            time.sleep(0.5)
        assert statuses == [503] * 4
        assert wait_for(lambda: LOST.search(server.stderr()), 15.0), server.stderr()
    finally:
        ferret.start()  # on the same port
    assert wait_for(lambda: status_of(server, "/ping") == 200, BACK_BOUND)
    assert wait_for(lambda: BACK.search(server.stderr()), BACK_BOUND), server.stderr()
    time.sleep(1.0)  # a later heartbeat writes nothing more
    assert status_of(server, f"/{file_id}/a") == 200

    err = server.stderr()
    lost, back = LOST.findall(err), BACK.findall(err)
    assert len(lost) == 1 and len(back) == 1, err
    assert lost[0].strip(), err  # the driver's reason, never an empty one
    assert err.index("no server answers") < err.index("answering again"), err
    assert "Accept error" not in err and "panic" not in err


def seconds_of(elapsed):
    """The seconds of a time away as the back line writes it: "12.3s" or "250ms"."""
    return int(elapsed[:-2]) / 1000 if elapsed.endswith("ms") else float(elapsed[:-1])


def test_the_time_away_is_at_least_the_outage(ferret, fresh_db, start_vandrel):
    # The monitor checks every 5 s while no request waits, and none is made during the
    # outage: its loss is noticed only at a check, up to that long after it began.
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri + "/?heartbeatFrequencyMS=5000",
                           "-timeout", "2s")
    assert status_of(server, "/ping") == 200
    ferret.stop()
    stopped = time.monotonic()
    try:
        assert wait_for(lambda: LOST.search(server.stderr()), 20.0), server.stderr()
        time.sleep(2.0)
    finally:
        restarted = time.monotonic()
        ferret.start()
    # A request waiting for the database makes the monitor check often: it is found
    # back soon after it is.
    assert wait_for(lambda: status_of(server, "/ping") == 200, BACK_BOUND)
    assert wait_for(lambda: BACK.search(server.stderr()), BACK_BOUND), server.stderr()
    away = seconds_of(BACK.search(server.stderr()).group(1))
    assert away >= restarted - stopped, server.stderr()
    assert away <= time.monotonic() - stopped + 5.0 + 1.0, server.stderr()  # the outage and at most a check more


def test_the_password_never_shows_in_the_lost_line(ferret, fresh_db, start_vandrel):
    put(fresh_db, b"x")
    # FerretDB over SQLite takes any credentials: the connection string carries a password.
    uri = ferret.uri.replace("mongodb://", "mongodb://reader:s3cr3t-pw@") + "/?authMechanism=PLAIN"
    server = start_vandrel("-database", fresh_db.name, "-uri", uri, "-timeout", "2s")
    ferret.stop()
    try:
        status_of(server, "/ping")
        assert wait_for(lambda: LOST.search(server.stderr()), 15.0), server.stderr()
    finally:
        ferret.start()
    assert "s3cr3t" not in server.stderr() + server.stdout()


# ---- the bucket at start --------------------------------------------------------------

def test_a_database_without_files_is_named_at_start(ferret, fresh_db, start_vandrel):
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri)
    lines = [line for line in server.stderr().splitlines() if "bucket" in line]
    assert len(lines) == 1 and re.fullmatch(LOG_PREFIX + re.escape(EMPTY_BUCKET.format(name=fresh_db.name)),
                                            lines[0]), lines
    assert status_of(server, "/ping") == 200  # it serves all the same


def test_a_database_with_files_starts_without_a_word(ferret, fresh_db, start_vandrel):
    put(fresh_db, b"a file")
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri)
    assert status_of(server, "/ping") == 200
    assert server.stderr() == ""


# ---- accepting again after a burst of failures -----------------------------------------

ACCEPTING_AGAIN = re.compile(r"^" + LOG_PREFIX + r"http: accepting again after (\d+) failures? in \S+$", re.M)


def test_accepting_again_after_running_out_of_descriptors_is_one_line(ferret, fresh_db):
    """With a low limit on open files, idle connections use up the descriptors; once they
    close, the next connection is accepted and the burst of failures ends in one line."""
    put(fresh_db, b"x")
    port = free_port()
    limit = 64
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(["prlimit", f"--nofile={limit}:{limit}", binary("vandrel"), "-database", fresh_db.name,
                                 "-uri", ferret.uri, "-listen", f"127.0.0.1:{port}"],
                                stdout=subprocess.DEVNULL, stderr=err)
        held = []
        try:
            assert wait_for_port(port, proc=proc, timeout=15.0), "vandrel did not start"
            # One answer first, while descriptors are plenty. UndefinedBehaviorSanitizer
            # checks the type behind a virtual call the first time it meets it, with a
            # pipe to probe the memory; at the limit that pipe cannot be made, and the
            # check reports a valid object as having no type. In a server that has
            # answered before, the check is already done.
            with socket.create_connection(("127.0.0.1", port), timeout=10) as first:
                first.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                assert first.recv(64).startswith(b"HTTP/1.1 200")
            # More idle connections than descriptors: the kernel queues those that are
            # not accepted (up to the backlog), and the server's accepts fail.
            for _ in range(limit):
                held.append(socket.create_connection(("127.0.0.1", port), timeout=5))

            def failures_logged():
                err.seek(0)
                return b"Accept error" in err.read()
            assert wait_for(failures_logged, 10.0)
            for connection in held:
                connection.close()
            held = []
            def read_err():
                err.seek(0)
                return err.read().decode()
            try:
                fresh = socket.create_connection(("127.0.0.1", port), timeout=10)
            except OSError as failure:
                pytest.fail(f"the connection after the burst failed ({failure}); vandrel's status "
                            f"{proc.poll()}, its standard error:\n{read_err()}")
            with fresh:
                fresh.sendall(b"GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                assert fresh.recv(64).startswith(b"HTTP/1.1 200")
            assert wait_for(lambda: ACCEPTING_AGAIN.search(read_err()), 10.0), read_err()
            text = read_err()
        finally:
            for connection in held:
                connection.close()
            proc.kill()
            proc.wait()
    failures = text.count("http: Accept error: ")
    again = ACCEPTING_AGAIN.findall(text)
    assert len(again) >= 1 and sum(map(int, again)) <= failures, text
    # The burst's line comes after its failures.
    assert text.index("http: Accept error: ") < text.index("http: accepting again after"), text
