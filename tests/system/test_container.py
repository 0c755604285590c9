"""The container image: built with podman from the repository's Containerfile and run
against the tests' FerretDB, once with host networking and once with a published port.

The image installs the package built from the tests' own build folder (scripts/package
<folder>, as the package tests do), on a Debian 12 base made locally with mmdebstrap
(scripts/container-base), since no image registry need be reachable. podman runs as
root with a configuration of the tests' own: the runc runtime and ulimits within the
machine's hard limits. Where podman cannot run a container here (no root, no namespaces),
the tests are skipped and say why.
"""
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
import uuid

import pytest

from conftest import BUILD_DIR, REPO, packaging
from gridfs_docs import put
from local_ports import free_port
from test_stop import STOP_LINE, file_data, refuses_connections

pytestmark = packaging

KIB = 1024
MIB = 1024 * KIB
# The process limit given to containers: within what the machine allows.
NPROC = 32768
START_BOUND = 30.0  # for a container to start and vandrel to connect, on a busy machine
SLACK = 5.0  # for the process to notice a signal and end
STOP_SECONDS = 2  # podman stop sends SIGKILL after this: an exit status 0 shows it drained within it
# How a container on its own network (slirp4netns) reaches the host's loopback, where
# the tests' FerretDB listens.
HOST_LOOPBACK_FROM_SLIRP = "10.0.2.2"


def containers_conf(folder):
    """podman's settings for the tests: runc (crun refuses some machines' cgroup layout)
    and ulimits that the machine's hard limits allow."""
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    nproc = min(NPROC, resource.getrlimit(resource.RLIMIT_NPROC)[1])
    path = os.path.join(folder, "containers.conf")
    with open(path, "w") as conf:
        conf.write(f'[containers]\ndefault_ulimits = ["nofile={nofile}:{nofile}", "nproc={nproc}:{nproc}"]\n'
                   '[engine]\nruntime = "runc"\ncgroup_manager = "cgroupfs"\nevents_logger = "file"\n')
    return path


class Podman:
    def __init__(self, conf):
        self.env = {**os.environ, "CONTAINERS_CONF": conf}

    def __call__(self, *args, check=True, timeout=600):
        result = subprocess.run(["podman", *args], capture_output=True, text=True, env=self.env, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"podman {' '.join(args)}: status {result.returncode}\n{result.stderr}")
        return result

    def script(self, name, *args):
        result = subprocess.run([str(REPO / "scripts" / name), *args], capture_output=True, text=True,
                                env=self.env, timeout=1800)
        assert result.returncode == 0, f"scripts/{name}: {result.stderr}"
        return result.stdout.strip().splitlines()[-1]


def cannot_run_containers(podman, base):
    """Why podman cannot run a container here, or None when it can."""
    probe = podman("run", "--rm", "--network=host", base, "true", check=False, timeout=120)
    if probe.returncode != 0:
        return f"podman cannot run a container on this machine: {probe.stderr.strip()}"
    return None


def built_ids(build_output):
    """The images that a build wrote: its final image and the stages' (podman keeps them
    as its layer cache); each build is made without the cache, so they are its own."""
    return re.findall(r"^--> ([0-9a-f]{10,})$", build_output, re.MULTILINE)


@pytest.fixture(scope="module")
def podman():
    for tool in ("podman", "mmdebstrap"):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode != 0:
            pytest.fail(f"{tool} is not installed: run scripts/install-deps")
    with tempfile.TemporaryDirectory(prefix="vandrel-podman-") as folder:
        yield Podman(containers_conf(folder))


