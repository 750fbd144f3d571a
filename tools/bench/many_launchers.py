#!/usr/bin/python3
"""Many launchers at once against one nginx at the rig's worker_connections (256):

    python3 tools/bench/many_launchers.py [--launchers 200] [--connections 8 1] [--files 40]

Publishes a release of small files (16 KiB each, plain versions), serves it with the rig's nginx
(tools/rig/local_nginx.py: one worker, worker_connections 256) and starts that many native pass
programs (build/native/tools/bench/calvenor_pass, the launcher's update pass without a window) at
once, each into a data directory of its own, for each setting of TRANSFER_CONNECTIONS given. A
pass completes when it shows no message and leaves every file of the release installed; it
prints how many of the launchers completed, how long the slowest took, and the connections
requests nginx logged. A benchmark, not a test: its figures depend on the machine.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tools", "rig"))
from local_nginx import LocalNginx  # noqa: E402

NATIVE_PASS = os.path.join(ROOT, "build", "native", "tools", "bench", "calvenor_pass")
FOLDER = "listen/Calvenor"
SIZE = 16 * 1024


def publish(root, files):
    folder = os.path.join(root, FOLDER)
    os.makedirs(folder)
    contents = {}
    lines = ["[Version]"]
    for i in range(files):
        name = "small%03d.pak" % i
        contents[name] = bytes((i * 31 + j * 7) & 0xFF for j in range(SIZE))
        with open(os.path.join(folder, name), "wb") as f:
            f.write(contents[name])
        lines.append("%s=2" % name)
    with open(os.path.join(folder, "VersionInfo.ini"), "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode())
    return contents


def installed(app_data, contents):
    for name, data in contents.items():
        try:
            with open(os.path.join(app_data, "Calvenor", name), "rb") as f:
                if f.read() != data:
                    return False
        except OSError:
            return False
    return True


def accepted(nginx_work):
    """The requests nginx has logged."""
    with open(os.path.join(nginx_work, "access.log")) as f:
        return sum(1 for _ in f)


def run_passes(program, host, folders, connections):
    """Starts one pass program for each data folder (an %AppData%) at once, each printing into
    out.txt there, and waits for all. Returns each one's exit code, how long the slowest took,
    and up to three of the distinct messages they printed."""
    passes = []
    began = time.monotonic()
    for app_data in folders:
        out = open(os.path.join(app_data, "out.txt"), "wb")
        passes.append((subprocess.Popen([program, host, "1", str(connections)], stdout=out,
                                        stderr=subprocess.STDOUT,
                                        env=dict(os.environ, AppData=app_data)), out))
    ended = []
    for process, out in passes:
        process.wait()
        out.close()
        ended.append(time.monotonic() - began)
    messages = set()
    for folder in folders:
        with open(os.path.join(folder, "out.txt"), "rb") as f:
            for line in f.read().decode("utf-8", "replace").splitlines():
                if line.startswith("calvenor_pass:"):
                    messages.add(line.strip())
    return [process.returncode for process, _ in passes], max(ended), sorted(messages)[:3]


def run(program, host, work, launchers, connections, contents):
    folders = []
    for i in range(launchers):
        app_data = os.path.join(work, "c%d-%d-%d" % (connections, i, os.getpid()))
        shutil.rmtree(app_data, ignore_errors=True)
        os.makedirs(os.path.join(app_data, "Calvenor"))
        folders.append(app_data)
    codes, slowest, messages = run_passes(program, host, folders, connections)
    completed = sum(1 for code, folder in zip(codes, folders)
                    if code == 0 and installed(folder, contents))
    return completed, slowest, messages


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--launchers", type=int, default=200)
    parser.add_argument("--connections", type=int, nargs="+", default=[8, 1])
    parser.add_argument("--files", type=int, default=40)
    parser.add_argument("--pass-program", default=NATIVE_PASS,
                        help="another build's calvenor_pass, to compare")
    options = parser.parse_args()
    if not os.path.exists(options.pass_program):
        sys.exit("build the native preset first: %s is missing" % options.pass_program)
    work = tempfile.mkdtemp(prefix="calvenor-many-")
    os.chmod(work, 0o755)
    try:
        root = os.path.join(work, "root")
        contents = publish(root, options.files)
        nginx_work = os.path.join(work, "nginx")
        nginx = LocalNginx(root, nginx_work)
        try:
            host = "127.0.0.1:%d" % nginx.port
            print("%d launchers at once, %d files of %d KiB, nginx worker_connections 256" %
                  (options.launchers, options.files, SIZE // 1024))
            for connections in options.connections:
                before = accepted(nginx_work)
                completed, slowest, messages = run(options.pass_program, host, work, options.launchers, connections,
                                                   contents)
                print("TRANSFER_CONNECTIONS=%d: %d of %d completed, the slowest in %.1f s, "
                      "%d requests%s" % (connections, completed, options.launchers, slowest,
                                         accepted(nginx_work) - before,
                                         "" if not messages else "; " + " | ".join(messages)),
                      flush=True)
        finally:
            nginx.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
