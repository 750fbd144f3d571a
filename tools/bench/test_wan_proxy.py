#!/usr/bin/python3
"""Checks of the delaying proxy (wan_proxy.py) against a local HTTP/1.1 file server, measured
with a stopwatch: a new connection costs two round trips to its first reply and a reused one
one; a file takes its size over the bandwidth; two connections share the one line; a cut reply
ends after its share of the body and the next one to the same path is whole.

    python3 tools/bench/test_wan_proxy.py

Not part of CI: timing checks need a quiet machine. They take about ten seconds."""

import functools
import http.server
import os
import random
import socket
import tempfile
import threading
import time
import unittest

import wan_proxy

MB = 1000 * 1000
# Timers and the scheduler add a little to every delay (5 % and this many seconds at most); the
# proxy must never take less.
LATE = 0.06


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        """A cut drops the connection while the server still writes: that is no fault."""


def read_reply(sock):
    """Reads one reply framed by Content-Length; returns (status, body). The body is shorter
    than its length when the connection ends early."""
    head = b""
    while b"\r\n\r\n" not in head:
        data = sock.recv(4096)
        if not data:
            raise ConnectionError("connection ended in the reply head")
        head += data
    head, _, body = head.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    length = next(int(line.split(b":")[1]) for line in lines
                  if line.lower().startswith(b"content-length:"))
    chunks = [body]
    got = len(body)
    while got < length:
        data = sock.recv(min(1 << 20, length - got))
        if not data:
            break
        chunks.append(data)
        got += len(data)
    return int(lines[0].split()[1]), b"".join(chunks)


def get(sock, path):
    sock.sendall(b"GET /%s HTTP/1.1\r\nHost: bench\r\n\r\n" % path.encode())
    return read_reply(sock)


class ProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        generator = random.Random(5)
        cls.files = {"small.bin": generator.randbytes(1000), "one.bin": generator.randbytes(MB),
                     "two.bin": generator.randbytes(2 * MB)}
        for name, data in cls.files.items():
            with open(os.path.join(cls.folder.name, name), "wb") as f:
                f.write(data)
        cls.server = Server(
            ("127.0.0.1", 0), functools.partial(Handler, directory=cls.folder.name))
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()
        cls.upstream = "127.0.0.1:%d" % cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        cls.folder.cleanup()

    def connect(self, proxy):
        host, port = proxy.host.split(":")
        return socket.create_connection((host, int(port)))

    def assertTook(self, seconds, expected):
        self.assertGreaterEqual(seconds, expected - 0.005)
        self.assertLessEqual(seconds, expected * 1.05 + LATE)

    def test_new_connection_costs_a_round_trip_and_each_request_another(self):
        with wan_proxy.Proxy(self.upstream, rtt_ms=200, mbit=1000) as proxy:
            began = time.monotonic()
            with self.connect(proxy) as sock:
                self.assertEqual(get(sock, "small.bin"), (200, self.files["small.bin"]))
                first = time.monotonic()
                self.assertEqual(get(sock, "small.bin"), (200, self.files["small.bin"]))
                second = time.monotonic()
            self.assertTook(first - began, 0.4)
            self.assertTook(second - first, 0.2)
            transfers = proxy.snapshot()["transfers"]
        # The proxy's own account: the first from the connection's start, the second from its
        # request.
        self.assertEqual([(t.path, t.status, t.body) for t in transfers],
                         [("/small.bin", 200, 1000)] * 2)
        self.assertTook(transfers[0].seconds(), 0.4)
        self.assertTook(transfers[1].seconds(), 0.2)

    def test_a_file_takes_its_size_over_the_bandwidth(self):
        # 16 Mbit/s: 2 MB take 1 s on the line, plus the handshake's and the request's round trip.
        with wan_proxy.Proxy(self.upstream, rtt_ms=20, mbit=16) as proxy:
            began = time.monotonic()
            with self.connect(proxy) as sock:
                self.assertEqual(get(sock, "two.bin"), (200, self.files["two.bin"]))
            seconds = time.monotonic() - began
            down = proxy.snapshot()["down_bytes"]
        self.assertTook(seconds, down * 8 / 16e6 + 0.04)

    def test_connections_share_the_line(self):
        with wan_proxy.Proxy(self.upstream, rtt_ms=20, mbit=16) as proxy:
            results = []

            def fetch():
                with self.connect(proxy) as sock:
                    results.append(get(sock, "one.bin"))

            began = time.monotonic()
            threads = [threading.Thread(target=fetch) for _ in range(2)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            seconds = time.monotonic() - began
            down = proxy.snapshot()["down_bytes"]
        self.assertEqual(results, [(200, self.files["one.bin"])] * 2)
        self.assertTook(seconds, down * 8 / 16e6 + 0.04)

    def test_the_first_reply_to_the_cut_path_ends_after_its_share(self):
        with wan_proxy.Proxy(self.upstream, rtt_ms=10, mbit=1000, cut=("/one.bin", 0.6)) as proxy:
            with self.connect(proxy) as sock:
                status, body = get(sock, "one.bin")
                self.assertEqual(sock.recv(1), b"")
            self.assertEqual((status, body), (200, self.files["one.bin"][:600000]))
            with self.connect(proxy) as sock:
                self.assertEqual(get(sock, "one.bin"), (200, self.files["one.bin"]))
                self.assertEqual(get(sock, "one.bin"), (200, self.files["one.bin"]))
            transfers = proxy.snapshot()["transfers"]
        self.assertEqual([(t.path, t.body, t.cut) for t in transfers],
                         [("/one.bin", 600000, True), ("/one.bin", MB, False),
                          ("/one.bin", MB, False)])


if __name__ == "__main__":
    unittest.main()
