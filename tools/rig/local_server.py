"""A server program from Debian's packages on a free loopback port: started in the foreground in
a session of its own, with what it prints kept in a file of its work folder, and stopped with
close(). The rig's nginx, apache2 and varnish, and the server measurements, start theirs
through it."""

import os
import socket
import subprocess
import time


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class LocalServer:
    """Runs the program `argv(port)` (a port chosen here) and waits up to `start_seconds` for it
    to take connections on 127.0.0.1:<port>."""

    def __init__(self, name, argv, work, env=None, start_seconds=15):
        os.makedirs(work, exist_ok=True)
        self.name = name
        self.work = os.path.abspath(work)
        self.port = free_port()
        self.output_path = os.path.join(self.work, name.split()[0] + ".out")
        self.output = open(self.output_path, "wb")
        self.process = subprocess.Popen(argv(self.port), stdout=self.output,
                                        stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                        start_new_session=True,
                                        env=dict(os.environ, **(env or {})))
        deadline = time.monotonic() + start_seconds
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.close()
                    with open(self.output_path, "rb") as f:
                        printed = f.read().decode(errors="replace")
                    raise RuntimeError("%s did not start: %s" % (name, printed))
                time.sleep(0.05)

    @property
    def host(self):
        return "127.0.0.1:%d" % self.port

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
