#!/usr/bin/python3
"""A delaying proxy on loopback that makes a local server look like one across a real network:
every piece of data, in each direction, arrives half a round trip after it was sent, and each
direction is one line of a fixed bandwidth that all connections share. A new connection costs a
round trip before the client's first byte can travel, as the TCP handshake does. The machines the
benchmarks run on have no netem queueing discipline, so the line is simulated here.

The line: each direction keeps a sending clock shared by every connection (a token bucket of no
depth): a piece of n bytes starts when the line has sent everything queued before it, takes
n / bandwidth on the line, and arrives half a round trip after it has been sent. Each connection
holds at most a bandwidth-delay product (plus a little) in flight per direction and stops reading
from its source until the line has delivered some; the client's own TCP window is not simulated,
it counts as large enough.

The proxy also reads the HTTP/1.1 requests and replies that go through it (requests without a
body, replies framed by Content-Length or by the end of the connection, as a static file server
sends them) to count what each path cost: the bytes of its reply bodies and the time from the
start of its request to the last byte delivered. It can cut the first reply of a given path after
a given fraction of its body: the client gets exactly those bytes and then the end of the
connection, as if the line had dropped.

Standard library only. The benchmark (wan_bench.py) runs it in a thread of its own; by hand:

    python3 tools/bench/wan_proxy.py --upstream 127.0.0.1:8080 --rtt-ms 100 --mbit 100
"""

import argparse
import asyncio
import collections
import threading

# Bytes read from a source at a time: at 100 Mbit/s a piece takes 2.6 ms on the line.
PIECE = 32 * 1024
# What each connection may have in flight per direction beyond the bandwidth-delay product.
SLACK = 256 * 1024
# The longest reply head the proxy reads; a longer one is passed on without being counted.
MAX_HEAD = 64 * 1024

END = object()  # the source has closed its side: the end travels like data
CUT = object()  # the line drops here: the connection ends once the bytes before it are delivered


class Dropped(Exception):
    """The connection ends at once: a cut, or one end went away."""


class Line:
    """One direction of the simulated line."""

    def __init__(self, bytes_per_second, one_way):
        self.rate = bytes_per_second
        self.one_way = one_way
        self.free_at = 0.0

    def send(self, now, size):
        """When `size` bytes handed to the line at `now` arrive at the other end."""
        start = max(now, self.free_at)
        self.free_at = start + size / self.rate
        return self.free_at + self.one_way


class Transfer:
    """One reply as the proxy saw it: the path asked for, its status, the body bytes passed on,
    the start of its request (the connection's start for the first request on a connection,
    whose handshake is part of its cost) and when its last byte was delivered."""

    def __init__(self, path, started):
        self.path = path
        self.started = started
        self.status = None
        self.length = None
        self.body = 0
        self.ended = None
        self.cut = False

    def seconds(self):
        return None if self.ended is None else self.ended - self.started


class Requests:
    """The requests a client sends on one connection, read from its byte stream: the paths in
    order, each with when it began."""

    def __init__(self, accepted):
        self.accepted = accepted
        self.buffer = bytearray()
        self.pending = collections.deque()
        self.first = True
        self.readable = True

    def feed(self, data, now):
        if not self.readable:
            return
        self.buffer += data
        while True:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                if len(self.buffer) > MAX_HEAD:
                    self.readable = False
                return
            head = bytes(self.buffer[:end])
            del self.buffer[:end + 4]
            words = head.split(b"\r\n", 1)[0].split(b" ")
            path = words[1].decode("latin-1") if len(words) == 3 else "?"
            self.pending.append(Transfer(path, self.accepted if self.first else now))
            self.first = False


