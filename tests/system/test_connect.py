"""Connecting to databases as people run them, each against a real FerretDB: TLS with a
CA file, a server certificate for another host or expired, the connection string's
TLS relaxations, a client certificate with an encrypted key, and a user with a
password. A connection that can be made serves a file; one that cannot ends the
start-up with status 2 and a line that names why, and no password shows anywhere.

The FerretDB processes are started once for the module, each with the listener it
needs (and a plain one beside it, through which the test stores its file).
"""
import http.client
import os
import shutil
import signal
import tempfile
import time
import urllib.parse

import bson
import gridfs
import pymongo
import pytest

from certificates import Authority
from conftest import FERRETDB, free_port
import ferretdb

DATABASE = "media"
FILE_BYTES = b"a file read over a connection that people run\n"
FILE_ID = bson.ObjectId("5f1d7a2b9c8e4f00000c0de1")
USER = "owner"
USER_PASSWORD = "s3same:open/door"  # a ':' and a '/' that the connection string escapes
KEY_PASSWORD = "unlock-the-key-8d2"
# The start-up's own deadline (src/app/startup.cc), and the process's start and end
# around it: every failing start-up must have ended by then, never later.
STARTUP_SECONDS = 10.0
PROCESS_SLACK = 2.0
EXIT_ABNORMAL = 2
STOP_SECONDS = 10.0


def escaped(text):
    return urllib.parse.quote(text, safe="")


STARTS = 3  # tries to start a FerretDB on ports found free


