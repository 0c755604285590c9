"""Where one request ends and the next begins, as a proxy in front of the server relies on.

Each raw request of the table is sent together with a second, pipelined request on
the same connection. The answer to the first must have the expected status line, and
the server must either close the connection before it reads the second request
(whenever the framing of the first is refused, faulty or in doubt, or the client asked
to close) or answer the second one, which proves that the first ended exactly where
the server thought it did.
"""
import socket

import pytest

from incoming import Incoming

SECOND = b"GET /ping HTTP/1.1\r\nHost: second\r\n\r\n"
ANSWER_BOUND = 10.0  # far below the 60 s read timeout: an answer must not wait for it

OK = b"HTTP/1.1 200 OK"
OK_10 = b"HTTP/1.0 200 OK"
NOT_ALLOWED = b"HTTP/1.1 405 Method Not Allowed"
BAD = b"HTTP/1.1 400 Bad Request"
TOO_LARGE = b"HTTP/1.1 431 Request Header Fields Too Large"
KEPT, CLOSED = False, True

HEAD_LIMIT = 32768 + 4096
DRAIN_LIMIT = 256 * 1024


def get(fields=b"", version=b"HTTP/1.1"):
    return b"GET /ping " + version + b"\r\nHost: x\r\n" + fields + b"\r\n"


def chunked(body, fields=b""):
    return b"POST /ping HTTP/1.1\r\nHost: x\r\n" + fields + b"Transfer-Encoding: chunked\r\n\r\n" + body


def with_trailer(*lines):
    return chunked(b"3\r\nabc\r\n0\r\n" + b"".join(line + b"\r\n" for line in lines) + b"\r\n")


def trailer_section_of(size):
    """Trailer lines whose section, the final empty line included, takes `size` bytes."""
    lines = []
    left = size - 2
    while left > 0:
        line_size = min(left, 1000)
        lines.append(b"X-Pad: " + b"p" * (line_size - len(b"X-Pad: \r\n")))
        left -= line_size
    return lines


def fat_extension_chunks(count, extension_size):
    return b"".join(b"1;" + b"e" * extension_size + b"\r\na\r\n" for _ in range(count)) + b"0\r\n\r\n"