@pytest.fixture(scope="module")
def image(podman):
    """The image built from the Containerfile with the package of the tests' build."""
    if os.geteuid() != 0:
        pytest.skip("podman runs the test's containers as root, and the tests do not run as root")
    base = podman.script("container-base")
    reason = cannot_run_containers(podman, base)
    if reason:
        pytest.skip(reason)
    deb = podman.script("package", str(BUILD_DIR))
    name = f"localhost/vandrel-test:{uuid.uuid4().hex[:12]}"
    with tempfile.TemporaryDirectory(prefix="vandrel-image-") as context:
        shutil.copy(deb, context)  # the build context: the package alone
        built = podman("build", "--network=host", "--pull=never", "--no-cache", "--build-arg", f"BASE={base}",
                       "--target", "prebuilt", "-f", str(REPO / "Containerfile"), "-t", name,
                       context, check=False, timeout=1200)
    try:
        assert built.returncode == 0, f"podman build failed:\n{built.stdout}\n{built.stderr}"
        yield name
    finally:
        podman("rmi", name, check=False)
        for image_id in reversed(built_ids(built.stdout)):
            tags = podman("image", "inspect", "--format", "{{.RepoTags}}", image_id, check=False).stdout.strip()
            if tags == "[]":  # never an image that has a name (the base)
                podman("rmi", image_id, check=False)


@pytest.fixture
def run_container(podman, image):
    """Starts a container of the image (detached) with the given podman options and
    vandrel options; removes it afterwards."""
    names = []

    def run(podman_options, *options):
        name = f"vandrel-test-{uuid.uuid4().hex[:12]}"
        names.append(name)
        podman("run", "-d", "--name", name, *podman_options, image, *options)
        return name

    yield run
    for name in names:
        podman("rm", "--force", "--time", "0", name, check=False)


def get(port, path, headers=None):
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, dict(answer.headers), answer.read()
    except urllib.error.HTTPError as answer:
        return answer.code, dict(answer.headers), answer.read()


def wait_until_serving(podman, name, port):
    """Waits until /ping answers through `port` (a published port accepts connections
    before the program in the container does)."""
    deadline = time.monotonic() + START_BOUND
    while time.monotonic() < deadline:
        try:
            if get(port, "/ping")[0] == 200:
                return
        except (OSError, urllib.error.URLError):
            pass
        state = podman("inspect", "--format", "{{.State.Running}}", name).stdout.strip()
        assert state == "true", f"the container ended: {podman('logs', name).stdout}"
        time.sleep(0.2)
    pytest.fail(f"the container does not serve on {port}: {podman('logs', name).stdout}")


def exit_code(podman, name):
    return int(podman("inspect", "--format", "{{.State.ExitCode}}", name).stdout.strip())


def serves_a_file_ping_and_a_range(db, port):
    data = os.urandom(600 * KIB)  # several chunks
    file_id = put(db, data, contentType="application/octet-stream")
    status, headers, body = get(port, f"/{file_id}/f.bin")
    assert (status, body) == (200, data)
    assert headers["Content-Length"] == str(len(data))
    assert get(port, "/ping")[::2] == (200, b"ack")
    status, headers, body = get(port, f"/{file_id}/f.bin", {"Range": "bytes=300000-300099"})
    assert (status, body) == (206, data[300000:300100])
    assert headers["Content-Range"] == f"bytes 300000-300099/{len(data)}"
    # Typed by its name from the image's /etc/mime.types, not sniffed as text.
    svg_id = put(db, b'<svg xmlns="http://www.w3.org/2000/svg"/>', filename="logo.svg")
    assert get(port, f"/{svg_id}/logo.svg")[1]["Content-Type"] == "image/svg+xml"


def test_image_runs_the_program_as_an_unprivileged_user_and_stops_by_sigquit(podman, image):
    config = json.loads(podman("image", "inspect", image).stdout)[0]["Config"]
    assert config["Entrypoint"] == ["/usr/bin/vandrel", "-mimetypes", "/etc/mime.types"]
    assert config["StopSignal"] == "SIGQUIT"
    assert "8080/tcp" in config["ExposedPorts"]
    ids = podman("run", "--rm", "--entrypoint", "id", image).stdout.split()
    assert ids[0].startswith("uid=") and not ids[0].startswith("uid=0(")
    version = podman("run", "--rm", image, "-version").stdout
    assert version.startswith("vandrel ")


