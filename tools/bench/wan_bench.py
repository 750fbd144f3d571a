#!/usr/bin/python3
"""WAN benchmark: whole launcher runs under wine64 from an empty data directory, through a
simulated real network (wan_proxy.py: a round trip and a bandwidth on loopback) to a local nginx
serving releases published with calvenor-publish, with TRANSFER_CONNECTIONS at 0 and at a
chosen value.

    nice -n 10 env PYTHONPATH=tools/rig python3 tools/bench/wan_bench.py \
        [--rtt-ms 100] [--mbit 100] [--connections 8] [--workload all] [--watch]

It builds what it needs: the test signing authority, the native calvenor-publish and two win64
launchers in folders of their own (build/wan-bench/connections-0 and -N, configured with
-DTRANSFER_CONNECTIONS), each pointed at the proxy through CALVENOR_UPDATE_HOST. Workloads:
  small   1,000 files of 16 KiB;
  large   one file of 256 MiB;
  resume  one file of 256 MiB whose first transfer the proxy cuts at 60 % (the box that may
          follow is answered with Return, as a player would), then a second run.
Each release also holds the signed stand-in main application, which the launcher starts at the
end (it ends at once). Every run is checked: the data directory holds the release's files, whole,
and the main application was started.

It prints, per workload, the wall time of a whole launcher run at each setting and their ratio;
the link's own time for the bytes the proxy delivered (bytes / bandwidth + a round trip); for
the large file its own transfer (from the start of its request, or of its connection when the
request was the connection's first, to its last byte) against the link's time for its body; for
the resumed file the bytes of the file fetched after the cut, as a share of the file. Goals at
100 ms and 100 Mbit/s: 1,000 small files at least 8x faster than at 0; the single large file
within 10 % of what the link allows; the resumed file fetches at most 45 % again. The figures
also go to build/wan-bench/results-<workload>.json. With --watch the runs are shown on $DISPLAY
when there is one (else on a private Xvfb), and a screenshot of the screen in the middle of each
first run (when half of its bytes have come) is kept in build/wan-bench/.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

import local_nginx
import signing
import wan_proxy
import winerig
from bench_files import sha256_of, write_random

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
WORK = os.path.join(ROOT, "build", "wan-bench")
CA = os.path.join(ROOT, "build", "test-ca")
PUBLISH = os.path.join(ROOT, "build", "native", "calvenor-publish")
SERVER_FOLDER = "/listen/Calvenor/"
LAUNCHER_CAPTION = "Ostrelin"
BOX_TITLE = "Error"
APPLICATION_TITLE = "Calvenor_system"
# How long a run may sit still after its boxes before the bench closes the launcher's window.
IDLE_BEFORE_CLOSE = 5.0

KIB = 1024
MIB = 1024 * KIB
SMALL_COUNT = 1000
SMALL_SIZE = 16 * KIB
LARGE_SIZE = 256 * MIB
LARGE_NAME = "Calvenor.pak"
CUT_FRACTION = 0.6
# Room for the large release as published and as fetched into a data directory, with its
# partial file.
DISK_NEEDED = 4 * LARGE_SIZE

GOAL_SMALL_SPEED_UP = 8.0
GOAL_LARGE_OVER_LINK = 1.10
GOAL_RESUME_AGAIN = 0.45


def fail(message):
    raise SystemExit("wan_bench: " + message)


def run_quietly(argv, what):
    """Runs a build step; its output is shown only when it fails."""
    result = subprocess.run(argv, cwd=ROOT, capture_output=True, text=True)
    if result.returncode != 0:
        fail("%s failed:\n%s%s" % (what, result.stdout, result.stderr))
    return result.stdout


class Launcher:
    """A win64 launcher built with one TRANSFER_CONNECTIONS value, in a folder of its own."""

    def __init__(self, connections):
        self.connections = connections
        self.folder = os.path.join(WORK, "connections-%d" % connections)
        self.exe = os.path.join(self.folder, "Calvenor_System.exe")
        self.stand_in = os.path.join(self.folder, "tests", "e2e", "stand_in_main_application.exe")
        self.desktop_probe = os.path.join(self.folder, "tests", "e2e", "desktop_probe.exe")

    def build(self, thumbprint):
        print("building the launcher with TRANSFER_CONNECTIONS=%d in %s ..." % (
            self.connections, os.path.relpath(self.folder, ROOT)), flush=True)
        run_quietly(["cmake", "--preset", "win64", "-B", self.folder,
                     "-DTRUSTED_PUBLISHER=" + thumbprint,
                     "-DTRANSFER_CONNECTIONS=%d" % self.connections,
                     "-DHTTP_TEST_SERVER=" + os.path.join(ROOT, "build", "native", "tests",
                                                          "support", "http_test_server")],
                    "configuring " + self.folder)
        run_quietly(["cmake", "--build", self.folder, "-j", "2", "--target", "Calvenor_System",
                     "stand_in_main_application", "desktop_probe"], "building " + self.folder)


def build(launchers):
    thumbprint = run_quietly([os.path.join(ROOT, "tools", "make-test-ca.sh"), CA],
                             "making the test signing authority").strip()
    print("building calvenor-publish ...", flush=True)
    run_quietly(["cmake", "--preset", "native"], "configuring the native build")
    run_quietly(["cmake", "--build", "--preset", "native", "-j", "2", "--target",
                 "calvenor-publish"], "building calvenor-publish")
    for launcher in launchers:
        launcher.build(thumbprint)
    return thumbprint


class Release:
    """A release published with calvenor-publish into a server root of its own: the signed
    stand-in as the main application and the workload's files, with the digest of each file."""

    def __init__(self, name, files, main_application, thumbprint):
        self.folder = os.path.join(WORK, "releases", name)
        self.server_root = os.path.join(self.folder, "server")
        release = os.path.join(self.folder, "release")
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(release)
        shutil.copy(main_application, os.path.join(release, "Calvenor.exe"))
        self.digests = {"Calvenor.exe": sha256_of(main_application)}
        for relative, size, seed in files:
            self.digests[relative] = write_random(os.path.join(release, relative), size, seed)
        self.bytes = sum(os.path.getsize(os.path.join(release, relative))
                         for relative in self.digests)
        result = subprocess.run([PUBLISH, "--publisher", thumbprint, release, self.server_root],
                                env=dict(os.environ,
                                         SSL_CERT_FILE=os.path.join(CA, "root.pem")),
                                capture_output=True, text=True)
        if result.returncode != 0:
            # One line for each file refused: the last few say enough.
            lines = (result.stdout + result.stderr).splitlines()
            fail("calvenor-publish failed:\n" + "\n".join(lines[-5:]))
        shutil.rmtree(release)

    def check(self, data):
        """What is wrong with the data directory `data`: a file missing or not the release's."""
        problems = []
        for relative, digest in self.digests.items():
            path = os.path.join(data, relative)
            if not os.path.isfile(path):
                problems.append("%s missing" % relative)
            elif sha256_of(path) != digest:
                problems.append("%s differs from the release" % relative)
        if not os.path.isfile(os.path.join(data, "Version.ini")):
            problems.append("no installed manifest")
        return problems


