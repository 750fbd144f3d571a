"""A changed large file built from its installed copy by the launcher built with
TRANSFER_CONNECTIONS=4 (Calvenor_System_connections.exe), from releases published with this
build's calvenor-publish (chunk indexes, content paths, section Chunks) and served by Debian's
nginx: the launcher fetches the index and the changed pieces only, fewer bytes than the file
holds, and installs the file of the new release.
"""

import hashlib
import os
import random
import re
import shutil
import unittest

from e2e_helpers import required_path, scaled
from local_nginx import LocalNginx
from test_publish import publisher_of_test_ca
from update_fixture import (INSTALLED_MANIFEST, MAIN_APPLICATION, NEW_MANIFEST, UpdateTestCase,
                            read_file)

# nginx's default access log: ... "GET <target> HTTP/1.1" <status> <body bytes> ...
ACCESS_LINE = re.compile(r'"GET (\S+) HTTP/1\.1" (\d{3}) (\d+) ')


class PatchTest(UpdateTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.launcher_exe = required_path("CONNECTIONS_CALVENOR_EXE")
        cls.publisher = publisher_of_test_ca(cls.work_dir)
        cls.addClassCleanup(cls.publisher.close)

    def publish_release(self, server_root, files):
        """Publishes {name: contents} with calvenor-publish into server_root; the manifest."""
        release = os.path.join(self.rig.prefix.root, "release-%d" % len(os.listdir(
            self.rig.prefix.root)))
        os.makedirs(release)
        for name, contents in files.items():
            with open(os.path.join(release, name), "wb") as f:
                f.write(contents)
        code, out, err = self.publisher.publish(release, server_root)
        self.assertEqual(code, 0, out + err)
        shutil.rmtree(release)
        return read_file(os.path.join(server_root, "listen", "Calvenor", NEW_MANIFEST))

    def test_a_changed_file_costs_only_its_changed_pieces(self):
        old = random.Random(11).randbytes(4 << 20)
        new = bytearray(old)
        # Four overwrites of 4 KiB, one insertion and one deletion of 1 KiB, spread over the file.
        for at in (100000, 1200000, 2500000, 3900000):
            new[at:at + 4096] = random.Random(at).randbytes(4096)
        new[700000:700000] = random.Random(1).randbytes(1024)
        del new[3000000:3001024]
        new = bytes(new)
        server_root = os.path.join(self.rig.prefix.root, "srv")
        old_manifest = self.publish_release(server_root, {MAIN_APPLICATION: self.main_app,
                                                          "data.pak": old})
        self.assertIn(b"[Chunks]\r\ndata.pak=sha256:", old_manifest)
        self.install(old_manifest, {MAIN_APPLICATION: self.main_app, "data.pak": old})
        new_manifest = self.publish_release(server_root, {MAIN_APPLICATION: self.main_app,
                                                          "data.pak": new})
        new_digest = hashlib.sha256(new).hexdigest()
        self.assertIn(("data.pak=sha256:" + new_digest).encode(), new_manifest)

        with LocalNginx(server_root, os.path.join(self.rig.prefix.root, "nginx")) as nginx:
            launcher = self.launch(nginx.host)
            self.assertEqual(launcher.wait(scaled(120)), 0)
            log = nginx.access_log()
        self.assertTrue(read_file(self.data_path("data.pak")) == new)
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), new_manifest)
        self.assertIsNone(read_file(self.data_path("data.pak.partial")))
        self.assertEqual(self.started_with(), ["args %s lanternly" % nginx.host])

        requests = [ACCESS_LINE.search(line).groups() for line in log]
        content = "/listen/Calvenor-content/" + new_digest
        paths = [path for path, _, _ in requests]
        self.assertIn(content + ".chunks", paths)
        # The installed copy has the size its release gives: that release's index tells which
        # chunks it holds.
        self.assertIn("/listen/Calvenor-content/%s.chunks" % hashlib.sha256(old).hexdigest(),
                      paths)
        self.assertNotIn("/listen/Calvenor/data.pak", paths)
        pieces = [int(sent) for path, status, sent in requests if path == content]
        self.assertTrue(pieces, log)
        self.assertTrue(all(status == "206" for path, status, _ in requests if path == content),
                        log)
        travelled = sum(int(sent) for path, _, sent in requests
                        if path.startswith("/listen/Calvenor-content/"))
        # Six changes touch a few chunks of about 64 KiB each, and the index is about 2 KiB.
        self.assertLess(travelled, len(new) // 4, log)
        # The publisher wrote a fine index of the changed chunks: the launcher fetched it, and
        # of each change only the fine chunks of at most 8 KiB around it, where the chunks
        # around the changes hold about 64 KiB each.
        self.assertIn(b"[FineChunks]\r\ndata.pak=sha256:", new_manifest)
        self.assertIn(content + ".fine", paths)
        self.assertLess(sum(pieces), 6 * (4096 + 3 * 8192), log)


if __name__ == "__main__":
    unittest.main()
