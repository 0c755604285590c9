"""Deliveries whose body ends before its declared length, against the real FerretDB:
the access log marks each with its cause (`cut=database`, `cut=client`; the drain's
cut is in test_stop.py) and `vandrel_deliveries_cut_total` counts it by cause, while
a whole delivery's line and the other causes' counts stay as they were."""
import socket
import time

from gridfs_docs import DEFAULT_CHUNK, put
from test_access_log import log_lines
from test_faults import (ANSWER_BOUND, BIG_FILE_CHUNKS, HEARTBEAT, KIB, MIB, READ_BUFFER, content, get,
                         io_error_lines, outage, read_head, receive, request_bytes, wait_for_ping)  # noqa: F401
from test_metrics import scrape, value
from conftest import free_port, wait_for_port

CAUSES = ("database", "client", "drain")


def start_logged(start_vandrel, db, uri, log, *options):
    metrics_port = free_port()
    server = start_vandrel("-database", db.name, "-uri", uri, "-accesslog", str(log),
                           "-metrics", f"127.0.0.1:{metrics_port}", *options)
    assert wait_for_port(metrics_port, proc=server.proc)
    server.metrics_port = metrics_port
    return server


def cuts(server):
    samples = scrape(server.metrics_port)
    return {cause: value(samples, "vandrel_deliveries_cut_total", cause=cause) for cause in CAUSES}


def wait_for_cuts(server, wanted, bound=10.0):
    deadline = time.monotonic() + bound
    while (seen := cuts(server)) != wanted and time.monotonic() < deadline:
        time.sleep(0.1)
    return seen


def test_a_delivery_that_the_database_cuts_is_marked_and_counted(outage, fresh_db, start_vandrel, tmp_path):
    log = tmp_path / "access.log"
    data = content(BIG_FILE_CHUNKS * DEFAULT_CHUNK, seed=11)
    big = put(fresh_db, data, DEFAULT_CHUNK)
    small_data = b"a whole answer"
    small = put(fresh_db, small_data, 8)
    server = start_logged(start_vandrel, fresh_db, outage.uri, log, "-timeout", "15s")
    assert cuts(server) == {cause: 0 for cause in CAUSES}  # every cause is there from the start

    with socket.create_connection(("127.0.0.1", server.port), timeout=ANSWER_BOUND) as slow:
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * KIB)
        slow.sendall(request_bytes(f"/{big}/big.bin"))
        status, fields, body = read_head(slow)
        while len(body) < 2 * MIB:
            piece = receive(slow)
            assert piece, "the download ended before the database was stopped"
            body += piece
            time.sleep(0.005)
        whole = get(server.port, f"/{small}/small.txt")
        assert (whole.status, whole.body) == (200, small_data)

        outage.stop()
        while piece := receive(slow):
            body += piece

    assert (status, int(fields["content-length"])) == (200, len(data))
    assert 2 * MIB <= len(body) < len(data) and body == data[:len(body)]
    # Whether "IO error" is written stays as it was: only for a read that failed with no bytes.
    assert io_error_lines(server) == (1 if len(body) % READ_BUFFER == 0 else 0)
    assert wait_for_cuts(server, {"database": 1, "client": 0, "drain": 0}) == {"database": 1, "client": 0, "drain": 0}
    lines = {line["request"]: line for line in log_lines(log, 2)}
    cut = lines[f"GET /{big}/big.bin HTTP/1.1"]
    assert (cut["status"], cut["cut"]) == ("200", "database")
    assert len(body) <= int(cut["bytes"]) < len(data)
    assert lines[f"GET /{small}/small.txt HTTP/1.1"]["cut"] is None

    outage.start()
    assert wait_for_ping(server.port, b"ack", HEARTBEAT + ANSWER_BOUND).body == b"ack"


def test_a_client_that_closes_mid_body_is_marked_and_counted(ferret, fresh_db, start_vandrel, tmp_path):
    log = tmp_path / "access.log"
    data = content(40 * DEFAULT_CHUNK, seed=12)  # about 10 MiB: far more than the sockets' buffers
    file_id = put(fresh_db, data, DEFAULT_CHUNK)
    server = start_logged(start_vandrel, fresh_db, ferret.uri, log)

    # A range of the same file, read whole: no cut.
    with socket.create_connection(("127.0.0.1", server.port), timeout=ANSWER_BOUND) as sock:
        sock.sendall(request_bytes(f"/{file_id}/part", [("Range", "bytes=100-199"), ("Connection", "close")]))
        status, _, part = read_head(sock)
        while piece := receive(sock):
            part += piece
    assert (status, part) == (206, data[100:200])

    with socket.create_connection(("127.0.0.1", server.port), timeout=ANSWER_BOUND) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * KIB)
        sock.sendall(request_bytes(f"/{file_id}/whole"))
        status, fields, body = read_head(sock)
        while len(body) < MIB:
            piece = receive(sock)
            assert piece, "the server closed before the client did"
            body += piece
    assert (status, int(fields["content-length"])) == (200, len(data))
    assert body == data[:len(body)]

    assert wait_for_cuts(server, {"database": 0, "client": 1, "drain": 0}) == {"database": 0, "client": 1, "drain": 0}
    lines = {line["request"]: line for line in log_lines(log, 2)}
    cut = lines[f"GET /{file_id}/whole HTTP/1.1"]
    assert (cut["status"], cut["cut"]) == ("200", "client")
    assert len(body) <= int(cut["bytes"]) < len(data)
    assert (lines[f"GET /{file_id}/part HTTP/1.1"]["status"], lines[f"GET /{file_id}/part HTTP/1.1"]["cut"]) == \
        ("206", None)
    assert io_error_lines(server) == 0
