"""squid from Debian's packages, on a free loopback port, as a reverse proxy (an accelerator) in
front of one backend (a LocalNginx, say). The configuration only makes it an accelerator that
takes every request; its cache keeps squid's defaults: no disk cache, 256 MB of memory
(`cache_mem`) holding objects of up to 512 KB each (`maximum_object_size_in_memory`), and the
freshness estimate of 20 % of the time since Last-Modified, up to 3 days (`refresh_pattern`). Its work folder holds everything it writes; it stops
with close()."""

import os
import shutil

from local_server import LocalServer

CONFIG = """
http_port 127.0.0.1:{port} accel defaultsite=update.calvenor.example no-vhost
cache_peer {backend_host} parent {backend_port} 0 no-query originserver name=origin
cache_peer_access origin allow all
http_access allow all
cache_effective_user proxy
pid_filename {folder}/squid.pid
cache_log {folder}/cache.log
access_log none
coredump_dir {folder}
"""


class LocalSquid(LocalServer):
    """Caches http://`backend`/ (host:port) at http://127.0.0.1:<port>/."""

    def __init__(self, backend, work):
        # squid drops to its own user, which must be able to write its folder.
        folder = os.path.join(os.path.abspath(work), "squid")
        os.makedirs(folder)
        shutil.chown(folder, "proxy", "proxy")
        backend_host, _, backend_port = backend.rpartition(":")

        def argv(port):
            config = os.path.join(folder, "squid.conf")
            with open(config, "w") as f:
                f.write(CONFIG.format(port=port, backend_host=backend_host,
                                      backend_port=backend_port, folder=folder))
            return ["/usr/sbin/squid", "-N", "-f", config]

        super().__init__("squid", argv, work)
