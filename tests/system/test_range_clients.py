"""Real clients using byte ranges against vandrel and a real FerretDB: curl resuming an
interrupted download, Python's urllib fetching a part, and headless Chromium playing a
WebM video that it seeks in.
"""
import hashlib
import http.server
import json
import os
import pathlib
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

import gridfs
import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
import sys  # noqa: E402
sys.path.insert(0, str(REPO / "scripts"))
from local_ports import free_port, wait_for_port  # noqa: E402

MIB = 1024 * 1024
WAIT = 60.0


def put(db, data, **options):
    return gridfs.GridFS(db).put(data, **options)


@pytest.fixture
def patient(ferret, fresh_db, start_vandrel):
    server = start_vandrel("-database", fresh_db.name, "-uri", ferret.uri, "-timeout", "30s")
    server.db = fresh_db
    return server


# ---- curl and urllib ---------------------------------------------------------------------

class CuttingRelay:
    """A TCP relay in front of vandrel for one connection that passes the answer's
    first `cut_after` bytes, then closes: a download cut off mid-body, the same on
    every run (a client's own rate limit and time limit are not exact enough)."""

    def __init__(self, target_port, cut_after):
        self.target_port, self.cut_after = target_port, cut_after
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._relay, daemon=True).start()

    def _relay(self):
        with self.listener, self.listener.accept()[0] as client, \
                socket.create_connection(("127.0.0.1", self.target_port)) as upstream:
            request = b""
            while b"\r\n\r\n" not in request:
                request += client.recv(65536)
            upstream.sendall(request)
            passed = 0
            while passed < self.cut_after and (data := upstream.recv(min(65536, self.cut_after - passed))):
                client.sendall(data)
                passed += len(data)


def test_curl_resumes_an_interrupted_download_byte_exact(patient, tmp_path):
    data = os.urandom(6 * MIB + 777)
    file_id = put(patient.db, data, contentType="application/x-archive")
    path = f"/{file_id}/archive.bin"
    url = patient.url(path)
    out = tmp_path / "archive.bin"

    # A download cut off mid-body leaves part of the file.
    relay = CuttingRelay(patient.port, cut_after=2 * MIB + 12345)
    cut = subprocess.run(["curl", "-sS", "-o", str(out), f"http://127.0.0.1:{relay.port}{path}"],
                         capture_output=True, timeout=WAIT)
    assert cut.returncode == 18, cut.stderr  # "transfer closed with bytes remaining"
    kept = out.stat().st_size
    assert 2 * MIB < kept < len(data)

    resumed = subprocess.run(["curl", "-sS", "-C", "-", "-o", str(out), "-w", "%{http_code} %{size_download}",
                              url], capture_output=True, text=True, timeout=WAIT)
    assert resumed.returncode == 0, resumed.stderr
    assert resumed.stdout == f"206 {len(data) - kept}"  # only the rest was sent
    assert hashlib.sha256(out.read_bytes()).hexdigest() == hashlib.sha256(data).hexdigest()


def test_urllib_fetches_a_range(patient):
    data = os.urandom(1 * MIB)
    file_id = put(patient.db, data, contentType="application/x-archive", chunk_size=64 * 1024)
    request = urllib.request.Request(patient.url(f"/{file_id}/a.bin"), headers={"Range": "bytes=100000-300000"})
    with urllib.request.urlopen(request, timeout=WAIT) as answer:
        assert answer.status == 206
        assert answer.headers["Content-Range"] == f"bytes 100000-300000/{len(data)}"
        assert answer.headers["Content-Type"] == "application/x-archive"
        assert answer.read() == data[100000:300001]


# ---- Chromium plays a video and seeks in it ------------------------------------------------

