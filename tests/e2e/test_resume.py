"""A body cut on its way, with the launcher built with TRANSFER_CONNECTIONS=4 (the real program
under wine64, against the test HTTP server, as in test_update.py): the launcher keeps what came,
asks for the rest twice more in the same run, shows the one box once the server stays away, and
the next run goes on from the bytes kept.
"""

import hashlib
import os
import random
import re
import unittest

from e2e_helpers import required_path, visible_boxes
from update_fixture import (DEFAULT_WORD, INSTALLED_MANIFEST, MAIN_APPLICATION, NEW_MANIFEST,
                            RECORD, UpdateTestCase, manifest, manifest_versions, read_file,
                            target)

ERROR_TITLE = "Error"
CONNECT_FAIL = "Message_Connect_Fail"


def digest_version(contents):
    return "sha256:" + hashlib.sha256(contents).hexdigest()


class ResumeTest(UpdateTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.launcher_exe = required_path("CONNECTIONS_CALVENOR_EXE")

    def ranges(self, server, name):
        """The N of "Range: bytes=N-" of each request for `name`; None where there was none."""
        found = []
        for request in server.requests():
            if request.split(b"\r\n", 1)[0] == b"GET " + target(name) + b" HTTP/1.1":
                match = re.search(rb"\r\nRange: bytes=(\d+)-\r\n", request)
                found.append(int(match.group(1)) if match else None)
        return found

    def test_cut_body_is_continued_in_the_run_and_on_the_next(self):
        big = random.Random(5).randbytes(3 << 20)
        old = {MAIN_APPLICATION: self.main_app, "big.dat": b"old big", "after.dat": b"old after"}
        installed = manifest((MAIN_APPLICATION, "1"), ("big.dat", digest_version(b"old big")),
                             ("after.dat", "1"))
        self.install(installed, old)
        server_manifest = manifest((MAIN_APPLICATION, "1"), ("big.dat", digest_version(big)),
                                   ("after.dat", "2"))
        self.publish(server_manifest, {"big.dat": big, "after.dat": b"new after"})
        partial = self.data_path("big.dat.partial")

        # Every reply for big.dat, the whole file's and those for its rest, is cut after a
        # megabyte: three transfers, then the server counts as gone.
        server = self.serve(b"PATH %s CLOSE_AFTER %d" % (target("big.dat"), 1 << 20))
        launcher = self.launch(server.host)
        self.answer_box(launcher, ERROR_TITLE, CONNECT_FAIL)
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(visible_boxes(self.rig, ERROR_TITLE), [])
        ranges = self.ranges(server, "big.dat")
        kept = read_file(partial)
        self.assertEqual(len(ranges), 3, ranges)
        self.assertIsNone(ranges[0])
        self.assertTrue(0 < ranges[1] < ranges[2] < len(kept) < len(big), (ranges, len(kept)))
        self.assertTrue(kept == big[:len(kept)], "the kept bytes are not the file's first ones")
        self.assertNotIn(target("after.dat"), server.targets())
        self.assertEqual(read_file(self.data_path("big.dat")), b"old big")
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        self.assertEqual(manifest_versions(read_file(self.data_path(INSTALLED_MANIFEST))),
                         {b"Calvenor.exe": "1", b"big.dat": digest_version(b"old big"),
                          b"after.dat": "1"})
        server.close()
        os.remove(self.data_path(RECORD))

        server = self.serve()
        launcher = self.launch(server.host)
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(self.ranges(server, "big.dat"), [len(kept)])
        self.assertTrue(read_file(self.data_path("big.dat")) == big, "big.dat is not the file")
        self.assertFalse(os.path.exists(partial))
        self.assertEqual(read_file(self.data_path("after.dat")), b"new after")
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), server_manifest)
        self.assertFalse(os.path.exists(self.data_path(NEW_MANIFEST)))
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])


if __name__ == "__main__":
    unittest.main()
