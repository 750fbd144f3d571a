#!/usr/bin/python3
"""What today's launcher costs an origin server behind caches:

    taskset -c 2-14 env PYTHONPATH=tools/rig python3 tools/bench/cdn_bench.py \
        [--connections 8] [--launchers 100] [--wave 10] [--rtt-ms 100] [--mbit 100]

Release A, made here from fixed seeds (about 3.5 GB): 3 packs of 512 to 640 MiB, 100 files of
1 to 50 MiB (sizes spread evenly on a log scale), 3,000 small files of 1 to 64 KiB (half of them
in pixmap\\) and the signed stand-in main application. Release B changes about 1 % of the
entries: 24 small files changed, 8 added, 2 small files and 1 file of the 100 removed, and two
packs edited in 40 places each (32 overwrites of 4 KiB, 4 insertions and 4 deletions of 1 KiB).
Both are published with calvenor-publish, content paths and chunk indexes included, unsigned (the
pass program takes no release keys), B over A into the same server root as a publisher does.
The rig's nginx serves it as the README's recipe says (the manifest no-cache, the content folder
immutable) and logs each request's size and the bytes it sent.

For the origin alone and for each cache in front of it, each started empty: squid as an
accelerator with its cache defaults, varnish with varnishd's default store (100 MB) and varnish
with 256 MiB (`-s malloc,256m`, as Debian's service starts it):
  - a no-op start (B installed) of the native pass program through wan_proxy.py;
  - one launcher's update from A to B through the same link: the bytes each way with their
    heads, the requests, the time, and that time against B's changed bytes at the link's rate;
  - with the cache started empty again, --launchers pass programs updating from A to B, --wave
    at a time (each writes its own copy of the two edited packs: the disk holds a few at once),
    straight to the cache on loopback: how many completed (no message, every file of B in place
    with its digest, B's manifest installed) and the origin's requests and bytes, against one
    launcher's.
It also times publishing B and `calvenor-publish --check` of B, then prints one table. Every
data directory is made of hard links into the folder of release A or B: the launcher renames a
new file over a file it replaces, and at the end release A's folder is checked whole against its
digests, which a launcher writing into a linked file would break. Everything it writes is under
build/cdn-bench/ and removed at the end, but for the stand-in's build. A benchmark, not a test:
its figures depend on the machine.
"""

import argparse
import concurrent.futures
import math
import os
import random
import shutil
import subprocess
import sys
import time
import urllib.request

import many_launchers
import signing
import wan_bench
import wan_proxy
from bench_files import edits, sha256_of, write_changed, write_random
from local_nginx import LocalNginx
from local_squid import LocalSquid
from local_varnish import LocalVarnish

ROOT = wan_bench.ROOT
WORK = os.path.join(ROOT, "build", "cdn-bench")
RUN = os.path.join(WORK, "run")
NATIVE_PASS = os.path.join(ROOT, "build", "native", "tools", "bench", "calvenor_pass")
FOLDER = "/listen/Calvenor/"
KIB = 1024
MIB = 1024 * KIB
# Release A's files, B's changes.
PACKS, PACK_SIZES = 3, (512 * MIB, 640 * MIB)
MIDDLE, MIDDLE_SIZES = 100, (MIB, 50 * MIB)
SMALL, SMALL_SIZES = 3000, (KIB, 64 * KIB)
CHANGED_SMALL, ADDED_SMALL, REMOVED_SMALL, REMOVED_MIDDLE = 24, 8, 2, 1
EDITED_PACKS, PACK_EDITS = 2, (32, 4, 4)
EDIT_LENGTHS = (4 * KIB, KIB, KIB)
# What a pass from A to B writes at the most: its copies of the edited packs. The server root
# takes A's bytes and as much again for B.
DISK_FOR_PASS = EDITED_PACKS * PACK_SIZES[1]

NGINX_EXTRA = """
        access_log {work}/bytes.log bytes;
        location = /nginx-status {{ stub_status; access_log off; }}
        location /listen/Calvenor/ {{
            default_type application/octet-stream;
            location = /listen/Calvenor/VersionInfo.ini {{ add_header Cache-Control no-cache; }}
        }}
        location /listen/Calvenor-content/ {{
            default_type application/octet-stream;
            add_header Cache-Control "public, max-age=31536000, immutable";
        }}
"""


