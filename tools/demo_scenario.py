#!/usr/bin/python3
"""The main job, end to end, on this machine: a demo release of the main application is published
and signed with calvenor-publish and served by nginx on loopback, the 64-bit launcher (built with
the demo's release key) runs under wine64 against it, and what it did is shown: the files it
fetched, the arguments the (stand-in) main application received, the installed manifest and a
screenshot of its window. `calvenor-publish --check` then fetches the release as a player would.
A second release with one changed file is published, and the second run fetches only that file.
Last, an attack: a data file is replaced on the server and its digest rewritten in the manifest;
--check reports it, and the launcher refuses the manifest, fetches nothing and starts the
installed main application.

With CALVENOR_DEMO_SLOW=1 the large file comes at 64 KiB/s (about 48 s), long enough to close the
launcher during its download and see it go at once, with the data directory intact.

tools/demo.sh builds what it needs and starts it with the rig (tools/rig) on PYTHONPATH."""

import hashlib
import os
import random
import shutil
import subprocess
import time

import local_nginx
import signing
import winerig

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(ROOT, "build", "demo")
BUILD = os.path.join(WORK, "launcher")
CA = os.path.join(ROOT, "build", "test-ca")
LAUNCHER = os.path.join(BUILD, "Calvenor_System.exe")
STAND_IN = os.path.join(BUILD, "tests", "e2e", "stand_in_main_application.exe")
PUBLISH = os.path.join(ROOT, "build", "native", "calvenor-publish")
KEY = os.path.join(WORK, "release.key")
SLOW = os.environ.get("CALVENOR_DEMO_SLOW") == "1"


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


def run_publish(arguments):
    """Runs calvenor-publish as a publisher would, shows its command and report, and returns its
    exit code. It trusts the demo's signing authority as the launcher built for the demo does."""
    command = [PUBLISH] + arguments
    print("  $ " + " ".join(os.path.relpath(c, ROOT) if c.startswith(ROOT) else c
                            for c in command))
    result = subprocess.run(command, env=dict(os.environ, SSL_CERT_FILE=os.path.join(CA,
                                                                                     "root.pem")),
                            capture_output=True, text=True)
    print("".join("    " + line + "\n" for line in (result.stdout + result.stderr).splitlines()))
    print("    (exit code %d)" % result.returncode)
    return result.returncode


def publish(release, server_root):
    """Publishes and signs the release with the demo's release key."""
    with open(os.path.join(CA, "thumbprint.txt")) as f:
        signer = f.read().strip()
    code = run_publish(["--publisher", signer, "--release-key", KEY, release, server_root])
    if code != 0:
        raise SystemExit("calvenor-publish failed with exit code %d" % code)


def check(nginx):
    """What a player would install from the server, as calvenor-publish --check sees it."""
    return run_publish(["--check", "http://%s/listen/Calvenor/" % nginx.host,
                        "--release-key", KEY])


def attack(server_root):
    """What an attacker on the path (or a broken mirror) could do without the release key: serve
    other bytes for Calvenor.pak and rewrite its digest in the manifest to match them. The
    signature section is left as it was; it no longer fits the bytes it follows."""
    folder = os.path.join(server_root, "listen", "Calvenor")
    bad = b"not what the publisher released\n" * 1000
    with open(os.path.join(folder, "Calvenor.pak"), "wb") as f:
        f.write(bad)
    manifest_path = os.path.join(folder, "VersionInfo.ini")
    with open(manifest_path, "rb") as f:
        manifest = f.read()
    start = manifest.index(b"Calvenor.pak=sha256:") + len(b"Calvenor.pak=sha256:")
    manifest = (manifest[:start] + hashlib.sha256(bad).hexdigest().encode() +
                manifest[start + 64:])
    size_start = manifest.index(b"Calvenor.pak=", manifest.index(b"[Size]")) + len(b"Calvenor.pak=")
    size_end = manifest.index(b"\r\n", size_start)
    manifest = manifest[:size_start] + str(len(bad)).encode() + manifest[size_end:]
    with open(manifest_path, "wb") as f:
        f.write(manifest)
    return bad


