#!/usr/bin/python3
"""The main job, end to end, on this machine: a demo release of the main application is published
with calvenor-publish and served by nginx on loopback, the 64-bit launcher runs under wine64
against it, and what it did is shown: the files it fetched, the arguments the (stand-in) main
application received, the installed manifest and a screenshot of its window. A second release
with one changed file is then published, and the second run fetches only that file.

With CALVENOR_DEMO_SLOW=1 the large file comes at 64 KiB/s (about 48 s), long enough to close the
launcher during its download and see it go at once, with the data directory intact.

tools/demo.sh builds what it needs and starts it with the rig (tools/rig) on PYTHONPATH."""

import os
import random
import shutil
import subprocess
import time

import local_nginx
import signing
import winerig

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "win64")
WORK = os.path.join(ROOT, "build", "demo")
CA = os.path.join(ROOT, "build", "test-ca")
LAUNCHER = os.path.join(BUILD, "Calvenor_System.exe")
STAND_IN = os.path.join(BUILD, "tests", "e2e", "stand_in_main_application.exe")
PUBLISH = os.path.join(ROOT, "build", "native", "calvenor-publish")
SLOW = os.environ.get("CALVENOR_DEMO_SLOW") == "1"


class UserDisplay:
    """The user's own X display, when there is one."""

    def __init__(self, name):
        self.name = name

    def close(self):
        pass


def make_release(folder):
    """The demo release as a player's data directory holds it: the signed stand-in as the main
    application, a picture, a data file large enough to watch and a text file."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "pixmap"))
    signing.sign(STAND_IN, os.path.join(folder, "Calvenor.exe"), CA)
    shutil.copy(os.path.join(ROOT, "src", "app", "res", "banner.bmp"),
                os.path.join(folder, "pixmap", "banner.bmp"))
    with open(os.path.join(folder, "Calvenor.pak"), "wb") as f:
        f.write(random.Random(7).randbytes(3 * 1024 * 1024))
    with open(os.path.join(folder, "readme.txt"), "w") as f:
        f.write("Calvenor demo release 1\n")


def publish(release, server_root):
    """Publishes the release with calvenor-publish, as a publisher would, and shows its report.
    It trusts the demo's signing authority as the launcher built for the demo does."""
    with open(os.path.join(CA, "thumbprint.txt")) as f:
        signer = f.read().strip()
    command = [PUBLISH, "--publisher", signer, release, server_root]
    print("  $ " + " ".join(os.path.relpath(c, ROOT) if c.startswith(ROOT) else c
                            for c in command))
    result = subprocess.run(command, env=dict(os.environ, SSL_CERT_FILE=os.path.join(CA,
                                                                                     "root.pem")),
                            capture_output=True, text=True)
    print("".join("    " + line + "\n" for line in (result.stdout + result.stderr).splitlines()))
    if result.returncode != 0:
        raise SystemExit("calvenor-publish failed with exit code %d" % result.returncode)


def pick_display():
    name = os.environ.get("DISPLAY")
    if name and subprocess.run(["xdpyinfo", "-display", name], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL).returncode == 0:
        print("Using your display", name)
        return UserDisplay(name)
    print("No display found: using a private Xvfb")
    return None


def run_launcher(rig, nginx, screenshot=None):
    started = time.monotonic()
    launcher = rig.start(LAUNCHER, env={"CALVENOR_UPDATE_HOST": nginx.host})
    if screenshot:
        winerig.wait_until(lambda: rig.find_windows("Ostrelin"), 30, what="the launcher's window")
        time.sleep(1.0)
        rig.screenshot(screenshot)
    code = launcher.wait(120)
    print("  launcher exit code %d after %.1f s" % (code, time.monotonic() - started))
    return code


def show_requests(lines):
    for line in lines:
        request = line.split('"')[1] if '"' in line else line
        status = line.split('"')[2].split()[:2] if line.count('"') >= 2 else []
        print("    %-45s %s" % (request, " ".join(status)))


def show_data_directory(data):
    for folder, _, files in sorted(os.walk(data)):
        for name in sorted(files):
            path = os.path.join(folder, name)
            print("    %-40s %9d bytes" % (os.path.relpath(path, data), os.path.getsize(path)))


def started_with(path, lines):
    """The arguments the stand-in recorded at its start number `lines`, or a note that it was
    not started (the launcher was closed during the update)."""
    try:
        winerig.wait_until(lambda: os.path.exists(path) and
                           len(open(path, encoding="utf-8").read().splitlines()) >= lines,
                           10, what="the main application to start")
    except winerig.RigError:
        return "(not started: the launcher was closed before the end of the update)"
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()[lines - 1]


def main():
    os.makedirs(WORK, exist_ok=True)
    shutil.rmtree(os.path.join(WORK, "nginx"), ignore_errors=True)
    server_root = os.path.join(WORK, "server")
    shutil.rmtree(server_root, ignore_errors=True)
    release = os.path.join(WORK, "release")
    make_release(release)
    print("Publishing the demo release")
    publish(release, server_root)
    screenshot = os.path.join(WORK, "launcher-window.png")
    # The data file comes at 1 MiB/s, so the window stays up long enough to be seen; in slow
    # mode at 64 KiB/s, so there is time to close the launcher during its download.
    rate = "64k" if SLOW else "1m"
    throttle = "        location = /listen/Calvenor/Calvenor.pak { limit_rate %s; }" % rate
    with local_nginx.LocalNginx(server_root, os.path.join(WORK, "nginx"), throttle) as nginx:
        print("Update server: nginx at http://%s/listen/Calvenor/" % nginx.host)
        template = winerig.ensure_template(os.path.join(BUILD, "wine-template"), wow64=False)
        with winerig.Rig(template, pick_display()) as rig:
            data = os.path.join(rig.prefix.app_data(), "Calvenor")
            record = os.path.join(data, "stand-in-record.txt")

            print("\nFirst run: an empty data directory")
            if SLOW:
                print("  Slow mode: Calvenor.pak comes at 64 KiB/s. Close the launcher while it "
                      "downloads (Close on its taskbar button's menu).")
            run_launcher(rig, nginx, screenshot)
            print("  requests the update server received:")
            show_requests(nginx.access_log())
            print("  the main application was started with:", started_with(record, 1))
            print("  installed manifest (Version.ini):")
            with open(os.path.join(data, "Version.ini"), encoding="cp950") as f:
                print("".join("    " + line for line in f))
            print("  data directory (%s):" % data)
            show_data_directory(data)

            print("\nA second release: readme.txt changed")
            with open(os.path.join(release, "readme.txt"), "w") as f:
                f.write("Calvenor demo release 2: one changed file\n")
            publish(release, server_root)
            print("Second run: it closes the running main application and fetches the manifest "
                  "and the changed file (and whatever a closed first run left to fetch)")
            seen = len(nginx.access_log())
            starts = 1 if os.path.exists(record) else 0
            run_launcher(rig, nginx)
            print("  requests the update server received:")
            show_requests(nginx.access_log()[seen:])
            print("  the main application was started with:", started_with(record, starts + 1))
            print("  data directory:")
            show_data_directory(data)

            result = os.path.join(WORK, "data-directory")
            shutil.rmtree(result, ignore_errors=True)
            shutil.copytree(data, result)
    print("\nScreenshot of the launcher's window: %s" % screenshot)
    print("Copy of the data directory: %s" % result)


if __name__ == "__main__":
    main()
