"""The fixture of the whole-run tests (test_update.py, test_start.py): the real launcher under
wine64 on Xvfb, fetching from the test HTTP server of the native build, and a stand-in main
application (signed by the tests' own signing authority) that records the command line it was
started with.

Each test gets its own prefix with a data directory laid out as an earlier run left it, and its
own release folder behind a server. One Xvfb serves all tests of a class. Message boxes are read
through desktop_probe.exe and answered with Return, as a player would.
"""

import getpass
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

import signing
import winerig
from e2e_helpers import (APP_TITLE, LABEL, WINDOW_CAPTION, answer_box, artifacts_dir,
                         label_is_drawn, list_windows, message_text, progress_window,
                         required_path, scaled, shot_when, visible_boxes)

URL_PREFIX = "/listen/Calvenor/"
NEW_MANIFEST = "VersionInfo.ini"
INSTALLED_MANIFEST = "Version.ini"
MAIN_APPLICATION = "Calvenor.exe"
RECORD = "stand-in-record.txt"
DEFAULT_WORD = "lanternly"
MANIFEST_TARGET = (URL_PREFIX + NEW_MANIFEST).encode()
DATA_DIR_WINDOWS = "C:\\users\\%s\\AppData\\Roaming\\Calvenor\\" % getpass.getuser()
MAGENTA = (255, 0, 255)  # the colour of the desktop probe's cover


def manifest(*entries):
    """A manifest file as the server holds it: code page 950 text with CRLF line ends. Entry
    names are text or, for names that must be given byte for byte, bytes."""
    lines = [b"[Version]"]
    for name, version in entries:
        lines.append((name if isinstance(name, bytes) else name.encode("cp950")) + b"=" +
                     version.encode("ascii"))
    return b"\r\n".join(lines) + b"\r\n"


def manifest_versions(data):
    """The [Version] entries of a manifest file, names as bytes."""
    versions, section = {}, None
    for line in data.splitlines():
        line = line.strip()
        if line.startswith(b"[") and line.endswith(b"]"):
            section = line[1:-1]
        elif section == b"Version" and b"=" in line:
            name, version = line.split(b"=", 1)
            versions[name.strip()] = version.strip().decode("cp950")
    return versions


def write_tree(root, files):
    """Writes {relative Linux path (text or bytes): contents} under root."""
    for relative, contents in files.items():
        path = os.path.join(os.fsencode(root), os.fsencode(relative))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(contents)


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def request_target(raw):
    """The target of a raw request "GET <target> HTTP/1.1\\r\\n..." (it may hold spaces)."""
    line = raw.split(b"\r\n", 1)[0]
    if not line.startswith(b"GET ") or not line.endswith(b" HTTP/1.1"):
        raise AssertionError("unexpected request line %r" % line)
    return line[len(b"GET "):-len(b" HTTP/1.1")]


def target(name):
    return (URL_PREFIX + name).encode()


def signed_stand_in(signer, work_dir):
    """The stand-in main application signed with the certificate `signer` of the tests' signing
    authority (publisher, impostor or stranger), as bytes."""
    signed = os.path.join(work_dir, "stand-in-%s.exe" % signer)
    signing.sign(required_path("STAND_IN_MAIN_APPLICATION_EXE"), signed,
                 required_path("TEST_CA", folder=True), signer)
    return read_file(signed)


