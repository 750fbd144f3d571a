"""The launcher's own updates: a launcher built with SELF_UPDATE (and the tests' release key)
fetches the newer launcher a signed release names into the data directory's folder "[launcher]"
and hands over to it, which then runs the whole pass, there and at later starts. A launcher
handed over to is on trial until it completes a pass: one that ends on trial twice in a row is
given up, and the launcher below runs the pass itself. Copies that fail their checks are removed,
and staged launchers no release names any more are withdrawn.

The newer launcher is the same program built at 2.0.0.0 with the launch word "handedovr": the
main application's record tells which launcher started it. Beside it: the same 2.0.0.0 built
with a wrong trusted publisher (it refuses the main application and every launcher), and a good
3.0.0.0 with the launch word "thirdword".
"""

import hashlib
import os
import re
import shutil
import signal
import tempfile
import unittest

import signing
import winerig
from e2e_helpers import required_path, scaled
from local_nginx import LocalNginx
from test_signed_release import (ERROR_TITLE, SignedReleaseTestCase, expiry, release_text,
                                 signed)
from update_fixture import (DEFAULT_WORD, INSTALLED_MANIFEST, MANIFEST_TARGET, RECORD, read_file,
                            target, write_tree)

# nginx's default access log: ... "GET <target> HTTP/1.1" <status> ...
ACCESS_LINE = re.compile(r'"GET (\S+) HTTP/1\.1" (\d{3}) ')
MANIFEST_PATH = "/listen/Calvenor/VersionInfo.ini"
DATA_PATH = "/listen/Calvenor/data.pak"
DOWNLOAD_FAILED = "檔案下載失敗!"

NEWER_WORD = "handedovr"
THIRD_WORD = "thirdword"
FOLDER = "[launcher]"
LAUNCHER_RECORD = FOLDER + "/launchers.txt"


def staged_name(version):
    return "%s/Calvenor_System-%s.exe" % (FOLDER, version)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def release_naming(files, number, key, version=None, launcher=None):
    """Release `number` of `files`, naming the launcher `launcher` of `version` in section
    Launcher (none without one), signed with `key`."""
    text = release_text(files, number, expiry(90))
    if launcher is not None:
        section = b"[Launcher]\r\nVersion=%s\r\nFile=sha256:%s\r\nSize=%d\r\n" % (
            version.encode(), sha256(launcher).encode(), len(launcher))
        text = text.replace(b"[Release]", section + b"[Release]")
    return signed(text, key)


