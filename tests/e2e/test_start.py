"""What the launcher makes sure of before anything else.

DLL planting: DLLs put beside the launcher under the names of system DLLs that are not among
Windows' known DLLs (wintrust.dll, crypt32.dll) are never loaded in place of the system's.
Wine, like Windows for such DLLs, looks in the program's own folder first for a DLL set to
native-then-builtin in WINEDLLOVERRIDES. The planted DLL leaves "<its path>.loaded" behind when
it is loaded. A program that imports both DLLs shows that the planting works; the launcher,
started from the same kind of folder, checks and starts a signed main application without
loading either.

The update host: an override in CALVENOR_UPDATE_HOST outside the rule the build's own host keeps
stops the launcher at start with a box that names the variable.
"""

import os
import shutil
import unittest

from e2e_helpers import APP_TITLE, message_text, required_path
from update_fixture import DEFAULT_WORD, MAIN_APPLICATION, UpdateTestCase, manifest

PLANTED = ("wintrust.dll", "crypt32.dll")
NATIVE_FIRST = {"WINEDLLOVERRIDES": "mscoree,mshtml=;wintrust,crypt32=n,b"}


class DllPlantingTest(UpdateTestCase):

    def plant(self, program):
        """A folder holding `program` and the planted DLLs; the program's path there."""
        folder = os.path.join(self.rig.prefix.path, "drive_c", "downloads")
        os.makedirs(folder, exist_ok=True)
        for name in PLANTED:
            shutil.copy(required_path("PLANTED_DLL"), os.path.join(folder, name))
        path = os.path.join(folder, os.path.basename(program))
        shutil.copy(program, path)
        return folder, path

    def loaded(self, folder):
        return sorted(name.lower() for name in os.listdir(folder) if name.endswith(".loaded"))

    def test_a_program_that_imports_them_loads_the_planted_dlls(self):
        folder, program = self.plant(required_path("IMPORTS_TRUST_DLLS_EXE"))
        self.assertEqual(self.rig.run(program, env=NATIVE_FIRST), 0)
        self.assertEqual(self.loaded(folder), ["crypt32.dll.loaded", "wintrust.dll.loaded"])

    def test_the_launcher_checks_the_signature_without_them(self):
        folder, program = self.plant(self.launcher_exe)
        server_manifest = manifest((MAIN_APPLICATION, "1"))
        self.install(server_manifest, {MAIN_APPLICATION: self.main_app})
        self.publish(server_manifest, {})
        server = self.serve()
        launcher = self.rig.start(program, env=dict(NATIVE_FIRST,
                                                    CALVENOR_UPDATE_HOST=server.host,
                                                    CALVENOR_STAND_IN_EXIT="1"))
        self.addCleanup(launcher.kill)
        # The signed main application was checked with the system's DLLs and started.
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        self.assertEqual(self.loaded(folder), [])



class UpdateHostOverrideTest(UpdateTestCase):

    def test_a_host_outside_the_rule_is_refused_at_start(self):
        for host in ("evil example", "user@host", "h\x7f"):
            with self.subTest(host=host):
                launcher = self.launch(host)
                try:
                    box = self.wait_for_box(launcher, APP_TITLE)
                    text = message_text(box)
                    self.assertTrue(text.startswith("CALVENOR_UPDATE_HOST must be a DNS name"),
                                    text)
                    self.assertIn('got "%s"' % host.replace("\x7f", "\\x7F"), text)
                    self.answer(launcher, box)
                    self.assertEqual(launcher.wait(10), 0)
                    # It stopped before the update: no data directory was made.
                    self.assertFalse(os.path.exists(self.data))
                finally:
                    # A case that fails leaves no box behind for the next case to find.
                    launcher.kill()


if __name__ == "__main__":
    unittest.main()