class TestServer:
    """The native test HTTP server over a release folder, with an optional script; every request
    is logged raw."""

    def __init__(self, root, work_dir, script_lines=(), keep_connections=False):
        self.log = os.path.join(work_dir, "server-%d.log" % time.monotonic_ns())
        self.connections_file = self.log[:-len(".log")] + ".connections"
        command = [required_path("HTTP_TEST_SERVER"), "--root", root, "--prefix", URL_PREFIX,
                   "--log", self.log, "--connections", self.connections_file]
        if keep_connections:
            command.append("--keep-connections")
        if script_lines:
            script = self.log[:-len(".log")] + ".script"
            with open(script, "wb") as f:
                f.write(b"".join(line + b"\n" for line in script_lines))
            command += ["--script", script]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                        start_new_session=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline().decode() if ready else ""
        if not line.startswith("PORT "):
            self.close()
            raise winerig.RigError("http_test_server did not report its port (%r)" % line)
        self.port = int(line.split()[1])

    @property
    def host(self):
        return "127.0.0.1:%d" % self.port

    def requests(self):
        data = read_file(self.log) or b""
        found, offset = [], 0
        while offset < len(data):
            end = data.index(b"\n", offset)
            header = data[offset:end].split()
            if len(header) != 2 or header[0] != b"REQUEST":
                raise AssertionError("bad server log line %r" % data[offset:end])
            length = int(header[1])
            found.append(data[end + 1:end + 1 + length])
            offset = end + 1 + length + 1
        return found

    def targets(self):
        return [request_target(r) for r in self.requests()]

    def connections(self):
        """The connections the server has accepted."""
        data = read_file(self.connections_file)
        return int(data) if data else 0

    def close(self):
        winerig.stop_process(self.process)
        self.process.stdout.close()