def recorded_starts(record):
    """How many starts the stand-in main application has recorded."""
    if not os.path.isfile(record):
        return 0
    with open(record, encoding="utf-8", errors="replace") as f:
        return len(f.read().splitlines())


def started_since(record, starts):
    """Whether the stand-in has recorded a start after the first `starts`; the launcher may end
    before the program it started has written its line, so this waits a little."""
    try:
        return winerig.wait_until(lambda: recorded_starts(record) > starts, 30,
                                  what="the main application to start")
    except winerig.RigError:
        return False


class Workload:
    def __init__(self, name, title, release, cut=None, runs=1):
        self.name = name
        self.title = title
        self.release = release
        self.cut = cut
        self.runs = runs


class Bench:
    def __init__(self, options, launchers):
        self.options = options
        self.launchers = launchers
        self.rate = options.mbit * 1e6 / 8
        self.rtt = options.rtt_ms / 1000.0
        self.template = winerig.ensure_template(os.path.join(WORK, "wine-template"), wow64=False)
        self.display = None
        self.shared = None
        name = os.environ.get("DISPLAY") if options.watch else None
        if name and subprocess.run(["xdpyinfo", "-display", name], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL).returncode == 0:
            print("showing the runs on your display %s" % name)
            self.shared = winerig.SharedDisplay(name)
        else:
            self.display = winerig.Display()
            self.shared = winerig.SharedDisplay(self.display.name)

    def close(self):
        if self.display:
            self.display.close()

    def link_seconds(self, size):
        return size / self.rate + self.rtt

    def run_workload(self, workload):
        results = {}
        with local_nginx.LocalNginx(workload.release.server_root,
                                    os.path.join(WORK, "nginx-" + workload.name)) as nginx:
            for launcher in self.launchers:
                print("%s, TRANSFER_CONNECTIONS=%d ..." % (workload.title, launcher.connections),
                      flush=True)
                results[launcher.connections] = self.measure(workload, launcher, nginx)
        return results

    def measure(self, workload, launcher, nginx):
        cut = (SERVER_FOLDER + LARGE_NAME, CUT_FRACTION) if workload.cut else None
        with wan_proxy.Proxy(nginx.host, self.options.rtt_ms, self.options.mbit, cut) as proxy, \
                winerig.Rig(self.template, self.shared) as rig:
            data = os.path.join(rig.prefix.app_data(), "Calvenor")
            record = os.path.join(data, "stand-in-record.txt")
            runs = []
            problems = []
            for run in range(workload.runs):
                before = proxy.snapshot()
                starts = recorded_starts(record)
                expected = workload.release.bytes * (CUT_FRACTION if workload.cut and run == 0
                                                     else 1.0)
                shot = None
                if self.options.watch and run == 0:
                    shot = os.path.join(WORK, "watch-%s-connections-%d.png" % (
                        workload.name, launcher.connections))
                seconds, boxes = self.run_launcher(rig, launcher, proxy, before, expected, shot)
                # A run cut short may end without the main application (when its file was
                # still to come); the last run must start it.
                if run == workload.runs - 1 and not started_since(record, starts):
                    problems.append("the main application was not started by the last run")
                after = proxy.snapshot()
                down = after["down_bytes"] - before["down_bytes"]
                runs.append({"seconds": seconds, "boxes": boxes, "down_bytes": down,
                             "connections": after["connections"] - before["connections"],
                             "link_seconds": self.link_seconds(down)})
                print("  run %d: %.2f s, %d bytes through the proxy on %d connections, %d box%s"
                      % (run + 1, seconds, down, runs[-1]["connections"], boxes,
                         "" if boxes == 1 else "es"), flush=True)
            transfers = proxy.snapshot()["transfers"]
            problems += workload.release.check(data)
        result = {"runs": runs, "problems": problems}
        large = [t for t in transfers if t.path == SERVER_FOLDER + LARGE_NAME]
        if large and not workload.cut:
            whole = [t for t in large if t.body == LARGE_SIZE and t.ended is not None]
            if whole:
                result["file_seconds"] = whole[0].seconds()
                result["file_link_seconds"] = self.link_seconds(LARGE_SIZE)
        if workload.cut:
            cut_at = [i for i, t in enumerate(large) if t.cut]
            if not cut_at:
                problems.append("the proxy cut no transfer of %s" % LARGE_NAME)
            else:
                again = sum(t.body for t in large[cut_at[0] + 1:])
                result["cut_bytes"] = large[cut_at[0]].body
                result["fetched_after_cut"] = again
                result["again_share"] = again / LARGE_SIZE
                result["statuses_after_cut"] = [t.status for t in large[cut_at[0] + 1:]]
        for problem in problems:
            print("  PROBLEM: " + problem, flush=True)
        return result

    def run_launcher(self, rig, launcher, proxy, before, expected, shot):
        """One whole launcher run; returns its wall time and the number of boxes answered."""
        timeout = 300 + 20 * self.link_seconds(expected) + 4 * self.rtt * (SMALL_COUNT + 10)
        env = {"CALVENOR_UPDATE_HOST": proxy.host, "CALVENOR_STAND_IN_EXIT": "1"}
        errors_path = os.path.join(rig.prefix.root, "launcher-stderr.txt")
        boxes = 0
        with open(errors_path, "wb") as errors:
            started = time.monotonic()
            process = rig.start(launcher.exe, env=env, stderr=errors)
            next_look = started + 1.0
            # A run whose main application could not be started (its file was still to come when
            # the transfer was cut) keeps its window open after the box, until the player closes
            # it: once boxes were answered and nothing has moved for a while, the bench does so.
            moved = (before["down_bytes"], started)
            closed = False
            while process.popen.poll() is None:
                now = time.monotonic()
                down = proxy.snapshot()["down_bytes"]
                if down != moved[0]:
                    moved = (down, now)
                if boxes and not closed and now - moved[1] > IDLE_BEFORE_CLOSE:
                    # As the taskbar button's Close does (the button is the application
                    # window's).
                    rig.run(launcher.desktop_probe, ["taskbar-close", APPLICATION_TITLE])
                    closed = True
                if now - started > timeout:
                    process.kill()
                    fail("the launcher was still running after %.0f s" % timeout)
                if shot and proxy.snapshot()["down_bytes"] - before["down_bytes"] >= expected / 2:
                    rig.screenshot(shot)
                    print("  screenshot of the run: %s" % os.path.relpath(shot, ROOT))
                    shot = None
                if now >= next_look:
                    # A box stops the run until it is answered; a player would press Return.
                    for box in rig.find_windows(BOX_TITLE):
                        rig.press_key(box, "Return")
                        winerig.wait_until(lambda: box not in rig.find_windows(BOX_TITLE), 10,
                                           what="the box to go after Return")
                        boxes += 1
                        moved = (moved[0], time.monotonic())
                    next_look = now + 1.0
                time.sleep(0.05)
            seconds = time.monotonic() - started
        code = process.popen.returncode
        if code != 0:
            with open(errors_path, "rb") as f:
                fail("the launcher exited with %d: %s" % (code, f.read().decode(
                    errors="replace").strip()))
        return seconds, boxes


