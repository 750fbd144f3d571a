"""nginx from Debian's packages, on a free loopback port, serving a folder: for the demo, the
download test against a real server and the benchmark. Everything it writes stays in one work
folder; the server stops with close()."""

import os
import socket
import subprocess
import time

CONFIG = """worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log {work}/access.log;
    client_body_temp_path {work}/client_body;
    proxy_temp_path {work}/proxy;
    sendfile on;
    keepalive_requests 1000;
    types {{ application/octet-stream exe dll pak bmp; text/plain ini txt; }}
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {root};
{extra}
    }}
}}
"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class LocalNginx:
    """Serves `root` at http://127.0.0.1:<port>/. `extra` holds more server-block directives,
    such as `location` blocks with `return 302 ...;` or `limit_rate`."""

    def __init__(self, root, work, extra=""):
        os.makedirs(work, exist_ok=True)
        self.work = os.path.abspath(work)
        self.port = free_port()
        config = os.path.join(self.work, "nginx.conf")
        with open(config, "w") as f:
            f.write(CONFIG.format(work=self.work, port=self.port, root=os.path.abspath(root),
                                  extra=extra))
        self.process = subprocess.Popen(
            ["/usr/sbin/nginx", "-p", self.work, "-c", config, "-g", "daemon off; user root;"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.close()
                    raise RuntimeError("nginx did not start: " +
                                       self.process.stderr.read().decode(errors="replace"))
                time.sleep(0.05)

    @property
    def host(self):
        return "127.0.0.1:%d" % self.port

    def access_log(self):
        path = os.path.join(self.work, "access.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stderr:
            self.process.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
