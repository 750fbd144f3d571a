"""A name look-up that takes seconds, seen from outside: the real launcher under wine64 with the
slow resolver of tests/support preloaded into its Wine process (Wine's Winsock resolves names with
the host's getaddrinfo), which answers slow-lookup.test with 127.0.0.1 after SLOW_LOOKUP_MS. The
window is drawn again and the player's Close is taken while the name resolves, and a name that
resolves within the connection limit still brings the update.
"""

import os
import time
import unittest

from e2e_helpers import APP_TITLE, label_is_drawn, required_path, scaled, visible_boxes
from update_fixture import (DEFAULT_WORD, INSTALLED_MANIFEST, MAIN_APPLICATION, MANIFEST_TARGET,
                            UpdateTestCase, manifest, manifest_versions, read_file, target)

ERROR_TITLE = "Error"
SLOW_HOST = "slow-lookup.test"


@unittest.skipIf(os.environ.get("WINE_WOW64") == "1",
                 "the slow resolver is a 64-bit library: 32-bit Wine does not load it")
class SlowLookUpTest(UpdateTestCase):

    def launch_slow(self, port, lookup_ms):
        """The launcher with the update host slow-lookup.test:<port>, whose every look-up takes
        `lookup_ms`."""
        env = {"CALVENOR_UPDATE_HOST": "%s:%d" % (SLOW_HOST, port), "CALVENOR_STAND_IN_EXIT": "1",
               "LD_PRELOAD": required_path("SLOW_LOOKUP_LIBRARY"),
               "SLOW_LOOKUP_MS": str(lookup_ms)}
        launcher = self.rig.start(self.launcher_exe, env=env)
        self.addCleanup(launcher.kill)
        return launcher

    def lay_out(self):
        installed = manifest((MAIN_APPLICATION, "1"), ("a.dat", "1"))
        self.install(installed, {MAIN_APPLICATION: self.main_app, "a.dat": b"old a"})
        self.publish(manifest((MAIN_APPLICATION, "1"), ("a.dat", "2")), {"a.dat": b"new a"})
        return installed

    def test_the_window_is_drawn_again_and_close_is_taken_while_the_name_resolves(self):
        installed = self.lay_out()
        server = self.serve()
        launched = time.monotonic()
        launcher = self.launch_slow(server.port, 60000)
        # A window laid over the progress window and taken away: the uncovered window must be
        # drawn again while the look-up still runs.
        progress, _, shot = self.cover_and_uncover(launcher, "lookup")
        self.assertTrue(label_is_drawn(shot, progress), "the window was not drawn again")
        # Still inside the look-up: nothing has reached the server.
        self.assertEqual(server.targets(), [])
        self.assertTrue(launcher.running())

        self.assertEqual(self.rig.run(required_path("DESKTOP_PROBE_EXE"),
                                      ["taskbar-close", APP_TITLE]), 0)
        began = time.monotonic()
        code = launcher.wait(10)
        took = time.monotonic() - began
        self.assertEqual(code, 0)
        self.assertLess(took, scaled(1.0), "the launcher took %.2f s to go" % took)
        # The look-up fails at the connection limit (15 s): a machine too slow to cover the
        # window and close it before then shows its box.
        self.assertEqual(visible_boxes(self.rig, ERROR_TITLE), [],
                         "closed %.1f s after the start" % (began - launched))
        self.assertIsNone(self.record(), "the main application was started")
        self.assertEqual(server.targets(), [])
        self.assertEqual(read_file(self.data_path("a.dat")), b"old a")
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), installed)

    def test_a_name_that_resolves_after_seconds_still_brings_the_update(self):
        self.lay_out()
        server = self.serve()
        began = time.monotonic()
        launcher = self.launch_slow(server.port, 3000)
        self.assertEqual(self.finish(launcher), 0)
        # Two look-ups, one for the manifest's connection and one for the file's.
        self.assertGreaterEqual(time.monotonic() - began, 6)
        self.assertEqual(server.targets(), [MANIFEST_TARGET, target("a.dat")])
        self.assertEqual(read_file(self.data_path("a.dat")), b"new a")
        self.assertEqual(manifest_versions(read_file(self.data_path(INSTALLED_MANIFEST))),
                         {b"Calvenor.exe": "1", b"a.dat": "2"})
        self.assertEqual(self.started_with(),
                         ["args %s:%d %s" % (SLOW_HOST, server.port, DEFAULT_WORD)])


if __name__ == "__main__":
    unittest.main()
