"""A download that outlives a change of the replica set it reads from, against three
scripted members (mockupdb): a primary that steps down mid-download (it answers a
getMore with "not primary" or "node is recovering", or closes its connections) while
another member becomes primary, and, reading from secondaries, a secondary that goes
away mid-download. Each download goes on from the next chunk on another member and
arrives byte-exact, with its commands in order.
"""
import datetime
import ssl
import threading

import bson
import pytest

from certificates import Authority
from test_wire import FILE_A, SlowReader, ScriptedGridFS, Wire, file_bytes

SET_NAME = "rs"
CHUNKS = 6
LOST_AT = 3  # the chunk whose getMore fails
OPERATION_TIMEOUT = "5s"


def member_hello(port, ports, primary, election):
    """A member's answer to the monitors' checks while `primary` (a port, or None) is
    the primary that won election number `election`."""
    reply = {"ok": 1, "helloOk": True, "setName": SET_NAME, "setVersion": 1,
             "hosts": [f"127.0.0.1:{p}" for p in ports], "me": f"127.0.0.1:{port}",
             "isWritablePrimary": port == primary, "ismaster": port == primary, "secondary": port != primary,
             "maxWireVersion": 13, "minWireVersion": 0, "logicalSessionTimeoutMinutes": 30,
             "maxBsonObjectSize": 16 * 1024 * 1024, "maxMessageSizeBytes": 48 * 1024 * 1024,
             "lastWrite": {"lastWriteDate": datetime.datetime.now(datetime.timezone.utc)}}
    if primary is not None:
        reply["primary"] = f"127.0.0.1:{primary}"
    if port == primary:
        # A later election carries a greater id, so the driver takes the new primary.
        reply["electionId"] = bson.ObjectId(f"7fffffff{election:016x}")
    return reply


class ReplicaSet:
    """Three scripted members, the first one primary, each playing the same GridFS
    (scripted faults alike); every command is logged with the member it reached."""

    def __init__(self, faults, tls=None):
        self.members = [Wire(tls_context=tls) for _ in range(3)]
        self.ports = [member.port for member in self.members]
        self.log = []  # (port, command name, file id, command document), in the order answered
        self.elect(self.ports[0], election=1)
        self.gridfs = [self.Member(self, member, index, faults) for index, member in enumerate(self.members)]

    class Member(ScriptedGridFS):
        def __init__(self, replica_set, wire, index, faults):
            super().__init__(wire, {FILE_A}, faults=faults, chunks=CHUNKS, first_cursor_id=1000 * (index + 1))
            self.replica_set, self.port = replica_set, wire.port

        def answer_one(self, timeout=15):
            entry = super().answer_one(timeout)
            self.replica_set.log.append((self.port, *entry))
            return entry

    def elect(self, primary, election):
        for member in self.members:
            member.answer_hello(member_hello(member.port, self.ports, primary, election))

    def uri(self, options=""):
        hosts = ",".join(f"127.0.0.1:{port}" for port in self.ports)
        return f"mongodb://{hosts}/?replicaSet={SET_NAME}&heartbeatFrequencyMS=500{options}"

    def answer_while(self, busy):
        threads = [threading.Thread(target=member.answer_while, args=(busy,)) for member in self.gridfs]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    def chunk_commands(self):
        """The download's chunks queries and getMores: (member's port, name, first chunk
        of a query)."""
        return [(port, name, doc["filter"].get("n", {}).get("$gte", 0) if name == "find" else None)
                for port, name, file_id, doc in self.log
                if file_id == FILE_A and (name == "getMore" or doc.get("find") == "fs.chunks")]

    def stop(self):
        for member in self.members:
            member.stop()


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    """A CA file, and the TLS settings of members whose certificate it signed."""
    authority = Authority(tmp_path_factory.mktemp("pki"), "ca")
    certificate = authority.issue("member", addresses=["127.0.0.1"])
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate.cert, certificate.key)
    return authority.cert, context


@pytest.fixture
def replica_set():
    made = []

    def make(faults, tls=None):
        made.append(ReplicaSet(faults, tls))
        return made[-1]

    yield make
    for each in made:
        each.stop()


def download(start_vandrel, members, options=""):
    server = start_vandrel("-database", "wire", "-uri", members.uri(options), "-timeout", OPERATION_TIMEOUT,
                           wait=False)
    reader = SlowReader(server, f"/{FILE_A}/a", pause=0)
    members.answer_while(reader.running)
    return server, reader


def expected_commands(first, second):
    """The chunks query on `first` and its getMores up to the one that failed, then the
    query resumed on `second` from that chunk, and its getMores to the end."""
    return ([(first, "find", 0)] + [(first, "getMore", None)] * LOST_AT +
            [(second, "find", LOST_AT)] + [(second, "getMore", None)] * (CHUNKS - LOST_AT - 1))


# (case, the failing getMore's answer, options, members over TLS): the primary steps
# down as it fails.
STEP_DOWNS = [
    ("not primary", (10107, "not primary"), "", False),
    ("node is recovering", (11600, "node is recovering"), "", False),
    ("connections closed", "hangup", "", False),
    ("not primary, readPreference=primary", (10107, "not primary"), "&readPreference=primary", False),
    ("connections closed, TLS with a CA file", "hangup", "&tls=true&tlsCAFile={ca}", True),
]


@pytest.mark.parametrize("answer, options, over_tls", [case[1:] for case in STEP_DOWNS],
                         ids=[case[0] for case in STEP_DOWNS])
def test_a_download_goes_on_from_the_next_chunk_when_the_primary_steps_down(start_vandrel, replica_set, tls, answer,
                                                                           options, over_tls):
    ca, context = tls
    members = replica_set({(FILE_A, LOST_AT): ["hangup" if answer == "hangup" else answer[0]]},
                          context if over_tls else None)
    options = options.format(ca=ca)
    old, new, other = members.ports

    def step_down(_):
        members.elect(new, election=2)

    members.gridfs[0].on_fault = step_down
    server, reader = download(start_vandrel, members, options)

    assert (reader.status, reader.body == file_bytes(FILE_A, CHUNKS)) == (200, True)
    commands = members.chunk_commands()
    resumed_on = commands[LOST_AT + 1][0]
    # The default read preference (primaryPreferred) takes any member while no primary
    # is known yet; "primary" waits for the new one.
    assert resumed_on == new if "readPreference=primary" in options else resumed_on in (new, other)
    assert commands == expected_commands(old, resumed_on)
    assert server.stdout().count("IO error") == 0


def test_reads_from_secondaries_go_on_from_the_next_chunk_when_their_secondary_goes_away(start_vandrel,
                                                                                        replica_set):
    members = replica_set({(FILE_A, LOST_AT): ["hangup"]})

    def go_away(member):
        # Its connections close, and the monitor's next check finds it shutting down.
        member.mock.answer_hello({"ok": 0, "errmsg": "shutting down", "code": 91})

    for member in members.gridfs:
        member.on_fault = go_away
    server, reader = download(start_vandrel, members, "&readPreference=secondaryPreferred")

    assert (reader.status, reader.body == file_bytes(FILE_A, CHUNKS)) == (200, True)
    commands = members.chunk_commands()
    first, second = commands[0][0], commands[LOST_AT + 1][0]
    secondaries = set(members.ports[1:])
    assert {first, second} == secondaries
    assert commands == expected_commands(first, second)
    for port, name, file_id, doc in members.log:
        if file_id == FILE_A and doc.get("find") == "fs.chunks":
            assert doc["$readPreference"] == {"mode": "secondaryPreferred"}
    assert server.stdout().count("IO error") == 0
