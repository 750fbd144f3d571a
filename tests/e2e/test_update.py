"""The whole update pass, seen from outside: the real launcher under wine64 on Xvfb against the
test HTTP server, with a stand-in main application (update_fixture.py): manifests, failed
transfers, files that cannot be written, held files, killed runs, large releases and a close
during the pass.
"""

import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import time
import unittest

import winerig
from e2e_helpers import (APP_TITLE, BACKGROUND, LABEL, WINDOW_CAPTION, is_dark, list_windows,
                         message_text, required_path, scaled, screen_cursor, visible_boxes)
from update_fixture import (DATA_DIR_WINDOWS, DEFAULT_WORD, INSTALLED_MANIFEST, MAIN_APPLICATION,
                            MANIFEST_TARGET, NEW_MANIFEST, RECORD, URL_PREFIX, UpdateTestCase,
                            manifest, manifest_versions, read_file, signed_stand_in, target,
                            write_tree)

ERROR_TITLE = "Error"
CONNECT_FAIL = "Message_Connect_Fail"
DOWNLOAD_FAILED = "檔案下載失敗!"


class CompletedPassTest(UpdateTestCase):
    """Runs that end with the main application started and the fetched manifest installed."""

    def up_to_date(self):
        files = {MAIN_APPLICATION: self.main_app, "data.pak": b"data v3\n",
                 "pixmap/banner.bmp": b"BM banner v2"}
        entries = [(MAIN_APPLICATION, "1.0.3"), ("data.pak", "3"), ("pixmap\\banner.bmp", "2")]
        # Same versions, other bytes: shows that the fetched copy replaces the installed one.
        installed = b"; installed\r\n" + manifest(*reversed(entries))
        return files, manifest(*entries), installed

    def assert_completed(self, launcher, server, word, server_manifest):
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, word)])
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), server_manifest)
        self.assertFalse(os.path.exists(self.data_path(NEW_MANIFEST)))

    def test_up_to_date_fetches_only_manifest_and_passes_launch_word(self):
        files, server_manifest, installed = self.up_to_date()
        self.install(installed, files)
        self.publish(server_manifest, {"data.pak": b"not this one"})
        server = self.serve()
        launcher = self.launch(server.host, word="abcdefghi")
        self.assert_completed(launcher, server, "abcdefghi", server_manifest)
        self.assertEqual(server.targets(), [MANIFEST_TARGET])
        for name, contents in files.items():
            self.assertEqual(read_file(self.data_path(name)), contents, name)

    def test_missing_file_is_fetched_despite_equal_versions(self):
        files, server_manifest, installed = self.up_to_date()
        self.install(installed, {n: c for n, c in files.items() if n != "pixmap/banner.bmp"})
        self.publish(server_manifest, {"pixmap/banner.bmp": b"BM banner from the server"})
        server = self.serve()
        launcher = self.launch(server.host)
        self.assert_completed(launcher, server, DEFAULT_WORD, server_manifest)
        self.assertEqual(server.targets(), [MANIFEST_TARGET, target("pixmap/banner.bmp")])
        self.assertEqual(read_file(self.data_path("pixmap/banner.bmp")),
                         b"BM banner from the server")

    def test_file_whose_size_differs_from_section_size_is_fetched_again(self):
        # Same versions; data.pak was cut short (a crash), the banner is whole. Only a manifest
        # with section Size tells the damaged copy from a good one.
        files, server_manifest, installed = self.up_to_date()
        server_manifest += b"[Size]\r\ndata.pak=8\r\npixmap\\banner.bmp=12\r\n"
        self.install(installed, dict(files, **{"data.pak": b"data"}))
        self.publish(server_manifest, {"data.pak": b"data v3\n"})
        server = self.serve()
        launcher = self.launch(server.host)
        self.assert_completed(launcher, server, DEFAULT_WORD, server_manifest)
        self.assertEqual(server.targets(), [MANIFEST_TARGET, target("data.pak")])
        self.assertEqual(read_file(self.data_path("data.pak")), b"data v3\n")

    def test_empty_manifest_fetches_nothing_and_is_installed(self):
        files, _, installed = self.up_to_date()
        self.install(installed, files)
        empty = manifest()
        self.publish(empty, {})
        server = self.serve()
        launcher = self.launch(server.host)
        self.assert_completed(launcher, server, DEFAULT_WORD, empty)
        self.assertEqual(server.targets(), [MANIFEST_TARGET])

    def test_pixmap_entry_and_code_page_950_name(self):
        # 許 is 0xB3 0x5C in code page 950: its second byte is a backslash.
        self.assertEqual("許".encode("cp950"), b"\xb3\x5c")
        self.install(manifest((MAIN_APPLICATION, "1")), {MAIN_APPLICATION: self.main_app})
        server_manifest = manifest((MAIN_APPLICATION, "1"), ("pixmap\\a.bmp", "1"),
                                   (b"\xb3\x5c.txt", "1"))
        self.publish(server_manifest, {"pixmap/a.bmp": b"BM a", b"\xb3\x5c.txt": b"xu"})
        server = self.serve()
        launcher = self.launch(server.host)
        self.assert_completed(launcher, server, DEFAULT_WORD, server_manifest)
        self.assertEqual(sorted(server.targets()),
                         sorted([MANIFEST_TARGET, target("pixmap/a.bmp"),
                                 URL_PREFIX.encode() + b"\xb3\x5c.txt"]))
        self.assertIn(b"GET /listen/Calvenor/\xb3\x5c.txt HTTP/1.1\r\n",
                      [r.split(b"\r\n", 1)[0] + b"\r\n" for r in server.requests()])
        self.assertEqual(read_file(self.data_path("pixmap/a.bmp")), b"BM a")
        self.assertEqual(read_file(self.data_path("許.txt")), b"xu")

    def test_hostile_names_are_never_requested(self):
        hostile = ["..\\evil.dll", "pixmap\\..\\..\\evil.dll", "\\abs.dll", "C:\\x.dll",
                   "CON.txt", "a:b"]
        self.install(manifest((MAIN_APPLICATION, "1")), {MAIN_APPLICATION: self.main_app})
        server_manifest = manifest((MAIN_APPLICATION, "1"), *[(n, "1") for n in hostile],
                                   ("ok.txt", "1"))
        self.publish(server_manifest, {"ok.txt": b"fine", "evil.dll": b"evil",
                                       "abs.dll": b"abs", "x.dll": b"x", "CON.txt": b"con"})

        def outside_data():
            found = set()
            for folder, _, names in os.walk(self.rig.prefix.path):
                if not os.path.abspath(folder).startswith(os.path.abspath(self.data)):
                    found.update(os.path.join(folder, n) for n in names)
            return found

        before = outside_data()
        server = self.serve()
        launcher = self.launch(server.host)
        self.assert_completed(launcher, server, DEFAULT_WORD, server_manifest)
        self.assertEqual(server.targets(), [MANIFEST_TARGET, target("ok.txt")])
        appeared = {os.path.basename(p).lower() for p in outside_data() - before}
        self.assertEqual(appeared & {"evil.dll", "abs.dll", "x.dll", "con.txt", "a", "a:b"},
                         set(), sorted(outside_data() - before))
        self.assertEqual(sorted(os.listdir(self.data)),
                         sorted([MAIN_APPLICATION, INSTALLED_MANIFEST, "ok.txt", "pixmap",
                                 RECORD]))

    def test_names_that_would_block_every_update_are_skipped(self):
        # Each name would once have been fetched, or have abandoned the pass with a box on
        # every run: a path past what Windows opens (259 characters with the ".partial" the
        # body is fetched into), the launcher's own manifests, a body being fetched, its
        # folder, a folder, and escapes that a server decodes to ".." or a control byte. Each
        # stands before a good entry, which is still fetched, and the pass completes without a
        # box (a box would hold it until answered).
        too_long = "pixmap\\" + "a" * (260 - len(DATA_DIR_WINDOWS) - len("pixmap\\.partial"))
        skipped = [too_long, "Version.ini", "versioninfo.INI", "data.pak.partial",
                   "pixmap\\b.bmp.PARTIAL", "PixMap", "folder\\", "%2e%2e\\x.dll",
                   ".%2e\\x.dll", "%2E/x.dll", "%01.txt", "%7f.txt"]
        self.install(manifest((MAIN_APPLICATION, "1")), {MAIN_APPLICATION: self.main_app})
        entries, files, fetched = [], {}, [MANIFEST_TARGET]
        for index, name in enumerate(skipped):
            good = "ok%d.txt" % index
            entries += [(name, "1"), (good, "1")]
            files[good] = b"good %d" % index
            fetched.append(target(good))
            # What a server would answer for the names it can hold: none of it may arrive.
            if not name.endswith("\\") and "%" not in name:
                files[name.replace("\\", "/")] = b"not for the data directory"
        entries.append((MAIN_APPLICATION, "2"))
        fetched.append(target(MAIN_APPLICATION))
        server_manifest = manifest(*entries)
        self.publish(server_manifest, dict(files, **{MAIN_APPLICATION: self.main_app}))
        server = self.serve()
        launcher = self.launch(server.host)
        self.assert_completed(launcher, server, DEFAULT_WORD, server_manifest)
        self.assertEqual(server.targets(), fetched)
        for good, contents in files.items():
            if good.startswith("ok"):
                self.assertEqual(read_file(self.data_path(good)), contents, good)
        self.assertEqual(sorted(os.listdir(self.data)),
                         sorted([MAIN_APPLICATION, INSTALLED_MANIFEST, "pixmap", RECORD] +
                                [n for n in files if n.startswith("ok")]))
        self.assertEqual(os.listdir(self.data_path("pixmap")), [])


