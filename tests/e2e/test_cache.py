"""A cache in front of the update server: varnish (Debian's, with its built-in rules) in front
of nginx, whose manifest goes out marked no-cache, serving releases published with this build's
calvenor-publish. Two players install release A through the cache; the cache still holds A's
files under their fixed names when release B changes them there. The launcher built with
TRANSFER_CONNECTIONS=4 fetches a file with a digest by the path that names its content, which no
cache can hold old bytes for, and installs B on its next run without a box; the build's own
launcher asks for the fixed names, as every earlier launcher does, gets A's bytes from the cache
and shows the box its digest check leads to, keeping A.
"""

import hashlib
import os
import random
import shutil
import unittest
import urllib.request

import winerig
from e2e_helpers import answer_box, message_text, required_path, scaled, visible_boxes
from local_nginx import LocalNginx
from local_varnish import LocalVarnish
from test_publish import publisher_of_test_ca
from update_fixture import (INSTALLED_MANIFEST, MAIN_APPLICATION, RECORD, URL_PREFIX,
                            UpdateTestCase, read_file, write_tree)

ERROR_TITLE = "Error"
CONNECT_FAIL = "Message_Connect_Fail"
# Every run asks for the manifest: a cache must not keep an old one.
NO_CACHE = ("location = %sVersionInfo.ini { add_header Cache-Control no-cache; }" % URL_PREFIX)


class CacheInFrontTest(UpdateTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.connections_exe = required_path("CONNECTIONS_CALVENOR_EXE")
        cls.publisher = publisher_of_test_ca(cls.work_dir)
        cls.addClassCleanup(cls.publisher.close)

    def publish_release(self, files):
        """Publishes {relative path: bytes} and the signed stand-in as a release into the server
        tree, as a publisher does with calvenor-publish."""
        release = os.path.join(self.rig.prefix.root, "release-folder")
        shutil.rmtree(release, ignore_errors=True)
        write_tree(release, dict(files, **{MAIN_APPLICATION: self.main_app}))
        code, out, err = self.publisher.publish(release, self.server_root)
        self.assertEqual(code, 0, "stdout: %s\nstderr: %s" % (out, err))

    def player(self, exe):
        """A player of its own: a prefix whose data directory is empty, and the launcher `exe`."""
        if exe == self.connections_exe:
            rig = self.rig
        else:
            rig = winerig.Rig(self.template, display=winerig.SharedDisplay(self.display.name))
            self.addCleanup(rig.close)
        return rig, exe, os.path.join(rig.prefix.app_data(), "Calvenor")

    def run_launcher(self, player, host, boxes=0):
        """One run of the player's launcher to its end, answering the `boxes` boxes it must
        show, each "Message_Connect_Fail"; a box more fails the test."""
        rig, exe, data = player
        record = os.path.join(data, RECORD)
        if os.path.exists(record):
            os.remove(record)
        launcher = rig.start(exe, env={"CALVENOR_UPDATE_HOST": host,
                                       "CALVENOR_STAND_IN_EXIT": "1"})
        self.addCleanup(launcher.kill)
        answered = 0

        def ended_or_box():
            shown = visible_boxes(rig, ERROR_TITLE)
            if shown and message_text(shown[0]) is not None:
                return shown[0]
            return not launcher.running()

        while True:
            box = winerig.wait_until(ended_or_box, scaled(60), interval=0.2,
                                     what="the launcher's end or a box")
            if box is True:
                break
            self.assertLess(answered, boxes, "a box more than the %d expected: %s" % (
                boxes, message_text(box)))
            self.assertEqual(message_text(box), CONNECT_FAIL)
            answer_box(rig, box, launcher)
            answered += 1
        self.assertEqual(answered, boxes)
        self.assertEqual(launcher.wait(10), 0)
        winerig.wait_until(lambda: os.path.exists(record), scaled(30), what="the main application")

    def test_file_changed_under_its_fixed_name_is_installed_through_the_cache(self):
        self.server_root = os.path.join(self.rig.prefix.root, "server")
        generator = random.Random(23)
        small_a = generator.randbytes(48 * 1024)
        large_a = generator.randbytes(3 * 1024 * 1024 + 5)
        # Release B: the small file anew, the large one changed in a few places.
        small_b = generator.randbytes(48 * 1024)
        large_b = bytearray(large_a)
        for offset in (4096, 1500000, 3000000):
            large_b[offset:offset + 4096] = generator.randbytes(4096)
        large_b = bytes(large_b)
        release_a = {"small.dat": small_a, "data.pak": large_a}
        release_b = {"small.dat": small_b, "data.pak": large_b}

        self.publish_release(release_a)
        nginx = LocalNginx(self.server_root, os.path.join(self.rig.prefix.root, "nginx"),
                           NO_CACHE)
        self.addCleanup(nginx.close)
        # Files are kept for an hour rather than varnish's default 120 s, which the slower runs
        # of the emulated 32-bit build could outlast.
        cache = LocalVarnish(nginx.host, os.path.join(self.rig.prefix.root, "cache"), ttl=3600)
        self.addCleanup(cache.close)
        new_player = self.player(self.connections_exe)
        earlier_player = self.player(self.launcher_exe)
        for player in (new_player, earlier_player):
            self.run_launcher(player, cache.host)
            for name, contents in release_a.items():
                self.assertTrue(read_file(os.path.join(player[2], name)) == contents, name)

        self.publish_release(release_b)
        # What the cache holds now: release B's manifest (no-cache), release A's files under
        # their fixed names.
        with urllib.request.urlopen("http://%s%sVersionInfo.ini" % (cache.host, URL_PREFIX)) as r:
            self.assertEqual(r.read(), read_file(os.path.join(self.server_root, "listen",
                                                              "Calvenor", "VersionInfo.ini")))
        for name, contents in release_a.items():
            with urllib.request.urlopen("http://%s%s%s" % (cache.host, URL_PREFIX, name)) as r:
                self.assertTrue(r.read() == contents, "the cache no longer holds A's " + name)

        self.run_launcher(new_player, cache.host)
        for name, contents in release_b.items():
            self.assertTrue(read_file(os.path.join(new_player[2], name)) == contents, name)
        installed = read_file(os.path.join(new_player[2], INSTALLED_MANIFEST))
        self.assertEqual(installed, read_file(os.path.join(self.server_root, "listen",
                                                           "Calvenor", "VersionInfo.ini")))
        self.assertIn(("sha256:" + hashlib.sha256(small_b).hexdigest()).encode(), installed)

        # The build's own launcher asks for the fixed names: the cache answers with A's bytes,
        # the digest check refuses each file with its box, and the player keeps A.
        self.run_launcher(earlier_player, cache.host, boxes=len(release_b))
        for name in release_b:
            self.assertTrue(read_file(os.path.join(earlier_player[2], name)) == release_a[name],
                            name)


if __name__ == "__main__":
    unittest.main()
