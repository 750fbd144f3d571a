#!/usr/bin/python3
"""Peer benchmark: the launcher's native pass program against zsync and rsync, in the same run
and through the same simulated link (wan_proxy.py), on the same releases.

    nice -n 10 env PYTHONPATH=tools/rig python3 tools/bench/peer_bench.py \
        [--links 100/100,20/1000] [--workloads patch,small,fresh,pack] [--no-wine]

Peers, each writing the whole new release into a folder of its own:
  launcher  tools/bench/calvenor_pass with TRANSFER_CONNECTIONS 8, from a release published with
            calvenor-publish and served by nginx on loopback;
  zsync     zsync with a .zsync file made by zsyncmake, both served by the same nginx (single
            files only, so not on the many-files workload);
  rsync     an rsync client (-r --ignore-times) against an rsync daemon on loopback; with
            --rsync-fsync also --fsync, so that it flushes each file it writes to the disk, as the
            launcher does before a new file takes the place of the installed one.
Each run gets a proxy of its own in front of its server, so its counts are its own.

Workloads (release A installed, then B fetched):
  patch   patch_bench.py's: 512 MiB of random bytes, 80 scattered edits;
  small   1,000 files of 16 KiB, every one changed;
  fresh   B of the patch workload into an empty folder;
  pack    one pack of 2,000 assets of 1 KiB to 2 MiB (sizes log-uniform) behind a table of
          contents; B removes 10 assets, replaces 30 and adds 20 (pack_assets, write_pack).
Links as RTT_MS/MBIT: 100 ms / 100 Mbit and 20 ms / 1 Gbit by default.

Every result is compared byte for byte with release B. It prints, per link and workload and peer,
the bytes the proxy delivered each way, the wall time of the peer's process, when the last HTTP
reply ended (zsync and the launcher; the rest of their time is local work), and the time against
the link limit: the bytes of B that A lacks (the whole payload for a fresh install) / bandwidth +
one round trip; and the launcher's time against the faster peer. Goals at 100 ms / 100 Mbit: the
patch in at most 0.8x the faster peer's time and at most 0.6 % of the file moved (both ways); the
1,000 small files within 2x the link limit; a fresh install at most 1 % above the file; the peak
memory under wine64 below 64 MiB. With the patch workload it also runs the win64 launcher once
under wine64 on the patch (patch_bench.py's run) and prints the peak memory of its Wine process.
zsync and rsync come from Debian, installed with apt-get when missing. The figures also go to
build/peer-bench/results.json.
"""

import argparse
import filecmp
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import time

import local_nginx
import local_server
import patch_bench
import signing
import wan_bench
import wan_proxy
from bench_files import sha256_of, write_random

ROOT = wan_bench.ROOT
WORK = os.path.join(ROOT, "build", "peer-bench")
KIB = 1024
MIB = 1024 * KIB
CONNECTIONS = 8
PEERS = ("launcher", "zsync", "rsync")
WORKLOADS = ("patch", "small", "fresh", "pack")
DEFAULT_LINKS = "100/100,20/1000"
MAIN_APPLICATION = "Calvenor.exe"
SERVER_FOLDER = "listen/Calvenor"
# Where the zsync peer's files lie in the server tree; nothing the launcher asks for is there.
ZSYNC_FOLDER = "zsync"

SMALL_COUNT = 1000
SMALL_SIZE = 16 * KIB
PACK_NAME = "assets.pack"
PACK_ASSETS = 2000
PACK_SMALLEST, PACK_LARGEST = KIB, 2 * MIB
PACK_REMOVED, PACK_REPLACED, PACK_ADDED = 10, 30, 20
# A table of contents entry: the asset's name (16 bytes, zero-padded), offset and size.
PACK_ENTRY = struct.Struct("<16sQQ")

# Goals at 100 ms and 100 Mbit/s.
GOAL_LINK = (100.0, 100.0)
GOAL_PATCH_AGAINST_PEER = 0.8
GOAL_PATCH_MOVED = 0.006
GOAL_SMALL_OVER_LIMIT = 2.0
GOAL_FRESH_OVER = 0.01
GOAL_PEAK_MEMORY = 64 * MIB


