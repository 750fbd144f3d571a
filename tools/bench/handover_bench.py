#!/usr/bin/python3
"""Hand-over benchmark: what a newer launcher staged in the data directory costs a player at the
start of every run, against a run without it, under wine64.

    PYTHONPATH=tools/rig python3 tools/bench/handover_bench.py [--runs 7]

Needs the native build (the test HTTP server) and the win64 build with its end-to-end programs
(it builds nothing): the launcher built with SELF_UPDATE (Calvenor_System_self_update.exe), the
newer one it hands over to (Calvenor_System_self_update_2.exe, signed here by the tests' signing
authority), the signed stand-in main application and the tests' release key. Each run starts the
old launcher in a fresh prefix on a private Xvfb, against a release with nothing to fetch, and
times it from its start until the main application has been started (the stand-in's record
appears): without a staged launcher, the old launcher runs the pass; with one, it checks the
newer launcher's signature and version, starts it, waits for its window and ends, and the newer
one runs the pass. It prints the median of each and their ratio.
"""

import argparse
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

import signing
import winerig

TREE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
E2E = os.path.join(TREE, "build", "win64", "tests", "e2e")
OLD = os.path.join(E2E, "Calvenor_System_self_update.exe")
NEWER = os.path.join(E2E, "Calvenor_System_self_update_2.exe")
STAND_IN = os.path.join(E2E, "stand_in_main_application.exe")
RELEASE_KEY = os.path.join(E2E, "release-key", "private.pem")
SERVER = os.path.join(TREE, "build", "native", "tests", "support", "http_test_server")
CA = os.path.join(TREE, "build", "test-ca")
TEMPLATE = os.path.join(TREE, "build", "win64", "wine-template")
RECORD = "stand-in-record.txt"


def fail(message):
    raise SystemExit("handover_bench: " + message)


def signed_manifest(files):
    """A release of {name: bytes}, number 1, signed with the tests' release key."""
    lines = [b"[Version]"]
    lines += [n.encode() + b"=sha256:" + hashlib.sha256(d).hexdigest().encode()
              for n, d in files.items()]
    lines += [b"[Size]"] + [n.encode() + b"=%d" % len(d) for n, d in files.items()]
    expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 86400))
    lines += [b"[Release]", b"Number=1", b"Expires=" + expires.encode()]
    text = b"\r\n".join(lines) + b"\r\n"
    der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", RELEASE_KEY], input=text,
                         stdout=subprocess.PIPE, check=True).stdout
    # SEQUENCE { INTEGER r, INTEGER s }, each put in 32 bytes.
    values, offset = [], 2
    while offset < len(der):
        length = der[offset + 1]
        values.append(int.from_bytes(der[offset + 2:offset + 2 + length], "big"))
        offset += 2 + length
    signature = b"".join(v.to_bytes(32, "big") for v in values)
    return text + b"[Signature]\r\np256=" + signature.hex().encode() + b"\r\n"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def one_run(template, display, work, files, manifest, newer):
    """Seconds from the old launcher's start until the main application was started."""
    release = os.path.join(work, "release")
    for name, data in dict(files, **{"VersionInfo.ini": manifest}).items():
        write(os.path.join(release, name), data)
    server = subprocess.Popen([SERVER, "--root", release, "--prefix", "/listen/Calvenor/"],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        port = int(server.stdout.readline().split()[1])
        with winerig.Rig(template, display=winerig.SharedDisplay(display.name)) as rig:
            data = os.path.join(rig.prefix.app_data(), "Calvenor")
            for name, contents in dict(files, **{"Version.ini": manifest}).items():
                write(os.path.join(data, name), contents)
            os.makedirs(os.path.join(data, "pixmap"), exist_ok=True)
            if newer:
                write(os.path.join(data, "[launcher]", "Calvenor_System-2.0.0.0.exe"), newer)
            record = os.path.join(data, RECORD)
            start = time.monotonic()
            launcher = rig.start(OLD, env={"CALVENOR_UPDATE_HOST": "127.0.0.1:%d" % port,
                                           "CALVENOR_STAND_IN_EXIT": "1"})
            winerig.wait_until(lambda: os.path.exists(record), 120, interval=0.02,
                               what="the main application's start")
            elapsed = time.monotonic() - start
            launcher.kill()
            # The newer launcher is built with a launch word of its own.
            winerig.wait_until(lambda: open(record).read().strip(), 10, what="the record")
            with open(record) as f:
                word = f.read().split()[-1]
            if word != ("handedovr" if newer else "lanternly"):
                fail("the main application was started with %r" % word)
            return elapsed
    finally:
        winerig.stop_process(server)
        server.stdout.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    runs = parser.parse_args().runs
    for path in (OLD, NEWER, STAND_IN, RELEASE_KEY, SERVER):
        if not os.path.exists(path):
            fail("%s is missing: build the native and win64 presets first" % path)
    template = winerig.ensure_template(TEMPLATE, wow64=False)
    display = winerig.Display()
    work = tempfile.mkdtemp(prefix="calvenor-handover-bench-")
    try:
        signed = {}
        for name, exe in (("stand-in", STAND_IN), ("newer", NEWER)):
            out = os.path.join(work, name + ".exe")
            signing.sign(exe, out, CA)
            with open(out, "rb") as f:
                signed[name] = f.read()
        files = {"Calvenor.exe": signed["stand-in"], "data.pak": b"data\n"}
        manifest = signed_manifest(files)
        times = {"without": [], "with": []}
        for run in range(runs):
            for kind, newer in (("without", None), ("with", signed["newer"])):
                folder = tempfile.mkdtemp(dir=work)
                times[kind].append(one_run(template, display, folder, files, manifest, newer))
            print("run %d: %.2f s without, %.2f s with a hand-over" % (
                run + 1, times["without"][-1], times["with"][-1]), flush=True)
        without = statistics.median(times["without"])
        with_handover = statistics.median(times["with"])
        print("median of %d runs under wine64, start to main application started:" % runs)
        print("  without a staged launcher  %.2f s" % without)
        print("  with a hand-over           %.2f s  (%.2fx, +%.2f s)" % (
            with_handover, with_handover / without, with_handover - without))
    finally:
        display.close()
        subprocess.run(["rm", "-rf", work], check=False)


if __name__ == "__main__":
    sys.exit(main())
