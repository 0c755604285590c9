"""Checks of the bodies that load clients receive, against the bytes stored: shared by
scripts/load_soak.py, scripts/chaos_soak.py and the benchmarks (bench/).

A body is one of:
  good   its length is the one declared and every byte is the stored one
  wrong  a byte differs from the stored one, or more bytes came than declared
  cut    the connection ended before the declared length, every byte received right

A body that the client itself gave up (a dropped download) is neither wrong nor cut,
as long as what it received is right.
"""
import hashlib
import sys

GOOD, WRONG, CUT = "good", "wrong", "cut"


class Piecewise:
    """Compares a body piece by piece, as it arrives, with `expected` (the stored bytes
    of the file, or of the range's slice); keeps the first differing offset."""

    def __init__(self, expected):
        self.expected = memoryview(expected)
        self.received = 0
        self.first_difference = None

    def feed(self, piece):
        if self.first_difference is None:
            start = self.received
            stored = self.expected[start:start + len(piece)]
            if stored != piece:
                self.first_difference = start + next(
                    (i for i in range(len(stored)) if stored[i] != piece[i]), len(stored))
        self.received += len(piece)
        return self.first_difference is None

    def outcome(self):
        """good, wrong or cut, once the body has ended (or the connection has)."""
        if self.first_difference is not None or self.received > len(self.expected):
            return WRONG
        return GOOD if self.received == len(self.expected) else CUT


def hasher():
    """The digest that whole-body checks compare, received and stored bytes alike:
    SHA-1, the fastest of hashlib's here (about 2.3 GB/s on one core with the
    processor's SHA instructions, against 1.3 for BLAKE2b and for a byte-wise
    comparison of memoryviews). It guards against faults, not against an attacker."""
    return hashlib.sha1()


def digest(data):
    h = hasher()
    h.update(data)
    return h.digest()


class Tally:
    """Checked, wrong and cut bodies of one system or client; `sampled` when only a
    sample of the bodies was checked."""

    def __init__(self, sampled=False):
        self.checked = self.wrong = self.cut = 0
        self.sampled = sampled
        self.wrongs = []  # a few descriptions of wrong bodies, for the report

    def add(self, outcome, what=""):
        self.checked += 1
        if outcome == WRONG:
            self.wrong += 1
            # The first few said at once, each; the count says the rest.
            if len(self.wrongs) < 10:
                self.wrongs.append(what)
                alarm(f"a wrong body: {what}")
        elif outcome == CUT:
            self.cut += 1

    def merge(self, other):
        self.checked += other.checked
        self.wrong += other.wrong
        self.cut += other.cut
        self.sampled = self.sampled or other.sampled
        self.wrongs += other.wrongs[:max(0, 10 - len(self.wrongs))]

    @property
    def how(self):
        return "sample" if self.sampled else "whole"

    def text(self):
        return f"bodies checked {self.checked:,} ({self.how}), wrong {self.wrong}, cut {self.cut}"

    def as_dict(self):
        return {"checked": self.checked, "wrong": self.wrong, "cut": self.cut, "how": self.how,
                "wrongs": self.wrongs}


def alarm(text):
    """Says a wrong body loudly, at once, on standard error."""
    print(f"\n!!!!!!!! WRONG BYTES !!!!!!!! {text}\n", file=sys.stderr, flush=True)