CASES = [
    # Every Connection field line and every token in each counts; close wins.
    ("Connection: close alone", get(b"Connection: close\r\n"), OK, CLOSED),
    ("Connection: keep-alive alone", get(b"Connection: keep-alive\r\n"), OK, KEPT),
    ("keep-alive line, then close line", get(b"Connection: keep-alive\r\nConnection: close\r\n"), OK, CLOSED),
    ("close line, then keep-alive line", get(b"Connection: close\r\nConnection: keep-alive\r\n"), OK, CLOSED),
    ("close as the second token of a list", get(b"Connection: keep-alive, close\r\n"), OK, CLOSED),
    ("close in a later line's list, upper case", get(b"Connection: te\r\nConnection: foo,CLOSE\r\n"), OK, CLOSED),
    ("closed is no close token", get(b"Connection: closed\r\n"), OK, KEPT),
    ("HTTP/1.0 keep-alive", get(b"Connection: keep-alive\r\n", b"HTTP/1.0"), OK_10, KEPT),
    ("HTTP/1.0 keep-alive line, then close line",
     get(b"Connection: keep-alive\r\nConnection: close\r\n", b"HTTP/1.0"), OK_10, CLOSED),
    ("HTTP/1.0 keep-alive and close in one list", get(b"Connection: close, keep-alive\r\n", b"HTTP/1.0"), OK_10, CLOSED),

    # The trailer section: field lines only, at most 4 KB, or 400 and close.
    ("no trailer", with_trailer(), NOT_ALLOWED, KEPT),
    ("a well-formed trailer", with_trailer(b"X-Checksum: abc", b"X-Other:\tvalue"), NOT_ALLOWED, KEPT),
    ("a trailer line without a colon", with_trailer(b"NoColonHere"), BAD, CLOSED),
    ("a trailer with an invalid name", with_trailer(b"Bad Name: x"), BAD, CLOSED),
    ("a trailer with a blank before its colon", with_trailer(b"Name : x"), BAD, CLOSED),
    ("a trailer line that begins with a blank", with_trailer(b" X-Folded: x"), BAD, CLOSED),
    ("a folded trailer line", with_trailer(b"X-A: one", b"\ttwo"), BAD, CLOSED),
    ("a trailer with a control byte", with_trailer(b"X-A: a\x01b"), BAD, CLOSED),
    ("a trailer with a NUL", with_trailer(b"X-A: a\x00b"), BAD, CLOSED),
    ("a request line as a trailer", with_trailer(b"GET /admin HTTP/1.1", b"Host: x"), BAD, CLOSED),
    ("a trailer line ended by a bare LF", chunked(b"0\r\nX-A: b\n\r\n"), BAD, CLOSED),
    ("a trailer section of 4096 bytes", with_trailer(*trailer_section_of(4096)), NOT_ALLOWED, KEPT),
    ("a trailer section of 4097 bytes", with_trailer(*trailer_section_of(4097)), BAD, CLOSED),
    ("32 KB of trailer lines", with_trailer(*trailer_section_of(32 * 1024)), BAD, CLOSED),

    # Chunked beside a Content-Length: an invalid one is refused, a valid one closes.
    ("chunked with Content-Length abc", chunked(b"0\r\n\r\n", b"Content-Length: abc\r\n"), BAD, CLOSED),
    ("chunked with Content-Length -1", chunked(b"0\r\n\r\n", b"Content-Length: -1\r\n"), BAD, CLOSED),
    ("chunked with Content-Lengths that differ",
     chunked(b"0\r\n\r\n", b"Content-Length: 3\r\nContent-Length: 4\r\n"), BAD, CLOSED),
    ("chunked with Content-Length 3", chunked(b"3\r\nabc\r\n0\r\n\r\n", b"Content-Length: 3\r\n"), NOT_ALLOWED, CLOSED),
    ("chunked with Content-Length 4", chunked(b"3\r\nabc\r\n0\r\n\r\n", b"Content-Length: 4\r\n"), NOT_ALLOWED, CLOSED),
    ("chunked with Content-Length 0", chunked(b"0\r\n\r\n", b"Content-Length: 0\r\n"), NOT_ALLOWED, CLOSED),
    ("Content-Length before chunked, GET",
     b"GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", OK, CLOSED),

    # Chunk extensions: ignored while they do not outweigh the data (Go's rule).
    ("a short extension", chunked(b"3;name=value\r\nabc\r\n0;x\r\n\r\n"), NOT_ALLOWED, KEPT),
    ("a thousand one-byte chunks with extensions", chunked(fat_extension_chunks(1000, 4)), NOT_ALLOWED, KEPT),
    ("one 4000-byte extension", chunked(fat_extension_chunks(1, 4000)), NOT_ALLOWED, KEPT),
    ("3000-byte extensions on one-byte chunks", chunked(fat_extension_chunks(12, 3000)), BAD, CLOSED),
    ("3000-byte extensions, repeated for 34 MB", chunked(fat_extension_chunks(11_000, 3000)), BAD, CLOSED),
    ("a chunk size line over 4 KB", chunked(fat_extension_chunks(1, 4100)), BAD, CLOSED),

    # Other faults of the chunked framing.
    ("a chunk size that is not hexadecimal", chunked(b"zz\r\nabc\r\n0\r\n\r\n"), BAD, CLOSED),
    ("chunk data longer than its size", chunked(b"3\r\nabcd\r\n0\r\n\r\n"), BAD, CLOSED),
    ("a CR inside a chunk size line", chunked(b"3;a\rb\r\nabc\r\n0\r\n\r\n"), BAD, CLOSED),
    ("a chunk size line ended by a bare LF", chunked(b"3\nabc\r\n0\r\n\r\n"), BAD, CLOSED),

    # Transfer-Encoding on HTTP/1.0: framing in doubt, closed after the answer.
    ("HTTP/1.0 with chunked",
     b"GET /ping HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", OK_10, CLOSED),
    ("HTTP/1.0 with chunked and keep-alive",
     b"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", OK_10, CLOSED),
    ("HTTP/1.0 with chunked, a Content-Length and keep-alive",
     b"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"0\r\n\r\n", OK_10, CLOSED),

    # A CR belongs only before the LF that ends a line.
    ("a line of a lone CR", get(b"X: 1\r\n\r\r\n"), BAD, CLOSED),
    ("a lone CR in a value", get(b"X: a\rb\r\n"), BAD, CLOSED),
    ("a lone CR in the request line", b"GET /ping\r HTTP/1.1\r\nHost: x\r\n\r\n", BAD, CLOSED),

    # What stays as it was: the head limit, the drain of an unread body.
    ("a head at the limit", get(b"X-Pad: " + b"p" * (HEAD_LIMIT - len(get(b"X-Pad: \r\n")))
                                + b"\r\n"), OK, KEPT),
    ("a head one byte over the limit", get(b"X-Pad: " + b"p" * (HEAD_LIMIT + 1 - len(get(b"X-Pad: \r\n")))
                                           + b"\r\n"), TOO_LARGE, CLOSED),
    ("an unread body of 256 KiB", b"GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % DRAIN_LIMIT
     + b"b" * DRAIN_LIMIT, OK, KEPT),
    ("an unread body of 256 KiB and a byte",
     b"GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (DRAIN_LIMIT + 1) + b"b" * (DRAIN_LIMIT + 1),
     OK, CLOSED),
]


class Answers(Incoming):
    """The answers that come back on one connection."""

    def answer(self):
        """(status line, body) of the next answer, or None when the connection ends first."""
        head = self.take_until(b"\r\n\r\n")
        if head is None:
            assert self.data == b"", f"an answer cut inside its head: {self.data[:200]!r}"
            return None
        lines = head.split(b"\r\n")
        fields = dict(line.split(b": ", 1) for line in lines[1:])
        if b"Content-Length" in fields:
            body = self.take(int(fields[b"Content-Length"]))
        else:  # the server's own refusals run to the close
            body = self.take_rest()
        return lines[0], body


def send_all(sock, data):
    """Sends what the server takes; a server that closes early may refuse the rest."""
    try:
        sock.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


@pytest.mark.parametrize("label,request_bytes,status_line,closed", CASES, ids=[c[0] for c in CASES])
def test_pipelined_request_after_each_framing(vandrel, label, request_bytes, status_line, closed):
    with socket.create_connection(("127.0.0.1", vandrel.port), timeout=ANSWER_BOUND) as sock:
        send_all(sock, request_bytes + SECOND)
        answers = Answers(sock)
        first = answers.answer()
        assert first is not None, "no answer to the first request"
        assert first[0] == status_line
        second = answers.answer()
        if closed:
            assert second is None, f"the second request was answered: {second!r}"
            assert answers.ended
        else:
            assert second == (OK, b"ack"), "the second request was not answered on the same connection"


# Heads that a lone CR spoils before any empty line could end them: no more bytes
# come, so the refusal must not wait for the end of the head (or the read timeout).
LONE_CR_HEADS = [
    ("a line of a lone CR", b"GET /ping HTTP/1.1\r\nHost: x\r\nX: 1\r\n\r\r\n"),
    ("a lone CR before the request line", b"\rGET /ping HTTP/1.1\r\n"),
    ("a lone CR in an unfinished field", b"GET /ping HTTP/1.1\r\nHost: x\r\nX: a\rb"),
]


@pytest.mark.parametrize("label,head", LONE_CR_HEADS, ids=[c[0] for c in LONE_CR_HEADS])
def test_a_lone_cr_is_refused_at_once(vandrel, label, head):
    with socket.create_connection(("127.0.0.1", vandrel.port), timeout=ANSWER_BOUND) as sock:
        send_all(sock, head)
        answers = Answers(sock)
        first = answers.answer()
        assert first is not None, "no answer to the head"
        assert first[0] == BAD
        assert answers.answer() is None
        assert answers.ended
