#!/usr/bin/python3
"""Download benchmark: the launcher's HTTP client (calvenor_fetch) against curl, both fetching the
same files from a local nginx in the same run.

    PYTHONPATH=tools/rig python3 tools/bench/download_bench.py

Needs the native, win64 and win32 builds, the Windows ones trusting the test signing authority
in build/test-ca (tools/test.sh builds them so; this script builds nothing). Measures
  * one 1 GiB file: throughput of curl, the native client, and the win64 and win32 clients under
    wine64 (the win32 one in a WoW64 prefix, its 32-bit Wine run by qemu's user-mode emulator);
  * 500 files of 4 KiB, each on a new connection: total time of the same four;
  * peak memory (max RSS) of the native client for the 1 GiB file and a 64 MiB file;
  * a whole launcher run with nothing to fetch (a release of 1,000 files, all up to date: the
    manifest is fetched, the signed main application checked and started), win64 and win32.
Each figure is the median of 3 runs. The wine download figures are the whole wine64 run minus the
median of a run of calvenor_fetch.exe with no address (process and Wine start-up), all in one
prefix per build made once; the launcher figures are whole runs, each in a fresh prefix. The
win32 figures are ones to watch, not targets: what the emulator costs is not what Windows costs.
Data lives in a temporary folder on the local disk and is removed at the end, as is the nginx
server, also after a failure.
"""

import os
import random
import shutil
import statistics
import subprocess
import tempfile
import time
import urllib.request

import signing
import winerig
from bench_files import sha256_of, write_random
from local_nginx import LocalNginx

TREE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

NATIVE_FETCH = os.path.join(TREE, "build", "native", "tools", "bench", "calvenor_fetch")
TEST_CA = os.path.join(TREE, "build", "test-ca")


class WindowsBuild:
    """The programs of one Windows build and the kind of Wine prefix they run in."""

    def __init__(self, preset, wow64):
        self.name = "wine32" if wow64 else "wine64"
        self.wow64 = wow64
        folder = os.path.join(TREE, "build", preset)
        self.fetch = os.path.join(folder, "tools", "bench", "calvenor_fetch.exe")
        self.launcher = os.path.join(folder, "Calvenor_System.exe")
        self.stand_in = os.path.join(folder, "tests", "e2e", "stand_in_main_application.exe")
        self.template = os.path.join(folder, "wine-template")
        self.programs = (self.fetch, self.launcher, self.stand_in)
        self.rig = None


BUILDS = (WindowsBuild("win64", wow64=False), WindowsBuild("win32", wow64=True))

GIB = 1024 ** 3
MIB = 1024 ** 2
BIG_SIZE = GIB
MID_SIZE = 64 * MIB
SMALL_SIZE = 4096
SMALL_COUNT = 500
PASS_FILES = 1000
RUNS = 3
# Source data, one download target at a time and some room to spare.
DISK_NEEDED = BIG_SIZE * 2 + MID_SIZE + 512 * MIB

# Targets against curl; the emulated 32-bit client has none.
BIG_TARGETS = {"native": 0.95, "wine64": 0.80, "wine32": None}
SMALL_TARGETS = {"native": 1.20, "wine64": 1.20, "wine32": None}

# stub_status counts accepted connections, so the 500-file runs can prove one connection a file.
SERVER_BLOCK = "        location = /status { stub_status; }\n"
RELEASE = "/listen/Calvenor/"


def fail(message):
    raise SystemExit("download_bench: " + message)


def check_programs():
    wanted = [NATIVE_FETCH, os.path.join(TEST_CA, "done")]
    wanted += [p for build in BUILDS for p in build.programs]
    missing = [p for p in wanted if not os.path.isfile(p)]
    if missing:
        fail("missing %s\nbuild them first with tools/test.sh, or build the native, win64 and "
             "win32 presets, the Windows ones configured with "
             "-DTRUSTED_PUBLISHER=$(tools/make-test-ca.sh)" % ", ".join(missing))


