"""What the end-to-end tests share: the built programs, the launcher's window constants, the look
at the Wine desktop through desktop_probe.exe, and the cursor the X server shows (read with XFixes
and named by comparing it with the cursor theme's images, through libXfixes and libXcursor, which
wine already depends on)."""

import ctypes
import json
import os
import sys
import time

import winerig

APP_TITLE = "Calvenor_system"
WINDOW_CAPTION = "Ostrelin"
BACKGROUND = (0xD1, 0xD1, 0xD1)
LABEL = (12, 80, 172, 16)  # x, y, width, height in client coordinates
MESSAGE_TEXT_ID = 0xFFFF


def required_path(name, folder=False):
    """The file (or, with `folder`, the folder) that environment variable `name` names."""
    path = os.environ.get(name)
    if not path or not (os.path.isdir(path) if folder else os.path.isfile(path)):
        raise RuntimeError("%s must name %s (got %r)" % (
            name, "a folder" if folder else "the built program", path))
    return path


def scaled(seconds):
    """`seconds` stretched by $E2E_TIME_SCALE: programs of a build that runs under an emulator
    start and run more slowly, so a server holding a transfer back while the test looks at the
    window must hold it longer."""
    return seconds * float(os.environ.get("E2E_TIME_SCALE", "1"))


def artifacts_dir():
    """The folder for screen shots worth keeping ($E2E_ARTIFACTS, in the build tree)."""
    path = os.environ.get("E2E_ARTIFACTS")
    if not path:
        raise RuntimeError("E2E_ARTIFACTS must name a folder for the screen shots")
    os.makedirs(path, exist_ok=True)
    return path


def list_windows(rig, attempts=3):
    """Every top-level window of the Wine desktop, with its children, as desktop_probe.exe sees it.
    On a busy machine wine64 has been seen to end desktop_probe with exit code 1, and once to leave
    it hanging for 30 s (cause not found, Wine printed nothing at its default level); listing only
    reads, so it is tried again. Wine's error messages of every failed try are reported."""
    out = os.path.join(rig.prefix.root, "windows.jsonl")
    # A file, not a pipe: a pipe would be held open by the wineserver a first program starts.
    errors_path = os.path.join(rig.prefix.root, "desktop-probe-errors.txt")
    failures = []
    for _ in range(attempts):
        with open(errors_path, "wb") as errors:
            probe = rig.start(required_path("DESKTOP_PROBE_EXE"), ["list", out],
                              env={"WINEDEBUG": "-all,err+all"}, stderr=errors)
            try:
                code = probe.wait(30)
            except winerig.RigError as error:
                failures.append(str(error))
                continue
        if code == 0:
            if failures:
                print("desktop_probe list needed another try: " + "; ".join(failures),
                      file=sys.stderr)
            with open(out, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        with open(errors_path, encoding="utf-8", errors="replace") as errors:
            failures.append("exit code %d %r" % (code, errors.read()))
    raise winerig.RigError("desktop_probe list failed: " + "; ".join(failures))


def message_text(box):
    """The text of a message box: its static control with the id the system gives it."""
    texts = [c["text"] for c in box["children"]
             if c["class"].lower() == "static" and c["id"] == MESSAGE_TEXT_ID]
    return texts[0] if len(texts) == 1 else None


def progress_window(windows):
    """The launcher's visible progress window among `windows` (from list_windows), or None."""
    return next((w for w in windows if w["visible"] and w["title"] == WINDOW_CAPTION), None)


def visible_boxes(rig, title):
    return [w for w in list_windows(rig)
            if w["visible"] and w["class"] == "#32770" and w["title"] == title]


def answer_box(rig, box, launcher):
    """Presses Return on a message box's X window, as a player would, and waits for the box to
    go. A box that has just appeared may still be moving to its place, so its place is read
    again until one X window of its title stands there. The wait for the X window fails at once
    when `launcher` (the WineProcess that shows the box) has ended; the wait for the box to go
    only when it has failed, as the answer may let it end well."""
    def x_window():
        current = [b for b in visible_boxes(rig, box["title"]) if b["hwnd"] == box["hwnd"]]
        if not current:
            raise winerig.RigError("the box went before it was answered")
        left, top, right, bottom = current[0]["rect"]
        wanted = (left, top, right - left, bottom - top)
        found = [w for w in rig.find_windows(box["title"]) if rig.geometry(w) == wanted]
        return found[0] if len(found) == 1 else None

    window = winerig.wait_until(x_window, 10, interval=0.2,
                                what="the X window of the box titled %r" % box["title"],
                                alive=launcher)
    rig.press_key(window, "Return")
    winerig.wait_until(lambda: all(b["hwnd"] != box["hwnd"]
                                   for b in visible_boxes(rig, box["title"])),
                       5, what="the box to go after Return", fails_with=launcher)


def rect_size(rect):
    return rect[2] - rect[0], rect[3] - rect[1]


def shot_when(rig, png_path, ready, timeout=5, interval=0.2):
    """Takes screen shots until `ready(shot)` holds or the time is up and returns the last one.
    Wine draws a moment after a window appears or is uncovered, later on a busy machine; the
    caller checks the shot it gets, so a drawing that never comes still fails its test."""
    deadline = time.monotonic() + timeout
    while True:
        shot = rig.screenshot(png_path)
        if ready(shot) or time.monotonic() > deadline:
            return shot
        time.sleep(interval)


def label_is_drawn(shot, window):
    left, top = window["client"][:2]
    x, y, width, height = LABEL
    return sum(is_dark(p) for p in shot.region(left + x, top + y, width, height)) > 100


def is_dark(pixel):
    return max(pixel) < 96


class _FixesCursorImage(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort), ("xhot", ctypes.c_ushort), ("yhot", ctypes.c_ushort),
                ("cursor_serial", ctypes.c_ulong), ("pixels", ctypes.POINTER(ctypes.c_ulong)),
                ("atom", ctypes.c_ulong), ("name", ctypes.c_char_p)]


