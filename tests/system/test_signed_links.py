"""Signed links (-linkkeys): the real binary on FerretDB checks every file request's
link before any database work, answers 200, 206 and 304 to a good one, 403 with an
empty body to every fault and 410 to an expired link, counts each outcome, keeps the
signature out of the access log, and refuses a faulty key file at start-up."""
import base64
import hashlib
import hmac
import os
import time

import pytest

from conftest import fetch, free_port, wait_for_port
from gridfs_docs import put
from test_metrics import scrape, settled, value

KEY_OLD = bytes(range(32))
KEY_NEW = b"n" * 40
DATA = bytes(range(256)) * 40
WEEK = 7 * 24 * 3600
REASONS = ("form", "unknown_key", "signature", "too_far_ahead", "expired")


def b64(data):
    return base64.b64encode(data).decode()


def signature(key, file_id, expiry, name):
    message = f"{str(file_id).lower()}\n{expiry}\n{name}".encode()
    return base64.urlsafe_b64encode(hmac.new(key, message, hashlib.sha256).digest()).rstrip(b"=").decode()


def link(file_id, expiry=None, name="old", key=KEY_OLD, file_name="a.bin"):
    expiry = int(time.time()) + 600 if expiry is None else expiry
    return f"/{file_id}/{file_name}?e={expiry}&k={name}&s={signature(key, file_id, expiry, name)}"


def write_keys(tmp_path, text, mode=0o600):
    path = tmp_path / "link-keys"
    path.write_text(text)
    os.chmod(path, mode)
    return path


@pytest.fixture
def linked(ferret, fresh_db, start_vandrel, tmp_path):
    """vandrel with two keys, its metrics page and an access log."""
    keys = write_keys(tmp_path, f"# rotated on the first of the month\nold {b64(KEY_OLD)}\n\nnew {b64(KEY_NEW)}\n")
    metrics_port = free_port()
    log = tmp_path / "access.log"
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-linkkeys", str(keys),
                           "-metrics", f"127.0.0.1:{metrics_port}", "-accesslog", str(log))
    assert wait_for_port(metrics_port, proc=server.proc)
    server.metrics_port = metrics_port
    server.db = fresh_db
    server.log = log
    return server


def database_commands(samples):
    return sum(v for (name, _), v in samples.items() if name == "vandrel_db_commands_total")


def test_a_good_link_gets_the_file_its_parts_and_its_revalidation_privately(linked):
    file_id = put(linked.db, DATA, chunk_size=1000, contentType="application/octet-stream")
    expiry = int(time.time()) + 600
    path = link(file_id, expiry)

    status, headers, body = fetch(linked.port, path)
    assert (status, body) == (200, DATA)
    left = int(headers["Cache-Control"].removeprefix("private, max-age="))
    assert headers["Cache-Control"].startswith("private, max-age=") and 595 <= left <= 600
    tag = headers["Etag"]

    status, headers, body = fetch(linked.port, path, {"Range": "bytes=1000-1999"})
    assert (status, body) == (206, DATA[1000:2000])
    assert headers["Cache-Control"].startswith("private, max-age=")

    status, headers, body = fetch(linked.port, path, {"If-None-Match": tag})
    assert (status, body) == (304, b"")
    assert headers["Cache-Control"].startswith("private, max-age=")

    # The same revalidation and range need the link too.
    assert fetch(linked.port, f"/{file_id}/a.bin", {"If-None-Match": tag})[0] == 403
    assert fetch(linked.port, f"/{file_id}/a.bin", {"Range": "bytes=0-9"})[0] == 403

    # The free name is not signed, the id is signed in lower case, a second key works.
    assert fetch(linked.port, link(file_id, expiry, file_name="invoice-2027.pdf"))[2] == DATA
    upper = link(file_id, expiry).replace(str(file_id), str(file_id).upper(), 1)
    assert fetch(linked.port, upper)[2] == DATA
    assert fetch(linked.port, link(file_id, expiry, name="new", key=KEY_NEW))[2] == DATA
    assert fetch(linked.port, "/ping")[2] == b"ack"

    samples = settled(linked.metrics_port)
    assert value(samples, "vandrel_links_accepted_total", key="old") == 5
    assert value(samples, "vandrel_links_accepted_total", key="new") == 1


