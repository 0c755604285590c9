"""A sample of bodies checked whole beside a wrk load.

wrk's script (bench/paths.lua) checks every body against the bodies its list can
ask for, since wrk does not say which request an answer is for: a server that
answered one file's request with another file of the list would pass it. Beside
such a load, one connection of our own asks for requests of the same list, one
every PAUSE seconds, and checks each answer's status, length and digest against
the stored bytes of what it asked for (bench/bodies.py): the same server, under
the same load, at a pace that adds no load of note to it.
"""
import http.client
import random
import threading

import body_check

# One request at most every this many seconds: about 100 a second, a few hundred a
# round, where wrk makes tens of thousands.
PAUSE = 0.01
TIMEOUT = 30


class Sampler:
    """`with Sampler(port, requests, expected) as sample:` checks bodies while the
    block runs; `sample.tally` holds the outcome (a body_check.Tally)."""

    def __init__(self, port, requests, expected, seed=0):
        self.port = port
        self.requests = requests
        self.expected = expected
        self.rng = random.Random(seed)
        self.tally = body_check.Tally()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *_):
        self.stop.set()
        self.thread.join(TIMEOUT + 5)
        return False

    def _run(self):
        client = None
        while not self.stop.is_set():
            path, headers = self.rng.choice(self.requests)
            status, length, digest = self.expected.of(path, headers)
            received = 0
            hasher = body_check.hasher()
            try:
                if client is None:
                    client = http.client.HTTPConnection("127.0.0.1", self.port, timeout=TIMEOUT)
                client.request("GET", path, headers=headers)
                response = client.getresponse()
                while piece := response.read(65536):
                    received += len(piece)
                    hasher.update(piece)
                good = response.status == status and received == length and hasher.digest() == digest
                self.tally.add(body_check.GOOD if good else body_check.WRONG,
                               f"sampled {path} {headers}: status {response.status}, {received} bytes")
            except http.client.IncompleteRead:
                self.tally.add(body_check.CUT)
                client.close()
                client = None
            except (OSError, http.client.HTTPException):
                # A connection the load's end or the server closed: asked again on a new one.
                if received:
                    self.tally.add(body_check.CUT)
                if client:
                    client.close()
                client = None
            self.stop.wait(PAUSE)
        if client:
            client.close()


def merge(result, sample):
    """wrk's figures with the sample's bodies added to its checked, wrong and cut
    ones; `sampled` says how many of the checked were checked whole."""
    tally = sample.tally
    return {**result, "checked": result["checked"] + tally.checked, "wrong": result["wrong"] + tally.wrong,
            "cut": result["cut"] + tally.cut, "sampled": tally.checked}