class Database:
    """A FerretDB with a plain listener and, with `tls`, a TLS listener (its certificate
    and, to require client certificates, a CA), or, with `user`, a user of the served
    database. The module's file is stored in the served database."""

    def __init__(self, tls=None, client_ca=None, user=None):
        self.dir = tempfile.mkdtemp(prefix="vandrel-connect-")
        credentials = ""
        if user:
            credentials = f"{escaped(user[0])}:{escaped(user[1])}@"
        # A port found free may be taken before FerretDB binds it (by an outgoing
        # connection of another test, say): a start whose FerretDB ends at once is made
        # again on other ports.
        for tries_left in reversed(range(STARTS)):
            self.port = free_port()
            self.tls_port = None
            while tls and self.tls_port in (None, self.port):
                self.tls_port = free_port()
            flags = []
            if tls:
                flags += [f"--listen-tls=127.0.0.1:{self.tls_port}", f"--listen-tls-cert-file={tls.cert}",
                          f"--listen-tls-key-file={tls.key}"]
            if client_ca:
                flags.append(f"--listen-tls-ca-file={client_ca.cert}")
            if user:
                flags += ["--test-enable-new-auth", f"--setup-username={user[0]}", f"--setup-password={user[1]}",
                          f"--setup-database={DATABASE}"]
            with open(os.path.join(self.dir, "ferretdb.log"), "ab") as log:
                self.proc = ferretdb.start(FERRETDB, self.dir, self.port, log, flags=flags)
            try:
                ferretdb.wait_for_ping(f"mongodb://127.0.0.1:{self.port}", self.proc)
                break
            except RuntimeError:
                self.proc.kill()
                self.proc.wait()
                if not tries_left:
                    with open(os.path.join(self.dir, "ferretdb.log"), errors="replace") as log:
                        raise RuntimeError(f"FerretDB did not start: {log.read()[-2000:]}")
        with pymongo.MongoClient(f"mongodb://{credentials}127.0.0.1:{self.port}/{DATABASE}") as client:
            gridfs.GridFS(client[DATABASE]).put(FILE_BYTES, _id=FILE_ID, filename="f.txt")

    def close(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    folder = tmp_path_factory.mktemp("pki")
    ca, other_ca = Authority(folder, "ca"), Authority(folder, "other-ca")
    local = {"hosts": ["localhost"], "addresses": ["127.0.0.1"]}
    return {
        "ca": ca.cert, "other ca": other_ca.cert, "ca object": ca,
        "server": ca.issue("server", **local),
        "elsewhere": ca.issue("elsewhere", hosts=["elsewhere.example"]),
        "expired": ca.issue("expired", days=-1, **local),
        "client": ca.issue("client", password=KEY_PASSWORD),
    }


@pytest.fixture(scope="module")
def databases(pki):
    """The module's FerretDB processes by kind, each started when a test first needs it."""
    kinds = {
        "tls": lambda: Database(tls=pki["server"]),
        "elsewhere": lambda: Database(tls=pki["elsewhere"]),
        "expired": lambda: Database(tls=pki["expired"]),
        "client certificates": lambda: Database(tls=pki["server"], client_ca=pki["ca object"]),
        "users": lambda: Database(user=(USER, USER_PASSWORD)),
    }
    started = {}

    def get(kind):
        if kind not in started:
            started[kind] = kinds[kind]()
        return started[kind]

    yield get
    for database in started.values():
        database.close()


def connection_string(databases, pki, kind, template):
    database = databases(kind)
    port = database.tls_port or database.port
    values = {"ca": pki["ca"], "other_ca": pki["other ca"], "client": pki["client"].combined,
              "key_password": escaped(KEY_PASSWORD), "user": USER, "password": escaped(USER_PASSWORD),
              "port": port}
    return template.format(**values)


def assert_no_password(*texts):
    for text in texts:
        for secret in (USER_PASSWORD, escaped(USER_PASSWORD), KEY_PASSWORD):
            assert secret not in text


def fetch(server, path):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


TLS = "mongodb://localhost:{port}/?tls=true&tlsCAFile={ca}"
CLIENT_KEY = "&tlsCertificateKeyFile={client}&tlsCertificateKeyFilePassword={key_password}"

# (case, database, connection string): each connects and serves the file.
SERVING = [
    ("CA file", "tls", TLS),
    ("certificate for another host, tlsAllowInvalidHostnames", "elsewhere", TLS + "&tlsAllowInvalidHostnames=true"),
    ("certificate for another host, tlsInsecure", "elsewhere", TLS + "&tlsInsecure=true"),
    ("expired certificate, tlsInsecure", "expired", TLS + "&tlsInsecure=true"),
    ("expired certificate, tlsAllowInvalidCertificates", "expired", TLS + "&tlsAllowInvalidCertificates=true"),
    ("client certificate with an encrypted key", "client certificates", TLS + CLIENT_KEY),
    ("user and password", "users", "mongodb://{user}:{password}@127.0.0.1:{port}/" + DATABASE),
    ("user and password, authSource", "users", "mongodb://{user}:{password}@127.0.0.1:{port}/?authSource=" + DATABASE),
]


@pytest.mark.parametrize("kind, template", [case[1:] for case in SERVING], ids=[case[0] for case in SERVING])
def test_a_connection_that_can_be_made_serves_files(databases, pki, start_vandrel, tmp_path, kind, template):
    uri = connection_string(databases, pki, kind, template)
    access_log = tmp_path / "access.log"
    server = start_vandrel("-database", DATABASE, "-uri", uri, "-accesslog", str(access_log))
    assert fetch(server, f"/{FILE_ID}/f.txt") == (200, FILE_BYTES)
    assert fetch(server, "/ping") == (200, b"ack")
    server.proc.send_signal(signal.SIGQUIT)  # a graceful stop writes the access log's lines
    assert server.proc.wait(timeout=STOP_SECONDS) == 0
    shown = uri.replace(escaped(USER_PASSWORD), "xxxxx").replace(escaped(KEY_PASSWORD), "xxxxx")
    assert server.stdout().splitlines()[1:] == [f"Connecting: {shown}...", f"Connected to: {shown}",
                                                "stopped on SIGQUIT"]
    assert_no_password(server.stdout(), server.stderr(), access_log.read_text())
    assert f"GET /{FILE_ID}/f.txt HTTP/1.1\" 200" in access_log.read_text()


# (case, database, connection string, what the failure's line says): each ends the
# start-up, those that waiting cannot mend at once.
REFUSED_TLS = "server selection error: no server can be reached over TLS, current topology: "
FAILING = [
    ("CA that did not sign the certificate", "tls", TLS.replace("{ca}", "{other_ca}"),
     [REFUSED_TLS, "TLS handshake failed", "unable to get local issuer certificate"]),
    ("certificate for another host", "elsewhere", TLS, [REFUSED_TLS, "TLS handshake failed", "hostname mismatch"]),
    ("expired certificate", "expired", TLS, [REFUSED_TLS, "TLS handshake failed", "certificate has expired"]),
    ("expired certificate, tlsAllowInvalidHostnames", "expired", TLS + "&tlsAllowInvalidHostnames=true",
     [REFUSED_TLS, "TLS handshake failed", "certificate has expired"]),
    # The server ends the connection after the handshake, where the driver sees only a
    # failed read; the alert it sent names the cause.
    ("no client certificate", "client certificates", TLS,
     ["server selection error: localhost:", " ends TLS connections: tlsv13 alert certificate required"]),
    ("client key with a wrong password", "client certificates",
     TLS + CLIENT_KEY.replace("{key_password}", "not-the-key-password"),
     ["tlsCertificateKeyFile", "client.pem: tlsCertificateKeyFilePassword does not decrypt its private key"]),
    ("client key without its password", "client certificates", TLS + "&tlsCertificateKeyFile={client}",
     ["client.pem: its private key is encrypted and no tlsCertificateKeyFilePassword is given"]),
    ("CA file that does not exist", "tls", TLS.replace("{ca}", "/nonexistent/ca.crt"),
     ["tlsCAFile /nonexistent/ca.crt: cannot be opened: No such file or directory"]),
    ("wrong password", "users", "mongodb://{user}:wrong-password@127.0.0.1:{port}/" + DATABASE,
     ["Authentication failed"]),
    ("wrong authSource", "users", "mongodb://{user}:{password}@127.0.0.1:{port}/?authSource=admin",
     ["Authentication failed"]),
]


@pytest.mark.parametrize("kind, template, words", [case[1:] for case in FAILING], ids=[case[0] for case in FAILING])
def test_a_connection_that_cannot_be_made_ends_the_start_up_with_its_cause(databases, pki, start_vandrel, kind,
                                                                           template, words):
    uri = connection_string(databases, pki, kind, template)
    began = time.monotonic()
    server = start_vandrel("-database", DATABASE, "-uri", uri, wait=False)
    status = server.proc.wait(timeout=STARTUP_SECONDS + PROCESS_SLACK)
    took = time.monotonic() - began
    out = server.stdout()
    # The start-up lines, then the failure's line, which has no line end.
    connecting, failure = out.split("\n")[1:]
    assert (status, took < STARTUP_SECONDS + PROCESS_SLACK) == (EXIT_ABNORMAL, True)
    assert connecting.startswith("Connecting: ")
    assert failure.startswith(("Can't connect to db: ", "Can't ping MongoDB: ")), failure
    for word in words:
        assert word in failure
    assert_no_password(out, server.stderr())