class TransferFailureTest(UpdateTestCase):
    """Transfers that fail: a box says so, the run goes on and the earlier copies stay."""

    def test_failed_entry_keeps_old_copy_and_installed_version(self):
        installed = manifest((MAIN_APPLICATION, "1"), ("a.dat", "1"), ("b.dat", "1"))
        self.install(installed, {MAIN_APPLICATION: self.main_app, "a.dat": b"old a",
                                 "b.dat": b"old b"})
        server_manifest = manifest((MAIN_APPLICATION, "1"), ("a.dat", "2"), ("b.dat", "2"))
        self.publish(server_manifest, {"a.dat": b"new a", "b.dat": b"new b"})
        server = self.serve(b"PATH /listen/Calvenor/a.dat STATUS 404")
        launcher = self.launch(server.host)
        self.answer_box(launcher, ERROR_TITLE, CONNECT_FAIL)
        # A second box would keep the launcher from ending.
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(server.targets(), [MANIFEST_TARGET, target("a.dat"), target("b.dat")])
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        self.assertEqual(read_file(self.data_path("a.dat")), b"old a")
        self.assertEqual(read_file(self.data_path("b.dat")), b"new b")
        self.assertEqual(manifest_versions(read_file(self.data_path(INSTALLED_MANIFEST))),
                         {b"Calvenor.exe": "1", b"a.dat": "1", b"b.dat": "2"})
        self.assertFalse(os.path.exists(self.data_path(NEW_MANIFEST)))

    def test_body_that_does_not_match_its_digest_keeps_old_copy(self):
        digest = "sha256:" + hashlib.sha256(b"new a").hexdigest().upper()
        installed = manifest((MAIN_APPLICATION, "1"), ("a.dat", "1"), ("b.dat", "1"))
        self.install(installed, {MAIN_APPLICATION: self.main_app, "a.dat": b"old a",
                                 "b.dat": b"old b"})
        b_digest = "sha256:" + hashlib.sha256(b"new b").hexdigest()
        server_manifest = manifest((MAIN_APPLICATION, "1"), ("a.dat", digest), ("b.dat", b_digest))
        # a.dat was changed on the way (a broken mirror); b.dat arrives as published.
        self.publish(server_manifest, {"a.dat": b"new A", "b.dat": b"new b"})
        server = self.serve()
        launcher = self.launch(server.host)
        self.answer_box(launcher, ERROR_TITLE, CONNECT_FAIL)
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(read_file(self.data_path("a.dat")), b"old a")
        self.assertEqual(read_file(self.data_path("b.dat")), b"new b")
        self.assertEqual([n for n in os.listdir(self.data) if n.endswith(".partial")], [])
        self.assertEqual(manifest_versions(read_file(self.data_path(INSTALLED_MANIFEST))),
                         {b"Calvenor.exe": "1", b"a.dat": "1", b"b.dat": b_digest})

    def test_failed_manifest_fetch_starts_main_application_and_keeps_installed(self):
        installed = manifest((MAIN_APPLICATION, "1"), ("a.dat", "1"))
        self.install(installed, {MAIN_APPLICATION: self.main_app, "a.dat": b"old a"})
        self.publish(manifest((MAIN_APPLICATION, "1"), ("a.dat", "2")), {"a.dat": b"new a"})
        server = self.serve(b"PATH /listen/Calvenor/VersionInfo.ini STATUS 500")
        launcher = self.launch(server.host)
        self.answer_box(launcher, ERROR_TITLE, CONNECT_FAIL)
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(server.targets(), [MANIFEST_TARGET])
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), installed)
        self.assertEqual(read_file(self.data_path("a.dat")), b"old a")
        self.assertFalse(os.path.exists(self.data_path(NEW_MANIFEST)))

    def test_endless_manifest_is_a_failed_transfer_and_leaves_nothing(self):
        installed = manifest((MAIN_APPLICATION, "1"), ("a.dat", "1"))
        self.install(installed, {MAIN_APPLICATION: self.main_app, "a.dat": b"old a"})
        self.publish(manifest((MAIN_APPLICATION, "1")), {"a.dat": b"new a"})
        server = self.serve(b"PATH /listen/Calvenor/VersionInfo.ini ENDLESS a.dat=2")
        launcher = self.launch(server.host)
        self.answer_box(launcher, ERROR_TITLE, CONNECT_FAIL)
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(server.targets(), [MANIFEST_TARGET])
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), installed)
        self.assertEqual(read_file(self.data_path("a.dat")), b"old a")
        self.assertEqual([name for name in os.listdir(self.data)
                          if name.startswith(NEW_MANIFEST)], [])

    def slow_then_failing(self, delay_ms):
        """A run whose data.pak is held back by the server before its first byte, followed by a
        missing file; returns the launcher once the held transfer has begun."""
        self.install(manifest((MAIN_APPLICATION, "1")), {MAIN_APPLICATION: self.main_app})
        self.publish(manifest((MAIN_APPLICATION, "1"), ("data.pak", "1"), ("gone.dat", "1")),
                     {"data.pak": b"slow data"})
        server = self.serve(b"PATH /listen/Calvenor/data.pak DELAY_MS %d" % delay_ms)
        launcher = self.launch(server.host)
        winerig.wait_until(lambda: target("data.pak") in server.targets(), scaled(30),
                           interval=0.05, what="the request for data.pak", alive=launcher)
        return launcher, server

    def cursor_once_it_is(self, name, timeout):
        """The cursor the X server shows, read again until it is `name` or the time is up (Wine
        passes a cursor change on to the X server a moment later, more so on a busy machine)."""
        deadline = time.monotonic() + timeout
        while True:
            cursor = screen_cursor(self.display.name)
            if cursor == name or time.monotonic() > deadline:
                return cursor
            time.sleep(0.1)

    def test_busy_cursor_during_download_and_arrow_in_box(self):
        # The cursor as the X server shows it under the pointer, put at the centre of the screen:
        # over the progress window and over the box, both centred. (GetCursorInfo cannot tell
        # here: under Wine every process has its own handles for the system cursors.)
        subprocess.run(["xdotool", "mousemove", str(winerig.SCREEN_WIDTH // 2),
                        str(winerig.SCREEN_HEIGHT // 2)],
                       env=dict(os.environ, DISPLAY=self.display.name), check=True, timeout=30)
        launcher, server = self.slow_then_failing(round(scaled(3000)))
        started = time.monotonic()
        during_transfer = self.cursor_once_it_is("wait", 2)
        self.assertLess(time.monotonic() - started, scaled(2.5),
                        "the cursor was read after the held transfer had ended")
        box = self.wait_for_box(launcher, ERROR_TITLE)
        self.assertEqual(message_text(box), CONNECT_FAIL)
        in_box = self.cursor_once_it_is("arrow", 2)
        self.answer(launcher, box)
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(server.targets(),
                         [MANIFEST_TARGET, target("data.pak"), target("gone.dat")])
        self.assertEqual(during_transfer, "wait")
        self.assertEqual(in_box, "arrow")

    def test_window_draws_itself_again_during_a_long_transfer(self):
        # Another window laid over the progress window and taken away while the transfer is held
        # back: the uncovered window must be drawn again at once, not stay black until the end.
        launcher, server = self.slow_then_failing(round(scaled(8000)))
        progress, label, shot = self.cover_and_uncover(launcher, "update")
        left, top = progress["client"][:2]
        _, y, _, height = LABEL
        # Both shots must come from inside the held transfer.
        self.assertEqual(server.targets(), [MANIFEST_TARGET, target("data.pak")])
        self.assertEqual(visible_boxes(self.rig, ERROR_TITLE), [])
        self.assertGreater(sum(is_dark(p) for p in label(shot)), 100)
        self.assertGreater(sum(p == BACKGROUND for p in label(shot)), len(label(shot)) // 2)
        below_label = shot.region(left, top + y + height, progress["client"][2] - left,
                                  progress["client"][3] - top - y - height)
        self.assertEqual({p for p in below_label if p != BACKGROUND}, set())
        self.assertTrue(launcher.running())
        self.answer_box(launcher, ERROR_TITLE, CONNECT_FAIL)
        self.assertEqual(self.finish(launcher), 0)


class ServerGoneTest(UpdateTestCase):
    """A server that goes away halfway through a release of many files: one box, every file not
    yet fetched kept at its installed version, and the installed main application started. A
    reply the server sends for one file (a 404) costs that file only."""

    COUNT = 12
    # The manifest and this many files are answered before the server goes.
    FETCHED = 5

    def many_files(self):
        names = ["f%02d.dat" % i for i in range(1, self.COUNT + 1)]
        self.install(manifest((MAIN_APPLICATION, "1"), *[(n, "1") for n in names]),
                     dict({n: b"old " + n.encode() for n in names},
                          **{MAIN_APPLICATION: self.main_app}))
        self.publish(manifest((MAIN_APPLICATION, "1"), *[(n, "2") for n in names]),
                     {n: b"new " + n.encode() for n in names})
        return names

    def assert_kept_from(self, launcher, server, names, first_kept):
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(visible_boxes(self.rig, ERROR_TITLE), [])
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        self.assertFalse(os.path.exists(self.data_path(NEW_MANIFEST)))
        self.assertEqual([n for n in os.listdir(self.data) if n.endswith(".partial")], [])
        versions = manifest_versions(read_file(self.data_path(INSTALLED_MANIFEST)))
        for index, name in enumerate(names):
            fetched = index < first_kept
            self.assertEqual(versions[name.encode()], "2" if fetched else "1", name)
            self.assertEqual(read_file(self.data_path(name)),
                             (b"new " if fetched else b"old ") + name.encode())

    def test_server_that_drops_every_connection(self):
        for how in ("CLOSE", "RESET"):
            with self.subTest(dropped=how):
                shutil.rmtree(self.data, ignore_errors=True)
                shutil.rmtree(self.release)
                names = self.many_files()
                server = self.serve(b"GONE_AFTER %d %s" % (1 + self.FETCHED, how.encode()))
                launcher = self.launch(server.host)
                self.answer_box(launcher, ERROR_TITLE, CONNECT_FAIL)
                self.assert_kept_from(launcher, server, names, self.FETCHED)
                # One request found the server gone; none came after it.
                self.assertEqual(server.targets(),
                                 [MANIFEST_TARGET] +
                                 [target(n) for n in names[:self.FETCHED + 1]])
                server.close()

    def test_server_that_never_answers(self):
        # The one transfer that meets the silence fails at the stall limit; there is no second
        # one. The launcher of the short stall limit waits it out in seconds, not the 30 s of
        # the program players get.
        self.launcher_exe = required_path("SHORT_STALL_CALVENOR_EXE")
        stall = int(os.environ["SHORT_STALL_MS"]) / 1000
        names = self.many_files()
        server = self.serve(b"GONE_AFTER %d SILENT" % (1 + self.FETCHED))
        launcher = self.launch(server.host)
        self.answer_box(launcher, ERROR_TITLE, CONNECT_FAIL, timeout=stall + 30)
        self.assert_kept_from(launcher, server, names, self.FETCHED)
        self.assertEqual(server.targets(),
                         [MANIFEST_TARGET] + [target(n) for n in names[:self.FETCHED + 1]])

    def test_404_for_one_file_among_many(self):
        names = self.many_files()
        missing = names[self.FETCHED]
        server = self.serve(b"PATH %s STATUS 404" % target(missing))
        launcher = self.launch(server.host)
        self.answer_box(launcher, ERROR_TITLE, CONNECT_FAIL)
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(visible_boxes(self.rig, ERROR_TITLE), [])
        self.assertEqual(server.targets(), [MANIFEST_TARGET] + [target(n) for n in names])
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        versions = manifest_versions(read_file(self.data_path(INSTALLED_MANIFEST)))
        for name in names:
            self.assertEqual(versions[name.encode()], "1" if name == missing else "2", name)
            self.assertEqual(read_file(self.data_path(name)),
                             (b"old " if name == missing else b"new ") + name.encode())


class WriteFailureTest(UpdateTestCase):
    """Files that cannot be written and main applications that fail the signature check: a box,
    nothing started, no rotation, and the window stays until the taskbar's Close."""

    def test_entry_in_missing_folder(self):
        installed = manifest((MAIN_APPLICATION, "1"))
        self.install(installed, {MAIN_APPLICATION: self.main_app})
        self.publish(manifest((MAIN_APPLICATION, "1"), ("nofolder\\x.dll", "1")),
                     {"nofolder/x.dll": b"x"})
        server = self.serve()
        launcher = self.launch(server.host)
        self.answer_box(launcher, ERROR_TITLE, DOWNLOAD_FAILED)
        self.assert_failed_and_close_from_taskbar(launcher, installed)
        self.assertFalse(os.path.exists(os.path.join(self.data, "nofolder")))

    def test_main_application_failing_signature_check(self):
        signed = signed_stand_in("publisher", self.work_dir)
        flipped = bytearray(signed)
        flipped[len(flipped) // 2] ^= 0xFF
        cases = {
            "unsigned": read_file(required_path("STAND_IN_MAIN_APPLICATION_EXE")),
            "byte flipped after signing": bytes(flipped),
            "self-signed impostor with the same subject": signed_stand_in("impostor",
                                                                          self.work_dir),
            "same subject from an unknown issuer": signed_stand_in("stranger", self.work_dir),
        }
        installed = manifest((MAIN_APPLICATION, "1"))
        server_manifest = manifest((MAIN_APPLICATION, "2"))
        for case, exe in cases.items():
            with self.subTest(case=case):
                shutil.rmtree(self.data, ignore_errors=True)
                shutil.rmtree(self.release)
                self.install(installed, {MAIN_APPLICATION: self.main_app})
                self.publish(server_manifest, {MAIN_APPLICATION: exe})
                server = self.serve()
                launcher = self.launch(server.host)
                self.answer_box(launcher, ERROR_TITLE, DOWNLOAD_FAILED)
                self.assert_failed_and_close_from_taskbar(launcher, installed)
                self.assertEqual(read_file(self.data_path(MAIN_APPLICATION)), exe)
                server.close()

    def test_data_file_held_by_another_program(self):
        installed = manifest((MAIN_APPLICATION, "1"), ("data.pak", "1"))
        self.install(installed, {MAIN_APPLICATION: self.main_app, "data.pak": b"old data"})
        self.publish(manifest((MAIN_APPLICATION, "1"), ("data.pak", "2")),
                     {"data.pak": b"new data"})
        self.hold("data.pak")
        server = self.serve()
        launcher = self.launch(server.host)
        self.answer_box(launcher, ERROR_TITLE, DOWNLOAD_FAILED)
        self.assert_failed_and_close_from_taskbar(launcher, installed)
        self.assertEqual(read_file(self.data_path("data.pak")), b"old data")

    def test_new_manifest_held_by_another_program(self):
        installed = manifest((MAIN_APPLICATION, "1"))
        self.install(installed, {MAIN_APPLICATION: self.main_app})
        self.publish(manifest((MAIN_APPLICATION, "2")), {MAIN_APPLICATION: self.main_app})
        self.hold(NEW_MANIFEST)
        server = self.serve()
        launcher = self.launch(server.host)
        box = self.wait_for_box(launcher, APP_TITLE)
        text = message_text(box)
        prefix = 'Cannot create file "%s%s". ' % (DATA_DIR_WINDOWS, NEW_MANIFEST)
        self.assertTrue(text.startswith(prefix), text)
        self.assertGreater(len(text), len(prefix) + 1, text)
        self.answer(launcher, box)
        self.assert_failed_and_close_from_taskbar(launcher, installed)


class HeldFileTest(UpdateTestCase):
    """Programs that hold a file for a while: the update waits for them, within limits."""

    def test_slow_ending_main_application_is_waited_for_and_replaced(self):
        # The running copy is signed by another certificate: other bytes than the release's.
        old_exe = signed_stand_in("impostor", self.work_dir)
        self.assertNotEqual(old_exe, self.main_app)
        self.install(manifest((MAIN_APPLICATION, "1")), {MAIN_APPLICATION: old_exe})
        server_manifest = manifest((MAIN_APPLICATION, "2"))
        self.publish(server_manifest, {MAIN_APPLICATION: self.main_app})
        old_record = os.path.join(self.rig.prefix.root, "old-main-application.txt")
        running = self.rig.start(self.data_path(MAIN_APPLICATION).decode(), env={
            "CALVENOR_STAND_IN_LINGER_MS": "3000",
            "CALVENOR_STAND_IN_RECORD": winerig.windows_path(old_record)})
        self.addCleanup(running.kill)
        winerig.wait_until(lambda: self.rig.find_windows("Quillmere"), scaled(30),
                           what="the running main application's window", alive=running)
        server = self.serve()
        launcher = self.launch(server.host)
        winerig.wait_until(server.targets, scaled(30), what="the first request", alive=launcher)
        # The pass began only once the closed program had ended.
        self.assertEqual(read_file(old_record).decode().splitlines()[-1], "ended")
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(server.targets(), [MANIFEST_TARGET, target(MAIN_APPLICATION)])
        self.assertEqual(read_file(self.data_path(MAIN_APPLICATION)), self.main_app)
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), server_manifest)

    def test_file_held_for_a_moment_is_written_once_let_go(self):
        self.install(manifest((MAIN_APPLICATION, "1"), ("data.pak", "1")),
                     {MAIN_APPLICATION: self.main_app, "data.pak": b"old data"})
        server_manifest = manifest((MAIN_APPLICATION, "1"), ("data.pak", "2"))
        self.publish(server_manifest, {"data.pak": b"new data"})
        ready = os.path.join(self.rig.prefix.root, "held.ready")
        holder = self.rig.start(required_path("HOLD_FILE_EXE"),
                                [DATA_DIR_WINDOWS + "data.pak", winerig.windows_path(ready), "1000"])
        self.addCleanup(holder.kill)
        winerig.wait_until(lambda: os.path.exists(ready), scaled(30), what="the file to be held",
                           alive=holder)
        server = self.serve()
        launcher = self.launch(server.host)
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(server.targets(), [MANIFEST_TARGET, target("data.pak")])
        self.assertEqual(read_file(self.data_path("data.pak")), b"new data")
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), server_manifest)


# The file calls that a trace of the launcher follows (Wine's relay channel, narrowed to them).
TRACED_CALLS = ["CreateFileW", "WriteFile", "FlushFileBuffers", "CloseHandle", "MoveFileExW",
                "WritePrivateProfileStringA", "WritePrivateProfileStringW"]
TRACE_LINE = re.compile(r"^([0-9a-f]+):([0-9a-f]+):(Call|Ret) +KERNEL32\.(\w+)\((.*)\) "
                        r"(?:retval=([0-9a-f]+) )?ret=")
TRACE_TEXT = re.compile(r'L?"((?:[^"\\]|\\.)*)"')


def file_events(trace):
    """The writes, flushes and renames of a relay trace, in order, each with the file's path as
    the trace spells it: ("write", path), ("flush", path) or ("move", from, to)."""
    handles, opening, events = {}, {}, []
    for line in trace.decode("utf-8", "replace").splitlines():
        found = TRACE_LINE.match(line)
        if not found:
            continue
        pid, thread, kind, call, args, retval = found.groups()
        texts = TRACE_TEXT.findall(args)
        values = args.split(",")
        if kind == "Ret":
            if call == "CreateFileW" and (pid, thread) in opening:
                handles[(pid, int(retval, 16))] = opening.pop((pid, thread))
            continue
        handle = (pid, int(values[0].split()[0], 16)) if values[0] else None
        if call == "CreateFileW":
            opening[(pid, thread)] = texts[0]
        elif call == "CloseHandle":
            handles.pop(handle, None)
        elif call in ("WriteFile", "FlushFileBuffers") and handle in handles:
            events.append(("write" if call == "WriteFile" else "flush", handles[handle]))
        elif call.startswith("WritePrivateProfileString"):
            events.append(("write", texts[-1]))
        elif call == "MoveFileExW":
            events.append(("move", texts[0], texts[1]))
    return events


class FlushedManifestTest(UpdateTestCase):
    """The bytes that become Version.ini are written through to the disk before the rename that
    makes them Version.ini: a power cut after it can never leave an empty installed manifest."""

    def test_the_rotation_renames_only_a_file_flushed_since_its_last_write(self):
        self.assertEqual(self.rig.run("reg", ["add", "HKCU\\Software\\Wine\\Debug", "/v",
                                              "RelayInclude", "/d",
                                              ";".join("KERNEL32." + c for c in TRACED_CALLS),
                                              "/f"]), 0)
        installed = manifest((MAIN_APPLICATION, "1"), ("a.dat", "1"))
        self.install(installed, {MAIN_APPLICATION: self.main_app, "a.dat": b"a.dat v1\n"})
        self.publish(manifest((MAIN_APPLICATION, "1"), ("a.dat", "2"), ("b.dat", "1")),
                     {"b.dat": b"b.dat v1\n"})
        # The failed a.dat keeps its installed version: the installed manifest is written anew.
        server = self.serve(b"PATH /listen/Calvenor/a.dat STATUS 404")
        trace_path = os.path.join(self.rig.prefix.root, "trace.txt")
        with open(trace_path, "wb") as trace:
            launcher = self.rig.start(self.launcher_exe,
                                      env={"CALVENOR_UPDATE_HOST": server.host,
                                           "CALVENOR_STAND_IN_EXIT": "1",
                                           "WINEDEBUG": "+pid,+relay"},
                                      stderr=trace)
            self.addCleanup(launcher.kill)
            self.answer_box(launcher, ERROR_TITLE, CONNECT_FAIL)
            self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(manifest_versions(read_file(self.data_path(INSTALLED_MANIFEST))),
                         {MAIN_APPLICATION.encode(): "1", b"a.dat": "1", b"b.dat": "1"})

        events = file_events(read_file(trace_path))
        installed_path = DATA_DIR_WINDOWS.replace("\\", "\\\\") + INSTALLED_MANIFEST
        rotations = [i for i, event in enumerate(events)
                     if event[0] == "move" and event[2] == installed_path]
        self.assertEqual(len(rotations), 1, events)
        source = events[rotations[0]][1]
        before = events[:rotations[0]]
        writes = [i for i, event in enumerate(before) if event == ("write", source)]
        self.assertTrue(writes, "nothing written to %s" % source)
        self.assertIn(("flush", source), before[writes[-1]:],
                      "%s renamed over Version.ini unflushed since its last write" % source)


class KilledRunTest(UpdateTestCase):
    """A launcher killed at any point leaves every file either as it was or complete, and the
    next run with a working server finishes the update."""

    def launcher_pid(self):
        """The Linux process of the launcher running in this test's prefix."""
        wanted = ("WINEPREFIX=" + self.rig.prefix.path).encode()
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if b"Calvenor_System.exe" not in f.read():
                        continue
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if wanted not in f.read().split(b"\0"):
                        continue
            except OSError:
                continue
            pids.append(int(entry))
        if len(pids) > 1:
            raise winerig.RigError("several launcher processes: %s" % pids)
        return pids[0] if pids else None

    def kill_launcher(self, launcher):
        pid = winerig.wait_until(self.launcher_pid, 10, what="the launcher's process",
                                 alive=launcher)
        os.kill(pid, signal.SIGKILL)
        winerig.wait_until(lambda: self.launcher_pid() is None, 10, what="the launcher to die")
        # The launcher's own process took the signal.
        self.assertEqual(launcher.popen.wait(10), -signal.SIGKILL)
        # Its windows and open files go with it once the wineserver has noticed.
        winerig.wait_until(lambda: not any(w["title"] in (WINDOW_CAPTION, ERROR_TITLE)
                                           for w in list_windows(self.rig)),
                           10, what="the killed launcher's windows to go")

    def assert_whole_files(self, files, old, installed, server_manifest):
        for name in files:
            contents = read_file(self.data_path(name))
            if old.get(name) is None:
                self.assertIn(contents, (None, files[name]),
                              "%s: %s bytes where there was no file, %d when complete"
                              % (name, None if contents is None else len(contents),
                                 len(files[name])))
            else:
                self.assertIn(contents, (old[name], files[name]),
                              "%s: %s bytes, %d before, %d when complete"
                              % (name, None if contents is None else len(contents),
                                 len(old[name]), len(files[name])))
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), installed)
        self.assertIn(read_file(self.data_path(NEW_MANIFEST)), (None, server_manifest))

    def test_killed_runs_never_leave_partial_files(self):
        generator = random.Random(7)
        files = {"big.dat": generator.randbytes(6 << 20), "small.txt": b"small v2\n",
                 "fresh.dat": b"a file new in this release\n"}
        old = {MAIN_APPLICATION: self.main_app, "big.dat": b"big v1\n" * 1000,
               "small.txt": b"small v1\n"}
        installed = manifest((MAIN_APPLICATION, "1"), ("big.dat", "1"), ("small.txt", "1"))
        server_manifest = manifest((MAIN_APPLICATION, "1"), ("big.dat", "2"),
                                   ("small.txt", "2"), ("fresh.dat", "1"))
        self.install(installed, old)
        self.publish(server_manifest, files)

        with self.subTest(killed="during a slow transfer"):
            server = self.serve(b"PATH /listen/Calvenor/big.dat DRIP 65536@50")
            launcher = self.launch(server.host)
            partial = self.data_path("big.dat.partial")
            winerig.wait_until(
                lambda: os.path.exists(partial) and os.path.getsize(partial) >= 512 << 10,
                scaled(30), what="half a megabyte of big.dat", alive=launcher)
            self.kill_launcher(launcher)
            server.close()
            self.assertLess(os.path.getsize(partial), len(files["big.dat"]))
            self.assertTrue(read_file(self.data_path("big.dat.partial")),
                            "the kill came before any of big.dat was written")
            self.assert_whole_files(files, old, installed, server_manifest)
            self.assertEqual(read_file(self.data_path("big.dat")), old["big.dat"])

        with self.subTest(killed="after one file and before the next"):
            server = self.serve(b"PATH /listen/Calvenor/fresh.dat DELAY_MS 20000")
            launcher = self.launch(server.host)
            # The run fetches all of big.dat first: under the emulator, beside other tests, that
            # takes longer.
            winerig.wait_until(lambda: target("fresh.dat") in server.targets(), scaled(30),
                               interval=0.05, what="the request for fresh.dat", alive=launcher)
            self.kill_launcher(launcher)
            self.assert_whole_files(files, old, installed, server_manifest)
            self.assertEqual(read_file(self.data_path("big.dat")), files["big.dat"])
            self.assertEqual(read_file(self.data_path("small.txt")), files["small.txt"])
            server.close()

        with self.subTest(killed="while a failed transfer is reported"):
            server = self.serve(b"PATH /listen/Calvenor/fresh.dat STATUS 404")
            launcher = self.launch(server.host)
            box = self.wait_for_box(launcher, ERROR_TITLE)
            self.assertEqual(message_text(box), CONNECT_FAIL)
            self.kill_launcher(launcher)
            self.assert_whole_files(files, old, installed, server_manifest)
            server.close()

        server = self.serve()
        launcher = self.launch(server.host)
        self.assertEqual(launcher.wait(60), 0)
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        for name, contents in files.items():
            self.assertEqual(read_file(self.data_path(name)), contents, name)
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), server_manifest)
        self.assertFalse(os.path.exists(self.data_path(NEW_MANIFEST)))
        self.assertEqual([n for n in os.listdir(self.data) if n.endswith(".partial")], [])


    def test_a_file_replaced_by_a_killed_run_is_fetched_again_when_a_release_puts_it_back(self):
        """Release 1 installed a.dat; a run of release 2 replaced it and was killed before its
        rotation, so Version.ini still records release 1's version. Release 3 puts a.dat back to
        that version: the next run fetches it again rather than keep release 2's bytes."""
        release1, release2 = b"a.dat of release 1\n", b"a.dat of release 2\n"
        installed = manifest((MAIN_APPLICATION, "1"), ("a.dat", "1"))
        self.install(installed, {MAIN_APPLICATION: self.main_app, "a.dat": release1})
        self.publish(manifest((MAIN_APPLICATION, "1"), ("a.dat", "2"), ("b.dat", "2")),
                     {"a.dat": release2, "b.dat": b"b.dat of release 2\n"})
        server = self.serve(b"PATH /listen/Calvenor/b.dat DELAY_MS 20000")
        launcher = self.launch(server.host)
        winerig.wait_until(lambda: target("b.dat") in server.targets(), scaled(30),
                           interval=0.05, what="the request for b.dat", alive=launcher)
        self.kill_launcher(launcher)
        server.close()
        self.assertEqual(read_file(self.data_path("a.dat")), release2)
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), installed)

        release3 = manifest((MAIN_APPLICATION, "1"), ("a.dat", "1"))
        self.publish(release3, {"a.dat": release1})
        server = self.serve()
        launcher = self.launch(server.host)
        self.assertEqual(launcher.wait(60), 0)
        self.assertEqual(server.targets(), [MANIFEST_TARGET, target("a.dat")])
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        self.assertEqual(read_file(self.data_path("a.dat")), release1)
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), release3)
        self.assertFalse(os.path.exists(self.data_path("[replaced]")))