class Runner:
    """Runs a program to its end and returns its wall time; stderr is kept in a file (Wine's
    helper processes would hold a pipe open) and shown when the program fails."""

    def __init__(self, work):
        self.work = work
        self.errors = os.path.join(work, "stderr.txt")

    def measure(self, start):
        with open(self.errors, "wb") as errors:
            began = time.perf_counter()
            process = start(errors)
            code = process.wait()
            elapsed = time.perf_counter() - began
        if code != 0:
            with open(self.errors, "rb") as f:
                fail("%s exited with %d: %s" % (process.args, code,
                                                f.read().decode(errors="replace").strip()))
        return elapsed

    def native(self, argv):
        return self.measure(lambda errors: subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors))

    def peak_memory(self, argv):
        """Max RSS in bytes, from /usr/bin/time: a small parent, so the figure is the program's
        own (a child forked from this Python process would start from Python's high-water mark)."""
        report = os.path.join(self.work, "rss.txt")
        self.native(["/usr/bin/time", "-f", "%M", "-o", report] + argv)
        with open(report) as f:
            return int(f.read().split()[-1]) * 1024


def pass_manifest():
    """The release of the launcher runs: the main application and PASS_FILES small files."""
    lines = [b"[Version]", b"Calvenor.exe=1.0.0"]
    lines += [b"pixmap\\texture-%04d.bmp=1" % i for i in range(PASS_FILES)]
    return b"\r\n".join(lines) + b"\r\n"


def write_release(folder, main_application):
    """The pass's release files under `folder` (a release folder or a data directory)."""
    os.makedirs(os.path.join(folder, "pixmap"), exist_ok=True)
    shutil.copy(main_application, os.path.join(folder, "Calvenor.exe"))
    for i in range(PASS_FILES):
        with open(os.path.join(folder, "pixmap", "texture-%04d.bmp" % i), "wb") as f:
            f.write(b"BM %d" % i)


