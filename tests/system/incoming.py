"""Reading the bytes that come back on one raw connection, as they are needed: for
the tests that speak HTTP over a bare socket and check where each answer ends."""

CHUNK = 64 * 1024


class Incoming:
    """Bytes from one connection, read as they are needed; `ended` once the peer has
    closed it (or reset it)."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""
        self.ended = False

    def more(self):
        try:
            piece = self.sock.recv(CHUNK)
        except ConnectionResetError:
            piece = b""
        if not piece:
            self.ended = True
        self.data += piece
        return bool(piece)

    def take_until(self, mark):
        """What comes before `mark` (which is consumed), or None when the connection
        ends first."""
        while mark not in self.data:
            if not self.more():
                return None
        taken, self.data = self.data.split(mark, 1)
        return taken

    def take(self, count):
        """The next `count` bytes, or None when the connection ends first."""
        while len(self.data) < count:
            if not self.more():
                return None
        taken, self.data = self.data[:count], self.data[count:]
        return taken

    def take_rest(self):
        """Everything until the connection ends."""
        while self.more():
            pass
        taken, self.data = self.data, b""
        return taken