if __name__ == "__main__":
    unittest.main()


class LargeReleaseTest(UpdateTestCase):
    """Releases of thousands of files, and one larger than the free disk space."""

    @staticmethod
    def texture(index):
        # Names of about 30 bytes, as a real release has them.
        return "pixmap\\texture-%05d-diffuse.bmp" % index

    def release_of(self, count):
        names = [self.texture(i) for i in range(count)]
        files = {MAIN_APPLICATION: self.main_app}
        files.update({n.replace("\\", "/"): b"BM %d" % i for i, n in enumerate(names)})
        return names, files

    def test_large_manifest_fetches_exactly_its_stale_last_entries(self):
        names, files = self.release_of(1000)
        entries = [(MAIN_APPLICATION, "1")] + [(n, "1") for n in names]
        self.install(manifest(*entries), files)
        stale = names[-3:]
        server_manifest = manifest(*[(n, "2" if n in stale else v) for n, v in entries])
        self.assertGreater(len(server_manifest), 32000)
        self.publish(server_manifest,
                     {n.replace("\\", "/"): b"BM new " + n.encode() for n in stale})
        server = self.serve()
        launcher = self.launch(server.host)
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(server.targets(),
                         [MANIFEST_TARGET] + [target(n.replace("\\", "/")) for n in stale])
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), server_manifest)
        for name in stale:
            self.assertEqual(read_file(self.data_path(name.replace("\\", "/"))),
                             b"BM new " + name.encode())

    def test_twenty_thousand_entry_pass_with_nothing_to_fetch_completes(self):
        names, files = self.release_of(20000)
        server_manifest = manifest((MAIN_APPLICATION, "1"), *[(n, "1") for n in names])
        self.install(server_manifest, files)
        self.publish(server_manifest, {})
        server = self.serve()
        started = time.monotonic()
        launcher = self.launch(server.host)
        self.assertEqual(self.finish(launcher), 0)
        print("20,000-entry pass with nothing to fetch: %.1f s for the whole run" %
              (time.monotonic() - started))
        self.assertEqual(server.targets(), [MANIFEST_TARGET])
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), server_manifest)

    def mount_small_file_system(self, path, size):
        os.makedirs(path)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", path],
                       check=True)
        self.addCleanup(subprocess.run, ["umount", "--lazy", path], check=False)

    def test_release_larger_than_the_free_disk_space(self):
        mib = 1024 * 1024
        self.mount_small_file_system(self.data, 4 * mib)
        installed = manifest((MAIN_APPLICATION, "1"), ("data.pak", "1"), ("more.pak", "1"))
        self.install(installed, {MAIN_APPLICATION: self.main_app, "data.pak": b"old data",
                                 "more.pak": b"old more"})
        write_tree(self.data, {"filler.bin": b"\0" * (3 * mib)})
        server_manifest = manifest((MAIN_APPLICATION, "1"), ("data.pak", "2"), ("more.pak", "2"))
        self.publish(server_manifest, {"data.pak": os.urandom(2 * mib), "more.pak": b"new"})
        server = self.serve()
        launcher = self.launch(server.host)
        self.answer_box(launcher, ERROR_TITLE, DOWNLOAD_FAILED)
        # The pass stopped there: nothing more was asked for, and no second box came.
        self.assertEqual(server.targets(), [MANIFEST_TARGET, target("data.pak")])
        self.assertEqual(visible_boxes(self.rig, ERROR_TITLE), [])
        self.assertEqual(read_file(self.data_path("data.pak")), b"old data")
        self.assertEqual(read_file(self.data_path("more.pak")), b"old more")
        self.assertEqual([n for n in os.listdir(self.data) if n.endswith(".partial")], [])
        self.assert_failed_and_close_from_taskbar(launcher, installed)