def fail(message):
    raise SystemExit("cdn_bench: " + message)


class Release:
    """A release laid out in a folder: each entry's name (with / between folder and file), its
    digest and its size."""

    def __init__(self, folder):
        self.folder = folder
        self.files = {}
        self.manifest = None

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, size, seed):
        self.files[name] = (write_random(self.path(name), size, seed), size)

    def bytes(self):
        return sum(size for _, size in self.files.values())


def make_a(folder, main_application, seed):
    generator = random.Random(seed)
    release = Release(folder)
    os.makedirs(folder)
    shutil.copy(main_application, release.path("Calvenor.exe"))
    release.files["Calvenor.exe"] = (sha256_of(main_application),
                                     os.path.getsize(main_application))
    low, high = MIDDLE_SIZES
    names = (["pack%d.pak" % i for i in range(PACKS)] + ["m%03d.dat" % i for i in range(MIDDLE)] +
             ["pixmap/s%04d.bmp" % i if i < SMALL // 2 else "s%04d.dat" % i
              for i in range(SMALL)])
    for name in names:
        if name.startswith("pack"):
            size = generator.randrange(*PACK_SIZES, 4 * KIB)
        elif name.startswith("m"):
            size = int(low * math.exp(generator.uniform(0, math.log(high / low))))
        else:
            size = generator.randrange(*SMALL_SIZES)
        release.write(name, size, generator.getrandbits(64))
    return release


def make_b(a, folder, seed):
    """Release B as hard links into A's folder but for the files it changes or adds, which are
    new files; returns it and the bytes its changes wrote (whole new files and the edits' new
    bytes)."""
    generator = random.Random(seed)
    release = Release(folder)
    for name, entry in a.files.items():
        os.makedirs(os.path.dirname(release.path(name)), exist_ok=True)
        os.link(a.path(name), release.path(name))
        release.files[name] = entry
    small = sorted(name for name in a.files if "/s" in name or name.startswith("s"))
    middle = sorted(name for name in a.files if name.startswith("m"))
    picked = generator.sample(small, CHANGED_SMALL + REMOVED_SMALL)
    changed_bytes = 0
    for name in picked[:CHANGED_SMALL]:
        os.remove(release.path(name))
        release.write(name, generator.randrange(*SMALL_SIZES), generator.getrandbits(64))
        changed_bytes += release.files[name][1]
    for i in range(ADDED_SMALL):
        name = "pixmap/n%04d.bmp" % i if i % 2 else "n%04d.dat" % i
        release.write(name, generator.randrange(*SMALL_SIZES), generator.getrandbits(64))
        changed_bytes += release.files[name][1]
    for name in picked[CHANGED_SMALL:] + generator.sample(middle, REMOVED_MIDDLE):
        os.remove(release.path(name))
        del release.files[name]
    for i in range(EDITED_PACKS):
        name = "pack%d.pak" % i
        changes = edits(a.files[name][1], generator.getrandbits(64), PACK_EDITS, EDIT_LENGTHS)
        os.remove(release.path(name))
        digest = write_changed(a.path(name), changes, release.path(name),
                               generator.getrandbits(64))
        release.files[name] = (digest, os.path.getsize(release.path(name)))
        changed_bytes += sum(length for _, kind, length in changes if kind != "delete")
    return release, changed_bytes


def publish(release, server_root, thumbprint):
    """Publishes `release` into `server_root`; returns the seconds it took and its report."""
    began = time.monotonic()
    result = subprocess.run([wan_bench.PUBLISH, "--publisher", thumbprint, release.folder,
                             server_root],
                            env=dict(os.environ, SSL_CERT_FILE=os.path.join(wan_bench.CA,
                                                                            "root.pem")),
                            capture_output=True, text=True)
    seconds = time.monotonic() - began
    if result.returncode != 0:
        fail("calvenor-publish failed:\n" + "\n".join(
            (result.stdout + result.stderr).splitlines()[-5:]))
    with open(os.path.join(server_root, FOLDER.strip("/"), "VersionInfo.ini"), "rb") as f:
        release.manifest = f.read()
    return seconds, result.stdout


