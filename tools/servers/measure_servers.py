#!/usr/bin/python3
"""What Debian's web servers and caches do with the launcher's requests, each measured with a few
requests over plain sockets on loopback:

    python3 tools/servers/measure_servers.py [--skip-expiry]

Servers (nginx, apache2, busybox httpd, lighttpd, caddy, python's http.server), each started
with a configuration of its own that keeps its defaults, in a scratch folder, serving a file of
64 KiB:
  kept     whether a second request on the connection of the first is answered;
  cap      how many requests one connection carries before the server closes it (up to 5,000);
  a-b      the answer to "Range: bytes=100-199": status, Content-Range, and whether the body is
           those 100 bytes;
  past end the answer to a range that starts past the file's end;
  at once  four range requests sent together on one connection (HTTP/1.1 pipelining): whether
           each is answered, in order, with its own bytes;
  a-b,c-d  the answer to "Range: bytes=100-199,300-399": multipart/byteranges, one range, the
           whole file, or a refusal.
lighttpd is also given a keep-alive timeout of 1.5 s, to see whether it takes fractions.

Caches (varnish and squid, as reverse proxies in front of nginx, whose manifest goes out with
Cache-Control: no-cache): the manifest and the file are fetched through each, then both are
changed in place on the server (the file's size kept) and fetched again, together with the two
ranges above. Last, unless --skip-expiry, it asks both caches every 5 s for up to 130 s and says
when each first gives the file's new bytes. Needs root (the servers drop to their users) and the
packages: nginx-light apache2 busybox lighttpd caddy squid varnish.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "rig"))
from local_apache import LocalApache  # noqa: E402
from local_nginx import LocalNginx  # noqa: E402
from local_server import LocalServer  # noqa: E402
from local_squid import LocalSquid  # noqa: E402
from local_varnish import LocalVarnish  # noqa: E402

FOLDER = "/listen/Calvenor/"
FILE = FOLDER + "data.pak"
MANIFEST = FOLDER + "VersionInfo.ini"
SIZE = 64 * 1024
CAP_LIMIT = 5000
NO_CACHE = ("location = /listen/Calvenor/VersionInfo.ini { add_header Cache-Control no-cache; }")


def content(seed):
    return bytes((i * 7 + seed * 31 + (i >> 8)) & 0xFF for i in range(SIZE))


def request(path, *headers):
    lines = ["GET %s HTTP/1.1" % path, "Host: update.calvenor.example",
             "Accept-Encoding: identity"] + list(headers)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


class Connection:
    """One client connection that reads replies framed by Content-Length."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buffer = b""

    def close(self):
        self.sock.close()

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        self.buffer += data

    def get(self, path, *headers):
        """(status, headers as {lower name: value}, body); ConnectionError when the server
        closed the connection instead of answering."""
        try:
            self.sock.sendall(request(path, *headers))
        except OSError as error:
            raise ConnectionError(str(error))
        while b"\r\n\r\n" not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        fields = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            fields[name.strip().lower()] = value.strip()
        length = int(fields.get("content-length", "0"))
        while len(self.buffer) < length:
            self._fill()
        body, self.buffer = self.buffer[:length], self.buffer[length:]
        return status, fields, body

    def closed_by_server(self, wait=2.0):
        self.sock.settimeout(wait)
        try:
            return self.sock.recv(1) == b""
        except socket.timeout:
            return False
        except OSError:
            return True


def one(port, path, *headers):
    connection = Connection(port)
    try:
        return connection.get(path, *headers)
    finally:
        connection.close()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def apache2(root, work):
    return LocalApache(root, os.path.join(work, "apache2"))


def busybox(root, work):
    return LocalServer("busybox httpd", lambda port: ["busybox", "httpd", "-f", "-p",
                                                      "127.0.0.1:%d" % port, "-h", root], work)


def lighttpd(root, work, idle=None):
    os.makedirs(work, exist_ok=True)

    def argv(port):
        config = write(os.path.join(work, "lighttpd.conf"), """
server.document-root = "{root}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{work}/lighttpd-error.log"
{idle}
""".format(root=root, port=port, work=work,
           idle="" if idle is None else "server.max-keep-alive-idle = %s" % idle))
        return ["/usr/sbin/lighttpd", "-D", "-f", config]
    return LocalServer("lighttpd", argv, work)


def caddy(root, work):
    def argv(port):
        config = write(os.path.join(work, "Caddyfile"), """{{
    admin off
}}
http://:{port} {{
    root * {root}
    file_server
}}
""".format(port=port, root=root))
        return ["/usr/bin/caddy", "run", "--config", config, "--adapter", "caddyfile"]
    return LocalServer("caddy", argv, work, env={"HOME": work, "XDG_DATA_HOME": work,
                                                 "XDG_CONFIG_HOME": work})


def python_server(root, work):
    return LocalServer("python http.server", lambda port: [
        "/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", root,
        str(port)], work)


