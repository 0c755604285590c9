"""The type a file's answers carry, for files written by pymongo's GridFSBucket: the
type stored in metadata.contentType (where current writers put it) or at the top
level (which wins), a stored type that may not go out dropped, and types by file
name when -mimetypes names a mime.types file.
"""
import http.client
import re
import time

import pytest
from gridfs import GridFSBucket

from conftest import REPO  # noqa: F401  (puts scripts/ on the path)
from local_ports import free_port, wait_for_port

WAIT = 15.0
MIB = 1024 * 1024
CSS = b"body { color: rgb(1, 2, 3); }\n"


def upload(db, name, data, **options):
    return GridFSBucket(db).upload_from_stream(name, data, **options)


def fetch(server, path, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
    try:
        connection.request("GET", path, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, answer.getheader("Content-Type"), answer.read()
    finally:
        connection.close()


def stored_with_type(db, name, data, top=None, metadata=None):
    """A file written by GridFSBucket, then given a top-level contentType (the field
    GridFSBucket no longer writes) when `top` is set."""
    file_id = upload(db, name, data, metadata=metadata)
    if top is not None:
        db.fs.files.update_one({"_id": file_id}, {"$set": {"contentType": top}})
    return file_id


@pytest.mark.parametrize("top, metadata, expected", [
    (None, {"contentType": "text/css"}, "text/css"),
    (None, {"contentType": "image/svg+xml", "owner": "site"}, "image/svg+xml"),
    (None, {"contentType": "text/css; charset=utf-8"}, "text/css; charset=utf-8"),
    ("text/x-top", {"contentType": "text/css"}, "text/x-top"),
    ("text/x-top", None, "text/x-top"),
    # No type stored, or none that counts: the body is sniffed (plain text here).
    (None, None, "text/plain; charset=utf-8"),
    (None, {"contentType": ""}, "text/plain; charset=utf-8"),
    (None, {"contentType": 7}, "text/plain; charset=utf-8"),
    (None, {"type": "text/css"}, "text/plain; charset=utf-8"),
    ("", {"contentType": "text/css"}, "text/css"),
])
def test_the_stored_type_is_delivered_the_top_level_one_first(vandrel, top, metadata, expected):
    file_id = stored_with_type(vandrel.db, "style.css", CSS, top=top, metadata=metadata)
    status, content_type, body = fetch(vandrel, f"/{file_id}/style.css")
    assert (status, content_type, body) == (200, expected, CSS)


@pytest.mark.parametrize("stored", [
    "text/css\x01", "text/\x7fcss", "text/css\r\nX-Injected: 1", "text/css\n", "text/css\x00",
    "css", "text/", "text /css", "text/css; charset", "t\u00e9xt/css",
])
@pytest.mark.parametrize("field", ["top", "metadata"])
def test_a_stored_type_that_is_no_field_value_is_dropped(vandrel, stored, field):
    if field == "top":
        file_id = stored_with_type(vandrel.db, "style.css", CSS, top=stored, metadata={"contentType": "text/css"})
    else:
        file_id = stored_with_type(vandrel.db, "style.css", CSS, metadata={"contentType": stored})
    status, content_type, body = fetch(vandrel, f"/{file_id}/style.css")
    # Dropped as if no type were stored: sniffed, and nothing of it reaches the head.
    assert (status, content_type, body) == (200, "text/plain; charset=utf-8", CSS)


def test_a_part_carries_the_type_stored_in_metadata(vandrel):
    data = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 40
    file_id = upload(vandrel.db, "logo.svg", data, metadata={"contentType": "image/svg+xml"})
    for byte_range in ("bytes=0-9", "bytes=100-199"):
        status, content_type, body = fetch(vandrel, f"/{file_id}/logo.svg", {"Range": byte_range})
        first, last = (int(x) for x in byte_range[6:].split("-"))
        assert (status, content_type, body) == (206, "image/svg+xml", data[first:last + 1])


# ---- types by file name --------------------------------------------------------------

SVG = b'<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"></svg>\n'


@pytest.fixture
def typed_by_name(ferret, fresh_db, start_vandrel):
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-timeout", "3s",
                           "-mimetypes", "/etc/mime.types")
    server.db = fresh_db
    return server


@pytest.mark.parametrize("name, metadata, by_name, without", [
    ("logo.svg", None, "image/svg+xml", "text/plain; charset=utf-8"),
    ("assets/STYLE.CSS", None, "text/css", "text/plain; charset=utf-8"),
    ("app.js", None, "text/javascript", "text/plain; charset=utf-8"),
    # A stored type wins over the name; a dropped one leaves the name to tell.
    ("logo.svg", {"contentType": "image/x-stored"}, "image/x-stored", "image/x-stored"),
    ("logo.svg", {"contentType": "image/svg+xml\x01"}, "image/svg+xml", "text/plain; charset=utf-8"),
    # A name without a known extension: sniffed as before.
    ("logo", None, "text/plain; charset=utf-8", "text/plain; charset=utf-8"),
    ("logo.unknown-ext", None, "text/plain; charset=utf-8", "text/plain; charset=utf-8"),
])
def test_types_by_name_on_and_off(typed_by_name, start_vandrel, ferret, name, metadata, by_name, without):
    file_id = upload(typed_by_name.db, name, SVG, metadata=metadata)
    plain = start_vandrel("-database", typed_by_name.db.name, "-uri", ferret.uri, "-timeout", "3s")
    # The request path's name plays no part: the stored filename does.
    assert fetch(typed_by_name, f"/{file_id}/x.bin") == (200, by_name, SVG)
    assert fetch(plain, f"/{file_id}/x.bin") == (200, without, SVG)
    # A part that does not start the file carries the whole file's type too.
    status, content_type, _ = fetch(typed_by_name, f"/{file_id}/x", {"Range": "bytes=5-9"})
    assert (status, content_type) == (206, by_name)


@pytest.mark.parametrize("content, reason", [
    (None, "cannot read {path}: No such file or directory"),
    (b"# nothing but comments\napplication/x-empty\n", "{path}: holds no type for any file name extension"),
])
def test_a_mime_types_file_that_types_nothing_ends_start_up(ferret, fresh_db, start_vandrel, tmp_path,
                                                            content, reason):
    path = tmp_path / "mime.types"
    if content is not None:
        path.write_bytes(content)
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-mimetypes", str(path), wait=False)
    assert server.proc.wait(timeout=WAIT) == 2
    assert server.stderr() == "vandrel: start-up failed: -mimetypes: " + reason.format(path=path) + "\n"


# ---- Allow on 405 ----------------------------------------------------------------------

@pytest.mark.parametrize("method", ["HEAD", "POST", "PUT", "DELETE", "get", "OPTIONS"])
@pytest.mark.parametrize("path", ["/{id}/logo.svg", "/ping", "/favicon.ico", "/"])
def test_a_refused_method_is_told_the_one_allowed(vandrel, method, path):
    file_id = upload(vandrel.db, "logo.svg", SVG)
    connection = http.client.HTTPConnection("127.0.0.1", vandrel.port, timeout=WAIT)
    try:
        connection.request(method, path.format(id=file_id))
        answer = connection.getresponse()
        assert (answer.status, answer.getheader("Allow"), answer.read()) == (405, "GET", b"")
    finally:
        connection.close()



# ---- a damaged file --------------------------------------------------------------------


def damaged_total(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT)
    try:
        connection.request("GET", "/metrics")
        page = connection.getresponse().read().decode()
    finally:
        connection.close()
    return float(next(line.split()[1] for line in page.splitlines()
                      if line.startswith("vandrel_damaged_deliveries_total ")))


@pytest.fixture
def metered(ferret, fresh_db, start_vandrel):
    metrics_port = free_port()
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-timeout", "10s",
                           "-metrics", f"127.0.0.1:{metrics_port}")
    assert wait_for_port(metrics_port, proc=server.proc)
    server.metrics_port, server.db = metrics_port, fresh_db
    return server


