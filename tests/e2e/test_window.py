"""The launcher's windows, seen from outside: the real program under wine64 on Xvfb.

Every run here blocks the first file of the update pass (a folder named VersionInfo.ini in the
data directory), so the program shows its failure box and then keeps the progress window open
until the taskbar's Close ends it.
"""

import getpass
import os
import time
import unittest

import winerig
from e2e_helpers import (APP_TITLE, BACKGROUND, LABEL, MESSAGE_TEXT_ID,
                         answer_box, artifacts_dir, is_dark, label_is_drawn, list_windows,
                         progress_window, rect_size, required_path, shot_when)

SCREEN_CENTRE = (winerig.SCREEN_WIDTH / 2, winerig.SCREEN_HEIGHT / 2)
CLIENT_SIZE = (187, 100)
BANNER = (0, 0, 185, 77)  # x, y, width, height in client coordinates

WS_CAPTION = 0x00C00000
WS_SYSMENU = 0x00080000
WS_THICKFRAME = 0x00040000
WS_MINIMIZEBOX = 0x00020000
WS_MAXIMIZEBOX = 0x00010000
SS_TYPEMASK = 0x1F
SS_ICON = 0x03
IDOK = 1

# A closed port: should the pass ever get past the blocked file, it fails at once.
LAUNCH_ENV = {"CALVENOR_UPDATE_HOST": "127.0.0.1:1"}


def block_version_info(rig):
    """A folder where the pass wants to create VersionInfo.ini makes its first write fail."""
    os.makedirs(os.path.join(rig.prefix.app_data(), "Calvenor", "VersionInfo.ini"))


def visible_failure_box(rig):
    return next((w for w in list_windows(rig)
                 if w["visible"] and w["class"] == "#32770" and w["title"] == APP_TITLE), None)


def wait_for_failure_box(rig, launcher):
    return winerig.wait_until(lambda: visible_failure_box(rig), 30, interval=0.2,
                              what="the failure box", alive=launcher)


def is_red(pixel):
    return pixel[0] > 150 and pixel[1] < 100 and pixel[2] < 100


def icon_controls(box):
    return [c for c in box["children"]
            if c["class"].lower() == "static" and c["style"] & SS_TYPEMASK == SS_ICON]


def red_in_icon(shot, icon):
    left, top, right, bottom = icon["rect"]
    return sum(is_red(p) for p in shot.region(left, top, right - left, bottom - top))


def holds_stop_sign(shot, icon):
    """The stop sign is a red disc; warning, information and question icons hold no red."""
    left, top, right, bottom = icon["rect"]
    return red_in_icon(shot, icon) > (right - left) * (bottom - top) // 4


def icon_holds_stop_sign(rig, box):
    """Whether a shot shows the stop sign in the box's icon, reading the box again each time:
    Wine draws the icon a moment after the box appears, and the box may still be moving."""
    def ready(shot):
        icons = icon_controls(visible_failure_box(rig) or box)
        return len(icons) == 1 and holds_stop_sign(shot, icons[0])
    return ready


