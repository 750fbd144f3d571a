"""apache2 from Debian's packages, on a free loopback port, serving a folder with apache's own
defaults (kept connections, 100 requests each after the first, ranges): for the benchmarks'
second server. Everything it writes stays in one work folder; it stops with close()."""

import os

from local_server import LocalServer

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


class LocalApache(LocalServer):
    """Serves `root` (which the user www-data must be able to read) at http://127.0.0.1:<port>/."""

    def __init__(self, root, work):
        def argv(port):
            config = os.path.join(os.path.abspath(work), "apache2.conf")
            with open(config, "w") as f:
                f.write(CONFIG.format(modules=MODULES, port=port, work=os.path.abspath(work),
                                      root=os.path.abspath(root)))
            return ["/usr/sbin/apache2", "-f", config, "-DFOREGROUND"]

        super().__init__("apache2", argv, work)
