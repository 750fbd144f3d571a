"""Replies that answer what the launcher did not ask: a whole reply nobody asked for on a kept
connection, a 206 to a request without Range, interim replies that never end, failure replies
whose body never ends and replies that trickle. None of them may be taken for a file, and none
may keep a transfer going without end.
"""

import hashlib
import os
import time
import unittest

import winerig
from e2e_helpers import required_path, scaled
from update_fixture import (DEFAULT_WORD, INSTALLED_MANIFEST, MAIN_APPLICATION,
                            MANIFEST_TARGET, NEW_MANIFEST, UpdateTestCase, manifest,
                            manifest_versions, read_file, target)

ERROR_TITLE = "Error"
CONNECT_FAIL = "Message_Connect_Fail"
CONTENT_FOLDER = b"/listen/Calvenor-content/"

class UnaskedRepliesTest(UpdateTestCase):

    def assert_started_and_installed(self, launcher, server, versions):
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        self.assertEqual(manifest_versions(read_file(self.data_path(INSTALLED_MANIFEST))),
                         versions)

    def test_a_reply_nobody_asked_for_is_not_taken_for_the_next_file(self):
        # The launcher keeps its one connection. The server sends a whole reply of its own 300 ms
        # after the manifest's, while that connection is idle: the one stale file, a.dat, is held
        # by another program. Once it is let go, its request must not take that reply for its own.
        # (A file behind a held one is asked for at once: a stray reply could then cross its
        # request, and no client can tell the two apart.)
        self.launcher_exe = required_path("ONE_CONNECTION_CALVENOR_EXE")
        self.install(manifest((MAIN_APPLICATION, "1"), ("a.dat", "1")),
                     {MAIN_APPLICATION: self.main_app, "a.dat": b"old a"})
        server_manifest = manifest((MAIN_APPLICATION, "1"), ("a.dat", "2"))
        self.publish(server_manifest, {"a.dat": b"new a"})
        holder = self.hold("a.dat")
        server = self.serve(b"PATH %s STRAY_REPLY_AFTER_MS 300" % MANIFEST_TARGET,
                            keep_connections=True)
        launcher = self.launch(server.host)
        winerig.wait_until(lambda: MANIFEST_TARGET in server.targets(), scaled(30),
                           interval=0.05, what="the request for the manifest", alive=launcher)
        time.sleep(1.5)
        holder.kill()
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(read_file(self.data_path("a.dat")), b"new a")
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), server_manifest)
        self.assertEqual(server.targets(), [MANIFEST_TARGET, target("a.dat")])
        # The connection that received the stray reply went; a new one carried the file.
        self.assertEqual(server.connections(), 2)

    def unasked_206(self, variable):
        """A run in which a.dat is answered with a 206 holding its first 100 bytes, though no
        Range was asked for: a failed transfer, whatever the launcher's setting."""
        self.launcher_exe = required_path(variable)
        self.install(manifest((MAIN_APPLICATION, "1"), ("a.dat", "1"), ("b.dat", "1")),
                     {MAIN_APPLICATION: self.main_app, "a.dat": b"old a", "b.dat": b"old b"})
        self.publish(manifest((MAIN_APPLICATION, "1"), ("a.dat", "2"), ("b.dat", "2")),
                     {"a.dat": b"a" * 2000, "b.dat": b"new b"})
        server = self.serve(b"PATH %s UNASKED_PARTIAL 100" % target("a.dat"),
                            keep_connections=True)
        launcher = self.launch(server.host)
        self.answer_box(launcher, ERROR_TITLE, CONNECT_FAIL)
        self.assert_started_and_installed(launcher, server,
                                          {b"Calvenor.exe": "1", b"a.dat": "1", b"b.dat": "2"})
        self.assertEqual(read_file(self.data_path("a.dat")), b"old a")
        self.assertEqual(read_file(self.data_path("b.dat")), b"new b")
        self.assertEqual([n for n in os.listdir(self.data) if n.endswith(".partial")], [])

    def test_a_206_to_a_request_without_range_fails_without_kept_connections(self):
        self.unasked_206("CALVENOR_EXE")

    def test_a_206_to_a_request_without_range_fails_with_kept_connections(self):
        self.unasked_206("CONNECTIONS_CALVENOR_EXE")

    def test_a_flood_of_interim_replies_fails_the_transfer(self):
        installed = manifest((MAIN_APPLICATION, "1"), ("a.dat", "1"))
        self.install(installed, {MAIN_APPLICATION: self.main_app, "a.dat": b"old a"})
        self.publish(manifest((MAIN_APPLICATION, "1"), ("a.dat", "2")), {"a.dat": b"new a"})
        server = self.serve(b"PATH %s INTERIM_EVERY_MS 0" % MANIFEST_TARGET)
        launcher = self.launch(server.host)
        self.answer_box(launcher, ERROR_TITLE, CONNECT_FAIL)
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), installed)
        self.assertEqual(read_file(self.data_path("a.dat")), b"old a")
        self.assertFalse(os.path.exists(self.data_path(NEW_MANIFEST)))

    def test_interim_replies_do_not_keep_a_transfer_past_the_stall_limit(self):
        # One interim reply every third of the stall limit: the final reply must begin within the
        # stall limit of the request all the same. The launcher of the short stall limit waits
        # it out in seconds, not the 30 s of the program players get.
        self.launcher_exe = required_path("SHORT_STALL_CALVENOR_EXE")
        stall_ms = int(os.environ["SHORT_STALL_MS"])
        self.install(manifest((MAIN_APPLICATION, "1"), ("a.dat", "1")),
                     {MAIN_APPLICATION: self.main_app, "a.dat": b"old a"})
        self.publish(manifest((MAIN_APPLICATION, "1"), ("a.dat", "2")), {"a.dat": b"new a"})
        server = self.serve(b"PATH %s INTERIM_EVERY_MS %d" % (target("a.dat"), stall_ms // 3))
        launcher = self.launch(server.host)
        winerig.wait_until(lambda: target("a.dat") in server.targets(), scaled(30),
                           interval=0.05, what="the request for a.dat", alive=launcher)
        asked = time.monotonic()
        self.answer_box(launcher, ERROR_TITLE, CONNECT_FAIL, timeout=stall_ms / 1000 + 30)
        self.assertGreater(time.monotonic() - asked, stall_ms / 1000 * 5 / 6)
        self.assert_started_and_installed(launcher, server,
                                          {b"Calvenor.exe": "1", b"a.dat": "1"})
        self.assertEqual(read_file(self.data_path("a.dat")), b"old a")

    def endless_404_for_the_manifest(self, variable):
        """The manifest is answered with a 404 whose body never ends: the box comes at once, and
        the installed release starts."""
        self.launcher_exe = required_path(variable)
        installed = manifest((MAIN_APPLICATION, "1"), ("a.dat", "1"))
        self.install(installed, {MAIN_APPLICATION: self.main_app, "a.dat": b"old a"})
        self.publish(manifest((MAIN_APPLICATION, "1"), ("a.dat", "2")), {"a.dat": b"new a"})
        server = self.serve(b"PATH %s ENDLESS_STATUS 404" % MANIFEST_TARGET,
                            keep_connections=True)
        launcher = self.launch(server.host)
        self.answer_box(launcher, ERROR_TITLE, CONNECT_FAIL)
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(server.targets(), [MANIFEST_TARGET])
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), installed)
        self.assertEqual(read_file(self.data_path("a.dat")), b"old a")

    def test_an_endless_404_for_the_manifest_ends_at_once_without_kept_connections(self):
        self.endless_404_for_the_manifest("CALVENOR_EXE")

    def test_an_endless_404_for_the_manifest_ends_at_once_with_kept_connections(self):
        self.endless_404_for_the_manifest("CONNECTIONS_CALVENOR_EXE")

    def test_an_endless_404_at_a_content_path_falls_back_to_the_fixed_path_at_once(self):
        self.launcher_exe = required_path("CONNECTIONS_CALVENOR_EXE")
        new_a = b"new a"
        digest = hashlib.sha256(new_a).hexdigest()
        self.install(manifest((MAIN_APPLICATION, "1"), ("a.dat", "1")),
                     {MAIN_APPLICATION: self.main_app, "a.dat": b"old a"})
        # The word that the server has content paths, as the publisher writes it.
        server_manifest = (manifest((MAIN_APPLICATION, "1"), ("a.dat", "sha256:" + digest)) +
                           b"[Content]\r\nPaths=sha256\r\n")
        self.publish(server_manifest, {"a.dat": new_a})
        content = CONTENT_FOLDER + digest.encode()
        server = self.serve(b"PATH %s ENDLESS_STATUS 404" % content, keep_connections=True)
        launcher = self.launch(server.host)
        # No box: the launcher ends by itself, with the file from its fixed path.
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(server.targets(), [MANIFEST_TARGET, content, target("a.dat")])
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        self.assertEqual(read_file(self.data_path("a.dat")), new_a)
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), server_manifest)

    def test_a_404_that_trickles_fails_once_it_moves_less_than_the_floor(self):
        # One byte a second, each well within the stall limit: the transfer fails one window
        # after the first byte, and the installed release starts. The launcher of the short
        # stall limit has a window of twice that limit, as the program players get has 60 s.
        self.launcher_exe = required_path("SHORT_STALL_CALVENOR_EXE")
        window = 2 * int(os.environ["SHORT_STALL_MS"]) / 1000
        installed = manifest((MAIN_APPLICATION, "1"), ("a.dat", "1"))
        self.install(installed, {MAIN_APPLICATION: self.main_app, "a.dat": b"old a"})
        self.publish(manifest((MAIN_APPLICATION, "1"), ("a.dat", "2")), {"a.dat": b"new a"})
        server = self.serve(b"PATH %s TRICKLE_STATUS 404@1000" % MANIFEST_TARGET)
        launcher = self.launch(server.host)
        winerig.wait_until(lambda: MANIFEST_TARGET in server.targets(), scaled(30),
                           interval=0.05, what="the request for the manifest", alive=launcher)
        asked = time.monotonic()
        self.answer_box(launcher, ERROR_TITLE, CONNECT_FAIL, timeout=window + scaled(30))
        self.assertGreater(time.monotonic() - asked, window * 5 / 6)
        self.assert_started_and_installed(launcher, server, manifest_versions(installed))
        self.assertEqual(read_file(self.data_path("a.dat")), b"old a")


if __name__ == "__main__":
    unittest.main()