def fail(message):
    raise SystemExit("peer_bench: " + message)


def link_limit(changed_bytes, rtt_ms, mbit):
    """The least time the link allows: the changed bytes at its bandwidth, plus one round trip."""
    return changed_bytes * 8 / (mbit * 1e6) + rtt_ms / 1000


def parse_links(text):
    """'100/100,20/1000' -> [(100.0, 100.0), (20.0, 1000.0)]: round trip in ms, Mbit/s."""
    links = []
    for item in text.split(","):
        rtt, _, mbit = item.partition("/")
        try:
            link = (float(rtt), float(mbit))
        except ValueError:
            raise argparse.ArgumentTypeError("a link is RTT_MS/MBIT, not %r" % item)
        if link[0] < 0 or link[1] <= 0:
            raise argparse.ArgumentTypeError("a link needs a round trip >= 0 and Mbit/s > 0")
        links.append(link)
    return links


def parse_workloads(text):
    names = text.split(",")
    for name in names:
        if name not in WORKLOADS:
            raise argparse.ArgumentTypeError("workloads are %s" % ",".join(WORKLOADS))
    return names


def ensure_packages():
    missing = [package for package in ("zsync", "rsync") if not shutil.which(package)]
    if missing:
        print("installing %s with apt-get ..." % " ".join(missing), flush=True)
        subprocess.run(["apt-get", "install", "-y", "-q"] + missing, check=True,
                       stdout=subprocess.DEVNULL)


def pack_assets(seed):
    """The assets of the pack's two releases as (name, size, seed) lists, sorted by name. Sizes
    are log-uniform between PACK_SMALLEST and PACK_LARGEST. B drops PACK_REMOVED assets, gives
    PACK_REPLACED others new contents of a new size under their old names, and adds PACK_ADDED
    assets whose names sort between A's, so they land all over the pack."""
    generator = random.Random(seed)
    spread = PACK_LARGEST / PACK_SMALLEST

    def size():
        return int(PACK_SMALLEST * spread ** generator.random())

    a = [("asset%05d" % (10 * i), size(), 100000 + i) for i in range(PACK_ASSETS)]
    picked = generator.sample(range(PACK_ASSETS), PACK_REMOVED + PACK_REPLACED)
    removed = set(picked[:PACK_REMOVED])
    b = [(name, size(), 200000 + i) if i in picked[PACK_REMOVED:] else (name, length, old)
         for i, (name, length, old) in enumerate(a) if i not in removed]
    b += [("asset%05d" % (10 * i + 5), size(), 300000 + i)
          for i in generator.sample(range(PACK_ASSETS), PACK_ADDED)]
    return a, sorted(b)


def write_pack(path, assets):
    """Writes the pack: the asset count, a table of contents (name, offset, size), then each
    asset's bytes (pseudo-random, from its seed) in the table's order. Returns the table's
    length: it changes as a whole when an asset before the end changes size."""
    table = 8 + PACK_ENTRY.size * len(assets)
    with open(path, "wb") as out:
        out.write(struct.pack("<Q", len(assets)))
        offset = table
        for name, size, _ in assets:
            out.write(PACK_ENTRY.pack(name.encode(), offset, size))
            offset += size
        for _, size, seed in assets:
            out.write(random.Random(seed).randbytes(size))
    return table


