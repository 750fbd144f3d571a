"""apache2 from Debian's packages, on a free loopback port, serving a folder with apache's own
defaults (kept connections, 100 requests each after the first, ranges): for the benchmarks'
second server. Everything it writes stays in one work folder; it stops with close()."""

import os
import socket
import subprocess
import time

from local_nginx import free_port

MODULES = "/usr/lib/apache2/modules/"
CONFIG = """LoadModule mpm_event_module {modules}mod_mpm_event.so
LoadModule authz_core_module {modules}mod_authz_core.so
Listen 127.0.0.1:{port}
ServerName 127.0.0.1
User www-data
Group www-data
PidFile {work}/apache2.pid
ErrorLog {work}/error.log
DefaultRuntimeDir {work}
DocumentRoot {root}
<Directory {root}>
    Require all granted
</Directory>
"""


class LocalApache:
    """Serves `root` (which the user www-data must be able to read) at http://127.0.0.1:<port>/."""

    def __init__(self, root, work):
        os.makedirs(work, exist_ok=True)
        self.work = os.path.abspath(work)
        self.port = free_port()
        config = os.path.join(self.work, "apache2.conf")
        with open(config, "w") as f:
            f.write(CONFIG.format(modules=MODULES, port=self.port, work=self.work,
                                  root=os.path.abspath(root)))
        self.process = subprocess.Popen(["/usr/sbin/apache2", "-f", config, "-DFOREGROUND"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        start_new_session=True)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.close()
                    raise RuntimeError("apache2 did not start: " +
                                       self.process.stderr.read().decode(errors="replace"))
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
        if self.process.stderr:
            self.process.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
