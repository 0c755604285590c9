"""Three vandrel instances behind Debian's nginx, with the configuration of the
README's "Scaling out" as written there: the balancer hashes on the file's id, so
each file's chunks are read from the database by one instance alone whatever its
links' names and queries (plain links with a query of their own, and signed links,
whose query differs per link); and an instance stopped with SIGQUIT in the middle
of a large file drains while nginx sends its files to the others, with every answer
a 200 of the right bytes while clients keep requesting."""
import http.client
import random
import re
import shutil
import signal
import subprocess
import threading
import time

import pytest
from bson import ObjectId

from conftest import REPO, fetch, free_port, wait_for_port
from gridfs_docs import put
from test_metrics import scrape, value
from test_signed_links import KEY_OLD, b64, link, write_keys

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
INSTANCES = 3
FILES = 12
REQUESTS_PER_FILE = 6
CHUNK = 8 * 1024
CLIENTS = 4
# Each client's requests after the stopped instance has ended: enough rounds over
# the files that every file of the stopped instance is asked for again.
REQUESTS_AFTER_STOP = 3 * FILES
DRAIN_BOUND = 60.0
# A file that the stopped instance is still sending when the signal comes: large
# enough that its delivery from the database lasts far longer than a scrape.
LARGE = 32 * 1024 * 1024
LARGE_CHUNK = 255 * 1024

# The test's own pieces around the README's configuration: nginx in the
# foreground with its files in the test's folder, and a log of which instance
# answered each request (for a failure's report).
PREAMBLE = """daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
  log_format upstreams '$status $upstream_addr $upstream_status $request_uri';
  access_log {dir}/access.log upstreams;
  client_body_temp_path {dir}/client;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
{configuration}
}}
"""

SERVER_ADDRESS = re.compile(r"(?<=server )10\.0\.0\.\d+:8080(?=;)")
LISTEN_ADDRESS = re.compile(r"(?<=listen )80(?=;)")


def readme_configuration():
    """The nginx block of the README's "Scaling out" section."""
    text = (REPO / "README.md").read_text()
    section = text.split("\n## Scaling out\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```nginx\n(.*?)^```$", section, re.M | re.S)
    assert len(blocks) == 1, "one nginx block in the README's Scaling out"
    return blocks[0]


def configuration_for(folder, listen_port, ports):
    text = readme_configuration()
    assert len(SERVER_ADDRESS.findall(text)) == len(ports) and len(LISTEN_ADDRESS.findall(text)) == 1, text
    addresses = iter(f"127.0.0.1:{port}" for port in ports)
    text = SERVER_ADDRESS.sub(lambda _: next(addresses), text)
    text = LISTEN_ADDRESS.sub(f"127.0.0.1:{listen_port}", text)
    return PREAMBLE.format(dir=folder, configuration=text)


