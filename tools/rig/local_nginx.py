"""nginx from Debian's packages, on a free loopback port, serving a folder: for the demo, the
download test against a real server and the benchmark. Everything it writes stays in one work
folder; the server stops with close()."""

import os

from local_server import LocalServer

CONFIG = """worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log {work}/access.log;
    log_format bytes '$request_length $bytes_sent $status "$request"';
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


class LocalNginx(LocalServer):
    """Serves `root` at http://127.0.0.1:<port>/. `extra` holds more server-block directives,
    such as `location` blocks with `return 302 ...;` or `limit_rate`; `access_log PATH bytes;`
    there logs each request's size and the bytes sent for it, heads included."""

    def __init__(self, root, work, extra=""):
        def argv(port):
            config = os.path.join(os.path.abspath(work), "nginx.conf")
            with open(config, "w") as f:
                f.write(CONFIG.format(work=os.path.abspath(work), port=port,
                                      root=os.path.abspath(root), extra=extra))
            return ["/usr/sbin/nginx", "-p", os.path.abspath(work), "-c", config,
                    "-g", "daemon off; user root;"]

        super().__init__("nginx", argv, work)

    def access_log(self):
        path = os.path.join(self.work, "access.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
