"""SRV connection strings ("mongodb+srv://"), resolved by a real DNS server (dnsmasq)
in a network namespace of the test's own: its /etc/netns/<name>/resolv.conf names
that server, and `ip netns exec` puts the file in place of /etc/resolv.conf for the
commands it runs, so nothing outside the test changes. The SRV record leads to a
FerretDB with TLS and a user, whose certificate holds the host's name only; the TXT
record gives the authSource that the user needs. The namespace's /etc/ssl holds the
test's CA as the system's trusted certificates, so that the example of a hosted
cluster in docs/databases.md connects as written. FerretDB, the DNS server, vandrel
and the HTTP client all run in the namespace.
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

import bson
import pytest

from certificates import Authority
from conftest import FERRETDB, REPO
import ferretdb

# The names of docs/databases.md's example of a hosted cluster, answered in the namespace only.
DOMAIN = "example.net"
CLUSTER = f"cluster0.{DOMAIN}"
HOST = f"db1.{DOMAIN}"
DATABASE = "media"
USER, PASSWORD = "vandrel", "srv:pass/word"
FILE_BYTES = b"found by its SRV record\n"
FILE_ID = bson.ObjectId("5f1d7a2b9c8e4f00000c0de2")
# Ports inside the namespace, which is the test's alone.
PLAIN_PORT, TLS_PORT = 27016, 27017
STARTUP_SECONDS = 10.0  # the start-up's own deadline (src/app/startup.cc)
PROCESS_SLACK = 2.0
EXIT_ABNORMAL = 2

# Run in the namespace by its Python: waits for FerretDB's ping, then stores the file
# as the user.
STORE_FILE = """
import sys, bson, gridfs, pymongo
sys.path.insert(0, sys.argv[1])
import ferretdb
ferretdb.wait_for_ping(sys.argv[2])
with pymongo.MongoClient(sys.argv[3]) as client:
    gridfs.GridFS(client[sys.argv[4]]).put(bytes.fromhex(sys.argv[5]), _id=bson.ObjectId(sys.argv[6]), filename="f")
