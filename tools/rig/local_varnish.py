"""varnish from Debian's packages, on a free loopback port, as a cache in front of one backend
(a LocalNginx, say), with its built-in rules: a reply without cache headers is kept for the
default 120 s (or `ttl` seconds), one marked no-cache is not kept. Its work folder holds
everything it writes; it stops with close()."""

import os
import shutil
import socket
import subprocess
import time

from local_nginx import free_port

VARNISHD = "/usr/sbin/varnishd"


class LocalVarnish:
    """Caches http://`backend`/ (host:port) at http://127.0.0.1:<port>/."""

    def __init__(self, backend, work, ttl=None):
        if not os.path.isfile(VARNISHD):
            raise RuntimeError("varnishd is missing: tools/install-deps.sh installs varnish")
        os.makedirs(work, exist_ok=True)
        self.work = os.path.abspath(work)
        self.port = free_port()
        # varnishd keeps its shared memory and compiled rules in a folder of its own, which it
        # hands to its own user.
        self.folder = os.path.join(self.work, "varnish")
        shutil.rmtree(self.folder, ignore_errors=True)
        self.errors = open(os.path.join(self.work, "varnish.log"), "wb")
        self.process = subprocess.Popen(
            [VARNISHD, "-F", "-a", "127.0.0.1:%d" % self.port, "-b", backend, "-n", self.folder,
             "-s", "malloc,256m", "-T", "none"] +
            ([] if ttl is None else ["-p", "default_ttl=%d" % ttl]),
            stdout=self.errors, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.close()
                    with open(os.path.join(self.work, "varnish.log"), "rb") as f:
                        raise RuntimeError("varnishd did not start: " +
                                           f.read().decode(errors="replace"))
                time.sleep(0.1)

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
        self.errors.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
