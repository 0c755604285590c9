"""A loopback TCP forwarder that can cut and slow the path to a database, for the chaos
soak (scripts/chaos_soak.py).

  /usr/bin/python3 scripts/tcp_forwarder.py LISTEN_PORT TARGET_PORT

Listens on 127.0.0.1:LISTEN_PORT and joins each connection to 127.0.0.1:TARGET_PORT.
It prints "ready" once it listens, then takes one command a line on standard input:

  refuse     closes the listener (new connections are refused) and resets every
             forwarded connection: a database host that went down
  blackhole  forwards nothing either way: bytes in flight wait, new connections are
             taken but joined only when the path opens again: a network that drops
             every packet for a while
  open       ends either cut: listens again, and lets the held bytes and
             connections through
  delay MS   holds each piece of the database's replies MS milliseconds before
             passing it on (0: none), which adds MS to every round trip

Each command is answered with a line "ok <command>". The forwarder ends when its
standard input closes.
"""
import asyncio
import socket
import sys
import time

PIECE = 256 * 1024
# Pieces of one direction waiting for their delay: the bound keeps a slowed reply
# stream from piling up in this process; the sender then waits in TCP.
QUEUED_PIECES = 64


class Path:
    """The forwarder's state, shared by every connection."""

    def __init__(self):
        self.delay = 0.0
        self.open = asyncio.Event()
        self.open.set()
        self.pairs = set()


async def pump(reader, writer, path, delayed):
    """Copies one direction until its end; the replies wait `path.delay` when `delayed`."""
    queue = asyncio.Queue(QUEUED_PIECES)

    async def send():
        while True:
            due, piece = await queue.get()
            if piece is None:
                break
            wait = due - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
            await path.open.wait()
            writer.write(piece)
            await writer.drain()

    sender = asyncio.create_task(send())
    try:
        while True:
            await path.open.wait()
            piece = await reader.read(PIECE)
            if not piece:
                break
            await queue.put((time.monotonic() + (path.delay if delayed else 0.0), piece))
        await queue.put((0.0, None))
        await sender
    finally:
        sender.cancel()
        if writer.can_write_eof():
            try:
                writer.write_eof()
            except OSError:
                pass


async def forward(client_reader, client_writer, path, target):
    await path.open.wait()
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
    except OSError:
        client_writer.close()
        return
    pair = (client_writer, server_writer)
    path.pairs.add(pair)
    try:
        await asyncio.gather(pump(client_reader, server_writer, path, False),
                             pump(server_reader, client_writer, path, True))
    except (OSError, asyncio.CancelledError):
        pass
    finally:
        path.pairs.discard(pair)
        for writer in pair:
            writer.close()


def reset(writer):
    """Closes a connection with a reset, as a host that went down leaves it."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        except OSError:
            pass
    writer.transport.abort()


async def main(listen, target):
    path = Path()

    async def serve():
        return await asyncio.start_server(lambda r, w: forward(r, w, path, target), "127.0.0.1", listen,
                                          reuse_address=True, backlog=512)

    server = await serve()
    print("ready", flush=True)
    loop = asyncio.get_running_loop()
    commands = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(commands), sys.stdin)
    while True:
        line = (await commands.readline()).decode().strip()
        if not line:
            break
        word, *rest = line.split()
        if word == "refuse":
            if server is not None:
                server.close()
                server = None
            for pair in list(path.pairs):
                for writer in pair:
                    reset(writer)
        elif word == "blackhole":
            path.open.clear()
        elif word == "open":
            if server is None:
                server = await serve()
            path.open.set()
        elif word == "delay":
            path.delay = float(rest[0]) / 1000
        else:
            print(f"unknown command {line!r}", flush=True)
            continue
        print(f"ok {line}", flush=True)
    if server is not None:
        server.close()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2])))
