"""What the end-to-end tests share: the built programs, the launcher's window constants and the
look at the Wine desktop through wininspect.exe."""

import json
import os

import winerig

APP_TITLE = "Calvenor_system"
WINDOW_CAPTION = "Ostrelin"
BACKGROUND = (0xD1, 0xD1, 0xD1)
LABEL = (12, 80, 172, 16)  # x, y, width, height in client coordinates
MESSAGE_TEXT_ID = 0xFFFF


def required_path(name):
    path = os.environ.get(name)
    if not path or not os.path.isfile(path):
        raise RuntimeError("%s must name the built program (got %r)" % (name, path))
    return path


def artifacts_dir():
    path = os.environ.get("E2E_ARTIFACTS") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "win64",
        "e2e-artifacts")
    os.makedirs(path, exist_ok=True)
    return path


def list_windows(rig):
    out = os.path.join(rig.prefix.root, "windows.jsonl")
    code = rig.run(required_path("WININSPECT_EXE"), ["list", out])
    if code != 0:
        raise winerig.RigError("wininspect list failed with %d" % code)
    with open(out, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def message_text(box):
    """The text of a message box: its static control with the id the system gives it."""
    texts = [c["text"] for c in box["children"]
             if c["class"].lower() == "static" and c["id"] == MESSAGE_TEXT_ID]
    return texts[0] if len(texts) == 1 else None


def visible_boxes(rig, title):
    return [w for w in list_windows(rig)
            if w["visible"] and w["class"] == "#32770" and w["title"] == title]


def rect_size(rect):
    return rect[2] - rect[0], rect[3] - rect[1]


def is_dark(pixel):
    return max(pixel) < 96
