#!/usr/bin/python3
"""Patch benchmark: a large file changed in a few places, installed over its earlier release
through a simulated real network (wan_proxy.py, as in wan_bench.py) from a local nginx, and
from apache2 as a second server.

    nice -n 10 env PYTHONPATH=tools/rig python3 tools/bench/patch_bench.py \
        [--rtt-ms 100] [--mbit 100] [--connections 8]

Workload: release A holds one file of 512 MiB of random bytes; release B changes it in 80 places
spread over the file (64 overwrites of 4 KiB, 8 insertions and 8 deletions of 1 KiB). Both are
published with calvenor-publish into one server tree, A first. Every run starts from a data
directory laid out as release A's install left it (the patch) or from an empty one (a fresh
install, which fetches the file whole), and is checked: the data directory holds B's file.

Runs, each with TRANSFER_CONNECTIONS at --connections:
  - whole launcher runs under wine64 (Wine's start-up included), built as wan_bench.py builds
    them (build/wan-bench/connections-N): the patch and the fresh install from nginx, the patch
    from apache2; the peak memory of the launcher's Wine process (VmHWM, sampled from /proc);
  - the native pass program (tools/bench/calvenor_pass, OpenSSL's digest at the hardware's
    speed, no process start-up counted): the patch and the fresh install from nginx, the patch
    from apache2; its peak memory (the child's maximum resident size);
  - tools/bench/calvenor_cut over release A's file, natively and under wine64: reading, finding
    the boundaries alone, the SHA-256 and the whole cut.
It prints the bytes that crossed the link for the file (its index and its ranges, or the whole
body) against the file's size, the times and their ratio, the peak memories and the SHA-256's
share of the wine64 patch. Goals at 100 ms and 100 Mbit/s: the patch at most 3 % of the file;
a fresh install at most 1 % more than the file; the launcher's peak memory below 64 MiB; the
native patch at least 10x faster than the native fresh install. The figures also go to
build/patch-bench/results.json.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import threading
import time

import local_apache
import local_nginx
import signing
import wan_bench
import wan_proxy
import winerig
from bench_files import edits, sha256_of, write_changed, write_random

ROOT = wan_bench.ROOT
WORK = os.path.join(ROOT, "build", "patch-bench")
NATIVE_PASS = os.path.join(ROOT, "build", "native", "tools", "bench", "calvenor_pass")
NATIVE_CUT = os.path.join(ROOT, "build", "native", "tools", "bench", "calvenor_cut")
FILE_NAME = "Calvenor.pak"
KIB = 1024
MIB = 1024 * KIB
FILE_SIZE = 512 * MIB
OVERWRITES, INSERTIONS, DELETIONS = 64, 8, 8
OVERWRITE_SIZE, INSERT_SIZE, DELETE_SIZE = 4 * KIB, KIB, KIB
# The file of A, its copy in a data directory with the partial file beside it, B's file, and
# the server tree; twice for the native data directory.
DISK_NEEDED = 8 * FILE_SIZE

GOAL_PATCH_SHARE = 0.03
GOAL_FRESH_OVER = 0.01
GOAL_PEAK_MEMORY = 64 * MIB
GOAL_SPEED_UP = 10.0


def fail(message):
    raise SystemExit("patch_bench: " + message)


def release_b_edits():
    """The edits that make release B's file of release A's, as every run of this workload has
    them."""
    return edits(FILE_SIZE, 2, (OVERWRITES, INSERTIONS, DELETIONS),
                 (OVERWRITE_SIZE, INSERT_SIZE, DELETE_SIZE))


class Releases:
    """Releases A and B published into one server tree, A's manifest kept for the installs."""

    def __init__(self, main_application, thumbprint):
        shutil.rmtree(WORK + "/releases", ignore_errors=True)
        self.server_root = os.path.join(WORK, "releases", "server")
        release = os.path.join(WORK, "releases", "release")
        os.makedirs(release)
        self.file_a = os.path.join(WORK, "releases", "a-" + FILE_NAME)
        self.digest_a = write_random(self.file_a, FILE_SIZE, 1)
        shutil.copy(main_application, os.path.join(release, "Calvenor.exe"))
        self.main_application = main_application
        shutil.copy(self.file_a, os.path.join(release, FILE_NAME))
        self.publish(release, thumbprint)
        with open(os.path.join(self.server_root, "listen", "Calvenor", "VersionInfo.ini"),
                  "rb") as f:
            self.manifest_a = f.read()
        self.digest_b = write_changed(self.file_a, release_b_edits(),
                                      os.path.join(release, FILE_NAME), 3)
        self.size_b = os.path.getsize(os.path.join(release, FILE_NAME))
        self.publish(release, thumbprint)
        shutil.rmtree(release)
        # apache2 reads the tree as www-data.
        for folder, _, _ in os.walk(os.path.join(WORK, "releases")):
            os.chmod(folder, 0o755)

    def publish(self, release, thumbprint):
        result = subprocess.run([wan_bench.PUBLISH, "--publisher", thumbprint, release,
                                 self.server_root],
                                env=dict(os.environ, SSL_CERT_FILE=os.path.join(wan_bench.CA,
                                                                                "root.pem")),
                                capture_output=True, text=True)
        if result.returncode != 0:
            fail("calvenor-publish failed:\n" + result.stdout + result.stderr)

    def install_a(self, data):
        """Lays out `data` (a data directory) as an install of release A left it."""
        shutil.rmtree(data, ignore_errors=True)
        os.makedirs(data)
        shutil.copy(self.main_application, os.path.join(data, "Calvenor.exe"))
        shutil.copyfile(self.file_a, os.path.join(data, FILE_NAME))
        with open(os.path.join(data, "Version.ini"), "wb") as f:
            f.write(self.manifest_a)

    def check_b(self, data):
        path = os.path.join(data, FILE_NAME)
        if not os.path.isfile(path) or sha256_of(path) != self.digest_b:
            fail("%s is not release B's file after the run" % path)