def answer_box(rig, launcher, png_path):
    """Takes a screen shot of the launcher's error box and answers it with Return, as a player
    would."""
    boxes = winerig.wait_until(lambda: rig.find_windows("Error"), 60, what="the error box",
                               alive=launcher)
    time.sleep(0.5)
    rig.screenshot(png_path)
    rig.press_key(boxes[0], "Return")


def pick_display():
    name = os.environ.get("DISPLAY")
    if name and subprocess.run(["xdpyinfo", "-display", name], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL).returncode == 0:
        print("Using your display", name)
        return winerig.SharedDisplay(name)
    print("No display found: using a private Xvfb")
    return None


def run_launcher(rig, nginx, screenshot=None, box_shot=None):
    started = time.monotonic()
    launcher = rig.start(LAUNCHER, env={"CALVENOR_UPDATE_HOST": nginx.host})
    if screenshot:
        winerig.wait_until(lambda: rig.find_windows("Ostrelin"), 30, what="the launcher's window",
                           alive=launcher)
        time.sleep(1.0)
        rig.screenshot(screenshot)
    if box_shot:
        answer_box(rig, launcher, box_shot)
    code = launcher.wait(120)
    print("  launcher exit code %d after %.1f s" % (code, time.monotonic() - started))
    return launcher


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


def started_with(path, lines, launcher):
    """The arguments the stand-in recorded at its start number `lines`, or a note that it was
    not started (the launcher failed, or was closed during the update)."""
    try:
        winerig.wait_until(lambda: os.path.exists(path) and
                           len(open(path, encoding="utf-8").read().splitlines()) >= lines,
                           10, what="the main application to start", fails_with=launcher)
    except winerig.RigError as error:
        if launcher.popen.returncode != 0:
            return "(not started: %s)" % error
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
            launcher = run_launcher(rig, nginx, screenshot)
            print("  requests the update server received:")
            show_requests(nginx.access_log())
            print("  the main application was started with:", started_with(record, 1, launcher))
            print("What a player would install, checked from the server:")
            check(nginx)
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
            launcher = run_launcher(rig, nginx)
            print("  requests the update server received:")
            show_requests(nginx.access_log()[seen:])
            print("  the main application was started with:",
                  started_with(record, starts + 1, launcher))
            print("  data directory:")
            show_data_directory(data)

            print("\nAn attack: Calvenor.pak replaced on the server and its digest and size "
                  "rewritten in the manifest")
            honest = open(os.path.join(data, "Calvenor.pak"), "rb").read()
            installed = open(os.path.join(data, "Version.ini"), "rb").read()
            bad = attack(server_root)
            check(nginx)
            print("Third run: the launcher refuses the manifest (\"Message_Connect_Fail\", answered "
                  "here with Return), fetches nothing and starts the installed main application")
            seen = len(nginx.access_log())
            starts = len(open(record, encoding="utf-8").read().splitlines())
            box_shot = os.path.join(WORK, "attack-refused.png")
            launcher = run_launcher(rig, nginx, box_shot=box_shot)
            print("  requests the update server received:")
            show_requests(nginx.access_log()[seen:])
            print("  the main application was started with:",
                  started_with(record, starts + 1, launcher))
            kept = open(os.path.join(data, "Calvenor.pak"), "rb").read()
            print("  Calvenor.pak in the data directory is the publisher's: %s; the attacker's "
                  "bytes anywhere in it: %s" % (kept == honest, any(
                      bad[:64] in open(os.path.join(folder, name), "rb").read()
                      for folder, _, names in os.walk(data) for name in names)))
            print("  Version.ini unchanged: %s; VersionInfo.ini left behind: %s" % (
                open(os.path.join(data, "Version.ini"), "rb").read() == installed,
                os.path.exists(os.path.join(data, "VersionInfo.ini"))))
            print("  screen shot of the refusal: %s" % box_shot)

            result = os.path.join(WORK, "data-directory")
            shutil.rmtree(result, ignore_errors=True)
            shutil.copytree(data, result)
    print("\nScreenshot of the launcher's window: %s" % screenshot)
    print("Copy of the data directory: %s" % result)


if __name__ == "__main__":
    main()