def check_published(origin, server_root):
    began = time.monotonic()
    result = subprocess.run([wan_bench.PUBLISH, "--check", "http://%s%s" % (origin.host, FOLDER),
                             "--server-root", server_root], capture_output=True, text=True)
    seconds = time.monotonic() - began
    if result.returncode != 0:
        fail("calvenor-publish --check failed:\n" + result.stdout[-2000:] + result.stderr)
    return seconds


def lay_out(app_data, release):
    """An install of `release` in the data directory under `app_data`, as hard links."""
    data = os.path.join(app_data, "Calvenor")
    for name in release.files:
        os.makedirs(os.path.dirname(os.path.join(data, name)), exist_ok=True)
        os.link(release.path(name), os.path.join(data, name))
    with open(os.path.join(data, "Version.ini"), "wb") as f:
        f.write(release.manifest)


def problems(app_data, release):
    """What keeps the data directory from being an install of `release`: a file that is not the
    release's (a hard link to the release's own file is; any other is read and digested) or
    an installed manifest that is not the release's."""
    data = os.path.join(app_data, "Calvenor")
    found = []
    for name, (digest, _) in release.files.items():
        path = os.path.join(data, name)
        if not os.path.isfile(path):
            found.append(name + " missing")
        elif (not os.path.samefile(path, release.path(name))) and sha256_of(path) != digest:
            found.append(name + " differs")
    with open(os.path.join(data, "Version.ini"), "rb") as f:
        if f.read() != release.manifest:
            found.append("Version.ini is not the release's manifest")
    return found