class Workload:
    """Releases A (None for a fresh install) and B as folders laid out as a data directory holds
    them, both published with calvenor-publish into one server tree, A first; B's files also in
    the zsync folder with their .zsync files. `changed`: the bytes of B that A lacks."""

    def __init__(self, name, title, folder, payload, changed, fresh=False):
        self.name = name
        self.title = title
        self.folder = folder
        self.a = None if fresh else os.path.join(folder, "a")
        self.b = os.path.join(folder, "b")
        self.server_root = os.path.join(folder, "server")
        self.payload = payload  # the files of B besides the main application
        self.changed = changed
        with open(os.path.join(folder, "manifest-a.ini"), "rb") as f:
            self.manifest_a = f.read()
        # What patch_bench's wine run reads: the size of B's one file and its digest.
        self.size_b = sum(os.path.getsize(os.path.join(self.b, p)) for p in payload)
        self.digest_b = sha256_of(os.path.join(self.b, payload[0])) if len(payload) == 1 else None

    def install_a(self, data):
        """Lays `data` out as A's install left it (a data directory: with the manifest), or
        empty for a fresh install."""
        shutil.rmtree(data, ignore_errors=True)
        if self.a is None:
            os.makedirs(data)
            return
        shutil.copytree(self.a, data)
        with open(os.path.join(data, "Version.ini"), "wb") as f:
            f.write(self.manifest_a)

    def differences(self, folder, files):
        """The files of B among `files` that `folder` does not hold byte for byte."""
        return [relative for relative in files
                if not os.path.isfile(os.path.join(folder, relative))
                or not filecmp.cmp(os.path.join(self.b, relative), os.path.join(folder, relative),
                                   shallow=False)]

    def check_b(self, data):
        wrong = self.differences(data, self.payload + [MAIN_APPLICATION])
        if wrong:
            fail("%s: %s not release B's after the run" % (self.name, ", ".join(wrong[:5])))


def publish(folder, trees, main_application, thumbprint):
    """Publishes each release tree in turn into folder/server, the main application added to
    each, and keeps the first one's manifest as folder/manifest-a.ini."""
    server = os.path.join(folder, "server")
    for number, tree in enumerate(trees):
        shutil.copy(main_application, os.path.join(tree, MAIN_APPLICATION))
        result = subprocess.run(
            [wan_bench.PUBLISH, "--publisher", thumbprint, tree, server],
            env=dict(os.environ, SSL_CERT_FILE=os.path.join(wan_bench.CA, "root.pem")),
            capture_output=True, text=True)
        if result.returncode != 0:
            lines = (result.stdout + result.stderr).splitlines()
            fail("calvenor-publish failed:\n" + "\n".join(lines[-5:]))
        if number == 0:
            shutil.copy(os.path.join(server, SERVER_FOLDER, "VersionInfo.ini"),
                        os.path.join(folder, "manifest-a.ini"))


def add_zsync(folder, name):
    """Links B's file `name` into the server's zsync folder and makes its .zsync beside it."""
    target = os.path.join(folder, "server", ZSYNC_FOLDER)
    os.makedirs(target, exist_ok=True)
    os.link(os.path.join(folder, "b", name), os.path.join(target, name))
    wan_bench.run_quietly(["zsyncmake", "-o", os.path.join(target, name + ".zsync"),
                           "-u", name, os.path.join(target, name)], "zsyncmake " + name)


def fresh_folder(name):
    folder = os.path.join(WORK, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "a"))
    os.makedirs(os.path.join(folder, "b"))
    return folder


def make_patch(main_application, thumbprint):
    folder = fresh_folder("patch")
    name = patch_bench.FILE_NAME
    file_a = os.path.join(folder, "a", name)
    write_random(file_a, patch_bench.FILE_SIZE, 1)
    patch_bench.write_changed(file_a, patch_bench.release_b_edits(),
                              os.path.join(folder, "b", name), 3)
    publish(folder, [os.path.join(folder, "a"), os.path.join(folder, "b")], main_application,
            thumbprint)
    add_zsync(folder, name)
    changed = (patch_bench.OVERWRITES * patch_bench.OVERWRITE_SIZE
               + patch_bench.INSERTIONS * patch_bench.INSERT_SIZE)
    patch = Workload("patch", "512 MiB, 80 scattered edits", folder, [name], changed)
    fresh = Workload("fresh", "512 MiB, fresh install", folder, [name], patch.size_b, fresh=True)
    return patch, fresh


def make_small(main_application, thumbprint):
    folder = fresh_folder("small")
    names = ["pixmap/part-%04d.bin" % i for i in range(SMALL_COUNT)]
    for i, name in enumerate(names):
        write_random(os.path.join(folder, "a", name), SMALL_SIZE, i)
        write_random(os.path.join(folder, "b", name), SMALL_SIZE, SMALL_COUNT + i)
    publish(folder, [os.path.join(folder, "a"), os.path.join(folder, "b")], main_application,
            thumbprint)
    return Workload("small", "1,000 files of 16 KiB, all changed", folder, names,
                    SMALL_COUNT * SMALL_SIZE)