def varnish(origin, work):
    return LocalVarnish("127.0.0.1:%d" % origin, os.path.join(work, "varnish"))


def squid(origin, work):
    return LocalSquid("127.0.0.1:%d" % origin, work)


def describe(reply, expected, old=None):
    """A reply to a range request; `expected` the bytes asked for, `old` the same bytes of the
    file before it was changed, when it was."""
    status, fields, body = reply
    text = "%d" % status
    if "content-range" in fields:
        text += " " + fields["content-range"]
    if status == 206:
        text += ", body %s" % ("exact" if body == expected else "of the OLD file" if body == old
                               else "WRONG (%d bytes)" % len(body))
    elif status == 200:
        text += ", whole file" if len(body) == SIZE else ", %d bytes" % len(body)
    return text


def kept_and_cap(port):
    connection = Connection(port)
    answered = 0
    first_close = None
    try:
        while answered < CAP_LIMIT:
            status, fields, _ = connection.get(MANIFEST)
            if answered == 0:
                first_close = fields.get("connection", "")
            answered += 1
    except (ConnectionError, OSError):
        pass
    finally:
        connection.close()
    kept = "yes" if answered > 1 else "no (Connection: %s)" % (first_close or "-")
    cap = "none seen in %d" % CAP_LIMIT if answered >= CAP_LIMIT else "%d" % answered
    return kept, cap


def ranges(port, data):
    a_b = describe(one(port, FILE, "Range: bytes=100-199"), data[100:200])
    past = describe(one(port, FILE, "Range: bytes=%d-" % (SIZE + 100)), b"")
    return a_b, past


