"""The update's progress on the launcher's taskbar button, seen from outside: the real launcher
under wine64 against the test HTTP server (update_fixture.py), with the system's taskbar list
replaced in the test's prefix by taskbar_recorder.dll, which writes down every progress call it
receives. Wine's own taskbar list takes the calls and does nothing a test can see, and Wine 8
looks classes up in HKLM\\Software\\Classes only, so the stand-in is registered there.
"""

import os
import subprocess
import unittest

import winerig
from e2e_helpers import APP_TITLE, required_path, scaled
from update_fixture import MAIN_APPLICATION, UpdateTestCase, manifest, read_file, target

# CLSID_TaskbarList.
TASKBAR_LIST = r"HKLM\Software\Classes\CLSID\{56FDF344-FD6D-11d0-958A-006097C9A090}"
WHOLE = 10000
NORMAL, ERROR, PAUSED = 2, 4, 8  # TBPF_NORMAL, TBPF_ERROR, TBPF_PAUSED
FILE_SIZE = 100 * 1024


class TaskbarProgressTest(UpdateTestCase):
    def setUp(self):
        super().setUp()
        dll = winerig.windows_path(required_path("TASKBAR_RECORDER_DLL"))
        self.reg("add", TASKBAR_LIST + "\\InprocServer32", "/ve", "/d", dll)
        self.reg("add", TASKBAR_LIST + "\\InprocServer32", "/v", "ThreadingModel", "/d",
                 "Apartment")
        self.calls_file = os.path.join(self.rig.prefix.root, "taskbar-calls.txt")

    def reg(self, command, key, *arguments):
        """Runs Wine's reg.exe on the classes of the launcher's kind: a 32-bit launcher in a
        WoW64 prefix reads their 32-bit view; in a 64-bit-only prefix there is one view."""
        launcher_32 = winerig.pe_machine(self.launcher_exe) == winerig.PE_MACHINE_I386
        view = ["/reg:32"] if self.rig.prefix.wow64 and launcher_32 else []
        reg = self.rig.start("reg", [command, key] + list(arguments) + view + ["/f"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(reg.wait(30), 0)

    def launch(self, host):
        """The launcher, with the stand-in writing its calls to self.calls_file."""
        env = {"CALVENOR_UPDATE_HOST": host, "CALVENOR_STAND_IN_EXIT": "1",
               "TASKBAR_RECORD": winerig.windows_path(self.calls_file)}
        launcher = self.rig.start(self.launcher_exe, env=env)
        self.addCleanup(launcher.kill)
        return launcher

    def calls(self):
        """The stand-in's record, one call a line."""
        data = read_file(self.calls_file)
        return [] if data is None else data.decode("ascii").splitlines()

    def values(self):
        """The progress values handed over, each as a fraction of the same whole."""
        found = []
        for line in self.calls():
            if line.startswith("value "):
                _, completed, total = line.split()
                self.assertEqual(int(total), WHOLE, line)
                found.append(int(completed))
        return found

    def states(self):
        return [int(line.split()[1]) for line in self.calls()
                if line.startswith("state ")]

    def assert_monotonic_to_the_whole(self, values):
        self.assertTrue(values, "no progress value was handed over")
        self.assertEqual(values, sorted(values), "the progress went back")
        self.assertEqual(values[-1], WHOLE)

    def stale_release(self, version, with_sizes):
        """Four stale files of FILE_SIZE bytes each; with `with_sizes`, the manifest gives their
        sizes in section Size."""
        names = ["a.dat", "b.dat", "c.dat", "d.dat"]
        server_manifest = manifest((MAIN_APPLICATION, "1"), *[(n, version) for n in names])
        if with_sizes:
            server_manifest += b"[Size]\r\n" + b"".join(
                b"%s=%d\r\n" % (n.encode(), FILE_SIZE) for n in names)
        self.publish(server_manifest,
                     {n: (n + version).encode() * (FILE_SIZE // len(n + version)) +
                      b"x" * (FILE_SIZE % len(n + version)) for n in names})

    def test_counts_the_bytes_to_the_whole_with_sizes_and_with_content_lengths(self):
        self.install(manifest((MAIN_APPLICATION, "1")), {MAIN_APPLICATION: self.main_app})
        for version, with_sizes in (("2", True), ("3", False)):
            with self.subTest(with_sizes=with_sizes):
                if os.path.exists(self.calls_file):
                    os.remove(self.calls_file)
                self.stale_release(version, with_sizes)
                server = self.serve()
                launcher = self.launch(server.host)
                self.assertEqual(self.finish(launcher), 0)
                self.assertEqual(len(server.targets()), 5)
                self.assertEqual(read_file(self.data_path("d.dat"))[:6],
                                 ("d.dat" + version).encode())
                values = self.values()
                self.assert_monotonic_to_the_whole(values)
                self.assertEqual(set(self.states()), {NORMAL})
                if with_sizes:
                    # Each file is a quarter of the bytes to fetch.
                    for quarter in (2500, 5000, 7500):
                        self.assertIn(quarter, values)
                else:
                    self.assertTrue([v for v in values if 0 < v < WHOLE], values)

    def test_a_failure_box_shows_the_error_state_and_the_walk_then_goes_on(self):
        self.install(manifest((MAIN_APPLICATION, "1")), {MAIN_APPLICATION: self.main_app})
        self.stale_release("2", True)
        server = self.serve(b"PATH /listen/Calvenor/b.dat STATUS 404")
        launcher = self.launch(server.host)
        box = self.wait_for_box(launcher, "Error")
        self.assertEqual(self.states()[-1], ERROR)
        self.assertEqual(self.values()[-1], 2500)
        self.answer(launcher, box)
        self.assertEqual(self.finish(launcher), 0)
        self.assertIn(target("d.dat"), server.targets())
        self.assertEqual(self.states()[-1], NORMAL)
        self.assert_monotonic_to_the_whole(self.values())

    def held_at_c(self):
        """The launcher, held by the server at the head of c.dat, the third of four files."""
        self.install(manifest((MAIN_APPLICATION, "1")), {MAIN_APPLICATION: self.main_app})
        self.stale_release("2", True)
        server = self.serve(b"PATH /listen/Calvenor/c.dat BODY_DELAY_MS 60000")
        launcher = self.launch(server.host)
        winerig.wait_until(lambda: target("c.dat") in server.targets(), scaled(30),
                           what="the request for c.dat", alive=launcher)
        return launcher

    def taskbar(self, command):
        self.assertEqual(self.rig.run(required_path("DESKTOP_PROBE_EXE"), [command, APP_TITLE]), 0)

    def test_a_close_during_a_transfer_shows_the_paused_state(self):
        launcher = self.held_at_c()
        self.taskbar("taskbar-close")
        self.assertEqual(launcher.wait(10), 0)
        self.assertIsNone(self.record(), "the main application was started")
        self.assertEqual(self.states()[-1], PAUSED)
        values = self.values()
        self.assertEqual(values, sorted(values))
        self.assertEqual(values[-1], 5000)

    # Wine never sends "TaskbarButtonCreated" (the launcher then reaches the taskbar list at its
    # first report); the taskbar of Windows sends it once the button is made, and again after a
    # restart of the taskbar, whose new button knows nothing of the progress.
    def test_a_new_taskbar_button_is_shown_the_progress_again(self):
        launcher = self.held_at_c()
        winerig.wait_until(lambda: self.values() and self.values()[-1] == 5000, 10,
                           what="the progress of two files of four", alive=launcher)
        before = self.calls()
        self.taskbar("taskbar-button-created")
        winerig.wait_until(lambda: len(self.calls()) >= len(before) + 3, 10,
                           what="the progress on the new button", alive=launcher)
        self.assertEqual(self.calls()[len(before):],
                         ["init", "value 5000 %d" % WHOLE, "state %d" % NORMAL])
        self.assertTrue(launcher.running())

    def test_without_a_taskbar_list_the_update_completes(self):
        self.reg("delete", TASKBAR_LIST)
        self.install(manifest((MAIN_APPLICATION, "1")), {MAIN_APPLICATION: self.main_app})
        self.stale_release("2", True)
        server = self.serve()
        launcher = self.launch(server.host)
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(self.started_with(), ["args %s lanternly" % server.host])
        self.assertEqual(read_file(self.data_path("d.dat"))[:6], b"d.dat2")
        self.assertEqual(self.calls(), [])


if __name__ == "__main__":
    unittest.main()