def make_pack(main_application, thumbprint):
    folder = fresh_folder("pack")
    assets_a, assets_b = pack_assets(4)
    write_pack(os.path.join(folder, "a", PACK_NAME), assets_a)
    table = write_pack(os.path.join(folder, "b", PACK_NAME), assets_b)
    publish(folder, [os.path.join(folder, "a"), os.path.join(folder, "b")], main_application,
            thumbprint)
    add_zsync(folder, PACK_NAME)
    new = set(assets_b) - set(assets_a)
    size = os.path.getsize(os.path.join(folder, "b", PACK_NAME))
    title = "pack, %.0f MiB of %d assets: %d removed, %d replaced, %d added" % (
        size / MIB, PACK_ASSETS, PACK_REMOVED, PACK_REPLACED, PACK_ADDED)
    return Workload("pack", title, folder, [PACK_NAME], table + sum(s for _, s, _ in new))


class RsyncDaemon(local_server.LocalServer):
    """rsync's daemon on a free loopback port, one read-only module per workload: its B tree."""

    def __init__(self, workloads, work):
        os.makedirs(work, exist_ok=True)
        config = os.path.join(work, "rsyncd.conf")
        with open(config, "w") as f:
            f.write("use chroot = no\nuid = root\ngid = root\n")
            for workload in workloads:
                f.write("[%s]\npath = %s\nread only = yes\n" % (workload.name, workload.b))

        def argv(port):
            return ["rsync", "--daemon", "--no-detach", "--address=127.0.0.1",
                    "--port=%d" % port, "--config=" + config,
                    "--log-file=" + os.path.join(work, "rsyncd.log")]

        super().__init__("rsync", argv, work)


class Bench:
    def __init__(self, rsync, rsync_fsync):
        self.rsync = rsync
        self.rsync_fsync = rsync_fsync

    def run(self, peer, workload, link, nginx):
        """One run of `peer` over `link`; returns its time and the proxy's counts."""
        rtt_ms, mbit = link
        out = os.path.join(WORK, "run")
        data = os.path.join(out, "Calvenor")
        workload.install_a(data)
        upstream = self.rsync.host if peer == "rsync" else nginx.host
        with wan_proxy.Proxy(upstream, rtt_ms, mbit) as proxy:
            argv, env, files = self.command(peer, workload, proxy.host, data, out)
            timeout = 300 + 20 * link_limit(workload.size_b, rtt_ms, mbit)
            started = time.monotonic()
            result = subprocess.run(argv, cwd=data, env=env, capture_output=True, text=True,
                                    timeout=timeout)
            seconds = time.monotonic() - started
            counts = proxy.snapshot()
        if result.returncode != 0:
            fail("%s exited with %d: %s" % (argv[0], result.returncode,
                                            (result.stdout + result.stderr).strip()[-2000:]))
        wrong = workload.differences(data, files)
        if wrong:
            fail("%s, %s: %s not release B's" % (peer, workload.name, ", ".join(wrong[:5])))
        shutil.rmtree(out)
        limit = link_limit(workload.changed, rtt_ms, mbit)
        # The proxy follows HTTP replies only: for the HTTP peers, when the last reply ended
        # tells the network's share of the time from the rest (reading, copying, digests).
        ends = [t.ended for t in counts["transfers"] if t.ended is not None]
        return {"seconds": seconds, "down_bytes": counts["down_bytes"],
                "up_bytes": counts["up_bytes"], "connections": counts["connections"],
                "requests": len(counts["transfers"]),
                "last_reply_s": max(ends) - started if ends else None,
                "link_limit": limit, "over_limit": seconds / limit}

    def command(self, peer, workload, host, data, out):
        """The peer's command line, its environment and the files it must leave as B's."""
        env = {key: value for key, value in os.environ.items() if not key.endswith("_proxy")}
        everything = workload.payload + [MAIN_APPLICATION]
        if peer == "launcher":
            return ([patch_bench.NATIVE_PASS, host, "1", str(CONNECTIONS)],
                    dict(env, AppData=out), everything)
        if peer == "rsync":
            return (["rsync", "-r", "--ignore-times"] + (["--fsync"] if self.rsync_fsync else []) +
                    ["rsync://%s/%s/" % (host, workload.name), data + "/"], env, everything)
        # zsync reads the file it writes over as its seed, then replaces it.
        name = workload.payload[0]
        return (["zsync", "-q", "-o", name, "http://%s/%s/%s.zsync" % (host, ZSYNC_FOLDER, name)],
                env, [name])