class Origin:
    """The rig's nginx with the README's headers, its log of each request's size and bytes
    sent, and its status page to tell when it has sent everything asked of it."""

    def __init__(self, server_root, work):
        self.work = work
        self.nginx = LocalNginx(server_root, work, NGINX_EXTRA.format(work=work))
        self.host = self.nginx.host

    def close(self):
        self.nginx.close()

    def idle(self):
        """Waits until no request is being answered (a cache may still fetch a whole object
        after its client has what it asked for) and returns the log's lines."""
        calm = 0
        while calm < 5:
            with urllib.request.urlopen("http://%s/nginx-status" % self.host) as reply:
                status = reply.read().decode()
            writing = int(status.split("Writing:")[1].split()[0])
            calm = calm + 1 if writing <= 1 else 0
            time.sleep(0.2)
        path = os.path.join(self.work, "bytes.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().splitlines()

    def since(self, lines_before):
        """The requests, bytes sent and bytes received since the log had `lines_before` lines."""
        lines = self.idle()[lines_before:]
        received = sum(int(line.split()[0]) for line in lines)
        sent = sum(int(line.split()[1]) for line in lines)
        return {"requests": len(lines), "sent": sent, "received": received}

    def mark(self):
        return len(self.idle())


def front(kind, origin, work):
    """The server the launchers ask: the origin itself or a cache in front of it, started
    empty in a folder of its own."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if kind == "origin":
        return None
    if kind == "squid":
        return LocalSquid(origin.host, work)
    return LocalVarnish(origin.host, work, storage=None if kind == "varnish" else "malloc,256m")


def pass_seconds(app_data):
    with open(os.path.join(app_data, "out.txt")) as f:
        return float(f.read().split()[-1]) / 1000


class Bench:
    def __init__(self, options, origin, a, b):
        self.options = options
        self.origin = origin
        self.a = a
        self.b = b

    def one(self, host, installed):
        """One pass through the simulated link from an install of `installed` to B."""
        app_data = os.path.join(RUN, "one")
        shutil.rmtree(app_data, ignore_errors=True)
        lay_out(app_data, installed)
        mark = self.origin.mark()
        with wan_proxy.Proxy(host, self.options.rtt_ms, self.options.mbit) as proxy:
            codes, _, messages = many_launchers.run_passes(NATIVE_PASS, proxy.host, [app_data],
                                                           self.options.connections)
            seen = proxy.snapshot()
        wrong = problems(app_data, self.b) if codes == [0] else []
        completed = codes == [0] and not wrong
        if completed and installed is self.a:
            for i in range(EDITED_PACKS):
                name = "pack%d.pak" % i
                if os.path.samefile(os.path.join(app_data, "Calvenor", name), self.a.path(name)):
                    fail("%s was patched in place, into release A's own file" % name)
        result = {"completed": completed, "messages": messages + wrong[:1],
                  "seconds": pass_seconds(app_data) if codes == [0] else None,
                  "down": seen["down_bytes"],
                  "up": seen["up_bytes"], "requests": len(seen["transfers"]),
                  "origin": self.origin.since(mark)}
        shutil.rmtree(app_data)
        return result

    def many(self, host):
        """--launchers passes from A to B, --wave at a time, straight to `host`."""
        mark = self.origin.mark()
        completed, slowest, messages = 0, 0.0, set()
        for first in range(0, self.options.launchers, self.options.wave):
            count = min(self.options.wave, self.options.launchers - first)
            folders = [os.path.join(RUN, "many", "l%03d" % (first + i)) for i in range(count)]
            for folder in folders:
                lay_out(folder, self.a)
            codes, seconds, seen = many_launchers.run_passes(NATIVE_PASS, host, folders,
                                                             self.options.connections)
            exited = [folder for code, folder in zip(codes, folders) if code == 0]
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                wrong = [found for found in pool.map(lambda folder: problems(folder, self.b),
                                                     exited) if found]
            completed += len(exited) - len(wrong)
            slowest = max(slowest, seconds)
            messages.update(seen)
            messages.update(found[0] for found in wrong)
            shutil.rmtree(os.path.join(RUN, "many"))
        return {"completed": completed, "slowest": slowest, "messages": sorted(messages)[:3],
                "origin": self.origin.since(mark)}

    def measure(self, kind):
        print("%s ..." % kind, flush=True)
        cache = front(kind, self.origin, os.path.join(RUN, kind))
        try:
            host = cache.host if cache else self.origin.host
            result = {"noop": self.one(host, self.b), "update": self.one(host, self.a)}
        finally:
            if cache:
                cache.close()
        cache = front(kind, self.origin, os.path.join(RUN, kind))
        try:
            result["many"] = self.many(cache.host if cache else self.origin.host)
        finally:
            if cache:
                cache.close()
        print("  update %s, %d of %d launchers completed" % (
            "completed" if result["update"]["completed"] else "failed",
            result["many"]["completed"], self.options.launchers), flush=True)
        return result


KINDS = (("origin", "nginx alone"), ("squid", "squid"), ("varnish", "varnish 100 MB"),
         ("varnish-256m", "varnish 256 MiB"))


def report(options, results, a, b, changed_bytes, times):
    link_limit = changed_bytes / (options.mbit * 1e6 / 8)
    print()
    print("Release A: %d files, %d bytes; B: %d files, %d bytes changed (%.3f s at %g Mbit/s); "
          "TRANSFER_CONNECTIONS %d, %g ms round trip" % (
              len(a.files), a.bytes(), len(b.files), changed_bytes, link_limit, options.mbit,
              options.connections, options.rtt_ms))
    print("Publishing A %.1f s, B over A %.1f s; calvenor-publish --check of B %.1f s" % times)
    print("Manifest of B: %d bytes" % len(b.manifest))
    rows = [
        ("no-op start: bytes down / up", lambda r: "%d / %d" % (r["noop"]["down"],
                                                                r["noop"]["up"])),
        ("no-op start: requests", lambda r: "%d" % r["noop"]["requests"]),
        ("update: bytes down / up", lambda r: "%d / %d" % (r["update"]["down"],
                                                           r["update"]["up"])),
        ("update: requests", lambda r: "%d" % r["update"]["requests"]),
        ("update: completed", lambda r: "yes" if r["update"]["completed"] else "no"),
        ("update: seconds", lambda r: seconds(r["update"]["seconds"], 1)),
        ("update: time / link limit", lambda r: seconds(r["update"]["seconds"], link_limit)),
        ("update: origin requests", lambda r: "%d" % r["update"]["origin"]["requests"]),
        ("update: origin bytes sent", lambda r: "%d" % r["update"]["origin"]["sent"]),
        ("%d launchers: completed" % options.launchers,
         lambda r: "%d" % r["many"]["completed"]),
        ("%d launchers: slowest wave, s" % options.launchers,
         lambda r: "%.1f" % r["many"]["slowest"]),
        ("%d launchers: origin requests" % options.launchers,
         lambda r: "%d" % r["many"]["origin"]["requests"]),
        ("%d launchers: origin bytes sent" % options.launchers,
         lambda r: "%d" % r["many"]["origin"]["sent"]),
        ("%d launchers: origin bytes received" % options.launchers,
         lambda r: "%d" % r["many"]["origin"]["received"]),
        ("%d launchers / one: origin bytes" % options.launchers,
         lambda r: "%.1f" % (r["many"]["origin"]["sent"] / max(1, r["update"]["origin"]["sent"]))),
    ]
    def seconds(value, unit):
        return "-" if value is None else "%.2f" % (value / unit)

    kinds = [(kind, label) for kind, label in KINDS if kind in results]
    print("%-36s" % "" + "".join("%22s" % label for _, label in kinds))
    for title, cell in rows:
        print("%-36s" % title + "".join("%22s" % cell(results[kind]) for kind, _ in kinds))
    for kind, label in kinds:
        for run in ("update", "many"):
            for message in results[kind][run]["messages"]:
                print("%s, %s: %s" % (label, run, message))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--connections", type=int, default=8,
                        help="TRANSFER_CONNECTIONS of the pass program (1 to 8, default 8)")
    parser.add_argument("--launchers", type=int, default=100)
    parser.add_argument("--wave", type=int, default=10,
                        help="launchers started at once (default 10)")
    parser.add_argument("--rtt-ms", type=float, default=100.0)
    parser.add_argument("--mbit", type=float, default=100.0)
    parser.add_argument("--only", nargs="+", choices=[kind for kind, _ in KINDS],
                        help="measure only these fronts")
    options = parser.parse_args()
    if not 1 <= options.connections <= 8:
        parser.error("--connections must be 1 to 8")

    os.makedirs(WORK, exist_ok=True)
    thumbprint = wan_bench.build([])
    wan_bench.run_quietly(["cmake", "--build", "--preset", "native", "-j", "4", "--target",
                           "calvenor_pass"], "building the pass program")
    win64 = os.path.join(WORK, "win64")
    wan_bench.run_quietly(["cmake", "--preset", "win64", "-B", win64,
                           "-DTRUSTED_PUBLISHER=" + thumbprint,
                           "-DHTTP_TEST_SERVER=" + os.path.join(ROOT, "build", "native", "tests",
                                                                "support", "http_test_server")],
                          "configuring " + win64)
    wan_bench.run_quietly(["cmake", "--build", win64, "-j", "4", "--target",
                           "stand_in_main_application"], "building the stand-in")
    shutil.rmtree(RUN, ignore_errors=True)
    os.makedirs(RUN)
    try:
        main_application = os.path.join(RUN, "Calvenor.exe")
        signing.sign(os.path.join(win64, "tests", "e2e", "stand_in_main_application.exe"),
                     main_application, wan_bench.CA)
        print("making releases A and B ...", flush=True)
        a = make_a(os.path.join(RUN, "a"), main_application, 1)
        b, changed_bytes = make_b(a, os.path.join(RUN, "b"), 2)
        need = a.bytes() + (options.wave + 1) * DISK_FOR_PASS
        if shutil.disk_usage(RUN).free < need:
            fail("build/ needs %.1f GiB more free" % (need / 1024 ** 3))
        server_root = os.path.join(RUN, "server")
        print("publishing A and B ...", flush=True)
        seconds_a, _ = publish(a, server_root, thumbprint)
        seconds_b, report_b = publish(b, server_root, thumbprint)
        print(report_b[report_b.index("A player on that release"):].split("\nPublished")[0])
        origin = Origin(server_root, os.path.join(RUN, "nginx"))
        try:
            seconds_check = check_published(origin, server_root)
            bench = Bench(options, origin, a, b)
            results = {kind: bench.measure(kind) for kind, _ in KINDS
                       if not options.only or kind in options.only}
        finally:
            origin.close()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            kept = list(pool.map(lambda name: sha256_of(a.path(name)) == a.files[name][0],
                                 a.files))
        if not all(kept):
            fail("%d files of release A's folder changed under the launchers' hard links" %
                 kept.count(False))
        print("release A's folder holds its own bytes: %d files checked" % len(kept))
        report(options, results, a, b, changed_bytes, (seconds_a, seconds_b, seconds_check))
    finally:
        shutil.rmtree(RUN, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