class Bench:
    def __init__(self, work):
        self.work = work
        self.root = os.path.join(work, "root")
        self.out = os.path.join(work, "out")
        os.makedirs(os.path.join(self.root, "small"))
        self.runner = Runner(work)
        self.nginx = None
        self.display = None

    def prepare(self):
        print("making data in %s ..." % self.work, flush=True)
        self.big_sha = write_random(os.path.join(self.root, "big.bin"), BIG_SIZE, 1)
        write_random(os.path.join(self.root, "mid.bin"), MID_SIZE, 2)
        generator = random.Random(3)
        self.small = []
        for i in range(SMALL_COUNT):
            name = "f%03d.bin" % i
            data = generator.randbytes(SMALL_SIZE)
            with open(os.path.join(self.root, "small", name), "wb") as f:
                f.write(data)
            self.small.append((name, data))
        self.nginx = LocalNginx(self.root, os.path.join(self.work, "nginx"), SERVER_BLOCK)
        self.base = "http://%s/" % self.nginx.host
        self.small_urls = [self.base + "small/" + name for name, _ in self.small]
        self.display = winerig.Display()
        for build in BUILDS:
            print("starting the %s wine prefix ..." % build.name, flush=True)
            build.rig = winerig.Rig(winerig.ensure_template(build.template, build.wow64),
                                    display=winerig.SharedDisplay(self.display.name))
            # The first program of a prefix also starts Wine's services: not part of any figure.
            self.wine(build, [])
            build.main_application = os.path.join(self.work, "Calvenor-%s.exe" % build.name)
            signing.sign(build.stand_in, build.main_application, TEST_CA)
        release = os.path.join(self.root, RELEASE.strip("/"))
        write_release(release, BUILDS[0].main_application)
        with open(os.path.join(release, "VersionInfo.ini"), "wb") as f:
            f.write(pass_manifest())

    def close(self):
        for build in BUILDS:
            if build.rig:
                build.rig.close()
        if self.display:
            self.display.close()
        if self.nginx:
            self.nginx.close()

    def accepted(self):
        with urllib.request.urlopen(self.base + "status", timeout=10) as reply:
            lines = reply.read().decode().splitlines()
        accepts, _, requests = (int(n) for n in lines[2].split())
        return accepts, requests

    def fresh_out(self):
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        return self.out

    def wine(self, build, args, options=()):
        return self.runner.measure(lambda errors: build.rig.start(
            build.fetch, list(options) + [winerig.windows_path(self.out)] + args,
            stdout=subprocess.DEVNULL, stderr=errors).popen)

    # Each client fetches a list of addresses into self.out; curl on one connection per file.
    def curl(self, urls):
        argv = ["curl", "-s", "-f", "-H", "Connection: close", "--output-dir", self.out,
                "--remote-name-all"] + urls
        return self.runner.native(argv)

    def native(self, urls, options=()):
        return self.runner.native([NATIVE_FETCH] + list(options) + [self.out] + urls)

    def launcher_pass(self, build):
        """A whole launcher run whose data directory holds the release's files and manifest
        already: it fetches the manifest, checks and starts the main application (which ends at
        once) and ends."""
        data = os.path.join(build.rig.prefix.app_data(), "Calvenor")
        shutil.rmtree(data, ignore_errors=True)
        write_release(data, build.main_application)
        with open(os.path.join(data, "Version.ini"), "wb") as f:
            f.write(pass_manifest())
        before = len(self.nginx.access_log())
        env = {"CALVENOR_UPDATE_HOST": self.nginx.host, "CALVENOR_STAND_IN_EXIT": "1"}
        seconds = self.runner.measure(lambda errors: build.rig.start(
            build.launcher, env=env, stderr=errors).popen)
        requests = [line.split('"')[1] for line in self.nginx.access_log()[before:]]
        if requests != ["GET %sVersionInfo.ini HTTP/1.1" % RELEASE]:
            fail("the %s launcher asked for %s, not just the manifest" % (build.name, requests))
        record = os.path.join(data, "stand-in-record.txt")
        winerig.wait_until(lambda: os.path.exists(record), 30,
                           what="the main application to start")
        return seconds

    def check_big(self, with_hash):
        path = os.path.join(self.out, "big.bin")
        if os.path.getsize(path) != BIG_SIZE:
            fail("big.bin has %d bytes" % os.path.getsize(path))
        if with_hash and sha256_of(path) != self.big_sha:
            fail("big.bin differs from the served file")

    def check_small(self):
        for name, data in self.small:
            with open(os.path.join(self.out, name), "rb") as f:
                if f.read() != data:
                    fail("small file %s differs from the served file" % name)

    def run(self):
        clients = {"curl": self.curl, "native": self.native}
        for build in BUILDS:
            clients[build.name] = lambda urls, options=(), build=build: self.wine(
                build, urls, options)
        results = Results(clients)
        for run in range(RUNS):
            print("run %d of %d ..." % (run + 1, RUNS), flush=True)
            for build in BUILDS:
                self.fresh_out()
                results.wine_start[build.name].append(self.wine(build, []))
                results.launcher[build.name].append(self.launcher_pass(build))
            for name, fetch in clients.items():
                self.fresh_out()
                results.big[name].append(fetch([self.base + "big.bin"]))
                self.check_big(with_hash=run == 0)
                if name != "curl":
                    # The same with the body checked against its digest while it streams, as
                    # for a manifest entry whose version is "sha256:...".
                    self.fresh_out()
                    results.big_digest[name].append(
                        fetch([self.base + "big.bin"], options=("--sha256", self.big_sha)))
                    self.check_big(with_hash=False)
                self.fresh_out()
                before = self.accepted()
                results.small[name].append(fetch(self.small_urls))
                after = self.accepted()
                self.check_small()
                # The status request itself is one more connection and request.
                results.connections[name].append((after[0] - before[0] - 1,
                                                  after[1] - before[1] - 1))
        for _ in range(RUNS):
            for name, sizes in (("big.bin", results.big_rss), ("mid.bin", results.mid_rss)):
                self.fresh_out()
                sizes.append(self.runner.peak_memory([NATIVE_FETCH, self.out, self.base + name]))
        shutil.rmtree(self.out, ignore_errors=True)
        return results


class Results:
    def __init__(self, clients):
        self.big = {name: [] for name in clients}
        self.big_digest = {name: [] for name in clients if name != "curl"}
        self.small = {name: [] for name in clients}
        self.connections = {name: [] for name in clients}
        self.wine_start = {build.name: [] for build in BUILDS}
        self.launcher = {build.name: [] for build in BUILDS}
        self.big_rss, self.mid_rss = [], []


def verdict(ratio, target, higher_is_better):
    if target is None:
        return "a figure to watch, no target"
    ok = ratio >= target if higher_is_better else ratio <= target
    return "%s target %s %.2f" % ("met, " if ok else "MISSED,", ">=" if higher_is_better else "<=",
                                  target)