def wine_memory(workloads, nginx, link, launcher):
    """The win64 launcher's patch under wine64, as patch_bench.py runs it: time and peak memory."""
    options = argparse.Namespace(rtt_ms=link[0], mbit=link[1], connections=CONNECTIONS,
                                 watch=False)
    bench = patch_bench.Bench(options, launcher, workloads["patch"])
    try:
        return bench.wine_run(nginx, True)
    finally:
        bench.close()


def report(results, links, workloads, wine):
    for rtt_ms, mbit in links:
        key = "%g/%g" % (rtt_ms, mbit)
        print()
        print("%g ms round trip, %g Mbit/s each way; limit = changed bytes / bandwidth + one "
              "round trip" % (rtt_ms, mbit))
        print("  %-8s %12s %9s %9s %8s %11s %8s %8s" % (
            "peer", "down bytes", "up bytes", "of B", "time s", "last reply", "limit s",
            "/limit"))
        for workload in workloads:
            runs = results[key][workload.name]
            print("  %s (B %d bytes, %d changed)" % (workload.title, workload.size_b,
                                                    workload.changed))
            for peer in PEERS:
                if peer in runs:
                    run = runs[peer]
                    last = run["last_reply_s"]
                    print("  %-8s %12d %9d %8.2f%% %8.2f %11s %8.2f %7.2fx" % (
                        peer, run["down_bytes"], run["up_bytes"],
                        100 * (run["down_bytes"] + run["up_bytes"]) / workload.size_b,
                        run["seconds"], "-" if last is None else "%.2f" % last,
                        run["link_limit"], run["over_limit"]))
            peers = [runs[p]["seconds"] for p in ("zsync", "rsync") if p in runs]
            if "launcher" in runs and peers:
                print("  launcher / faster peer: %.2fx" % (
                    runs["launcher"]["seconds"] / min(peers)))
    if wine:
        print()
        print("wine64 launcher, patch at %s: %.2f s, %d bytes of the file's requests, peak memory "
              "of its Wine process %.1f MiB" % (wine["link"], wine["seconds"], wine["file_bytes"],
                                                wine["peak_memory"] / MIB))
    if GOAL_LINK in links:
        print_goals(results["%g/%g" % GOAL_LINK], {w.name: w for w in workloads}, wine)
    path = os.path.join(WORK, "results.json")
    with open(path, "w") as f:
        json.dump({"results": results, "wine": wine}, f, indent=1)
    print("figures written to %s" % os.path.relpath(path, ROOT))