class _XcursorImage(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint), ("size", ctypes.c_uint), ("width", ctypes.c_uint),
                ("height", ctypes.c_uint), ("xhot", ctypes.c_uint), ("yhot", ctypes.c_uint),
                ("delay", ctypes.c_uint), ("pixels", ctypes.POINTER(ctypes.c_uint))]


class _XcursorImages(ctypes.Structure):
    _fields_ = [("nimage", ctypes.c_int), ("images", ctypes.POINTER(ctypes.POINTER(_XcursorImage))),
                ("name", ctypes.c_char_p)]


def _x_libraries():
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    fixes = ctypes.CDLL("libXfixes.so.3")
    fixes.XFixesGetCursorImage.restype = ctypes.POINTER(_FixesCursorImage)
    fixes.XFixesGetCursorImage.argtypes = [ctypes.c_void_p]
    xcursor = ctypes.CDLL("libXcursor.so.1")
    xcursor.XcursorGetTheme.restype = ctypes.c_char_p
    xcursor.XcursorGetTheme.argtypes = [ctypes.c_void_p]
    xcursor.XcursorGetDefaultSize.argtypes = [ctypes.c_void_p]
    xcursor.XcursorLibraryLoadImages.restype = ctypes.POINTER(_XcursorImages)
    xcursor.XcursorLibraryLoadImages.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
    xcursor.XcursorImagesDestroy.argtypes = [ctypes.POINTER(_XcursorImages)]
    return x11, fixes, xcursor


# The names Wine's X11 driver asks the cursor theme for, per system cursor.
THEME_CURSORS = {"wait": (b"watch", b"wait"), "arrow": (b"left_ptr", b"arrow", b"default")}


def screen_cursor(display_name):
    """The cursor the X server shows: "wait" or "arrow" when Wine shows the theme's cursor of
    that name, or when its image is one of that theme cursor's frames (an animated cursor may
    be caught between frames, when X reports only its name); else a description of it."""
    x11, fixes, xcursor = _x_libraries()
    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        raise winerig.RigError("cannot open display " + display_name)
    try:
        shown = fixes.XFixesGetCursorImage(display)
        if not shown:
            raise winerig.RigError("XFixesGetCursorImage failed")
        image = shown.contents
        key = (image.width, image.height, image.xhot, image.yhot,
               tuple(image.pixels[i] & 0xFFFFFFFF for i in range(image.width * image.height)))
        description = "%dx%d cursor, hot spot %d,%d, name %r" % (
            image.width, image.height, image.xhot, image.yhot, image.name)
        name = image.name
        x11.XFree(shown)
        for shape, names in THEME_CURSORS.items():
            if name in names:
                return shape
        theme = xcursor.XcursorGetTheme(display)
        size = xcursor.XcursorGetDefaultSize(display)
        for shape, names in THEME_CURSORS.items():
            for name in names:
                frames = xcursor.XcursorLibraryLoadImages(name, theme, size)
                if not frames:
                    continue
                try:
                    for i in range(frames.contents.nimage):
                        frame = frames.contents.images[i].contents
                        if key == (frame.width, frame.height, frame.xhot, frame.yhot,
                                   tuple(frame.pixels[:frame.width * frame.height])):
                            return shape
                finally:
                    xcursor.XcursorImagesDestroy(frames)
        return description
    finally:
        x11.XCloseDisplay(display)