class PeakMemory:
    """Samples the peak resident size (VmHWM) of every process of the Wine prefix `prefix`
    whose command line holds `name` every 50 ms while it runs, in a thread of its own; `peak`
    is the largest seen, in bytes. Other programs of that name on the machine (other tests'
    launchers) are in other prefixes."""

    def __init__(self, name, prefix):
        self.name = name.encode()
        self.prefix = b"WINEPREFIX=" + os.fsencode(prefix) + b"\0"
        self.peak = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.wait(0.05):
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        if self.name not in f.read():
                            continue
                    with open("/proc/%s/environ" % pid, "rb") as f:
                        if self.prefix not in f.read():
                            continue
                    with open("/proc/%s/status" % pid) as f:
                        for line in f:
                            if line.startswith("VmHWM:"):
                                self.peak = max(self.peak, int(line.split()[1]) * KIB)
                except OSError:
                    continue

    def close(self):
        self.stop.set()
        self.thread.join()
        return self.peak


def file_bytes(transfers, digest):
    """The body bytes of the requests for the file, its chunk indexes and its fine index, by
    kind."""
    counts = {"index": 0, "fine": 0, "file": 0, "ranges": 0, "requests": 0}
    for transfer in transfers:
        path = transfer.path or ""
        if path.endswith(".chunks"):
            counts["index"] += transfer.body
        elif path.endswith(".fine"):
            counts["fine"] += transfer.body
        elif path.endswith("/" + FILE_NAME) or path.endswith("/" + digest):
            counts["ranges" if transfer.status == 206 else "file"] += transfer.body
        else:
            continue
        counts["requests"] += 1
    counts["total"] = counts["index"] + counts["fine"] + counts["file"] + counts["ranges"]
    return counts


