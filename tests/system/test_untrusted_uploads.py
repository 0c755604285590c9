"""Untrusted uploads (-uploads untrusted): every delivery forbids sniffing; HTML, XHTML,
SVG and XML go out sandboxed and as downloads under the record's file name. Headless
Chromium opens a stored HTML page whose script would call home, and the script runs
nothing; an SVG in an <img> still shows."""
import http.server
import threading
import time
import urllib.parse

import pytest

from conftest import fetch
from gridfs_docs import put
from test_range_clients import webdriver, page_server  # noqa: F401  (fixtures)

SANDBOXED = {"X-Content-Type-Options": "nosniff", "Content-Security-Policy": "sandbox"}
SVG = (b'<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30">'
       b'<rect width="40" height="30" fill="teal"/><script>fetch("/svg-ran")</script></svg>')


@pytest.fixture
def untrusted(ferret, fresh_db, start_vandrel):
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-uploads", "untrusted")
    server.db = fresh_db
    return server


CASES = [
    # label, stored fields, body, the type sent, whether it runs in a browser
    ("html", {"contentType": "text/html; charset=utf-8", "filename": "chat/é t'é.html"}, b"<p>hi</p>",
     "text/html; charset=utf-8", True),
    ("xhtml", {"contentType": "application/xhtml+xml", "filename": "a.xhtml"}, b"<html/>", "application/xhtml+xml",
     True),
    ("svg", {"contentType": "image/svg+xml", "filename": "logo.svg"}, SVG, "image/svg+xml", True),
    ("xml", {"contentType": "application/xml", "filename": "feed.xml"}, b"<a/>", "application/xml", True),
    ("text/xml", {"contentType": "text/xml", "filename": "b.xml"}, b"<a/>", "text/xml", True),
    ("html without a stored type", {"filename": "x.bin"}, b"<!DOCTYPE html><script>alert(1)</script>",
     "text/html; charset=utf-8", True),
    ("png", {"contentType": "image/png", "filename": "p.png"}, b"\x89PNG\r\n\x1a\n....", "image/png", False),
    ("text", {"contentType": "text/plain", "filename": "t.txt"}, b"<script>alert(1)</script>", "text/plain", False),
]


@pytest.mark.parametrize("label, fields, body, sent_type, runs", CASES, ids=[c[0] for c in CASES])
def test_every_delivery_forbids_sniffing_and_runnable_types_are_sandboxed_downloads(untrusted, label, fields, body,
                                                                                    sent_type, runs):
    file_id = put(untrusted.db, body, **fields)
    name = fields["filename"]
    for extra, expected_status, expected_body in (({}, 200, body), ({"Range": "bytes=1-3"}, 206, body[1:4])):
        status, headers, got = fetch(untrusted.port, f"/{file_id}/anything", extra)
        assert (status, got) == (expected_status, expected_body), label
        assert headers["Content-Type"] == sent_type
        assert headers["X-Content-Type-Options"] == "nosniff"
        if runs:
            assert headers["Content-Security-Policy"] == "sandbox"
            assert headers["Content-Disposition"] == \
                "attachment; filename*=UTF-8''" + urllib.parse.quote(name, safe="!#$&+-.^_`|~")
        else:
            assert "Content-Security-Policy" not in headers and "Content-Disposition" not in headers


def test_without_the_option_nothing_is_added(vandrel):
    file_id = put(vandrel.db, b"<p>hi</p>", contentType="text/html", filename="a.html")
    _, headers, _ = fetch(vandrel.port, f"/{file_id}/a.html")
    assert not {"X-Content-Type-Options", "Content-Security-Policy", "Content-Disposition"} & set(headers)


class Beacon:
    """A server that records every path asked of it: a script that ran calls it."""

    def __init__(self):
        self.paths = []
        beacon = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                beacon.paths.append(self.path)
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def calls_home(beacon):
    return (f'<!doctype html><title>upload</title><script>fetch("http://127.0.0.1:{beacon.port}/ran", '
            f'{{mode: "no-cors"}}); document.title = "ran";</script>').encode()


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.1)
    return condition()


def test_chromium_runs_no_script_of_a_stored_page_and_still_shows_an_svg_image(ferret, fresh_db, start_vandrel,
                                                                                webdriver, page_server):  # noqa: F811
    beacon = Beacon()
    try:
        file_id = put(fresh_db, calls_home(beacon), contentType="text/html", filename="page.html")
        svg_id = put(fresh_db, SVG, contentType="image/svg+xml", filename="logo.svg")
        trusting = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri)
        untrusting = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-uploads", "untrusted")

        # Served as trusted, the page's script runs: the check can see a script run.
        webdriver.open(trusting.url(f"/{file_id}/page.html"))
        assert wait_for(lambda: "/ran" in beacon.paths), "the trusted page's script did not run"
        beacon.paths.clear()

        webdriver.open("about:blank")
        webdriver.open(untrusting.url(f"/{file_id}/page.html"))
        time.sleep(2)
        assert beacon.paths == []
        assert webdriver.run("return document.title") != "ran"

        (page_server.folder / "img.html").write_text(
            f'<!doctype html><img id="i" src="{untrusting.url(f"/{svg_id}/logo.svg")}">')
        webdriver.open(f"http://127.0.0.1:{page_server.server_address[1]}/img.html")
        assert wait_for(lambda: webdriver.run(
            "const i = document.getElementById('i'); return i.complete && i.naturalWidth > 0")), \
            "the SVG image did not render"
        assert webdriver.run("return document.getElementById('i').naturalWidth") == 40
    finally:
        beacon.close()
