"""The launcher's own updates, at its start: a launcher built with SELF_UPDATE (and the tests'
release key) finds a newer launcher of the publisher's in the data directory's folder
"[launcher]" and hands over to it, which then runs the whole pass; copies that fail their check
are removed, and one that ends before it shows its window is never tried again.

The newer launcher is the same program built at 2.0.0.0 with the launch word "handedovr": the
main application's record tells which of the two started it.
"""

import hashlib
import os
import re
import tempfile
import unittest

import signing
import winerig
from e2e_helpers import required_path, scaled
from local_nginx import LocalNginx
from test_signed_release import (SignedReleaseTestCase, expiry, release_text, signed)
from update_fixture import (DEFAULT_WORD, INSTALLED_MANIFEST, MANIFEST_TARGET, RECORD, read_file,
                            target, write_tree)

# nginx's default access log: ... "GET <target> HTTP/1.1" <status> ...
ACCESS_LINE = re.compile(r'"GET (\S+) HTTP/1\.1" (\d{3}) ')
MANIFEST_PATH = "/listen/Calvenor/VersionInfo.ini"

NEWER_WORD = "handedovr"
FOLDER = "[launcher]"


def staged_name(version):
    return "%s/Calvenor_System-%s.exe" % (FOLDER, version)


class SelfUpdateTestCase(SignedReleaseTestCase):
    """Release 5 installed; the old launcher built with SELF_UPDATE; the newer one, a launcher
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

    def staged(self, version):
        """The bytes of the staged launcher of `version`; None when there is none."""
        return read_file(self.data_path(staged_name(version)))

    def stage(self, version, data):
        path = self.data_path(staged_name(version))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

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

    def test_a_newer_launcher_runs_the_pass_and_starts_the_main_application_once(self):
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
                self.stage(version, data)
                _, word = self.run_release_6()
                self.assertEqual(word, DEFAULT_WORD)
                self.assertFalse(self.staged(version), "the copy that failed its check stayed")
                self.assertFalse(os.path.exists(self.data_path(FOLDER + "/refused.txt")))

    def test_versions_not_above_its_own_are_never_started(self):
        own = os.environ["OWN_LAUNCHER_VERSION"]
        self.stage(own, self.newer)
        self.stage("0.9.0.0", self.newer)
        _, word = self.run_release_6()
        self.assertEqual(word, DEFAULT_WORD)
        self.assertTrue(self.staged(own) == self.staged("0.9.0.0") == self.newer,
                        "a copy not above the launcher's own version was touched")

    def test_a_launcher_that_fails_at_its_start_is_never_tried_again(self):
        self.stage("3.0.0.0", self.failing)
        self.stage("2.0.0.0", self.newer)
        _, word = self.run_release_6()
        self.assertEqual(word, NEWER_WORD)
        self.assertFalse(self.staged("3.0.0.0"), "the launcher that failed at its start stayed")
        self.assertEqual(read_file(self.data_path(FOLDER + "/refused.txt")), b"3.0.0.0\r\n")
        # The same version back in the folder is passed over: its file stays as it is.
        os.remove(self.data_path(RECORD))
        self.stage("3.0.0.0", self.failing)
        _, word = self.run_release_6()
        self.assertEqual(word, NEWER_WORD)
        self.assertTrue(self.staged("3.0.0.0") == self.failing, "a refused version was tried again")


class HandOverInThePassTest(SelfUpdateTestCase):
    """Release 6 names a launcher in section Launcher, served by nginx at its content path."""

    def serve_release_6(self, version, launcher, served=None):
        """Lays out release 6 naming the launcher `launcher` of `version` (served as `served`)
        under a server root; the root."""
        root = os.path.join(self.rig.prefix.root, "srv")
        sha256 = hashlib.sha256(launcher).hexdigest()
        text = release_text(self.new_files, 6, expiry(90))
        section = b"[Launcher]\r\nVersion=%s\r\nFile=sha256:%s\r\nSize=%d\r\n" % (
            version.encode(), sha256.encode(), len(launcher))
        text = text.replace(b"[Release]", section + b"[Release]")
        write_tree(root, {"listen/Calvenor/VersionInfo.ini": signed(text, self.key),
                          "listen/Calvenor/data.pak": self.new_files["data.pak"],
                          "listen/Calvenor-content/" + sha256: served or launcher})
        self.content_path = "/listen/Calvenor-content/" + sha256
        return root

    def run_through(self, root, answer_boxes=0):
        """Runs the old launcher against nginx over `root` until the main application was
        started, answering `answer_boxes` boxes; (the launch word, the paths asked for)."""
        if os.path.exists(self.data_path(RECORD)):
            os.remove(self.data_path(RECORD))
        with LocalNginx(root, tempfile.mkdtemp(dir=self.rig.prefix.root)) as nginx:
            launcher = self.launch(nginx.host)
            for _ in range(answer_boxes):
                self.answer_box(launcher, "Error", "Message_Connect_Fail", timeout=scaled(60))
            self.assertEqual(self.finish(launcher), 0)
            record = winerig.wait_until(self.record, scaled(60),
                                        what="the main application's start")
            # The newer launcher may still be ending: its requests are all in once it started
            # the main application.
            paths = [ACCESS_LINE.search(line).group(1) for line in nginx.access_log()]
        self.assertEqual(len(record), 1, record)
        self.assertEqual(read_file(self.data_path("data.pak")), self.new_files["data.pak"])
        return record[0].split()[2], paths

    def test_a_newer_launcher_is_fetched_handed_over_to_and_started_at_once_the_next_time(self):
        root = self.serve_release_6("2.0.0.0", self.newer)
        word, paths = self.run_through(root)
        self.assertEqual(word, NEWER_WORD)
        # The old launcher: the manifest and the launcher; the newer one: the manifest again and
        # the changed file.
        self.assertEqual(paths, [MANIFEST_PATH, self.content_path, MANIFEST_PATH,
                                 "/listen/Calvenor/data.pak"])
        self.assertTrue(self.staged("2.0.0.0") == self.newer, "the fetched launcher is not kept")
        self.assertIsNone(read_file(self.data_path(staged_name("2.0.0.0") + ".partial")))
        # The next start hands over at once, without fetching the launcher again.
        word, paths = self.run_through(root)
        self.assertEqual(word, NEWER_WORD)
        self.assertEqual(paths, [MANIFEST_PATH])

    def test_a_launcher_that_fails_at_its_start_is_not_fetched_again(self):
        root = self.serve_release_6("3.0.0.0", self.failing)
        word, paths = self.run_through(root)
        self.assertEqual(word, DEFAULT_WORD)
        self.assertEqual(paths, [MANIFEST_PATH, self.content_path, "/listen/Calvenor/data.pak"])
        self.assertEqual(read_file(self.data_path(FOLDER + "/refused.txt")), b"3.0.0.0\r\n")
        self.assertFalse(self.staged("3.0.0.0"), "the launcher that failed at its start stayed")
        word, paths = self.run_through(root)
        self.assertEqual(word, DEFAULT_WORD)
        self.assertEqual(paths, [MANIFEST_PATH])

    def test_a_launcher_that_fails_its_check_costs_one_box_and_the_walk_goes_on(self):
        cases = [("bytes other than the manifest's", "2.0.0.0", self.newer, self.newer[:-1] + b"?"),
                 ("another version than the manifest's", "3.0.0.0", self.newer, None),
                 ("signed by another publisher", "2.0.0.0", self.newer_by_stranger, None)]
        for what, version, launcher, served in cases:
            with self.subTest(what):
                self.start_again()
                root = self.serve_release_6(version, launcher, served)
                word, paths = self.run_through(root, answer_boxes=1)
                self.assertEqual(word, DEFAULT_WORD)
                self.assertEqual(paths, [MANIFEST_PATH, self.content_path,
                                         "/listen/Calvenor/data.pak"])
                self.assertFalse(self.staged(version), "the launcher that failed stayed")
                self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)),
                                 read_file(os.path.join(root, "listen/Calvenor/VersionInfo.ini")))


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
        self.stage("2.0.0.0", self.newer)
        _, word = self.run_release_6(new_only)
        self.assertEqual(word, NEWER_WORD)

    def test_a_release_signed_with_both_keys_is_installed_by_both_launchers(self):
        both = self.release_6(self.key, required_path("NEW_RELEASE_KEY"))
        self.assertEqual(both.count(b"\r\np256="), 2)
        _, word = self.run_release_6(both)
        self.assertEqual(word, DEFAULT_WORD)
        self.start_again()
        self.stage("2.0.0.0", self.newer)
        _, word = self.run_release_6(both)
        self.assertEqual(word, NEWER_WORD)


if __name__ == "__main__":
    unittest.main()