def test_serves_with_host_networking(run_container, podman, ferret, fresh_db):
    port = free_port()
    name = run_container(["--network=host"], "-database", fresh_db.name, "-uri", ferret.uri,
                         "-listen", f"127.0.0.1:{port}")
    wait_until_serving(podman, name, port)
    serves_a_file_ping_and_a_range(fresh_db, port)


def test_serves_through_a_published_port(run_container, podman, ferret, fresh_db):
    port = free_port()
    # Its own network (not the host's), the container's 8080 published on the host's
    # loopback; the database on the host's loopback, as slirp4netns lets it reach.
    name = run_container(["--network=slirp4netns:allow_host_loopback=true", "-p", f"127.0.0.1:{port}:8080"],
                         "-database", fresh_db.name, "-uri", f"mongodb://{HOST_LOOPBACK_FROM_SLIRP}:{ferret.port}")
    wait_until_serving(podman, name, port)
    serves_a_file_ping_and_a_range(fresh_db, port)


class HeldDownload:
    """A download that reads the head and a first MiB of a file larger than the sockets'
    buffers, then holds (reads nothing) until released, and then reads to the end."""

    def __init__(self, port, file_id):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock.sendall(f"GET /{file_id}/big HTTP/1.1\r\nHost: t\r\n\r\n".encode())
        self.received = b""
        while len(self.received) < MIB:
            piece = self.sock.recv(64 * KIB)
            assert piece, "the connection closed early"
            self.received += piece
        self.release = threading.Event()
        self.thread = threading.Thread(target=self._read_on, daemon=True)
        self.thread.start()

    def _read_on(self):
        self.release.wait()
        while piece := self._recv():
            self.received += piece

    def _recv(self):
        try:
            return self.sock.recv(MIB)
        except (ConnectionResetError, TimeoutError):
            return b""

    def body(self):
        self.thread.join(60)
        self.sock.close()
        return self.received.split(b"\r\n\r\n", 1)[1]


def test_podman_stop_drains_a_download_in_flight_and_ends_with_status_0(run_container, podman, ferret, fresh_db):
    port = free_port()
    name = run_container(["--network=host"], "-database", fresh_db.name, "-uri", ferret.uri,
                         "-listen", f"127.0.0.1:{port}")
    wait_until_serving(podman, name, port)
    data = file_data(7)
    download = HeldDownload(port, put(fresh_db, data))

    # podman stop sends the image's stop signal and, STOP_SECONDS later, SIGKILL
    # (status 137): status 0 shows that the drain ended within them.
    stop = subprocess.Popen(["podman", "stop", "--time", str(STOP_SECONDS), name], env=podman.env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert refuses_connections(port), "the listener stayed open after podman stop"
    finally:
        download.release.set()  # the download in flight now reads on to its end
    assert stop.wait(timeout=STOP_SECONDS + 30) == 0, stop.stderr.read()

    assert download.body() == data
    assert exit_code(podman, name) == 0
    assert STOP_LINE in podman("logs", name).stdout.splitlines()


def test_podman_kill_term_ends_it_at_once(run_container, podman, ferret, fresh_db):
    port = free_port()
    name = run_container(["--network=host"], "-database", fresh_db.name, "-uri", ferret.uri,
                         "-listen", f"127.0.0.1:{port}", "-drain", "1m")
    wait_until_serving(podman, name, port)
    data = file_data(8)
    download = HeldDownload(port, put(fresh_db, data))  # held: a drain would wait the minute

    podman("kill", "--signal", "TERM", name)
    waited = podman("wait", name, timeout=SLACK + 10)
    download.release.set()

    assert int(waited.stdout.strip()) == 128 + signal.SIGTERM  # process 1: the status that names it
    assert len(download.body()) < len(data)
    assert STOP_LINE not in podman("logs", name).stdout