def verdict(value, goal, at_least, shown=None):
    """`shown`: the goal as it is printed, by default with two decimals."""
    met = value >= goal if at_least else value <= goal
    return "goal %s %s %s" % (">=" if at_least else "<=", shown or "%.2f" % goal,
                              "met" if met else "NOT met")


def report(options, workloads, results):
    zero, best = 0, options.connections
    print()
    print("WAN benchmark: %.0f ms round trip, %g Mbit/s each way; TRANSFER_CONNECTIONS 0 and %d;"
          % (options.rtt_ms, options.mbit, best))
    print("whole launcher runs under wine64 from an empty data directory (Wine's start-up "
          "included).")
    for workload in workloads:
        result = results[workload.name]
        print()
        print(workload.title)
        for setting in (zero, best):
            runs = result[setting]["runs"]
            for number, run in enumerate(runs):
                label = "setting %d" % setting + (", run %d" % (number + 1) if len(runs) > 1
                                                  else "")
                print("  %-20s %8.2f s   link's own time %7.2f s (%d bytes)   %d connection%s"
                      % (label, run["seconds"], run["link_seconds"], run["down_bytes"],
                         run["connections"], "" if run["connections"] == 1 else "s"))
        last = {setting: result[setting]["runs"][-1]["seconds"] for setting in (zero, best)}
        total = {setting: sum(r["seconds"] for r in result[setting]["runs"])
                 for setting in (zero, best)}
        ratio = last[zero] / last[best]
        if workload.name == "small":
            print("  setting 0 / setting %d: %.2fx   (%s)" % (
                best, ratio, verdict(ratio, GOAL_SMALL_SPEED_UP, True)))
        elif workload.name == "large":
            print("  setting 0 / setting %d: %.2fx" % (best, ratio))
            for setting in (zero, best):
                if "file_seconds" in result[setting]:
                    over = result[setting]["file_seconds"] / result[setting]["file_link_seconds"]
                    print("  setting %d: the file itself %.2f s, the link allows %.2f s: %.3fx"
                          "   (%s)" % (setting, result[setting]["file_seconds"],
                                       result[setting]["file_link_seconds"], over,
                                       verdict(over, GOAL_LARGE_OVER_LINK, False)))
        else:
            print("  both runs, setting 0 / setting %d: %.2fx" % (best, total[zero] / total[best]))
            for setting in (zero, best):
                if "again_share" in result[setting]:
                    print("  setting %d: cut after %d bytes; fetched after the cut %d bytes, "
                          "%.1f %% of the file (replies %s)   (%s)" % (
                              setting, result[setting]["cut_bytes"],
                              result[setting]["fetched_after_cut"],
                              100 * result[setting]["again_share"],
                              ", ".join(str(s) for s in result[setting]["statuses_after_cut"]),
                              verdict(result[setting]["again_share"], GOAL_RESUME_AGAIN,
                                      False, "%.0f %%" % (100 * GOAL_RESUME_AGAIN))))
    problems = ["%s, setting %d: %s" % (name, setting, problem)
                for name, by_setting in results.items()
                for setting, result in by_setting.items() for problem in result["problems"]]
    path = os.path.join(WORK, "results-%s.json" % options.workload)
    with open(path, "w") as f:
        json.dump({"rtt_ms": options.rtt_ms, "mbit": options.mbit,
                   "connections": options.connections, "results": results}, f, indent=1)
    print()
    print("figures written to %s" % os.path.relpath(path, ROOT))
    if problems:
        fail("the runs went wrong:\n  " + "\n  ".join(problems))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rtt-ms", type=float, default=100.0, help="round trip (default 100)")
    parser.add_argument("--mbit", type=float, default=100.0,
                        help="bandwidth of each direction in Mbit/s (default 100)")
    parser.add_argument("--connections", type=int, default=8,
                        help="the TRANSFER_CONNECTIONS value set against 0 (1 to 8, default 8)")
    parser.add_argument("--workload", choices=("small", "large", "resume", "all"),
                        default="all", help="the workload to run (default all)")
    parser.add_argument("--watch", action="store_true",
                        help="show the runs on $DISPLAY and keep a screenshot of each")
    options = parser.parse_args()
    if not 1 <= options.connections <= 8:
        parser.error("--connections must be 1 to 8")
    if options.rtt_ms < 0 or options.mbit <= 0:
        parser.error("--rtt-ms must be 0 or more and --mbit more than 0")
    names = ("small", "large", "resume") if options.workload == "all" else (options.workload,)
    if any(name != "small" for name in names):
        free = shutil.disk_usage(os.path.dirname(WORK)).free
        if free < DISK_NEEDED:
            fail("build/ has %.1f GiB free; the large workloads need %.1f GiB" % (
                free / 1024 ** 3, DISK_NEEDED / 1024 ** 3))

    os.makedirs(WORK, exist_ok=True)
    launchers = [Launcher(0), Launcher(options.connections)]
    thumbprint = build(launchers)
    main_application = os.path.join(WORK, "Calvenor.exe")
    signing.sign(launchers[0].stand_in, main_application, CA)
    print("publishing the workloads ...", flush=True)
    workloads = []
    if "small" in names:
        workloads.append(Workload("small", "1,000 files of 16 KiB", Release(
            "small", [("pixmap/part-%04d.bin" % i, SMALL_SIZE, i) for i in range(SMALL_COUNT)],
            main_application, thumbprint)))
    if "large" in names or "resume" in names:
        large = Release("large", [(LARGE_NAME, LARGE_SIZE, 1)], main_application, thumbprint)
        if "large" in names:
            workloads.append(Workload("large", "one file of 256 MiB", large))
        if "resume" in names:
            workloads.append(Workload("resume", "one file of 256 MiB cut at 60 %, then a "
                                      "second run", large, cut=True, runs=2))
    bench = Bench(options, launchers)
    try:
        results = {workload.name: bench.run_workload(workload) for workload in workloads}
    finally:
        bench.close()
    report(options, workloads, results)


if __name__ == "__main__":
    sys.exit(main())