class Bench:
    def __init__(self, options, launcher, releases):
        self.options = options
        self.launcher = launcher
        self.releases = releases
        self.wan = wan_bench.Bench(options, [launcher])

    def close(self):
        self.wan.close()

    def wine_run(self, server, patch):
        with wan_proxy.Proxy(server.host, self.options.rtt_ms, self.options.mbit) as proxy, \
                winerig.Rig(self.wan.template, self.wan.shared) as rig:
            data = os.path.join(rig.prefix.app_data(), "Calvenor")
            if patch:
                self.releases.install_a(data)
            before = proxy.snapshot()
            memory = PeakMemory("Calvenor_System", rig.prefix.path)
            try:
                seconds, boxes = self.wan.run_launcher(rig, self.launcher, proxy, before,
                                                       self.releases.size_b, None)
            finally:
                peak = memory.close()
            after = proxy.snapshot()
            if boxes:
                fail("the launcher showed %d box%s" % (boxes, "" if boxes == 1 else "es"))
            self.releases.check_b(data)
        return self.result(seconds, before, after, peak)

    def native_run(self, server, patch):
        app_data = os.path.join(WORK, "native-appdata")
        data = os.path.join(app_data, "Calvenor")
        if patch:
            self.releases.install_a(data)
        else:
            # The pass program, unlike the launcher, does not make the data directory.
            shutil.rmtree(data, ignore_errors=True)
            os.makedirs(data)
        with wan_proxy.Proxy(server.host, self.options.rtt_ms, self.options.mbit) as proxy:
            before = proxy.snapshot()
            out_path = os.path.join(WORK, "pass-out.txt")
            with open(out_path, "wb") as out:
                process = subprocess.Popen(
                    [NATIVE_PASS, proxy.host, "1", str(self.options.connections)], stdout=out,
                    stderr=subprocess.STDOUT, env=dict(os.environ, AppData=app_data))
                _, status, usage = os.wait4(process.pid, 0)
                process.returncode = os.waitstatus_to_exitcode(status)
            after = proxy.snapshot()
        with open(out_path, encoding="utf-8", errors="replace") as f:
            output = f.read()
        if process.returncode != 0:
            fail("calvenor_pass exited with %d: %s" % (process.returncode, output.strip()))
        self.releases.check_b(data)
        shutil.rmtree(app_data)
        return self.result(float(output.split()[-1]) / 1000, before, after,
                           usage.ru_maxrss * KIB)

    def result(self, seconds, before, after, peak):
        return {"seconds": seconds, "down_bytes": after["down_bytes"] - before["down_bytes"],
                "connections": after["connections"] - before["connections"],
                "peak_memory": peak,
                "file": file_bytes(after["transfers"][len(before["transfers"]):],
                                   self.releases.digest_b)}

    def cut_times(self):
        native = subprocess.run([NATIVE_CUT, self.releases.file_a], capture_output=True,
                                text=True)
        if native.returncode != 0:
            fail("calvenor_cut: " + native.stderr.strip())
        out_path = os.path.join(WORK, "cut-out.txt")
        with winerig.Rig(self.wan.template, self.wan.shared) as rig, open(out_path, "wb") as out:
            code = rig.start(self.launcher.cut, [winerig.windows_path(self.releases.file_a)],
                             stdout=out).wait(600)
        with open(out_path, encoding="utf-8", errors="replace") as f:
            wine = f.read()
        if code != 0:
            fail("calvenor_cut.exe exited with %d: %s" % (code, wine.strip()))

        def fields(text):
            words = text.split()
            return {words[i]: float(words[i + 1]) for i in range(0, len(words), 2)}
        return {"native": fields(native.stdout), "wine64": fields(wine)}