def receive_all(port, data, wait=3.0):
    """Sends `data` on a new connection and returns what comes back until the server closes it
    or nothing more comes for `wait` seconds, and whether it closed."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    received, closed = b"", False
    try:
        sock.sendall(data)
        sock.settimeout(wait)
        while True:
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                break
            except OSError:
                closed = True
                break
            if not chunk:
                closed = True
                break
            received += chunk
    finally:
        sock.close()
    return received, closed


def split_replies(data):
    """The replies in `data` as (status, headers, body), framed by Content-Length or chunked,
    as far as they are whole."""
    replies = []
    while b"\r\n\r\n" in data:
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        fields = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            fields[name.strip().lower()] = value.strip()
        if fields.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                if b"\r\n" not in rest:
                    return replies
                size_line, rest = rest.split(b"\r\n", 1)
                size = int(size_line.split(b";")[0], 16)
                if size == 0:
                    if b"\r\n\r\n" not in b"\r\n" + rest:
                        return replies
                    rest = (b"\r\n" + rest).split(b"\r\n\r\n", 1)[1]
                    break
                if len(rest) < size + 2:
                    return replies
                body, rest = body + rest[:size], rest[size + 2:]
        else:
            length = int(fields.get("content-length", "0"))
            if len(rest) < length:
                return replies
            body, rest = rest[:length], rest[length:]
        replies.append((status, fields, body))
        data = rest
    return replies


def pipelined(port, data):
    """Four requests sent at once on one connection, each for other bytes: how many replies
    come, whether each answers its own request, and what the server does after them."""
    asked = [("Range: bytes=0-99", data[0:100]), ("Range: bytes=100-199", data[100:200]),
             ("Range: bytes=200-299", data[200:300]), ("Range: bytes=300-399", data[300:400])]
    received, closed = receive_all(port, b"".join(request(FILE, header) for header, _ in asked))
    replies = split_replies(received)
    own = sum(1 for (_, expected), (status, _, body) in zip(asked, replies)
              if status == 206 and body == expected)
    if own == len(asked):
        text = "all 4 in order"
    else:
        text = "%d of 4 answered, %d right" % (len(replies), own)
    return text + (", then closed" if closed else "")


def multiple_ranges(port, data):
    """The answer to a request for two ranges."""
    received, _ = receive_all(port, request(FILE, "Range: bytes=100-199,300-399",
                                            "Connection: close"))
    replies = split_replies(received)
    if not replies:
        return "no answer"
    status, fields, body = replies[0]
    kind = fields.get("content-type", "-").split(";")[0]
    if status == 206 and kind == "multipart/byteranges":
        both = data[100:200] in body and data[300:400] in body
        return "206 multipart/byteranges%s" % ("" if both else ", parts WRONG")
    if status == 206:
        return "206 %s (one range), %d bytes" % (fields.get("content-range", "-"), len(body))
    if status == 200:
        return "200, whole file" if body == data else "200, %d bytes" % len(body)
    return "%d (refused)" % status


def serve_tree(root, data, manifest):
    os.makedirs(root + FOLDER)
    with open(root + FILE, "wb") as f:
        f.write(data)
    with open(root + MANIFEST, "w") as f:
        f.write(manifest)
    # Published days ago, as a release mostly is.
    days_ago = time.time() - 3 * 24 * 3600
    for path in (root + FILE, root + MANIFEST):
        os.utime(path, (days_ago, days_ago))


def change_in_place(root, data, manifest):
    """What a careless publisher does: new bytes under the same name, the manifest with them."""
    with open(root + FILE, "r+b") as f:
        f.write(data)
    with open(root + MANIFEST, "w") as f:
        f.write(manifest)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--skip-expiry", action="store_true",
                        help="do not wait for the caches to let the old file go")
    options = parser.parse_args()
    work = tempfile.mkdtemp(prefix="calvenor-servers-")
    os.chmod(work, 0o755)
    root = os.path.join(work, "root")
    old, new = content(1), content(2)
    serve_tree(root, old, "[Version]\r\ndata.pak=1\r\n")
    running = []
    try:
        print("%-18s %-28s %-18s %-40s %s" % ("server", "second request on a connection",
                                              "requests/conn.", "Range: bytes=100-199",
                                              "range past the end"))
        nginx = LocalNginx(root, os.path.join(work, "nginx"), NO_CACHE)
        running.append(nginx)
        servers = [("nginx", nginx.port)]
        for start in (apache2, busybox, lighttpd, caddy, python_server):
            server = start(root, work)
            running.append(server)
            servers.append((server.name, server.port))
        for name, port in servers:
            kept, cap = kept_and_cap(port)
            a_b, past = ranges(port, old)
            print("%-18s %-28s %-18s %-40s %s" % (name, kept, cap, a_b, past), flush=True)

        print()
        print("%-18s %-38s %s" % ("server", "4 requests sent at once",
                                  "Range: bytes=100-199,300-399"))
        for name, port in servers:
            print("%-18s %-38s %s" % (name, pipelined(port, old), multiple_ranges(port, old)),
                  flush=True)

        print()
        try:
            fraction = lighttpd(root, os.path.join(work, "lighttpd-fraction"), idle="1.5")
            running.append(fraction)
            print("lighttpd with server.max-keep-alive-idle = 1.5: started (takes fractions)")
        except RuntimeError:
            check = subprocess.run(["/usr/sbin/lighttpd", "-tt", "-f",
                                    os.path.join(work, "lighttpd-fraction", "lighttpd.conf")],
                                   capture_output=True, text=True)
            print("lighttpd with server.max-keep-alive-idle = 1.5: refused to start (whole "
                  "seconds only): %s" % check.stderr.strip().split(": ", 1)[-1])
        connection = Connection(dict(servers)["lighttpd"])
        connection.get(MANIFEST)
        began = time.monotonic()
        connection.closed_by_server(wait=30)
        print("lighttpd closes an idle kept connection after %.1f s" % (time.monotonic() - began))
        connection.close()

        print()
        caches = [varnish(nginx.port, work), squid(nginx.port, work)]
        running += caches
        for cache in caches:
            status, fields, _ = one(cache.port, MANIFEST)
            one(cache.port, FILE)
        print("%-18s %-38s %s" % ("cache", "4 requests sent at once",
                                  "Range: bytes=100-199,300-399"))
        for cache in caches:
            print("%-18s %-38s %s" % (cache.name, pipelined(cache.port, old),
                                      multiple_ranges(cache.port, old)), flush=True)
        print()
        change_in_place(root, new, "[Version]\r\ndata.pak=2\r\n")
        changed = time.monotonic()
        print("%-8s %-30s %-32s %-32s %s" % ("cache", "manifest after the change",
                                              "file after the change", "Range: bytes=100-199",
                                              "range past the end"))
        for cache in caches:
            _, _, manifest = one(cache.port, MANIFEST)
            status, fields, body = one(cache.port, FILE)
            served = "OLD bytes" if body == old else "new bytes" if body == new else "other"
            a_b = describe(one(cache.port, FILE, "Range: bytes=100-199"), new[100:200],
                           old[100:200])
            past = describe(one(cache.port, FILE, "Range: bytes=%d-" % (SIZE + 100)), b"")
            print("%-8s %-30s %-32s %-32s %s" % (
                cache.name, "new" if b"data.pak=2" in manifest else "OLD",
                "%d, %s, Age %s" % (status, served, fields.get("age", "-")), a_b, past))
        if not options.skip_expiry:
            left = {cache.name: cache for cache in caches}
            while left and time.monotonic() - changed < 130:
                time.sleep(5)
                for name, cache in list(left.items()):
                    if one(cache.port, FILE)[2] == new:
                        print("%s gives the new bytes %.0f s after the change" % (
                            name, time.monotonic() - changed), flush=True)
                        del left[name]
            for name in left:
                print("%s still gives the old bytes %.0f s after the change" % (
                    name, time.monotonic() - changed))
    finally:
        for server in reversed(running):
            server.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
