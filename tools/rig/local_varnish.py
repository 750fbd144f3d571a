"""varnish from Debian's packages, on a free loopback port, as a cache in front of one backend
(a LocalNginx, say), with its built-in rules: a reply without cache headers is kept for the
default 120 s (or `ttl` seconds), one marked no-cache is not kept. Its store is 256 MiB of memory
(`-s malloc,256m`, as Debian's service starts it), or `storage` (None: varnishd's own default,
`default,100m`). Its work folder holds
everything it writes; it stops with close()."""

import os
import shutil

from local_server import LocalServer

VARNISHD = "/usr/sbin/varnishd"


class LocalVarnish(LocalServer):
    """Caches http://`backend`/ (host:port) at http://127.0.0.1:<port>/."""

    def __init__(self, backend, work, ttl=None, storage="malloc,256m"):
        if not os.path.isfile(VARNISHD):
            raise RuntimeError("varnishd is missing: tools/install-deps.sh installs varnish")
        # varnishd keeps its shared memory and compiled rules in a folder of its own, which it
        # hands to its own user.
        folder = os.path.join(os.path.abspath(work), "varnish")
        shutil.rmtree(folder, ignore_errors=True)
        super().__init__(
            "varnishd",
            lambda port: [VARNISHD, "-F", "-a", "127.0.0.1:%d" % port, "-b", backend,
                          "-n", folder, "-T", "none"] +
            ([] if storage is None else ["-s", storage]) +
            ([] if ttl is None else ["-p", "default_ttl=%d" % ttl]),
            work, start_seconds=30)