class UpdateTestCase(unittest.TestCase):
    """A display for the class; per test a prefix, a data directory and a release folder."""

    @classmethod
    def setUpClass(cls):
        cls.launcher_exe = required_path("CALVENOR_EXE")
        required_path("DESKTOP_PROBE_EXE")
        required_path("HTTP_TEST_SERVER")
        cls.template = winerig.ensure_template()
        cls.work_dir = tempfile.mkdtemp(prefix="calvenor-update-")
        cls.addClassCleanup(shutil.rmtree, cls.work_dir, ignore_errors=True)
        cls.main_app = signed_stand_in("publisher", cls.work_dir)
        cls.display = winerig.Display()
        cls.addClassCleanup(cls.display.close)

    def setUp(self):
        self.rig = winerig.Rig(self.template, display=winerig.SharedDisplay(self.display.name))
        self.addCleanup(self.rig.close)
        self.data = os.path.join(self.rig.prefix.app_data(), "Calvenor")
        self.release = os.path.join(self.rig.prefix.root, "release")
        os.makedirs(self.release)

    # The data directory and the release.

    def data_path(self, relative):
        return os.path.join(os.fsencode(self.data), os.fsencode(relative))

    def install(self, installed_manifest, files):
        """Lays out the data directory as an earlier run left it."""
        os.makedirs(os.path.join(self.data, "pixmap"), exist_ok=True)
        write_tree(self.data, dict(files, **{INSTALLED_MANIFEST: installed_manifest}))

    def publish(self, server_manifest, files):
        write_tree(self.release, dict(files, **{NEW_MANIFEST: server_manifest}))

    def serve(self, *script_lines, keep_connections=False):
        server = TestServer(self.release, self.rig.prefix.root, script_lines, keep_connections)
        self.addCleanup(server.close)
        return server

    def prefix_processes(self, name):
        """The Linux processes of this test's Wine prefix whose command line holds `name`."""
        name = os.fsencode(name)
        prefix = b"WINEPREFIX=" + os.fsencode(self.rig.prefix.path)
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read()
                with open("/proc/%s/environ" % pid, "rb") as f:
                    environ = f.read().split(b"\0")
            except OSError:
                continue
            if name in cmdline and prefix in environ:
                found.append(int(pid))
        return found

    def record(self):
        data = read_file(self.data_path(RECORD))
        return None if data is None else data.decode("utf-8").splitlines()

    # The launcher.

    def launch(self, host, word=None):
        env = {"CALVENOR_UPDATE_HOST": host, "CALVENOR_STAND_IN_EXIT": "1"}
        if word is not None:
            env["CALVENOR_LAUNCH_WORD"] = word
        launcher = self.rig.start(self.launcher_exe, env=env)
        self.addCleanup(launcher.kill)
        return launcher

    def wait_for_box(self, launcher, title, timeout=None):
        def box():
            boxes = visible_boxes(self.rig, title)
            # The text control is filled in when the box is made; a box seen without it is
            # looked at again.
            return boxes[0] if len(boxes) == 1 and message_text(boxes[0]) is not None else None

        return winerig.wait_until(box, timeout or scaled(30), interval=0.2,
                                  what="a box titled %r" % title, alive=launcher)

    def answer(self, launcher, box):
        answer_box(self.rig, box, launcher)

    def answer_box(self, launcher, title, text, timeout=None):
        box = self.wait_for_box(launcher, title, timeout)
        self.assertEqual(message_text(box), text)
        self.answer(launcher, box)

    def finish(self, launcher):
        """The launcher's exit code once it has ended by itself."""
        return launcher.wait(scaled(30))

    def started_with(self):
        """The command line the stand-in recorded, waiting a moment for it to run."""
        try:
            winerig.wait_until(lambda: self.record(), 10, what="the stand-in's record")
        except winerig.RigError:
            return None
        return self.record()

    def assert_failed_and_close_from_taskbar(self, launcher, installed_manifest):
        """After a failure the window stays until the taskbar's Close; nothing was started and
        the manifests were not rotated."""
        windows = list_windows(self.rig)
        self.assertIsNotNone(progress_window(windows),
                             [w["title"] for w in windows if w["visible"]])
        self.assertTrue(launcher.running())
        self.assertEqual(self.rig.run(required_path("DESKTOP_PROBE_EXE"),
                                      ["taskbar-close", APP_TITLE]), 0)
        self.assertEqual(launcher.wait(10), 0)
        self.assertIsNone(self.record(), "the main application was started")
        self.assertTrue(os.path.isfile(self.data_path(NEW_MANIFEST)), "VersionInfo.ini is gone")
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), installed_manifest)

    def hold(self, name):
        """Holds a file of the data directory open without sharing from another process until
        the test ends."""
        ready = os.path.join(self.rig.prefix.root, "held-%s.ready" % name)
        holder = self.rig.start(required_path("HOLD_FILE_EXE"),
                                [DATA_DIR_WINDOWS + name, winerig.windows_path(ready)])
        self.addCleanup(holder.kill)
        winerig.wait_until(lambda: os.path.exists(ready), scaled(30), what="the file to be held",
                           alive=holder)
        self.assertTrue(holder.running(), "hold_file.exe ended with %s" % holder.popen.returncode)
        return holder

    def cover_and_uncover(self, launcher, shot_prefix):
        """Lays another window over the progress window of `launcher` and takes it away. Returns
        the progress window, a function that cuts the label out of a screen shot, and the first
        shot after the cover went in which the label is drawn again (waited for up to 2 s; else
        the last)."""
        progress = winerig.wait_until(lambda: progress_window(list_windows(self.rig)),
                                      scaled(10), what="the progress window", alive=launcher)
        left, top = progress["client"][:2]
        x, y, width, height = LABEL

        def label(shot):
            return shot.region(left + x, top + y, width, height)

        # The cover stays until a screen shot has seen it (however busy the machine), then goes.
        seen = os.path.join(self.rig.prefix.root, shot_prefix + "-cover-seen")
        cover = self.rig.start(required_path("DESKTOP_PROBE_EXE"),
                               ["cover", WINDOW_CAPTION, "30000", winerig.windows_path(seen)])
        covered = shot_when(self.rig, os.path.join(artifacts_dir(), shot_prefix + "-covered.png"),
                            lambda shot: set(label(shot)) == {MAGENTA}, timeout=scaled(20))
        with open(seen, "wb"):
            pass
        self.assertEqual(set(label(covered)), {MAGENTA}, "the cover never showed")
        self.assertEqual(cover.wait(10), 0)
        shot = shot_when(self.rig,
                         os.path.join(artifacts_dir(), shot_prefix + "-uncovered.png"),
                         lambda shot: label_is_drawn(shot, progress), timeout=2)
        return progress, label, shot