def read_to_close(server, path):
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
    try:
        connection.request("GET", path)
        answer = connection.getresponse()
        try:
            return answer.status, answer.read()
        except http.client.IncompleteRead as cut:
            return answer.status, cut.partial
    except http.client.RemoteDisconnected:
        return None, b""
    finally:
        connection.close()


def test_a_damaged_file_is_named_in_its_failure_line_and_counted(metered):
    data = bytes(range(256)) * (3 * MIB // 256)
    bucket = GridFSBucket(metered.db, chunk_size_bytes=MIB)
    broken = bucket.upload_from_stream("video.webm", data)
    whole = bucket.upload_from_stream("other.webm", data)
    metered.db.fs.chunks.delete_one({"files_id": broken, "n": 1})
    assert damaged_total(metered.metrics_port) == 0

    # The first mebibyte goes out; the next read finds chunk 2 where chunk 1 belongs.
    assert read_to_close(metered, f"/{broken}/video.webm") == (200, data[:MIB])
    deadline = time.monotonic() + WAIT
    line = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: panic serving 127\.0\.0\.1:\d+: "
                      + re.escape(f"file {broken} chunk 1 missing (found 2)") + "$", re.M)
    while not line.search(metered.stderr()) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert line.search(metered.stderr()), metered.stderr()
    assert metered.stdout().endswith("IO error\n")

    # A record longer than its chunks: cut short with no line (the failure came with
    # bytes, and the answer ends there), and counted all the same. A sound file counts nothing.
    longer = GridFSBucket(metered.db, chunk_size_bytes=1000).upload_from_stream("longer.bin", data[:3000])
    metered.db.fs.files.update_one({"_id": longer}, {"$set": {"length": 4000}})
    assert read_to_close(metered, f"/{longer}/longer.bin") == (200, data[:3000])
    assert read_to_close(metered, f"/{whole}/other.webm") == (200, data)
    assert damaged_total(metered.metrics_port) == 2