class Replies:
    """The replies on one connection, read from the server's byte stream and matched to its
    requests in order. Cuts the first reply to the cut path after its share of the body."""

    def __init__(self, requests, proxy):
        self.requests = requests
        self.proxy = proxy
        self.head = bytearray()
        self.current = None
        self.left = None  # body bytes still to come; -1: until the connection ends
        self.cut_left = None
        self.readable = True

    def feed(self, data):
        """Returns the bytes to pass on, whether the line drops after them, and the transfers
        whose last byte they hold."""
        if not self.readable:
            return data, False, []
        ended = []
        i = 0
        while i < len(data):
            if self.current is None:
                before = len(self.head)
                self.head += data[i:]
                end = self.head.find(b"\r\n\r\n")
                if end < 0:
                    if len(self.head) > MAX_HEAD:
                        self.readable = False
                    return data, False, ended
                i += end + 4 - before
                head = bytes(self.head[:end])
                del self.head[:]
                if not self.start_reply(head):
                    return data, False, ended
                if self.left == 0:
                    ended.append(self.end_reply())
                continue
            take = len(data) - i if self.left < 0 else min(self.left, len(data) - i)
            cut = self.cut_left is not None and take >= self.cut_left
            if cut:
                take = self.cut_left
            self.current.body += take
            i += take
            if self.cut_left is not None:
                self.cut_left -= take
            if cut:
                self.current.cut = True
                ended.append(self.end_reply())
                return data[:i], True, ended
            if self.left > 0:
                self.left -= take
                if self.left == 0:
                    ended.append(self.end_reply())
        return data, False, ended

    def start_reply(self, head):
        """Reads a reply head; False when the stream can no longer be followed."""
        lines = head.split(b"\r\n")
        words = lines[0].split(b" ", 2)
        if len(words) < 2 or not words[1].isdigit() or not self.requests.pending:
            self.readable = False
            return False
        status = int(words[1])
        if 100 <= status < 200 and status != 101:
            return True  # an interim reply: the final one follows
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers[name.strip().lower()] = value.strip()
        if b"transfer-encoding" in headers:
            self.readable = False
            return False
        transfer = self.requests.pending.popleft()
        transfer.status = status
        self.proxy.transfers.append(transfer)
        self.current = transfer
        if status in (204, 304):
            self.left = 0
        elif b"content-length" in headers:
            self.left = int(headers[b"content-length"])
            transfer.length = self.left
        else:
            self.left = -1
        if (transfer.path == self.proxy.cut_path and status == 200 and self.left > 0
                and not self.proxy.cut_done):
            self.proxy.cut_done = True
            self.cut_left = int(self.left * self.proxy.cut_fraction)
        return True

    def end_reply(self):
        transfer, self.current, self.left, self.cut_left = self.current, None, None, None
        return transfer


class Pipe:
    """One direction of one connection: pieces waiting for their arrival time, and the bytes
    not yet delivered, which hold back further reading."""

    def __init__(self, cap):
        self.cap = cap
        self.pieces = asyncio.Queue()
        self.pending = 0
        self.last_due = 0.0
        self.room = asyncio.Event()
        self.room.set()

    def put(self, due, piece, ending=()):
        """Queues a piece to arrive at `due` (not before the pieces queued earlier); `ending`:
        the transfers whose last byte it holds, to be stamped when it is delivered."""
        self.last_due = max(self.last_due, due)
        if isinstance(piece, (bytes, bytearray)):
            self.pending += len(piece)
            if self.pending >= self.cap:
                self.room.clear()
        self.pieces.put_nowait((self.last_due, piece, ending))

    def delivered(self, size):
        self.pending -= size
        if self.pending < self.cap:
            self.room.set()


