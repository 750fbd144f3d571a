"""The launcher's own updates, at its start: a launcher built with SELF_UPDATE (and the tests'
release key) finds a newer launcher of the publisher's in the data directory's folder
"[launcher]" and hands over to it, which then runs the whole pass; copies that fail their check
are removed, and one that ends before it shows its window is never tried again.

The newer launcher is the same program built at 2.0.0.0 with the launch word "handedovr": the
main application's record tells which of the two started it.
"""

import os
import unittest

import signing
import winerig
from e2e_helpers import required_path, scaled
from test_signed_release import SignedReleaseTestCase
from update_fixture import DEFAULT_WORD, MANIFEST_TARGET, RECORD, read_file, target

NEWER_WORD = "handedovr"
FOLDER = "[launcher]"


def staged_name(version):
    return "%s/Calvenor_System-%s.exe" % (FOLDER, version)


class HandOverAtStartTest(SignedReleaseTestCase):
    """Release 5 installed, release 6 served; launchers staged as an earlier run left them."""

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

    def stage(self, version, data):
        path = self.data_path(staged_name(version))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def staged(self, version):
        """The bytes of the staged launcher of `version`; None when there is none."""
        return read_file(self.data_path(staged_name(version)))

    def run_release_6(self):
        """Serves release 6 and runs the old launcher until the main application was started;
        (the server, the launch word it was started with)."""
        self.publish(self.signed_release(self.new_files, 6), {"data.pak": self.new_files["data.pak"]})
        server = self.serve()
        self.assertEqual(self.finish(self.launch(server.host)), 0)
        record = winerig.wait_until(self.record, scaled(60), what="the main application's start")
        # Started once, by one launcher: nothing more comes.
        self.assertEqual(len(record), 1, record)
        host, word = record[0].split()[1:]
        self.assertEqual(host, server.host)
        self.assertEqual(read_file(self.data_path("data.pak")), self.new_files["data.pak"])
        return server, word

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


if __name__ == "__main__":
    unittest.main()