"""
# Run in the namespace: waits for the port, then prints the status and body of a GET.
FETCH = """
import http.client, json, sys
sys.path.insert(0, sys.argv[1])
from local_ports import wait_for_port
assert wait_for_port(int(sys.argv[2]), timeout=15)
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[2]), timeout=10)
conn.request("GET", sys.argv[3])
response = conn.getresponse()
print(json.dumps([response.status, response.read().hex()]))
"""


def run(*command):
    return subprocess.run(command, capture_output=True, text=True)


class Namespace:
    """A network namespace with its loopback up and a resolv.conf of its own."""

    def __init__(self, name, trusted_ca):
        self.name = name
        self.etc = pathlib.Path("/etc/netns") / name
        added = run("ip", "netns", "add", name)
        if added.returncode != 0:
            pytest.skip(f"ip netns is not available here: {added.stderr.strip()}")
        self.etc.mkdir(parents=True, exist_ok=True)
        (self.etc / "resolv.conf").write_text("nameserver 127.0.0.1\n")
        # Put in place of /etc/ssl: the system's trusted certificates are the test's CA.
        (self.etc / "ssl" / "certs").mkdir(parents=True, exist_ok=True)
        shutil.copy(trusted_ca, self.etc / "ssl" / "certs" / "ca-certificates.crt")
        self.prefix = ("ip", "netns", "exec", name)
        up = run(*self.prefix, "ip", "link", "set", "lo", "up")
        probe = run(*self.prefix, "cat", "/etc/resolv.conf")
        if up.returncode != 0 or probe.stdout != "nameserver 127.0.0.1\n":
            self.close()
            pytest.skip("ip netns exec cannot enter the namespace or mount its resolv.conf here: "
                        f"{up.stderr.strip()} {probe.stderr.strip()}")

    def close(self):
        run("ip", "netns", "delete", self.name)
        shutil.rmtree(self.etc, ignore_errors=True)


@pytest.fixture(scope="module")
def srv_world(tmp_path_factory):
    """The namespace, its DNS server and its FerretDB; yields what the tests need."""
    if not shutil.which("dnsmasq"):
        pytest.fail("dnsmasq is not installed: run scripts/install-deps")
    folder = tmp_path_factory.mktemp("srv")
    ca = Authority(folder, "ca")
    certificate = ca.issue("db1", hosts=[HOST])
    namespace = Namespace(f"vandrel-srv-{os.getpid()}", ca.cert)
    processes = []
    data = tempfile.mkdtemp(prefix="vandrel-srv-ferretdb-")
    try:
        processes.append(subprocess.Popen(
            [*namespace.prefix, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
             "--no-hosts", "--no-poll", "--listen-address=127.0.0.1", "--bind-interfaces", "--port=53",
             "--pid-file=", f"--local=/{DOMAIN}/", f"--address=/{HOST}/127.0.0.1",
             f"--srv-host=_mongodb._tcp.{CLUSTER},{HOST},{TLS_PORT}",
             f"--txt-record={CLUSTER},authSource={DATABASE}"],
            stdout=subprocess.DEVNULL, stderr=open(folder / "dnsmasq.log", "wb")))
        with open(folder / "ferretdb.log", "ab") as log:
            processes.append(ferretdb.start(
                FERRETDB, data, PLAIN_PORT, log, command=namespace.prefix,
                flags=[f"--listen-tls=127.0.0.1:{TLS_PORT}", f"--listen-tls-cert-file={certificate.cert}",
                       f"--listen-tls-key-file={certificate.key}", "--test-enable-new-auth",
                       f"--setup-username={USER}", f"--setup-password={PASSWORD}", f"--setup-database={DATABASE}"]))
        credentials = f"{USER}:{urllib.parse.quote(PASSWORD, safe='')}"
        subprocess.run([*namespace.prefix, sys.executable, "-c", STORE_FILE, str(REPO / "scripts"),
                        f"mongodb://127.0.0.1:{PLAIN_PORT}",
                        f"mongodb://{credentials}@127.0.0.1:{PLAIN_PORT}/{DATABASE}", DATABASE, FILE_BYTES.hex(),
                        str(FILE_ID)], check=True, timeout=60)
        yield {"namespace": namespace, "credentials": credentials}
    finally:
        for process in processes:
            process.kill()
            process.wait()
        namespace.close()
        shutil.rmtree(data, ignore_errors=True)


def fetch(srv_world, server, path):
    done = subprocess.run([*srv_world["namespace"].prefix, sys.executable, "-c", FETCH, str(REPO / "scripts"),
                           str(server.port), path], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    status, body = json.loads(done.stdout)
    return status, bytes.fromhex(body)


def test_an_srv_name_finds_its_host_and_options_in_dns(srv_world, start_vandrel):
    # docs/databases.md's example, with the password filled in.
    uri = f"mongodb+srv://{srv_world['credentials']}@{CLUSTER}/?appName=vandrel"
    guide = (REPO / "docs" / "databases.md").read_text()
    assert f"'{uri.replace(srv_world['credentials'], USER + ':…')}'" in guide
    server = start_vandrel("-database", DATABASE, "-uri", uri, wait=False, prefix=srv_world["namespace"].prefix)
    # TLS is on by default for an SRV name; the certificate names the host that the SRV
    # record gave; the TXT record's authSource is the database that holds the user.
    assert fetch(srv_world, server, f"/{FILE_ID}/f") == (200, FILE_BYTES)
    server.stop()
    shown = uri.replace(srv_world["credentials"], f"{USER}:xxxxx")
    assert server.stdout().splitlines()[1:] == [f"Connecting: {shown}...", f"Connected to: {shown}"]
    assert PASSWORD not in server.stdout() + server.stderr()


def test_an_srv_name_without_a_record_ends_the_start_up(srv_world, start_vandrel):
    began = time.monotonic()
    server = start_vandrel("-database", DATABASE, "-uri", f"mongodb+srv://nothing.{DOMAIN}/", wait=False,
                           prefix=srv_world["namespace"].prefix)
    status = server.proc.wait(timeout=STARTUP_SECONDS + PROCESS_SLACK)
    took = time.monotonic() - began
    assert (status, took < STARTUP_SECONDS + PROCESS_SLACK) == (EXIT_ABNORMAL, True)
    failure = server.stdout().split("\n")[-1]
    assert failure.startswith("Can't connect to db: ")
    assert f'SRV record "_mongodb._tcp.nothing.{DOMAIN}"' in failure, failure