class Proxy:
    """The proxy, listening on a free loopback port, in a thread of its own with its own event
    loop. `cut`: (path, fraction), the first 200 reply to `path` is cut after that fraction of
    its body. The counters (bytes delivered each way, connections, transfers) are read with
    snapshot()."""

    def __init__(self, upstream, rtt_ms, mbit, cut=None):
        host, _, port = upstream.rpartition(":")
        self.upstream = (host, int(port))
        self.rtt = rtt_ms / 1000.0
        self.rate = mbit * 1e6 / 8
        self.cut_path, self.cut_fraction = cut if cut else (None, None)
        self.cut_done = False
        self.down_bytes = 0
        self.up_bytes = 0
        self.connections = 0
        self.transfers = []
        self.loop = asyncio.new_event_loop()
        self.down = Line(self.rate, self.rtt / 2)
        self.up = Line(self.rate, self.rtt / 2)
        self.cap = int(self.rate * self.rtt) + SLACK
        self.tasks = set()
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(ready,), daemon=True)
        self.thread.start()
        ready.wait()
        if self.error:
            raise self.error

    def _run(self, ready):
        asyncio.set_event_loop(self.loop)
        self.error = None
        try:
            self.server = self.loop.run_until_complete(
                asyncio.start_server(self._serve, "127.0.0.1", 0))
        except OSError as error:
            self.error = error
            ready.set()
            return
        self.port = self.server.sockets[0].getsockname()[1]
        ready.set()
        self.loop.run_forever()
        self.server.close()
        for task in list(self.tasks):
            task.cancel()
        self.loop.run_until_complete(asyncio.gather(*self.tasks, return_exceptions=True))
        self.loop.run_until_complete(self.server.wait_closed())
        self.loop.close()

    @property
    def host(self):
        return "127.0.0.1:%d" % self.port

    def close(self):
        if self.thread.is_alive():
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def snapshot(self):
        """The counters as they are now, read on the proxy's own thread."""
        async def read():
            return {"down_bytes": self.down_bytes, "up_bytes": self.up_bytes,
                    "connections": self.connections, "transfers": list(self.transfers),
                    "cut_done": self.cut_done}
        return asyncio.run_coroutine_threadsafe(read(), self.loop).result()

    async def _serve(self, client_reader, client_writer):
        task = asyncio.current_task()
        self.tasks.add(task)
        accepted = self.loop.time()
        self.connections += 1
        try:
            server_reader, server_writer = await asyncio.open_connection(*self.upstream)
        except OSError:
            client_writer.close()
            self.tasks.discard(task)
            return
        requests = Requests(accepted)
        replies = Replies(requests, self)
        upward, downward = Pipe(self.cap), Pipe(self.cap)
        # The client's first byte can leave only once the handshake's round trip is over.
        opened = accepted + self.rtt
        workers = [
            asyncio.ensure_future(self._read_up(client_reader, upward, requests, opened)),
            asyncio.ensure_future(self._read_down(server_reader, downward, replies)),
            asyncio.ensure_future(self._deliver(upward, server_writer, up=True)),
            asyncio.ensure_future(self._deliver(downward, client_writer, up=False)),
        ]
        try:
            # The connection is over when both directions have delivered their end, or at a cut.
            await asyncio.gather(workers[2], workers[3])
        except (Dropped, asyncio.CancelledError):
            pass
        finally:
            for worker in workers:
                worker.cancel()
            await asyncio.gather(*workers, return_exceptions=True)
            for writer in (client_writer, server_writer):
                writer.close()
            self.tasks.discard(task)

    async def _read_up(self, reader, pipe, requests, opened):
        try:
            while True:
                await pipe.room.wait()
                data = await reader.read(PIECE)
                now = self.loop.time()
                if not data:
                    pipe.put(max(now, opened) + self.up.one_way, END)
                    return
                requests.feed(data, now)
                pipe.put(self.up.send(max(now, opened), len(data)), data)
        except ConnectionError:
            pipe.put(self.loop.time() + self.up.one_way, END)

    async def _read_down(self, reader, pipe, replies):
        try:
            while True:
                await pipe.room.wait()
                data = await reader.read(PIECE)
                now = self.loop.time()
                if not data:
                    until_end = replies.current is not None and replies.left < 0
                    pipe.put(now + self.down.one_way, END, [replies.current] if until_end else ())
                    return
                data, cut, ended = replies.feed(data)
                due = self.down.send(now, len(data)) if data else now + self.down.one_way
                pipe.put(due, data, ended)
                if cut:
                    pipe.put(due, CUT)
                    return
        except ConnectionError:
            pipe.put(self.loop.time() + self.down.one_way, END)

    async def _deliver(self, pipe, writer, up):
        while True:
            due, piece, ending = await pipe.pieces.get()
            delay = due - self.loop.time()
            if delay > 0:
                await asyncio.sleep(delay)
            if piece is CUT:
                raise Dropped()
            try:
                if piece is END:
                    if writer.can_write_eof():
                        writer.write_eof()
                else:
                    writer.write(piece)
                    await writer.drain()
            except OSError as error:
                # A reset or, when the end goes out after the other side has gone, ENOTCONN
                # from the shutdown: either way the connection is over.
                raise Dropped() from error
            now = self.loop.time()
            for transfer in ending:
                transfer.ended = now
            if piece is END:
                return
            pipe.delivered(len(piece))
            if up:
                self.up_bytes += len(piece)
            else:
                self.down_bytes += len(piece)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--upstream", required=True, help="HOST:PORT of the server")
    parser.add_argument("--rtt-ms", type=float, default=100.0, help="round trip (default 100)")
    parser.add_argument("--mbit", type=float, default=100.0,
                        help="bandwidth of each direction in Mbit/s (default 100)")
    options = parser.parse_args()
    with Proxy(options.upstream, options.rtt_ms, options.mbit) as proxy:
        print("proxy at %s, Ctrl-C to stop" % proxy.host, flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