class RecordingProxy:
    """A TCP relay in front of vandrel that keeps what the client asked for and the
    status lines and Content-Range fields that came back, so that the test sees which
    ranges the browser asked for and got."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sent = bytearray()
        self.received = bytearray()
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(("127.0.0.1", self.target_port))
            threading.Thread(target=self._pipe, args=(client, upstream, self.sent), daemon=True).start()
            threading.Thread(target=self._pipe, args=(upstream, client, self.received), daemon=True).start()

    def _pipe(self, source, sink, record):
        try:
            while data := source.recv(65536):
                with self.lock:
                    # Heads are what matter; of the bodies, only their first bytes are kept.
                    record += data[:4096]
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def ranges_asked(self):
        with self.lock:
            return [int(m) for m in re.findall(rb"\r\nRange: bytes=(\d+)-", bytes(self.sent), re.I)]

    def parts_sent(self):
        with self.lock:
            return [int(m) for m in re.findall(rb"\r\nContent-Range: bytes (\d+)-", bytes(self.received))]

    def close(self):
        self.listener.close()


PAGE = """<!doctype html>
<html><body>
<video id="v" muted preload="metadata" src="{src}"></video>
<script>
const video = document.getElementById("v");
window.report = {{state: "loading"}};
let target = null;
video.addEventListener("error", () => {{ window.report = {{state: "error", code: video.error && video.error.code}}; }});
video.addEventListener("loadedmetadata", () => {{
  target = video.duration - 1.5;
  window.report = {{state: "seeking", duration: video.duration}};
  video.currentTime = target;
}});
video.addEventListener("seeked", () => {{
  window.report = {{state: "seeked", at: video.currentTime}};
  video.play().catch((e) => {{ window.report = {{state: "play refused", why: String(e)}}; }});
}});
video.addEventListener("timeupdate", () => {{
  if (target !== null && video.currentTime > target + 0.5) {{
    window.report = {{state: "played", at: video.currentTime, duration: video.duration}};
  }}
}});
</script></body></html>
"""


class WebDriver:
    """The few WebDriver commands the test needs, spoken over HTTP to chromedriver."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=WAIT) as answer:
            return json.loads(answer.read())["value"]

    def start(self, args, user_data_dir):
        capabilities = {"browserName": "chrome",
                        "goog:chromeOptions": {"binary": shutil.which("chromium"),
                                               "args": [*args, f"--user-data-dir={user_data_dir}"]}}
        self.session = self.call("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}})["sessionId"]

    def open(self, url):
        self.call("POST", f"/session/{self.session}/url", {"url": url})

    def run(self, script):
        return self.call("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": []})

    def quit(self):
        if self.session:
            self.call("DELETE", f"/session/{self.session}")


CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--autoplay-policy=no-user-gesture-required"]


def make_video(path):
    """A few seconds of a test picture in VP8, with noise so that the file is several
    MiB: a browser that seeks near its end must then ask for a range, not have it all."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=6",
                    "-vf", "noise=alls=40:allf=t", "-c:v", "libvpx", "-b:v", "5M", "-deadline", "realtime",
                    "-cpu-used", "8", "-an", str(path)], check=True, timeout=300)


@pytest.fixture
def page_server(tmp_path):
    """A plain HTTP server on another port for the test page."""
    folder = tmp_path / "site"
    folder.mkdir()
    handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=str(folder), **k)  # noqa: E731
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    server.folder = folder
    yield server
    server.shutdown()
    server.server_close()


@pytest.fixture
def webdriver(tmp_path):
    for tool in ("chromium", "chromedriver", "ffmpeg"):
        if not shutil.which(tool):
            pytest.fail(f"{tool} is not installed: run scripts/install-deps")
    port = free_port()
    log = open(tmp_path / "chromedriver.log", "wb")
    proc = subprocess.Popen(["chromedriver", f"--port={port}"], stdout=log, stderr=subprocess.STDOUT)
    driver = WebDriver(port)
    try:
        assert wait_for_port(port, proc=proc, timeout=30.0), "chromedriver did not start"
        driver.start(CHROMIUM_ARGS, tempfile.mkdtemp(prefix="vandrel-chromium-", dir=tmp_path))
        yield driver
    finally:
        try:
            driver.quit()
        finally:
            proc.kill()
            proc.wait()
            log.close()


def test_chromium_plays_a_video_seeks_near_its_end_and_plays_on(patient, page_server, webdriver, tmp_path):
    video = tmp_path / "clip.webm"
    make_video(video)
    data = video.read_bytes()
    assert len(data) > 2 * MIB
    file_id = put(patient.db, data, contentType="video/webm")
    proxy = RecordingProxy(patient.port)
    try:
        (page_server.folder / "index.html").write_text(
            PAGE.format(src=f"http://127.0.0.1:{proxy.port}/{file_id}/clip.webm"))
        webdriver.open(f"http://127.0.0.1:{page_server.server_address[1]}/index.html")

        deadline = time.monotonic() + WAIT
        report = None
        while time.monotonic() < deadline:
            report = webdriver.run("return window.report;")
            if report and report.get("state") in ("played", "error", "play refused"):
                break
            time.sleep(0.2)
        assert report and report["state"] == "played", report
        assert report["at"] > report["duration"] - 1.5

        # The browser asked for a part past the beginning, and got it.
        later = [first for first in proxy.ranges_asked() if first > 0]
        assert later, proxy.ranges_asked()
        assert any(first > 0 for first in proxy.parts_sent()), proxy.parts_sent()
    finally:
        proxy.close()
