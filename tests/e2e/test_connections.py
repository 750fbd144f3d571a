"""The launcher built with TRANSFER_CONNECTIONS=4 (Calvenor_System_connections.exe, the same
program from the same sources with that one setting changed, for these tests only): a release of
many files, fetched side by side over connections kept open across requests.
"""

import hashlib
import unittest

import winerig
from e2e_helpers import required_path, scaled
from update_fixture import (INSTALLED_MANIFEST, MAIN_APPLICATION, MANIFEST_TARGET, NEW_MANIFEST,
                            UpdateTestCase, manifest, read_file, target)


class ConnectionsTest(UpdateTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.launcher_exe = required_path("CONNECTIONS_CALVENOR_EXE")

    def test_many_files_are_fetched_over_fewer_connections_than_requests(self):
        files, entries = {}, [(MAIN_APPLICATION, "1")]
        for i in range(40):
            name = "pixmap/p%02d.bmp" % i if i % 5 == 0 else "data%02d.pak" % i
            # Sizes from a few bytes to a few hundred KiB, so that bodies end in every order.
            files[name] = (b"%02d." % i) * (1 + (i * 7919) % 60000)
            entries.append((name.replace("/", "\\"), "2"))
        self.install(manifest((MAIN_APPLICATION, "1")), {MAIN_APPLICATION: self.main_app})
        server_manifest = manifest(*entries)
        self.publish(server_manifest, files)
        server = self.serve(keep_connections=True)

        launcher = self.launch(server.host)
        self.assertEqual(launcher.wait(scaled(60)), 0)
        self.assertEqual(self.started_with(), ["args %s lanternly" % server.host])
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), server_manifest)
        self.assertIsNone(read_file(self.data_path(NEW_MANIFEST)))
        for name, contents in files.items():
            self.assertEqual(read_file(self.data_path(name)), contents, name)
        self.assertEqual(sorted(server.targets()),
                         sorted([MANIFEST_TARGET] + [target(name) for name in files]))
        self.assertLess(server.connections(), len(server.requests()))
        self.assertLessEqual(server.connections(), 4)

    def publish_small_files(self):
        """A release of 40 small files, published and installed as stale; the files."""
        files, entries = {}, [(MAIN_APPLICATION, "1")]
        for i in range(40):
            name = "small%02d.pak" % i
            files[name] = b"small file %02d " % i * (1 + i)
            entries.append((name, "2"))
        self.install(manifest((MAIN_APPLICATION, "1")), {MAIN_APPLICATION: self.main_app})
        self.server_manifest = manifest(*entries)
        self.publish(self.server_manifest, files)
        return files

    def assert_installed(self, launcher, server, files):
        self.assertEqual(launcher.wait(scaled(60)), 0)
        self.assertEqual(self.started_with(), ["args %s lanternly" % server.host])
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), self.server_manifest)
        for name, contents in files.items():
            self.assertEqual(read_file(self.data_path(name)), contents, name)
        self.assertEqual(sorted(server.targets()),
                         sorted([MANIFEST_TARGET] + [target(name) for name in files]))

    def test_small_files_go_several_to_a_connection_at_once(self):
        # The first file's reply is held until 6 requests wait for their replies at once: more
        # than the 4 connections carry one at a time, so the launcher gets there only with
        # requests sent behind the replies on them. Without, the held file runs into the stall
        # limit and fails.
        files = self.publish_small_files()
        server = self.serve(b"PATH %s HOLD_UNTIL_WAITING 6" % target("small00.pak"),
                            keep_connections=True)
        self.assert_installed(self.launch(server.host), server, files)
        self.assertLessEqual(server.connections(), 4)

    def test_a_file_held_at_its_opening_holds_up_no_other_file(self):
        # The first file of the walk is held by another program, which lets it go only once
        # every other file has been asked for: the launcher opens it again after short pauses
        # and fetches the others meanwhile. Were its opening a wait of its own, nothing else
        # would be asked for until the held-file limit (5 s) had passed and the file failed.
        files = self.publish_small_files()
        holder = self.hold("small00.pak")
        server = self.serve(keep_connections=True)
        launcher = self.launch(server.host)
        winerig.wait_until(server.targets, scaled(30), what="the manifest to be asked for",
                           alive=launcher)
        others = [target(name) for name in files if name != "small00.pak"]
        winerig.wait_until(lambda: set(others) <= set(server.targets()), scaled(4),
                           what="the other files to be asked for", alive=launcher)
        self.assertNotIn(target("small00.pak"), server.targets())
        holder.kill()
        self.assert_installed(launcher, server, files)

    def test_the_default_launcher_asks_for_each_file_on_a_connection_of_its_own(self):
        self.launcher_exe = required_path("CALVENOR_EXE")
        files = self.publish_small_files()
        server = self.serve(keep_connections=True)
        self.assert_installed(self.launch(server.host), server, files)
        self.assertEqual(server.connections(), len(server.requests()))

    def test_digests_without_the_publishers_word_are_asked_for_at_the_fixed_paths_alone(self):
        # A server tree laid out by hand: digests in the manifest, no content paths. Each file
        # costs one request, at its fixed path.
        files = {"data%02d.pak" % i: b"release 2 of file %d" % i for i in range(12)}
        entries = [(MAIN_APPLICATION, "1")] + [
            (name, "sha256:" + hashlib.sha256(data).hexdigest()) for name, data in files.items()]
        self.install(manifest((MAIN_APPLICATION, "1")), {MAIN_APPLICATION: self.main_app})
        server_manifest = manifest(*entries)
        self.publish(server_manifest, files)
        server = self.serve(keep_connections=True)

        launcher = self.launch(server.host)
        self.assertEqual(launcher.wait(scaled(60)), 0)
        self.assertEqual(self.started_with(), ["args %s lanternly" % server.host])
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), server_manifest)
        for name, contents in files.items():
            self.assertEqual(read_file(self.data_path(name)), contents, name)
        self.assertEqual(sorted(server.targets()),
                         sorted([MANIFEST_TARGET] + [target(name) for name in files]))


if __name__ == "__main__":
    unittest.main()