def faults(file_id, other_id):
    """Each fault of a link, with the reason it is counted under."""
    now = int(time.time())
    good_e = now + 600
    good = link(file_id, good_e)
    s = signature(KEY_OLD, file_id, good_e, "old")
    flipped = s[:-1] + ("A" if s[-1] != "A" else "B")
    base = f"/{file_id}/a.bin"
    return [
        ("changed id", good.replace(str(file_id), str(other_id)), "signature"),
        ("changed expiry", f"{base}?e={good_e + 1}&k=old&s={s}", "signature"),
        ("changed key name", f"{base}?e={good_e}&k=new&s={s}", "signature"),
        ("changed signature", f"{base}?e={good_e}&k=old&s={flipped}", "signature"),
        ("missing parameter", f"{base}?e={good_e}&k=old", "form"),
        ("repeated parameter", f"{base}?e={good_e}&k=old&s={s}&k=old", "form"),
        ("extra parameter", f"{base}?e={good_e}&k=old&s={s}&download=1", "form"),
        ("no query", base, "form"),
        ("leading zero", f"{base}?e=0{good_e}&k=old&s={s}", "form"),
        ("no file id", f"/not-an-id/a.bin?e={good_e}&k=old&s={s}", "form"),
        ("dropped key", link(file_id, good_e, name="retired", key=b"r" * 32), "unknown_key"),
        ("beyond the largest lifetime", link(file_id, now + WEEK + 120), "too_far_ahead"),
    ]


def test_every_fault_gets_403_with_no_database_command_and_is_counted(linked):
    file_id = put(linked.db, DATA, contentType="text/plain")
    other_id = put(linked.db, b"other", contentType="text/plain")
    cases = faults(file_id, other_id)
    before = settled(linked.metrics_port)
    for label, path, _ in cases:
        status, headers, body = fetch(linked.port, path)
        assert (status, body) == (403, b""), label
        assert "Cache-Control" not in headers and "Etag" not in headers, label
    status, _, body = fetch(linked.port, link(file_id, int(time.time()) - 1))
    assert (status, body) == (410, b"")
    after = settled(linked.metrics_port)

    assert database_commands(after) == database_commands(before)
    for reason in REASONS:
        expected = sum(1 for _, _, r in cases if r == reason) + (reason == "expired")
        moved = value(after, "vandrel_links_refused_total", reason=reason) - \
            value(before, "vandrel_links_refused_total", reason=reason)
        assert moved == expected, reason
    assert value(after, "vandrel_http_requests_total", route="/", code="4xx") == len(cases) + 1


def test_the_access_log_holds_no_signature(linked):
    file_id = put(linked.db, DATA)
    path = link(file_id)
    forged = path[:-10] + "AAAAAAAAAA"
    assert fetch(linked.port, path)[0] == 200
    assert fetch(linked.port, forged)[0] == 403
    sig, forged_sig = path.rsplit("s=", 1)[1], forged.rsplit("s=", 1)[1]
    deadline = time.monotonic() + 5
    while linked.log.read_text().count("\n") < 2 and time.monotonic() < deadline:
        time.sleep(0.05)
    text = linked.log.read_text()
    assert text.count("&s=... HTTP/1.1") == 2, text
    assert sig not in text and forged_sig not in text
    assert path.split("&s=")[0] in text  # the rest of the link stays


def test_without_the_option_a_links_query_changes_nothing(vandrel):
    file_id = put(vandrel.db, DATA)
    status, headers, body = fetch(vandrel.port, link(file_id, int(time.time()) - 100))
    assert (status, body, headers["Cache-Control"]) == (200, DATA, "max-age=2629000, public")


