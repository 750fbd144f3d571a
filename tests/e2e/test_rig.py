"""How a program's end reaches the tests through the rig, in both builds: each program runs in a
Linux process of its own under the Wine loader of its kind, so the exit code it returns, a crash
and a signal from outside are what the test sees (not the exit code of a program that started
it), and a wait on a program that has ended fails at once instead of waiting out its limit."""

import os
import signal
import tempfile
import time
import unittest

import winerig
from e2e_helpers import required_path


class ProgramEndTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.program = required_path("ENDING_PROGRAM_EXE")
        cls.rig = winerig.Rig(winerig.ensure_template())
        cls.addClassCleanup(cls.rig.close)

    def start(self, *args):
        errors = tempfile.TemporaryFile()
        self.addCleanup(errors.close)
        process = self.rig.start(self.program, list(args), stderr=errors)
        self.addCleanup(process.kill)
        return process, errors

    def program_pid(self, process):
        """The Linux process that runs the program `process`: its command line names it, and it
        runs in this test's prefix (another run of this test may be under way elsewhere)."""
        prefix = ("WINEPREFIX=" + self.rig.prefix.path).encode()

        def find():
            for entry in os.listdir("/proc"):
                try:
                    with open("/proc/%s/cmdline" % entry, "rb") as f:
                        if b"ending_program.exe\0wait" not in f.read():
                            continue
                    with open("/proc/%s/environ" % entry, "rb") as f:
                        if prefix in f.read().split(b"\0"):
                            return int(entry)
                except (OSError, ValueError):
                    continue
            return None

        return winerig.wait_until(find, 30, what="the program's process", alive=process)

    def test_exit_code_and_crash(self):
        for args, expected in ((("exit", "0"), 0), (("exit", "7"), 7), (("exit", "201"), 201)):
            with self.subTest(args=args):
                process, _ = self.start(*args)
                self.assertEqual(process.wait(60), expected)
        process, errors = self.start("crash")
        code = process.wait(60)
        errors.seek(0)
        # An unhandled exception ends the program with the exception's code (its low byte) and
        # Wine's report on standard error; no debugger holds it.
        self.assertNotEqual(code, 0)
        self.assertIn(b"Unhandled", errors.read())

    def test_signal_from_outside(self):
        for number in (signal.SIGKILL, signal.SIGTERM):
            with self.subTest(signal=number.name):
                process, _ = self.start("wait")
                pid = self.program_pid(process)
                # The program's own process is the one the rig started and waits for.
                self.assertEqual(pid, process.popen.pid)
                os.kill(pid, number)
                with self.assertRaisesRegex(winerig.RigError, "killed by " + number.name):
                    process.wait(30)

    def test_wait_on_an_ended_program_fails_at_once(self):
        process, _ = self.start("exit", "3")
        never = os.path.join(self.rig.prefix.root, "never")
        started = time.monotonic()
        with self.assertRaisesRegex(winerig.RigError, "ended with exit code 3 while waiting"):
            winerig.wait_until(lambda: os.path.exists(never), 120, what="a file", alive=process)
        with self.assertRaisesRegex(winerig.RigError, "ended with exit code 3 while waiting"):
            winerig.wait_until(lambda: os.path.exists(never), 120, what="a file",
                               fails_with=process)
        self.assertLess(time.monotonic() - started, 30)
        # A program that ended well does not stop a wait on what it leaves to others.
        done, _ = self.start("exit", "0")
        self.assertEqual(done.wait(60), 0)
        with self.assertRaisesRegex(winerig.RigError, "timed out"):
            winerig.wait_until(lambda: os.path.exists(never), 0.5, what="a file", fails_with=done)


if __name__ == "__main__":
    unittest.main()