class Balancer:
    """nginx on a free port in front of `instances`."""

    def __init__(self, folder, instances):
        if not shutil.which(NGINX):
            pytest.fail("nginx is not installed: run scripts/install-deps")
        self.folder = folder
        self.port = free_port()
        folder.mkdir()
        conf = folder / "nginx.conf"
        conf.write_text(configuration_for(folder, self.port, [server.port for server in instances]))
        self.log = open(folder / "stderr.log", "wb")
        self.proc = subprocess.Popen([NGINX, "-p", str(folder), "-c", str(conf), "-e", str(folder / "error.log")],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        assert wait_for_port(self.port, proc=self.proc, timeout=15.0), self.report()

    def report(self):
        return "\n".join((self.folder / name).read_text()[-4000:] for name in ("error.log", "access.log")
                         if (self.folder / name).exists())

    def access_lines(self):
        return (self.folder / "access.log").read_text().splitlines()

    def access_line(self, file_id):
        """The line of the request for `file_id` (the first one), or ''."""
        return next((line for line in self.access_lines() if f" /{file_id}/" in line), "")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.log.close()


@pytest.fixture(params=["plain", "signed"])
def scaled_out(request, ferret, fresh_db, start_vandrel, tmp_path):
    """Three instances on one database, with their metrics pages, behind nginx;
    `path(id, i)` is the i-th request's link to a file: plain links with a query and
    a name of their own, or signed links, each with another expiry."""
    # One sorted chunks query per file (one batch), whatever the database.
    options = ["-database", fresh_db.name, "-uri", ferret.uri, "-timeout", "1m", "-chunkreads", "cursor"]
    if request.param == "signed":
        options += ["-linkkeys", str(write_keys(tmp_path, f"old {b64(KEY_OLD)}\n"))]
    instances = []
    for _ in range(INSTANCES):
        metrics_port = free_port()
        server = start_vandrel(*options, "-metrics", f"127.0.0.1:{metrics_port}")
        assert wait_for_port(metrics_port, proc=server.proc)
        server.metrics_port = metrics_port
        instances.append(server)
    balancer = Balancer(tmp_path / "nginx", instances)
    now = int(time.time())

    def path(file_id, i):
        if request.param == "signed":
            return link(file_id, now + 600 + i, file_name=f"copy-{i}.bin")
        return f"/{file_id}/copy-{i}.bin?v={i}"

    files = {}
    for n in range(FILES):
        data = random.Random(n).randbytes(5 * CHUNK - n)
        files[put(fresh_db, data, chunk_size=CHUNK, contentType="application/octet-stream")] = data
    try:
        yield instances, balancer, path, files
    finally:
        balancer.stop()


def fetches(server):
    return value(scrape(server.metrics_port), "vandrel_chunk_cache_fetches_total")


def test_each_file_is_read_from_the_database_by_one_instance(scaled_out):
    instances, balancer, path, files = scaled_out
    order = list(files.items())
    for i in range(REQUESTS_PER_FILE):
        # In another order each round, so that no other way of spreading (round
        # robin) sends a file to the same instance each time by chance.
        random.Random(i).shuffle(order)
        for file_id, data in order:
            status, _, body = fetch(balancer.port, path(file_id, i))
            assert (status, body == data) == (200, True), balancer.report()

    # A file's chunks, fewer than a batch holds, are one fetch of the instance that
    # serves it first: so as many fetches across the three as there are files means
    # that each file was read by one instance alone.
    per_instance = [fetches(server) for server in instances]
    assert sum(per_instance) == len(files), (per_instance, balancer.report())
    assert sum(1 for n in per_instance if n > 0) >= 2, per_instance


class Client(threading.Thread):
    """Requests every file in turn through the balancer, on a kept connection,
    until it has sent `stop_after` requests (once the test sets it); keeps every
    answer that was not a 200 of the file's bytes."""

    def __init__(self, port, path, files, seed):
        super().__init__(daemon=True)
        self.port, self.path, self.files = port, path, list(files.items())
        random.Random(seed).shuffle(self.files)
        self.sent = 0
        self.wrong = []
        self.stop_after = None
        self.failure = None

    def run(self):
        try:
            connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            while self.stop_after is None or self.sent < self.stop_after:
                file_id, data = self.files[self.sent % len(self.files)]
                connection.request("GET", self.path(file_id, self.sent))
                response = connection.getresponse()
                body = response.read()
                if (response.status, body == data) != (200, True):
                    self.wrong.append((str(file_id), response.status, len(body)))
                self.sent += 1
        except Exception as failure:  # reported by the test
            self.failure = failure


def id_sent_to(balancer, path, server):
    """A new id that the balancer sends to `server`: asked for before any file has it
    (a 404), its access log line names the instance that answered."""
    wanted = f"127.0.0.1:{server.port}"
    for _ in range(200):
        file_id = ObjectId()
        assert fetch(balancer.port, path(file_id, 0))[0] == 404
        deadline = time.monotonic() + 5
        while not (line := balancer.access_line(file_id)) and time.monotonic() < deadline:
            time.sleep(0.01)
        if line.split()[1] == wanted:
            return file_id
    raise AssertionError(f"no id went to {wanted}")


class Download(threading.Thread):
    """One GET through the balancer, in the background."""

    def __init__(self, port, path):
        super().__init__(daemon=True)
        self.port, self.path = port, path
        self.status, self.body, self.failure = None, b"", None

    def run(self):
        try:
            self.status, _, self.body = fetch(self.port, self.path)
        except Exception as failure:  # reported by the test
            self.failure = failure


def test_an_instance_stopped_with_sigquit_drains_while_the_others_take_its_files(scaled_out, fresh_db):
    instances, balancer, path, files = scaled_out
    clients = [Client(balancer.port, path, files, seed) for seed in range(CLIENTS)]
    for client in clients:
        client.start()
    deadline = time.monotonic() + 60
    while min(client.sent for client in clients) < 2 * FILES and time.monotonic() < deadline:
        time.sleep(0.05)

    # The instance that serves the most files stops; the others have fetched their own share.
    per_instance = [fetches(server) for server in instances]
    stopped = max(range(INSTANCES), key=lambda i: per_instance[i])
    others = [server for i, server in enumerate(instances) if i != stopped]
    before = sum(fetches(server) for server in others)
    assert per_instance[stopped] > 0
    # A large file of the instance to stop is on its way when the signal comes.
    large = random.Random(99).randbytes(LARGE)
    large_id = put(fresh_db, large, chunk_size=LARGE_CHUNK, _id=id_sent_to(balancer, path, instances[stopped]),
                   contentType="application/octet-stream")
    download = Download(balancer.port, path(large_id, 0))
    download.start()
    # Every small file is in the instances' caches by now: the stopped one's next
    # fetch is the large file's first batch.
    deadline = time.monotonic() + 30
    while fetches(instances[stopped]) == per_instance[stopped] and download.is_alive() and time.monotonic() < deadline:
        time.sleep(0.005)
    assert download.is_alive(), "the large file's delivery ended before the signal"
    instances[stopped].proc.send_signal(signal.SIGQUIT)
    assert instances[stopped].proc.wait(DRAIN_BOUND) == 0
    assert "stopped on SIGQUIT" in instances[stopped].stdout()
    download.join(60)
    assert (download.failure, download.status, download.body == large) == (None, 200, True), balancer.report()

    for client in clients:
        client.stop_after = client.sent + REQUESTS_AFTER_STOP
    for client in clients:
        client.join(120)
        assert not client.is_alive() and client.failure is None, (client.failure, balancer.report())
    assert [client.wrong for client in clients] == [[]] * CLIENTS, balancer.report()
    # Its files' first request after its end was refused by it and sent on.
    gone = f"127.0.0.1:{instances[stopped].port}"
    assert any(line.startswith(f"200 {gone}, ") for line in balancer.access_lines()), balancer.report()
    # The others took the stopped instance's files: their chunks, fetched once each.
    after = sum(fetches(server) for server in others)
    assert after - before == per_instance[stopped], (before, after, per_instance)