class FailurePathWindowTest(unittest.TestCase):
    """One launcher run: its failure box, the progress window behind it, and the taskbar's
    Close. The run happens once; each test checks one aspect of what was seen."""

    @classmethod
    def setUpClass(cls):
        launcher_exe = required_path("CALVENOR_EXE")
        required_path("DESKTOP_PROBE_EXE")
        cls.rig = winerig.Rig()
        cls.addClassCleanup(cls.rig.close)
        rig = cls.rig
        block_version_info(rig)
        launcher = rig.start(launcher_exe, env=LAUNCH_ENV)

        box = wait_for_failure_box(rig, launcher)
        cls.box_shot = shot_when(rig, os.path.join(artifacts_dir(), "failure-box.png"),
                                 icon_holds_stop_sign(rig, box))
        cls.box = visible_failure_box(rig) or box
        try:
            answer_box(rig, cls.box, launcher)
            cls.box_answered = True
        except winerig.RigError:
            cls.box_answered = False

        cls.windows = list_windows(rig)
        cls.progress = progress_window(cls.windows)
        cls.shot = shot_when(rig, os.path.join(artifacts_dir(), "window.png"),
                             lambda shot: cls.progress and label_is_drawn(shot, cls.progress))
        cls.running_before_close = launcher.running()

        started = time.monotonic()
        cls.close_code = rig.run(required_path("DESKTOP_PROBE_EXE"), ["taskbar-close", APP_TITLE])
        try:
            cls.exit_code = launcher.wait(10)
        except winerig.RigError as error:
            cls.exit_code = str(error)
        cls.close_seconds = time.monotonic() - started

    def control(self, window, predicate):
        return [c for c in window["children"] if c["visible"] and predicate(c)]

    def test_failure_box_shows_stop_icon_and_reason(self):
        box = self.box
        texts = self.control(box, lambda c: c["class"].lower() == "static"
                             and c["id"] == MESSAGE_TEXT_ID)
        self.assertEqual(len(texts), 1, box["children"])
        text = texts[0]["text"]
        path = "C:\\users\\%s\\AppData\\Roaming\\Calvenor\\VersionInfo.ini" % getpass.getuser()
        self.assertTrue(text.startswith('Cannot create file "%s". ' % path), text)
        self.assertGreater(len(text), len('Cannot create file "%s". .' % path), text)
        self.assertTrue(text.endswith("."), text)
        self.assertFalse(text.endswith(".."), text)

        buttons = self.control(box, lambda c: c["class"].lower() == "button")
        self.assertEqual([b["id"] for b in buttons], [IDOK], buttons)

        # Wine makes the icon control visible a moment after the box, so it is looked for among
        # all the children; the screenshot shows whether it is drawn.
        icons = icon_controls(box)
        self.assertEqual(len(icons), 1, box["children"])
        self.assertTrue(icons[0]["has_icon"])
        self.assertTrue(holds_stop_sign(self.box_shot, icons[0]),
                        "%d red pixels in the icon at %s"
                        % (red_in_icon(self.box_shot, icons[0]), icons[0]["rect"]))

    def test_failure_box_is_answered_by_return(self):
        self.assertTrue(self.box_answered, "the failure box was still there 5 s after Return")

    def test_progress_window_caption_and_client_size(self):
        self.assertIsNotNone(self.progress, [w["title"] for w in self.windows if w["visible"]])
        self.assertEqual(rect_size(self.progress["client"]), CLIENT_SIZE)

    def test_progress_window_has_fixed_caption_without_buttons(self):
        self.assertIsNotNone(self.progress)
        style = self.progress["style"]
        self.assertEqual(style & WS_CAPTION, WS_CAPTION, hex(style))
        for name, bit in (("WS_SYSMENU", WS_SYSMENU), ("WS_THICKFRAME", WS_THICKFRAME),
                          ("WS_MINIMIZEBOX", WS_MINIMIZEBOX), ("WS_MAXIMIZEBOX", WS_MAXIMIZEBOX)):
            self.assertFalse(style & bit, "%s in style %#x" % (name, style))

    def test_progress_window_is_owned_by_hidden_application_window(self):
        self.assertIsNotNone(self.progress)
        owner = next((w for w in self.windows if w["hwnd"] == self.progress["owner"]), None)
        self.assertIsNotNone(owner, "the progress window has no owner")
        self.assertEqual(owner["title"], APP_TITLE)
        self.assertEqual(owner["owner"], 0, "the application window must be unowned")
        # Out of sight: either not shown at all or shown without any area (which keeps its
        # taskbar button).
        width, height = rect_size(owner["rect"])
        self.assertTrue(not owner["visible"] or width * height == 0, owner)

    def test_progress_window_is_centred(self):
        self.assertIsNotNone(self.progress)
        left, top, right, bottom = self.progress["rect"]
        centre = ((left + right) / 2, (top + bottom) / 2)
        self.assertAlmostEqual(centre[0], SCREEN_CENTRE[0], delta=1, msg=self.progress["rect"])
        self.assertAlmostEqual(centre[1], SCREEN_CENTRE[1], delta=1, msg=self.progress["rect"])

    def client_region(self, x, y, width, height):
        left, top = self.progress["client"][:2]
        return self.shot.region(left + x, top + y, width, height)

    def test_background_outside_banner_and_label(self):
        self.assertIsNotNone(self.progress)
        width, height = CLIENT_SIZE
        bx, by, bw, bh = BANNER
        lx, ly, lw, lh = LABEL
        strips = {
            "right of the banner": (bx + bw, 0, width - bx - bw, bh),
            "between banner and label": (0, by + bh, width, ly - by - bh),
            "left of the label": (0, ly, lx, lh),
            "right of the label": (lx + lw, ly, width - lx - lw, lh),
            "below the label": (0, ly + lh, width, height - ly - lh),
        }
        for name, strip in strips.items():
            with self.subTest(strip=name):
                others = {p for p in self.client_region(*strip) if p != BACKGROUND}
                self.assertEqual(others, set(), "%s %s" % (name, strip))

    def test_banner_is_a_picture(self):
        self.assertIsNotNone(self.progress)
        pixels = self.client_region(*BANNER)
        self.assertGreater(len(set(pixels)), 16)
        self.assertGreater(sum(p != BACKGROUND for p in pixels), len(pixels) // 2)

    def test_label_holds_dark_text_on_window_background(self):
        self.assertIsNotNone(self.progress)
        pixels = self.client_region(*LABEL)
        self.assertGreater(sum(is_dark(p) for p in pixels), 100)
        # No background of its own: what is not text is the window's grey.
        self.assertGreater(sum(p == BACKGROUND for p in pixels), len(pixels) // 2)

    def test_taskbar_close_ends_program_with_0(self):
        self.assertTrue(self.running_before_close, "the program ended before the taskbar Close")
        self.assertEqual(self.close_code, 0, "desktop_probe found no window titled " + APP_TITLE)
        self.assertEqual(self.exit_code, 0)
        self.assertLess(self.close_seconds, 5)


class HighDpiTest(unittest.TestCase):
    """At 144 dots per inch the window declares itself DPI-aware and scales its own sizes by
    1.5: the client area becomes 281 x 150 (187 x 100 at 96 DPI)."""

    def test_client_area_scales_with_the_screen_resolution(self):
        with winerig.Rig() as rig:
            code = rig.run("reg", ["add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels",
                                   "/t", "REG_DWORD", "/d", "144", "/f"])
            self.assertEqual(code, 0)
            block_version_info(rig)
            launcher = rig.start(required_path("CALVENOR_EXE"), env=LAUNCH_ENV)
            wait_for_failure_box(rig, launcher)
            progress = progress_window(list_windows(rig))
            self.assertIsNotNone(progress)
            self.assertEqual(rect_size(progress["client"]), (281, 150))


class MinimisedStartTest(unittest.TestCase):
    """Started minimised without activation (as a shortcut set to run minimised does), the
    program shows only its taskbar button: the window stays hidden, no running main application
    is closed and the update pass does not begin until the player restores it from the
    taskbar."""

    def test_window_and_pass_wait_for_a_restore(self):
        probe = required_path("DESKTOP_PROBE_EXE")
        with winerig.Rig() as rig:
            block_version_info(rig)
            record = os.path.join(rig.prefix.root, "record.txt")
            stand_in = rig.start(required_path("CAPTIONED_WINDOW_EXE"), ["Quillmere", record])
            winerig.wait_until(lambda: os.path.exists(record), 15, what="the stand-in window",
                               alive=stand_in)
            program = winerig.windows_path(required_path("CALVENOR_EXE"))
            launcher = rig.start(probe, ["start-minimised", program], env=LAUNCH_ENV)
            winerig.wait_until(lambda: any(w["title"] == APP_TITLE for w in list_windows(rig)),
                               15, what="the application window", alive=launcher)
            time.sleep(1.5)  # the pass would have begun 50 ms after a shown window
            self.assertIsNone(progress_window(list_windows(rig)))
            self.assertIsNone(visible_failure_box(rig))
            with open(record, encoding="utf-8") as f:
                self.assertNotIn("closed Quillmere", f.read())

            self.assertEqual(rig.run(probe, ["taskbar-restore", APP_TITLE]), 0)
            box = wait_for_failure_box(rig, launcher)
            with open(record, encoding="utf-8") as f:
                self.assertIn("closed Quillmere", f.read())
            self.assertIsNotNone(progress_window(list_windows(rig)))
            answer_box(rig, box, launcher)
            self.assertEqual(rig.run(probe, ["taskbar-close", APP_TITLE]), 0)
            self.assertEqual(launcher.wait(15), 0)


class QuillmereCloseTest(unittest.TestCase):
    """Before its window shows, the launcher closes the first top-level window captioned exactly
    "Quillmere". Each case starts stand-in windows, runs the launcher to its failure box (which
    comes after the close) and reads what the stand-ins recorded."""

    @classmethod
    def setUpClass(cls):
        cls.launcher_exe = required_path("CALVENOR_EXE")
        cls.captioned_window_exe = required_path("CAPTIONED_WINDOW_EXE")
        required_path("DESKTOP_PROBE_EXE")
        cls.rig = winerig.Rig()
        cls.addClassCleanup(cls.rig.close)
        block_version_info(cls.rig)

    def run_case(self, record_name, captions):
        rig = self.rig
        winerig.wait_until(
            lambda: not any("Quillmere" in w["title"] or w["class"] == "#32770"
                            for w in list_windows(rig)),
            10, what="windows of the previous case to go")
        record = os.path.join(rig.prefix.root, record_name)
        stand_ins = []
        for caption in captions:
            process = rig.start(self.captioned_window_exe, [caption, record])
            self.addCleanup(process.kill)
            stand_ins.append(process)

        def lines():
            with open(record, encoding="utf-8") as f:
                return f.read().splitlines()

        winerig.wait_until(lambda: os.path.exists(record) and len(lines()) == len(captions), 15,
                           what="the stand-in windows", alive=stand_ins)
        self.assertEqual(sorted(lines()), sorted("started " + c for c in captions))

        launcher = rig.start(self.launcher_exe, env=LAUNCH_ENV)
        self.addCleanup(launcher.kill)
        wait_for_failure_box(rig, launcher)
        closed = [line[len("closed "):] for line in lines() if line.startswith("closed ")]
        return closed, stand_ins

    def test_closes_only_exact_caption(self):
        captions = ["Quillmere ", "xQuillmere", "Quillmere"]
        closed, stand_ins = self.run_case("exact.txt", captions)
        self.assertEqual(closed, ["Quillmere"])
        self.assertEqual(stand_ins[2].wait(5), 0)
        self.assertTrue(stand_ins[0].running(), "'Quillmere ' ended")
        self.assertTrue(stand_ins[1].running(), "'xQuillmere' ended")

    def test_closes_only_first_of_two(self):
        closed, stand_ins = self.run_case("two.txt", ["Quillmere", "Quillmere"])
        self.assertEqual(closed, ["Quillmere"])
        winerig.wait_until(lambda: not all(p.running() for p in stand_ins), 5,
                           what="the closed stand-in to end")
        self.assertEqual([p.running() for p in stand_ins].count(True), 1)


if __name__ == "__main__":
    unittest.main()