def print_goals(runs, workloads, wine):
    """The launcher against the goals at 100 ms and 100 Mbit/s, for the workloads that ran."""
    verdict = wan_bench.verdict
    print()
    print("goals at %g ms / %g Mbit/s:" % GOAL_LINK)
    if "patch" in runs:
        patch = runs["patch"]
        launcher = patch["launcher"]
        peer = min(patch["zsync"]["seconds"], patch["rsync"]["seconds"])
        moved = (launcher["down_bytes"] + launcher["up_bytes"]) / workloads["patch"].size_b
        print("  patch, launcher / faster peer: %.2fx   (%s)" % (
            launcher["seconds"] / peer,
            verdict(launcher["seconds"] / peer, GOAL_PATCH_AGAINST_PEER, False)))
        print("  patch, moved: %.2f %% of the file   (%s)" % (
            100 * moved, verdict(moved, GOAL_PATCH_MOVED, False, "0.6 %")))
    if "small" in runs:
        over = runs["small"]["launcher"]["over_limit"]
        print("  1,000 x 16 KiB against the link limit: %.2fx   (%s)" % (
            over, verdict(over, GOAL_SMALL_OVER_LIMIT, False)))
    if "fresh" in runs:
        launcher = runs["fresh"]["launcher"]
        over = (launcher["down_bytes"] + launcher["up_bytes"]) / workloads["fresh"].size_b - 1
        print("  fresh install: %+.2f %% against the file   (%s)" % (
            100 * over, verdict(over, GOAL_FRESH_OVER, False, "1 %")))
    if wine and wine["link"] == "%g/%g" % GOAL_LINK:
        print("  peak memory under wine64: %.1f MiB   (%s)" % (
            wine["peak_memory"] / MIB,
            verdict(wine["peak_memory"] / MIB, GOAL_PEAK_MEMORY / MIB, False, "64 MiB")))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--links", type=parse_links, default=parse_links(DEFAULT_LINKS),
                        help="RTT_MS/MBIT,... (default %s)" % DEFAULT_LINKS)
    parser.add_argument("--workloads", type=parse_workloads, default=list(WORKLOADS),
                        help="some of %s (default all)" % ",".join(WORKLOADS))
    parser.add_argument("--no-wine", action="store_true",
                        help="leave out the launcher's peak memory under wine64")
    parser.add_argument("--rsync-fsync", action="store_true",
                        help="rsync flushes each file it writes to the disk (--fsync)")
    options = parser.parse_args()
    ensure_packages()
    os.makedirs(WORK, exist_ok=True)
    if shutil.disk_usage(WORK).free < 10 * 1024 ** 3:
        fail("build/ needs 10 GiB free")

    launcher = wan_bench.Launcher(CONNECTIONS)
    thumbprint = wan_bench.build([launcher])
    wan_bench.run_quietly(["cmake", "--build", "--preset", "native", "-j", "2", "--target",
                           "calvenor_pass"], "building the pass program")
    main_application = os.path.join(WORK, MAIN_APPLICATION)
    signing.sign(launcher.stand_in, main_application, wan_bench.CA)

    print("making and publishing the workloads ...", flush=True)
    workloads = {}
    if "patch" in options.workloads or "fresh" in options.workloads:
        workloads["patch"], workloads["fresh"] = make_patch(main_application, thumbprint)
    if "small" in options.workloads:
        workloads["small"] = make_small(main_application, thumbprint)
    if "pack" in options.workloads:
        workloads["pack"] = make_pack(main_application, thumbprint)
    order = [name for name in WORKLOADS if name in options.workloads]
    # The gigabytes just written go to the disk now, not during the first runs.
    os.sync()

    results = {}
    wine = None
    with RsyncDaemon([workloads[name] for name in order], os.path.join(WORK, "rsyncd")) as rsync:
        bench = Bench(rsync, options.rsync_fsync)
        for name in order:
            workload = workloads[name]
            with local_nginx.LocalNginx(workload.server_root,
                                        os.path.join(WORK, "nginx-" + name)) as nginx:
                for link in options.links:
                    runs = results.setdefault("%g/%g" % link, {}).setdefault(name, {})
                    for peer in PEERS:
                        if peer == "zsync" and len(workload.payload) > 1:
                            continue
                        print("%s, %g ms / %g Mbit, %s ..." % (workload.title, *link, peer),
                              flush=True)
                        runs[peer] = bench.run(peer, workload, link, nginx)
                        print("  %.2f s, %d bytes down, %d up" % (
                            runs[peer]["seconds"], runs[peer]["down_bytes"],
                            runs[peer]["up_bytes"]), flush=True)
                if name == "patch" and not options.no_wine:
                    print("the patch under wine64 ...", flush=True)
                    run = wine_memory(workloads, nginx, options.links[0], launcher)
                    wine = {"link": "%g/%g" % options.links[0], "seconds": run["seconds"],
                            "file_bytes": run["file"]["total"],
                            "peak_memory": run["peak_memory"]}
    report(results, options.links, [workloads[name] for name in order], wine)


if __name__ == "__main__":
    sys.exit(main())