@pytest.mark.parametrize("label, text, mode, cause", [
    ("empty file", "", 0o600, "holds no key"),
    ("comments alone", "# none yet\n", 0o600, "holds no key"),
    ("malformed line", f"old {b64(KEY_OLD)}\nnew\n", 0o600, "line 2: not a line of \"<name> <key>\""),
    ("short key", f"old {b64(b'x' * 31)}\n", 0o600, "line 1: the key of \"old\" is shorter than 32 bytes"),
    ("same name twice", f"old {b64(KEY_OLD)}\nold {b64(KEY_NEW)}\n", 0o600, "line 2: a second key named \"old\""),
    ("unreadable", f"old {b64(KEY_OLD)}\n", 0o000, "Permission denied"),
])
def test_a_faulty_key_file_ends_the_start_up_with_status_2(ferret, fresh_db, start_vandrel, tmp_path,
                                                           label, text, mode, cause):
    if mode == 0 and os.geteuid() == 0:
        pytest.skip("root reads every file")
    keys = write_keys(tmp_path, text, mode)
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-linkkeys", str(keys), wait=False)
    assert server.proc.wait(timeout=15) == 2
    assert server.stderr() == f"vandrel: start-up failed: key file {keys}: {cause}\n"
    assert b64(KEY_OLD) not in server.stderr() + server.stdout()
    assert server.stdout() == "using 1 CPU cores\n"


def test_a_missing_key_file_ends_the_start_up_and_one_others_can_read_is_a_warning(ferret, fresh_db, start_vandrel,
                                                                                  tmp_path):
    missing = tmp_path / "nowhere"
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-linkkeys", str(missing), wait=False)
    assert server.proc.wait(timeout=15) == 2
    assert server.stderr() == f"vandrel: start-up failed: key file {missing}: No such file or directory\n"

    keys = write_keys(tmp_path, f"old {b64(KEY_OLD)}\n", 0o644)
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-linkkeys", str(keys))
    file_id = put(fresh_db, DATA)
    assert fetch(server.port, link(file_id))[2] == DATA
    assert f"warning: key file {keys} can be read by every user of this host" in server.stderr()
    assert b64(KEY_OLD) not in server.stderr() + server.stdout()


def test_refused_links_send_the_database_no_command(start_vandrel, tmp_path):
    """On a scripted wire server every command is seen: the refusals send none, and a
    good link's file lookup shows that one would be seen."""
    from test_wire import FILE_ID, Wire, get_in_background, start
    mock = Wire()
    try:
        keys = write_keys(tmp_path, f"old {b64(KEY_OLD)}\n")
        server, _ = start(start_vandrel, mock, options=("-linkkeys", str(keys)))
        for label, path, _ in faults(FILE_ID, "5f3c9b1e2a4d6e8f01234567"):
            assert fetch(server.port, path)[0] == 403, label
        assert fetch(server.port, link(FILE_ID, int(time.time()) - 1))[0] == 410
        with pytest.raises(AssertionError, match="got nothing"):
            mock.receives(timeout=1)

        thread, _ = get_in_background(server, link(FILE_ID))
        lookup = mock.receives()
        assert lookup.doc["find"] == "fs.files" and lookup.doc["filter"]["_id"] == FILE_ID
        lookup.reply({"cursor": {"id": 0, "ns": "wire.fs.files", "firstBatch": []}})
        thread.join(15)
    finally:
        mock.stop()


@pytest.mark.parametrize("max_age", ["0", "500ms", "-1h"])
def test_a_largest_lifetime_under_a_second_ends_the_start_up(ferret, fresh_db, start_vandrel, tmp_path, max_age):
    keys = write_keys(tmp_path, f"old {b64(KEY_OLD)}\n")
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-linkkeys", str(keys),
                           "-linkmaxage", max_age, wait=False)
    assert server.proc.wait(timeout=15) == 2
    assert server.stderr() == "vandrel: start-up failed: -linkmaxage must be 1s or more with -linkkeys\n"


def test_a_shorter_largest_lifetime_refuses_links_beyond_it(ferret, fresh_db, start_vandrel, tmp_path):
    keys = write_keys(tmp_path, f"old {b64(KEY_OLD)}\n")
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-linkkeys", str(keys),
                           "-linkmaxage", "10m")
    file_id = put(fresh_db, DATA)
    now = int(time.time())
    assert fetch(server.port, link(file_id, now + 500))[0] == 200
    assert fetch(server.port, link(file_id, now + 700))[0] == 403