def report(options, results):
    size = FILE_SIZE
    print()
    print("Patch benchmark: %.0f ms round trip, %g Mbit/s each way, TRANSFER_CONNECTIONS %d; "
          "a file of %d MiB changed in %d places" % (
              options.rtt_ms, options.mbit, options.connections, size // MIB,
              OVERWRITES + INSERTIONS + DELETIONS))
    rows = [("wine64, nginx, patch", "wine_patch"), ("wine64, nginx, fresh install", "wine_fresh"),
            ("wine64, apache2, patch", "wine_apache"),
            ("native pass, nginx, patch", "native_patch"),
            ("native pass, nginx, fresh install", "native_fresh"),
            ("native pass, apache2, patch", "native_apache")]
    for label, key in rows:
        run = results[key]
        f = run["file"]
        print("  %-34s %7.2f s  file %11d bytes (%6.2f %%: index %d, fine index %d, ranges %d, "
              "whole %d; %d requests)  link %d bytes, %d conn.  peak %.1f MiB" % (
                  label, run["seconds"], f["total"], 100.0 * f["total"] / size, f["index"],
                  f["fine"], f["ranges"], f["file"], f["requests"], run["down_bytes"],
                  run["connections"],
                  run["peak_memory"] / MIB))
    patch_share = results["native_patch"]["file"]["total"] / size
    fresh_over = results["native_fresh"]["file"]["total"] / size - 1
    speed_up = results["native_fresh"]["seconds"] / results["native_patch"]["seconds"]
    wine_speed_up = results["wine_fresh"]["seconds"] / results["wine_patch"]["seconds"]
    peak = max(results[key]["peak_memory"] for key in ("wine_patch", "wine_fresh", "wine_apache"))
    print("  the patch's bytes: %.2f %% of the file   (%s)" % (
        100 * patch_share, wan_bench.verdict(patch_share, GOAL_PATCH_SHARE, False, "3 %")))
    print("  a fresh install: %+.3f %% against the file   (%s)" % (
        100 * fresh_over, wan_bench.verdict(fresh_over, GOAL_FRESH_OVER, False, "1 %")))
    print("  the launcher's peak memory under wine64: %.1f MiB   (%s)" % (
        peak / MIB, wan_bench.verdict(peak / MIB, GOAL_PEAK_MEMORY / MIB, False, "< 64 MiB")))
    print("  native: fresh install / patch %.2fx   (%s); wine64: %.2fx" % (
        speed_up, wan_bench.verdict(speed_up, GOAL_SPEED_UP, True), wine_speed_up))
    cut = results["cut"]
    for where in ("native", "wine64"):
        c = cut[where]
        print("  %s, %d MiB: read %.2f s, boundaries %.2f s, SHA-256 %.2f s (%.0f MB/s), cut "
              "%.2f s, %d chunks" % (where, size // MIB, c["read"], c["boundaries"], c["sha256"],
                                     size / c["sha256"] / 1e6, c["cut"], c["chunks"]))
    print("  SHA-256 under wine64 / natively: %.1fx; one SHA-256 of the file is %.0f %% of the "
          "wine64 patch run" % (cut["wine64"]["sha256"] / cut["native"]["sha256"],
                                100 * cut["wine64"]["sha256"] / results["wine_patch"]["seconds"]))
    path = os.path.join(WORK, "results.json")
    with open(path, "w") as f:
        json.dump({"rtt_ms": options.rtt_ms, "mbit": options.mbit,
                   "connections": options.connections, "results": results}, f, indent=1)
    print("figures written to %s" % os.path.relpath(path, ROOT))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rtt-ms", type=float, default=100.0, help="round trip (default 100)")
    parser.add_argument("--mbit", type=float, default=100.0,
                        help="bandwidth of each direction in Mbit/s (default 100)")
    parser.add_argument("--connections", type=int, default=8,
                        help="TRANSFER_CONNECTIONS of the launcher (1 to 8, default 8)")
    options = parser.parse_args()
    options.watch = False
    if not 1 <= options.connections <= 8:
        parser.error("--connections must be 1 to 8")
    os.makedirs(WORK, exist_ok=True)
    if shutil.disk_usage(WORK).free < DISK_NEEDED:
        fail("build/ needs %.1f GiB free" % (DISK_NEEDED / 1024 ** 3))

    launcher = wan_bench.Launcher(options.connections)
    thumbprint = wan_bench.build([launcher])
    wan_bench.run_quietly(["cmake", "--build", "--preset", "native", "-j", "2", "--target",
                           "calvenor_pass", "calvenor_cut"], "building the pass and cut programs")
    wan_bench.run_quietly(["cmake", "--build", launcher.folder, "-j", "2", "--target",
                           "calvenor_cut"], "building calvenor_cut.exe")
    launcher.cut = os.path.join(launcher.folder, "tools", "bench", "calvenor_cut.exe")
    main_application = os.path.join(WORK, "Calvenor.exe")
    signing.sign(launcher.stand_in, main_application, wan_bench.CA)
    print("publishing releases A and B ...", flush=True)
    releases = Releases(main_application, thumbprint)

    bench = Bench(options, launcher, releases)
    results = {}
    try:
        with local_nginx.LocalNginx(releases.server_root, os.path.join(WORK, "nginx")) as nginx, \
                local_apache.LocalApache(releases.server_root,
                                         os.path.join(WORK, "apache2")) as apache:
            for key, run, server, patch in (
                    ("native_patch", bench.native_run, nginx, True),
                    ("native_fresh", bench.native_run, nginx, False),
                    ("native_apache", bench.native_run, apache, True),
                    ("wine_patch", bench.wine_run, nginx, True),
                    ("wine_fresh", bench.wine_run, nginx, False),
                    ("wine_apache", bench.wine_run, apache, True)):
                print("%s ..." % key.replace("_", " "), flush=True)
                results[key] = run(server, patch)
                print("  %.2f s, %d bytes of the file" % (results[key]["seconds"],
                                                          results[key]["file"]["total"]),
                      flush=True)
        print("cutting A's file natively and under wine64 ...", flush=True)
        results["cut"] = bench.cut_times()
    finally:
        bench.close()
    report(options, results)


if __name__ == "__main__":
    sys.exit(main())