def report(results):
    start = {name: statistics.median(times) for name, times in results.wine_start.items()}
    big_time = {name: statistics.median(times) for name, times in results.big.items()}
    small_time = {name: statistics.median(times) for name, times in results.small.items()}
    for name, seconds in start.items():
        big_time[name] -= seconds
        small_time[name] -= seconds
    rate = {name: BIG_SIZE / seconds / 1e6 for name, seconds in big_time.items()}

    print()
    print("Medians of %d runs; MB = 10^6 bytes. Wine figures: whole wine64 run minus the median"
          % RUNS)
    print("run of calvenor_fetch.exe with no address (start-up: %s), all in one prefix per build."
          % ", ".join("%s %.3f s" % item for item in start.items()))
    print("wine32 is the 32-bit build in a WoW64 prefix, its 32-bit Wine run by qemu-user.")
    print()
    print("1 GiB file, one connection      throughput    vs curl")
    print("  curl -s --remote-name-all   %8.0f MB/s" % rate["curl"])
    for name, target in BIG_TARGETS.items():
        ratio = rate[name] / rate["curl"]
        print("  calvenor_fetch %-7s      %8.0f MB/s    %.2fx  (%s)" % (
            name, rate[name], ratio, verdict(ratio, target, True)))
    print("  runs (s): " + "; ".join("%s %s" % (n, ", ".join("%.2f" % t for t in times))
                                     for n, times in results.big.items()))
    print()
    print("1 GiB file with its SHA-256 checked while it streams   throughput   cost")
    for name, times in results.big_digest.items():
        seconds = statistics.median(times) - start.get(name, 0.0)
        print("  calvenor_fetch --sha256 %-7s %8.0f MB/s   %+.2f s over the plain download" % (
            name, BIG_SIZE / seconds / 1e6, seconds - big_time[name]))
    print()
    print("%d files of %d bytes, one connection each   time    vs curl" % (SMALL_COUNT,
                                                                          SMALL_SIZE))
    print("  curl, one process, Connection: close %7.3f s" % small_time["curl"])
    for name, target in SMALL_TARGETS.items():
        ratio = small_time[name] / small_time["curl"]
        print("  calvenor_fetch %-7s              %7.3f s   %.2fx  (%s)" % (
            name, small_time[name], ratio, verdict(ratio, target, False)))
    print("  runs (s): " + "; ".join("%s %s" % (n, ", ".join("%.3f" % t for t in times))
                                     for n, times in results.small.items()))
    print("  connections/requests nginx saw in each run: " + "; ".join(
        "%s %s" % (n, ", ".join("%d/%d" % c for c in counts))
        for n, counts in results.connections.items()))
    print()
    print("Launcher run with nothing to fetch (%d files up to date), whole run   time" %
          PASS_FILES)
    for name, times in results.launcher.items():
        print("  Calvenor_System.exe %-7s %7.2f s  (runs %s)" % (
            name, statistics.median(times), ", ".join("%.2f" % t for t in times)))
    print()
    print("Peak memory (max RSS, /usr/bin/time, most of %d runs) of the native client" % RUNS)
    print("  64 MiB file  %8.1f MiB" % (max(results.mid_rss) / MIB))
    print("  1 GiB file   %8.1f MiB" % (max(results.big_rss) / MIB))
    bad = [n for n, counts in results.connections.items()
           if any(c != (SMALL_COUNT, SMALL_COUNT) for c in counts)]
    if bad:
        fail("not one connection per file for: " + ", ".join(bad))


def main():
    check_programs()
    temp_root = tempfile.gettempdir()
    free = shutil.disk_usage(temp_root).free
    if free < DISK_NEEDED:
        fail("%s has %.1f GiB free; the benchmark needs %.1f GiB" % (
            temp_root, free / GIB, DISK_NEEDED / GIB))
    work = tempfile.mkdtemp(prefix="calvenor-bench-", dir=temp_root)
    bench = Bench(work)
    try:
        bench.prepare()
        results = bench.run()
    finally:
        bench.close()
        shutil.rmtree(work, ignore_errors=True)
    report(results)


if __name__ == "__main__":
    main()