# ---- a named bucket --------------------------------------------------------------------

def test_a_named_bucket_is_served_with_ranges_and_304s_and_the_default_one_untouched(vandrel, start_vandrel, ferret):
    db = vandrel.db
    data = bytes(range(256)) * 4000
    uploads = GridFSBucket(db, bucket_name="uploads", chunk_size_bytes=100_000)
    in_uploads = uploads.upload_from_stream("clip.webm", data, metadata={"contentType": "video/webm"})
    in_fs = upload(db, "style.css", CSS, metadata={"contentType": "text/css"})
    named = start_vandrel("-database", db.name, "-uri", ferret.uri, "-timeout", "3s", "-bucket", "uploads")

    assert fetch(named, f"/{in_uploads}/clip.webm") == (200, "video/webm", data)
    assert fetch(named, f"/{in_uploads}/clip.webm", {"Range": "bytes=150000-250009"}) == (
        206, "video/webm", data[150000:250010])
    connection = http.client.HTTPConnection("127.0.0.1", named.port, timeout=WAIT)
    connection.request("GET", f"/{in_uploads}/clip.webm")
    tag = connection.getresponse()
    tag.read()
    etag = tag.getheader("ETag")
    connection.close()
    assert etag.startswith(f"{in_uploads}_")
    assert fetch(named, f"/{in_uploads}/clip.webm", {"If-None-Match": etag})[0] == 304
    # The files of fs are not this server's; the default server sees only fs.
    assert fetch(named, f"/{in_fs}/style.css")[0] == 404
    assert fetch(vandrel, f"/{in_fs}/style.css") == (200, "text/css", CSS)
    assert fetch(vandrel, f"/{in_uploads}/clip.webm")[0] == 404
    fs_etag = f"{in_fs}_{db.fs.files.find_one({'_id': in_fs}).get('md5') or ''}"
    assert fetch(named, f"/{in_fs}/style.css", {"If-None-Match": fs_etag})[0] == 404
    assert "holds no file" not in named.stderr()


def test_an_empty_bucket_name_ends_start_up(ferret, fresh_db, start_vandrel):
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-bucket", "", wait=False)
    assert server.proc.wait(timeout=WAIT) == 2
    assert server.stderr() == "vandrel: start-up failed: -bucket: the bucket needs a name\n"


def test_the_empty_named_bucket_is_said_by_its_name(ferret, fresh_db, start_vandrel):
    upload(fresh_db, "style.css", CSS)
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-bucket", "images")
    deadline = time.monotonic() + WAIT
    while "holds no file" not in server.stderr() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert f'database "{fresh_db.name}" holds no file in bucket images: the bucket is empty or the name is wrong' \
        in server.stderr()