class UnansweredPort:
    """A port of 127.0.0.1 whose listen queue is full: the handshake of every connection attempt
    is dropped, so the attempt neither succeeds nor fails until its time limit."""

    def __init__(self):
        import socket
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.queued = socket.create_connection(("127.0.0.1", self.port))

    def close(self):
        self.queued.close()
        self.listener.close()


class CloseDuringPassTest(UpdateTestCase):
    """The player's Close, or the end of the session, during the pass: the launcher goes at once,
    starts nothing, keeps every file whole and records only what it fetched completely."""

    # Quick enough for a player who chose Close, once the request has been sent; a build under
    # the emulator is slower at everything.
    GONE_WITHIN = scaled(1.0)

    def lay_out(self):
        installed = manifest((MAIN_APPLICATION, "1"), ("a.dat", "1"), ("b.dat", "1"),
                             ("c.dat", "1"))
        self.install(installed, {MAIN_APPLICATION: self.main_app, "a.dat": b"old a",
                                 "b.dat": b"old b", "c.dat": b"old c"})
        server_manifest = manifest((MAIN_APPLICATION, "1"), ("a.dat", "2"), ("b.dat", "2"),
                                   ("c.dat", "2"))
        self.publish(server_manifest, {"a.dat": b"new a", "b.dat": b"new b", "c.dat": b"new c"})
        return server_manifest

    def stop_while_b_is_held(self, held_rule, stop):
        """Runs the launcher until its request for b.dat has gone out and is held by the server
        (`held_rule`), then `stop`s it; checks it is gone in time and what it left."""
        self.lay_out()
        server = self.serve(held_rule)
        launcher = self.launch(server.host)
        winerig.wait_until(lambda: target("b.dat") in server.targets(), scaled(30),
                           what="the request for b.dat", alive=launcher)
        time.sleep(0.3)
        # Timed from the moment the request is out: desktop_probe has sent it when it ends, and its
        # own start-up is no part of the launcher's reaction.
        stop()
        began = time.monotonic()
        code = launcher.wait(10)
        took = time.monotonic() - began
        self.assertEqual(code, 0)
        self.assertLess(took, self.GONE_WITHIN, "the launcher took %.2f s to go" % took)
        self.assertEqual(visible_boxes(self.rig, ERROR_TITLE), [])
        self.assertIsNone(self.record(), "the main application was started")
        self.assertEqual(read_file(self.data_path("a.dat")), b"new a")
        self.assertEqual(read_file(self.data_path("b.dat")), b"old b")
        self.assertEqual(read_file(self.data_path("c.dat")), b"old c")
        self.assertEqual([n for n in os.listdir(self.data) if n.endswith(".partial")], [])
        self.assertFalse(os.path.exists(self.data_path(NEW_MANIFEST)))
        self.assertEqual(manifest_versions(read_file(self.data_path(INSTALLED_MANIFEST))),
                         {b"Calvenor.exe": "1", b"a.dat": "2", b"b.dat": "1", b"c.dat": "1"})
        server.close()

    def assert_next_run_fetches_the_rest(self):
        server = self.serve()
        launcher = self.launch(server.host)
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(server.targets(), [MANIFEST_TARGET, target("b.dat"), target("c.dat")])
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        for name in ("a.dat", "b.dat", "c.dat"):
            self.assertEqual(read_file(self.data_path(name)), b"new " + name[0].encode())
        self.assertEqual(manifest_versions(read_file(self.data_path(INSTALLED_MANIFEST))),
                         {b"Calvenor.exe": "1", b"a.dat": "2", b"b.dat": "2", b"c.dat": "2"})

    def taskbar_close(self):
        self.assertEqual(self.rig.run(required_path("DESKTOP_PROBE_EXE"),
                                      ["taskbar-close", APP_TITLE]), 0)

    def test_close_during_a_transfer_the_server_holds(self):
        self.stop_while_b_is_held(b"PATH /listen/Calvenor/b.dat BODY_DELAY_MS 60000",
                                  self.taskbar_close)
        self.assert_next_run_fetches_the_rest()

    def test_close_during_a_connection_attempt(self):
        port = UnansweredPort()
        self.addCleanup(port.close)
        self.stop_while_b_is_held(
            b"PATH /listen/Calvenor/b.dat REDIRECT http://127.0.0.1:%d/b.dat" % port.port,
            self.taskbar_close)
        self.assert_next_run_fetches_the_rest()

    def test_end_of_the_session(self):
        def end_session():
            self.assertEqual(self.rig.run(required_path("DESKTOP_PROBE_EXE"),
                                          ["end-session", APP_TITLE, WINDOW_CAPTION]), 0)

        self.stop_while_b_is_held(b"PATH /listen/Calvenor/b.dat BODY_DELAY_MS 60000",
                                  end_session)

    def test_close_while_a_box_is_open_ends_once_it_is_answered(self):
        self.lay_out()
        server = self.serve(b"PATH /listen/Calvenor/a.dat STATUS 404")
        launcher = self.launch(server.host)
        box = self.wait_for_box(launcher, ERROR_TITLE)
        self.assertEqual(message_text(box), CONNECT_FAIL)
        self.taskbar_close()
        time.sleep(0.5)
        self.assertTrue(launcher.running(), "the launcher went with its box open")
        self.answer(launcher, box)
        self.assertEqual(launcher.wait(10), 0)
        self.assertEqual(server.targets(), [MANIFEST_TARGET, target("a.dat")])
        self.assertIsNone(self.record(), "the main application was started")
        self.assertEqual(manifest_versions(read_file(self.data_path(INSTALLED_MANIFEST))),
                         {b"Calvenor.exe": "1", b"a.dat": "1", b"b.dat": "1", b"c.dat": "1"})
