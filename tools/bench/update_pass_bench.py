#!/usr/bin/python3
"""Update pass benchmark: how long an update pass with nothing to fetch takes, by the number of
entries of the manifest, natively and under wine64, in one run.

    PYTHONPATH=tools/rig python3 tools/bench/update_pass_bench.py

Needs the native and win64 builds of calvenor_pass (it builds nothing). For manifests of 0, 1,000
and 20,000 entries (names of about 30 bytes, every file present and up to date) it runs the
launcher's update pass five times in one process each, against a local nginx serving the
manifest, and prints the least of the five: the pass's own time, without process or Wine start-up.
It then prints the cost per entry and the extra time of 1,000 entries over none. Everything it
made is removed at the end, also after a failure.
"""

import os
import shutil
import subprocess
import tempfile

import winerig
from local_nginx import LocalNginx

TREE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

NATIVE_PASS = os.path.join(TREE, "build", "native", "tools", "bench", "calvenor_pass")
WINE_PASS = os.path.join(TREE, "build", "win64", "tools", "bench", "calvenor_pass.exe")
WINE_TEMPLATE = os.path.join(TREE, "build", "win64", "wine-template")
SIZES = (0, 1000, 20000)
RUNS = 5
# The goal for a pass with nothing to fetch under wine64: 1,000 entries cost at most this much
# more than none.
GOAL_MS_PER_1000 = 100.0


def fail(message):
    raise SystemExit("update_pass_bench: " + message)


def release(count):
    """The manifest and the files of a release of `count` entries besides the main application."""
    names = ["pixmap\\texture-%05d-diffuse.bmp" % i for i in range(count)]
    lines = [b"[Version]", b"Calvenor.exe=1"] + [n.encode() + b"=1" for n in names]
    files = {"Calvenor.exe": b"main application"}
    files.update({n.replace("\\", "/"): b"BM %d" % i for i, n in enumerate(names)})
    return b"\r\n".join(lines) + b"\r\n", files


def lay_out(data_dir, manifest, files):
    shutil.rmtree(data_dir, ignore_errors=True)
    os.makedirs(os.path.join(data_dir, "pixmap"))
    for relative, contents in dict(files, **{"Version.ini": manifest}).items():
        with open(os.path.join(data_dir, relative), "wb") as f:
            f.write(contents)


def least(output):
    words = output.split()
    if len(words) < 2 or words[-2] != "least":
        fail("unexpected output %r" % output)
    return float(words[-1])


def main():
    missing = [p for p in (NATIVE_PASS, WINE_PASS) if not os.path.isfile(p)]
    if missing:
        fail("missing %s\nbuild them first:\n"
             "  cmake --preset native && cmake --build --preset native --target calvenor_pass\n"
             "  cmake --preset win64 && cmake --build --preset win64 --target calvenor_pass"
             % ", ".join(missing))
    work = tempfile.mkdtemp(prefix="calvenor-pass-bench-")
    nginx = rig = None
    try:
        served = os.path.join(work, "root", "listen", "Calvenor")
        os.makedirs(served)
        nginx = LocalNginx(os.path.join(work, "root"), os.path.join(work, "nginx"))
        rig = winerig.Rig(winerig.ensure_template(WINE_TEMPLATE))
        native_app_data = os.path.join(work, "native-appdata")
        results = {}
        for count in SIZES:
            manifest, files = release(count)
            with open(os.path.join(served, "VersionInfo.ini"), "wb") as f:
                f.write(manifest)

            lay_out(os.path.join(native_app_data, "Calvenor"), manifest, files)
            native = subprocess.run([NATIVE_PASS, nginx.host, str(RUNS)], capture_output=True,
                                    text=True, env=dict(os.environ, AppData=native_app_data))
            if native.returncode != 0:
                fail("native: " + native.stderr.strip())

            lay_out(os.path.join(rig.prefix.app_data(), "Calvenor"), manifest, files)
            out = os.path.join(work, "wine-out.txt")
            with open(out, "wb") as stdout:
                code = rig.start(WINE_PASS, [nginx.host, str(RUNS)], stdout=stdout).wait(600)
            with open(out, encoding="utf-8", errors="replace") as f:
                wine_output = f.read()
            if code != 0:
                fail("wine64 exited with %d: %s" % (code, wine_output.strip()))
            results[count] = (least(native.stdout), least(wine_output))
            print("%6d entries: native %8.1f ms   wine64 %8.1f ms   (least of %d passes)" %
                  (count, results[count][0], results[count][1], RUNS), flush=True)

        for column, where in enumerate(("native", "wine64")):
            base = results[0][column]
            per_entry = [(results[c][column] - base) / c for c in SIZES if c]
            print("%s: per entry %s ms; 1,000 entries cost %.1f ms more than none" % (
                where, " / ".join("%.3f" % p for p in per_entry),
                results[1000][column] - base))
        extra = results[1000][1] - results[0][1]
        print("goal under wine64: at most %.0f ms more for 1,000 entries: %s" % (
            GOAL_MS_PER_1000, "met" if extra <= GOAL_MS_PER_1000 else "MISSED"))
    finally:
        if rig:
            rig.close()
        if nginx:
            nginx.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