class SelfUpdateTestCase(SignedReleaseTestCase):
    """Release 5 installed; the old launcher built with SELF_UPDATE; the newer ones, a launcher
    that fails at its start, and copies that fail the checks, each signed as the tests need."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.launcher_exe = required_path("SELF_UPDATE_CALVENOR_EXE")
        ca = required_path("TEST_CA", folder=True)

        def signed(variable, signer, name):
            out = os.path.join(cls.work_dir, name)
            signing.sign(required_path(variable), out, ca, signer)
            return read_file(out)

        cls.newer = signed("SELF_UPDATE_2_CALVENOR_EXE", "publisher", "newer.exe")
        cls.newer_by_stranger = signed("SELF_UPDATE_2_CALVENOR_EXE", "stranger", "stranger.exe")
        cls.unsigned_newer = read_file(required_path("SELF_UPDATE_2_CALVENOR_EXE"))
        cls.failing = signed("FAILING_LAUNCHER_EXE", "publisher", "failing.exe")
        cls.stranding = signed("WRONG_PUBLISHER_2_CALVENOR_EXE", "publisher", "stranding.exe")
        cls.third = signed("SELF_UPDATE_3_CALVENOR_EXE", "publisher", "third.exe")

    def staged(self, version):
        """The bytes of the staged launcher of `version`; None when there is none."""
        return read_file(self.data_path(staged_name(version)))

    def stage(self, version, data):
        path = self.data_path(staged_name(version))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def install_naming(self, version, launcher):
        """Release 5 installed as naming the launcher `launcher` of `version`."""
        self.installed = release_naming(self.installed_files, 5, self.key, version, launcher)
        self.install(self.installed, self.installed_files)

    def launcher_record(self):
        return read_file(self.data_path(LAUNCHER_RECORD))

    def run_release_6(self, manifest=None):
        """Serves release 6 (signed with the tests' key, or as `manifest`) and runs the old
        launcher until the main application was started; (the server, the launch word it was
        started with)."""
        self.publish(manifest or self.signed_release(self.new_files, 6),
                     {"data.pak": self.new_files["data.pak"]})
        server = self.serve()
        self.assertEqual(self.finish(self.launch(server.host)), 0)
        record = winerig.wait_until(self.record, scaled(60), what="the main application's start")
        # Started once, by one launcher: nothing more comes.
        self.assertEqual(len(record), 1, record)
        host, word = record[0].split()[1:]
        self.assertEqual(host, server.host)
        self.assertEqual(read_file(self.data_path("data.pak")), self.new_files["data.pak"])
        return server, word


class HandOverAtStartTest(SelfUpdateTestCase):
    """Launchers staged as an earlier run left them; release 6 served."""

    def test_the_launcher_the_installed_release_names_runs_the_pass_once(self):
        self.install_naming("2.0.0.0", self.newer)
        self.stage("2.0.0.0", self.newer)
        server, word = self.run_release_6()
        self.assertEqual(word, NEWER_WORD)
        self.assertEqual(server.targets(), [MANIFEST_TARGET, target("data.pak")])

    def test_a_copy_that_fails_its_check_is_removed_and_the_pass_runs_here(self):
        cases = [("unsigned", "2.0.0.0", self.unsigned_newer),
                 ("signed by another publisher", "2.0.0.0", self.newer_by_stranger),
                 ("another version than its name says", "3.0.0.0", self.newer),
                 ("not a program", "2.0.0.0", b"MZ not a program")]
        for what, version, data in cases:
            with self.subTest(what):
                self.start_again()
                self.install_naming(version, data)
                self.stage(version, data)
                _, word = self.run_release_6()
                self.assertEqual(word, DEFAULT_WORD)
                self.assertFalse(self.staged(version), "the copy that failed its check stayed")
        # Bytes other than those the installed release names are no copy of its launcher.
        self.start_again()
        self.install_naming("2.0.0.0", self.newer)
        self.stage("2.0.0.0", self.newer_by_stranger)
        _, word = self.run_release_6()
        self.assertEqual(word, DEFAULT_WORD)
        self.assertFalse(self.staged("2.0.0.0"))

    def test_staged_launchers_no_release_names_or_below_a_completed_pass_go_unstarted(self):
        own = os.environ["OWN_LAUNCHER_VERSION"]
        self.install_naming("0.9.0.0", self.newer)
        for version in (own, "0.9.0.0", "2.0.0.0", "3.0.0.0"):
            self.stage(version, self.newer)
        _, word = self.run_release_6()
        self.assertEqual(word, DEFAULT_WORD)
        self.assertTrue(self.staged(own) == self.newer, "the launcher's own version was touched")
        # 0.9.0.0 is below this launcher, whose pass completed; no release names the others.
        for version in ("0.9.0.0", "2.0.0.0", "3.0.0.0"):
            self.assertIsNone(self.staged(version), version)


class NginxReleaseTestCase(SelfUpdateTestCase):
    """Releases served by nginx, the launcher at its content path."""

    def serve_release(self, number, version=None, launcher=None, served=None):
        """Lays out release `number` naming the launcher `launcher` of `version` (served as
        `served`; no section without one) under a fresh server root; the root."""
        root = tempfile.mkdtemp(dir=self.rig.prefix.root)
        files = {"listen/Calvenor/VersionInfo.ini": release_naming(
                     self.new_files, number, self.key, version, launcher),
                 "listen/Calvenor/data.pak": self.new_files["data.pak"]}
        if launcher is not None:
            self.content_path = "/listen/Calvenor-content/" + sha256(launcher)
            files["listen/Calvenor-content/" + sha256(launcher)] = served or launcher
        write_tree(root, files)
        return root

    def serve_release_6(self, version, launcher, served=None):
        return self.serve_release(6, version, launcher, served)

    def run_through(self, root, answer_boxes=0, during=None):
        """Runs the old launcher against nginx over `root` until the main application was
        started, answering `answer_boxes` boxes, with `during()` run while the old launcher runs;
        (the launch word, the paths asked for)."""
        if os.path.exists(self.data_path(RECORD)):
            os.remove(self.data_path(RECORD))
        with LocalNginx(root, tempfile.mkdtemp(dir=self.rig.prefix.root)) as nginx:
            launcher = self.launch(nginx.host)
            for _ in range(answer_boxes):
                self.answer_box(launcher, "Error", "Message_Connect_Fail", timeout=scaled(60))
            if during:
                during()
            self.assertEqual(self.finish(launcher), 0)
            record = winerig.wait_until(self.record, scaled(60),
                                        what="the main application's start")
            # The newer launcher may still be ending: its requests are all in once it started
            # the main application, and its record of the hand-over once it has gone.
            paths = [ACCESS_LINE.search(line).group(1) for line in nginx.access_log()]
            winerig.wait_until(lambda: not self.staged_processes(), scaled(60),
                               what="the end of the staged launcher")
        self.assertEqual(len(record), 1, record)
        self.assertEqual(read_file(self.data_path("data.pak")), self.new_files["data.pak"])
        return record[0].split()[2], paths

    def staged_processes(self, version=None):
        """The Linux processes of this test's prefix that run the staged launcher `version` (with
        none, any staged launcher)."""
        return self.prefix_processes(
            staged_name(version).split("/")[1] if version else "Calvenor_System-")


class HandOverInThePassTest(NginxReleaseTestCase):
    """Release 6 names a launcher in section Launcher."""

    def test_a_newer_launcher_is_fetched_handed_over_to_and_started_at_once_the_next_time(self):
        root = self.serve_release_6("2.0.0.0", self.newer)
        word, paths = self.run_through(root)
        self.assertEqual(word, NEWER_WORD)
        # The old launcher: the manifest and the launcher; the newer one: the manifest again and
        # the changed file.
        self.assertEqual(paths, [MANIFEST_PATH, self.content_path, MANIFEST_PATH, DATA_PATH])
        self.assertTrue(self.staged("2.0.0.0") == self.newer, "the fetched launcher is not kept")
        self.assertIsNone(read_file(self.data_path(staged_name("2.0.0.0") + ".partial")))
        # Its pass completed: it is on trial no more.
        self.assertEqual(self.launcher_record(), b"")
        # The next start hands over at once, without fetching the launcher again.
        word, paths = self.run_through(root)
        self.assertEqual(word, NEWER_WORD)
        self.assertEqual(paths, [MANIFEST_PATH])

    def test_a_single_kill_before_its_window_is_no_verdict(self):
        root = self.serve_release_6("2.0.0.0", self.newer)

        def kill_the_newer_launcher():
            pids = winerig.wait_until(lambda: self.staged_processes("2.0.0.0"), scaled(30),
                                      interval=0.01, what="the newer launcher's process")
            for pid in pids:
                os.kill(pid, signal.SIGKILL)

        # Killed before its window (as a task manager or a log-off would): the old launcher
        # runs the pass itself.
        word, paths = self.run_through(root, during=kill_the_newer_launcher)
        self.assertEqual(word, DEFAULT_WORD)
        self.assertEqual(paths, [MANIFEST_PATH, self.content_path, DATA_PATH])
        self.assertTrue(self.staged("2.0.0.0") == self.newer, "one kill was taken for a verdict")
        after_kill = self.launcher_record()
        # The next start hands over to it again, and its completed pass ends its trial.
        word, paths = self.run_through(root)
        self.assertEqual(word, NEWER_WORD)
        self.assertEqual(paths, [MANIFEST_PATH])
        self.assertEqual(after_kill, b"trial 2.0.0.0 %s 1\r\n" % sha256(self.newer).encode())
        self.assertEqual(self.launcher_record(), b"")

    def test_a_launcher_that_fails_at_its_start_twice_is_given_up(self):
        root = self.serve_release_6("3.0.0.0", self.failing)
        word, paths = self.run_through(root)
        self.assertEqual(word, DEFAULT_WORD)
        self.assertEqual(paths, [MANIFEST_PATH, self.content_path, DATA_PATH])
        self.assertTrue(self.staged("3.0.0.0") == self.failing, "one end was taken for a verdict")
        # Its second end gives it up in that same start: this launcher runs the pass.
        word, paths = self.run_through(root)
        self.assertEqual(word, DEFAULT_WORD)
        self.assertEqual(paths, [MANIFEST_PATH])
        self.assertFalse(self.staged("3.0.0.0"), "the launcher given up stayed")
        self.assertEqual(self.launcher_record(), b"given-up %s\r\n" % sha256(self.failing).encode())
        word, paths = self.run_through(root)
        self.assertEqual(word, DEFAULT_WORD)
        self.assertEqual(paths, [MANIFEST_PATH])

    def test_a_launcher_that_fails_its_check_costs_one_box_once(self):
        cases = [("bytes other than the manifest's", "2.0.0.0", self.newer, self.newer[:-1] + b"?",
                  False),
                 ("another version than the manifest's", "3.0.0.0", self.newer, None, True),
                 ("signed by another publisher", "2.0.0.0", self.newer_by_stranger, None, True)]
        for what, version, launcher, served, remembered in cases:
            with self.subTest(what):
                self.start_again()
                root = self.serve_release_6(version, launcher, served)
                word, paths = self.run_through(root, answer_boxes=1)
                self.assertEqual(word, DEFAULT_WORD)
                self.assertEqual(paths, [MANIFEST_PATH, self.content_path, DATA_PATH])
                self.assertFalse(self.staged(version), "the launcher that failed stayed")
                self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)),
                                 read_file(os.path.join(root, "listen/Calvenor/VersionInfo.ini")))
                if remembered:
                    # Refused by its checks: not fetched again, no box again.
                    word, paths = self.run_through(root)
                    self.assertEqual(paths, [MANIFEST_PATH])


class StrandingReleaseTest(NginxReleaseTestCase):
    """Release 6 names a newer launcher, correctly signed but built with a wrong trusted
    publisher: it refuses the main application ("檔案下載失敗!") and every launcher."""

    def fail_in_the_newer_launcher(self, root, connect_fail_boxes=0):
        """Runs the old launcher against nginx over `root`: it hands over to the stranding
        launcher, whose pass fails; the player answers its boxes and closes its window from the
        taskbar. The paths asked for."""
        with LocalNginx(root, tempfile.mkdtemp(dir=self.rig.prefix.root)) as nginx:
            launcher = self.launch(nginx.host)
            self.assertEqual(self.finish(launcher), 0)
            for _ in range(connect_fail_boxes):
                self.answer_box((), ERROR_TITLE, "Message_Connect_Fail", timeout=scaled(60))
            self.answer_box((), ERROR_TITLE, DOWNLOAD_FAILED, timeout=scaled(60))
            self.assertEqual(self.rig.run(required_path("DESKTOP_PROBE_EXE"),
                                          ["taskbar-close", "Calvenor_system-2"]), 0)
            winerig.wait_until(lambda: not self.staged_processes("2.0.0.0"), scaled(30),
                               what="the stranding launcher to end")
            paths = [ACCESS_LINE.search(line).group(1) for line in nginx.access_log()]
        self.assertIsNone(self.record(), "the main application was started")
        return paths

    def test_the_stranding_launcher_is_given_up_and_every_way_back_works(self):
        stranding = sha256(self.stranding)
        third_path = "/listen/Calvenor-content/" + sha256(self.third)
        # The first start fetches it and hands over; it fails.
        paths = self.fail_in_the_newer_launcher(
            self.serve_release_6("2.0.0.0", self.stranding))
        self.assertEqual(paths, [MANIFEST_PATH, self.content_path, MANIFEST_PATH, DATA_PATH])
        after_first = self.launcher_record()
        # The second start hands over to it again (one end is no verdict). It fetches the good
        # 3.0.0.0 that release 7 names, refuses it, since it trusts another publisher, and fails.
        paths = self.fail_in_the_newer_launcher(self.serve_release(7, "3.0.0.0", self.third),
                                                connect_fail_boxes=1)
        self.assertEqual(paths, [MANIFEST_PATH, third_path, DATA_PATH])
        self.assertIsNone(self.staged("3.0.0.0"))
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), self.installed)
        after_second = self.launcher_record()
        left = os.path.join(self.rig.prefix.root, "left")
        shutil.copytree(self.data, left)

        # The third start gives it up and runs the pass itself, whichever release comes next.
        # data.pak is fetched again: the failed passes replaced it without installing a release.
        cases = [("a release without a launcher", None, None, DEFAULT_WORD,
                  [MANIFEST_PATH, DATA_PATH]),
                 ("a release naming 1.0.0.0 again", "1.0.0.0", self.newer, DEFAULT_WORD,
                  [MANIFEST_PATH, DATA_PATH]),
                 ("a release naming a good 3.0.0.0", "3.0.0.0", self.third, THIRD_WORD,
                  [MANIFEST_PATH, third_path, MANIFEST_PATH, DATA_PATH])]
        for what, version, launcher, word, expected in cases:
            with self.subTest(what):
                shutil.rmtree(self.data)
                shutil.copytree(left, self.data)
                root = self.serve_release(8, version, launcher)
                started_with, paths = self.run_through(root)
                self.assertEqual(started_with, word)
                self.assertEqual(paths, expected)
                self.assertIsNone(self.staged("2.0.0.0"), "the launcher given up stayed")
                self.assertIn(b"given-up %s\r\n" % stranding.encode(), self.launcher_record())
                self.assertNotIn(b"trial ", self.launcher_record())
                self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)),
                                 read_file(os.path.join(root, "listen/Calvenor/VersionInfo.ini")))
                # And at the next start, the same.
                started_with, paths = self.run_through(root)
                self.assertEqual(started_with, word)
                self.assertEqual(paths, [MANIFEST_PATH])
        # The record after the first two starts: one end, then two; the good launcher refused by
        # the stranding one's checks only.
        self.assertEqual(after_first, b"trial 2.0.0.0 %s 1\r\n" % stranding.encode())
        self.assertEqual(after_second, b"trial 2.0.0.0 %s 2\r\nrefused %s 2.0.0.0\r\n"
                         % (stranding.encode(), sha256(self.third).encode()))


def signed_with(text, *key_files):
    """`text` followed by a signature section of one signature by each of `key_files`."""
    lines = [signed(text, key)[len(text):].split(b"\r\n")[1] for key in key_files]
    return text + b"[Signature]\r\n" + b"".join(line + b"\r\n" for line in lines)


class KeyRolloverTest(SelfUpdateTestCase):
    """The newer launcher holds the tests' key and a new one: a release may be signed with the
    new key alone once every player's launcher hands over to it."""

    def release_6(self, *key_files):
        return signed_with(release_text(self.new_files, 6, expiry(90)), *key_files)

    def test_a_release_signed_with_the_new_key_alone_needs_the_newer_launcher(self):
        new_only = self.release_6(required_path("NEW_RELEASE_KEY"))
        self.publish(new_only, {"data.pak": self.new_files["data.pak"]})
        server = self.serve()
        launcher = self.launch(server.host)
        self.answer_box(launcher, "Error", "Message_Connect_Fail")
        self.assert_installed_release_kept(launcher, server)
        # A player who starts the old launcher with the newer one staged gets the release.
        self.start_again()
        self.install_naming("2.0.0.0", self.newer)
        self.stage("2.0.0.0", self.newer)
        _, word = self.run_release_6(new_only)
        self.assertEqual(word, NEWER_WORD)

    def test_a_release_signed_with_both_keys_is_installed_by_both_launchers(self):
        both = self.release_6(self.key, required_path("NEW_RELEASE_KEY"))
        self.assertEqual(both.count(b"\r\np256="), 2)
        _, word = self.run_release_6(both)
        self.assertEqual(word, DEFAULT_WORD)
        self.start_again()
        self.install_naming("2.0.0.0", self.newer)
        self.stage("2.0.0.0", self.newer)
        _, word = self.run_release_6(both)
        self.assertEqual(word, NEWER_WORD)


if __name__ == "__main__":
    unittest.main()
