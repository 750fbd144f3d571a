#!/usr/bin/python3
"""Runs Windows programs under wine64 on a private Xvfb display and looks at their windows: the
rig that the tests, the demo and the benchmark share.

Pieces:
  * a wine prefix template, made once per build tree under $WINE_TEMPLATE (file-locked, so
    parallel test processes share one), with the settings that make windows behave on a bare
    X server and give the program a real Kai face. For 32-bit programs ($WINE_WOW64=1) it is a
    WoW64 prefix, whose 32-bit half runs in Debian's wine32 under qemu's user-mode emulator
    (tools/install-deps.sh sets that up); for 64-bit programs it is a 64-bit-only prefix, made
    without the emulator, which is quicker to make and to start programs in;
  * a throw-away prefix per test, copied from the template in well under a second, with its own
    persistent wineserver;
  * an Xvfb display per test, on a display number the X server picks itself;
  * helpers to start programs, wait for them, find X windows, take screenshots, read pixels and
    press keys.

Command line:
  winerig.py template [--template DIR] [--wow64]
                                               make sure the template exists
  winerig.py run-in-prefix [--template DIR] [--wow64] -- EXE ARGS...
                                               run EXE in a fresh copy of the template and exit
                                               with its exit code (CTest's emulator for the unit
                                               tests of the Windows builds)
"""

import argparse
import contextlib
import fcntl
import getpass
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

WINE64 = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"
LOCALE = "zh_TW.UTF-8"
SCREEN_WIDTH = 1024
SCREEN_HEIGHT = 768

# Bumped whenever the template's contents change, so an old template in a build tree is rebuilt.
# The stamp also names the kind of prefix ("64" or "wow64").
TEMPLATE_VERSION = "2"
TEMPLATE_STAMP = ".calvenor-template-complete"

# Wine's own TrueType fonts; Debian's wine does not find them outside the prefix.
WINE_FONTS = "/usr/share/wine/fonts"

KAI_FACE = "AR PL UKai TW"
TEMPLATE_REG = """Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]
"Managed"="N"

[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]
"\u6a19\u6977\u9ad4"="{kai}"
"DFKai-SB"="{kai}"
""".format(kai=KAI_FACE)


class RigError(RuntimeError):
    pass


def log(message):
    print("[winerig] " + message, file=sys.stderr, flush=True)


def ensure_locale():
    """Generates the zh_TW.UTF-8 locale if missing: Wine takes the ANSI code page (950) and the
    encoding of window titles handed to X from it."""
    listed = subprocess.run(["locale", "-a"], capture_output=True, text=True, check=True).stdout
    names = {line.strip().lower().replace("-", "") for line in listed.splitlines()}
    if "zh_tw.utf8" in names:
        return
    if os.geteuid() != 0:
        raise RigError("locale %s is not generated and generating it needs root" % LOCALE)
    log("generating locale " + LOCALE)
    with open("/etc/locale.gen", encoding="utf-8") as f:
        text = f.read()
    with open("/etc/locale.gen", "w", encoding="utf-8") as f:
        f.write(enable_locale_line(text))
    subprocess.run(["locale-gen"], check=True, stdout=subprocess.DEVNULL)


def enable_locale_line(locale_gen):
    """/etc/locale.gen with the zh_TW.UTF-8 line uncommented (or added)."""
    lines = [line.lstrip("# ") if line.lstrip("# ").startswith(LOCALE + " ") else line
             for line in locale_gen.splitlines()]
    if not any(line.startswith(LOCALE + " ") for line in lines):
        lines.append(LOCALE + " UTF-8")
    return "\n".join(lines) + "\n"


def wine_env(prefix, display, extra=None):
    env = dict(os.environ)
    env.update({
        "LANG": LOCALE,
        "LC_ALL": LOCALE,
        # Wine's own messages stay quiet unless CALVENOR_WINEDEBUG asks for some channels
        # (for looking into a failing run, e.g. "err+all,+seh").
        "WINEDEBUG": os.environ.get("CALVENOR_WINEDEBUG", "-all"),
        "WINEPREFIX": prefix,
        "DISPLAY": display,
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
    })
    env.update(extra or {})
    return env


def stop_wineserver(prefix):
    env = dict(os.environ, WINEPREFIX=prefix)
    subprocess.run([WINESERVER, "-k"], env=env, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    subprocess.run([WINESERVER, "-w"], env=env, timeout=60)


def stop_process(process):
    """Ends a Linux process started by the tests: politely first, then by force."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class SharedDisplay:
    """A display that the rig did not start and must not stop: the user's own, or one that
    outlives the rigs that use it."""

    def __init__(self, name):
        self.name = name

    def close(self):
        pass


class Display:
    """An Xvfb server of its own; the display number is chosen by Xvfb (-displayfd), so parallel
    tests never collide."""

    def __init__(self):
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                 "%dx%dx24" % (SCREEN_WIDTH, SCREEN_HEIGHT), "-nolisten", "tcp"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                start_new_session=True)
        finally:
            os.close(write_end)
        try:
            with os.fdopen(read_end, "r") as pipe:
                number = pipe.readline().strip()
        except BaseException:
            self.close()
            raise
        if not number.isdigit():
            self.close()
            raise RigError("Xvfb did not report a display number")
        self.name = ":" + number

    def close(self):
        stop_process(self.process)


def windows_path(path):
    """A Linux path as Wine programs see it: on drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wow64_wanted():
    """Whether the programs under test are 32-bit, which need a WoW64 prefix ($WINE_WOW64=1)."""
    return os.environ.get("WINE_WOW64") == "1"


def without_emulator(argv):
    """`argv` run where no 32-bit program can start: in a user namespace with a binfmt_misc
    instance of its own (Linux 6.7 and later), which has no emulator registered. Whatever the
    rest of the machine runs meanwhile keeps the shared registration."""
    return ["unshare", "--user", "--map-root-user", "--mount", "--", "sh", "-c",
            'mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc && exec "$@"', "sh"] + argv


def template_dir(root=None):
    root = root or os.environ.get("WINE_TEMPLATE")
    if not root:
        raise RigError("set WINE_TEMPLATE to the directory that holds the wine prefix template")
    return os.path.join(os.path.abspath(root), "prefix")


def ensure_template(root=None, wow64=None):
    """Returns the template prefix, making it first if needed: a WoW64 one when `wow64` (by
    default $WINE_WOW64=1), else a 64-bit-only one. Only a template whose stamp names the current
    version and kind counts as complete; anything else is rebuilt from scratch."""
    ensure_locale()
    wow64 = wow64_wanted() if wow64 is None else wow64
    stamp_text = "%s %s" % (TEMPLATE_VERSION, "wow64" if wow64 else "64")
    prefix = template_dir(root)
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    stamp = os.path.join(prefix, TEMPLATE_STAMP)
    with open(os.path.join(os.path.dirname(prefix), "template.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(stamp, encoding="utf-8") as f:
                if f.read().strip() == stamp_text:
                    return prefix
        except FileNotFoundError:
            pass
        if os.path.exists(prefix):
            shutil.rmtree(prefix)
        log("making %s wine prefix template in %s" % ("WoW64" if wow64 else "64-bit", prefix))
        started = time.monotonic()
        _build_template(prefix, wow64)
        with open(stamp, "w", encoding="utf-8") as f:
            f.write(stamp_text + "\n")
        log("template ready after %.1f s" % (time.monotonic() - started))
    return prefix


def _build_template(prefix, wow64):
    """wineboot makes a WoW64 prefix whenever it can start 32-bit Wine, so a 64-bit-only one is
    made where it cannot."""
    wrap = (lambda argv: argv) if wow64 else without_emulator
    display = Display()
    try:
        env = wine_env(prefix, display.name)
        subprocess.run(wrap([WINE64, "wineboot", "-i"]), env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        reg_file = os.path.join(prefix, "drive_c", "calvenor-template.reg")
        with open(reg_file, "w", encoding="utf-16", newline="\r\n") as f:
            f.write(TEMPLATE_REG)
        subprocess.run(wrap([WINE64, "regedit", "/S", "C:\\calvenor-template.reg"]), env=env,
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=120)
        os.remove(reg_file)
        fonts = os.path.join(prefix, "drive_c", "windows", "Fonts")
        os.makedirs(fonts, exist_ok=True)
        for font in glob.glob(os.path.join(WINE_FONTS, "*.ttf")):
            shutil.copy2(font, fonts)
    finally:
        stop_wineserver(prefix)
        display.close()
    # wineboot fills syswow64 only when it could run 32-bit Wine.
    syswow64 = os.path.join(prefix, "drive_c", "windows", "syswow64")
    made_wow64 = os.path.isdir(syswow64) and bool(os.listdir(syswow64))
    if wow64 and not made_wow64:
        raise RigError("template: 32-bit Wine did not run, so the prefix is not WoW64 (run "
                       "tools/install-deps.sh, which sets up wine32 and its emulator)")
    if made_wow64 and not wow64:
        raise RigError("template: 32-bit Wine ran although it should not, so the prefix is WoW64")
    # The registry is only on disk once the wineserver has gone; check that the values landed.
    with open(os.path.join(prefix, "user.reg"), encoding="utf-8", errors="replace") as f:
        if '"Managed"="N"' not in f.read():
            raise RigError("template: X11 Driver Managed=N missing from user.reg")
    with open(os.path.join(prefix, "system.reg"), encoding="utf-8", errors="replace") as f:
        system = f.read()
    for name in ('"\\x6a19\\x6977\\x9ad4"="%s"' % KAI_FACE, '"DFKai-SB"="%s"' % KAI_FACE):
        if name not in system:
            raise RigError("template: font substitute %s missing from system.reg" % name)


class Prefix:
    """A private copy of the template with a wineserver that stays up while the test runs."""

    def __init__(self, template):
        self.root = tempfile.mkdtemp(prefix="calvenor-wine-")
        self.path = os.path.join(self.root, "prefix")
        self.server_started = False
        try:
            subprocess.run(["cp", "-al", template, self.path], check=True)
            # wineserver rewrites these in place: a hard link would write through to the template.
            for name in ("system.reg", "user.reg", "userdef.reg"):
                target = os.path.join(self.path, name)
                os.remove(target)
                shutil.copy2(os.path.join(template, name), target)
            os.remove(os.path.join(self.path, TEMPLATE_STAMP))
            subprocess.run([WINESERVER, "-p"], env=dict(os.environ, WINEPREFIX=self.path),
                           check=True, timeout=30)
            self.server_started = True
        except BaseException:
            self.close()
            raise

    def user_dir(self):
        return os.path.join(self.path, "drive_c", "users", getpass.getuser())

    def app_data(self):
        """%AppData% of the prefix on the Linux side."""
        return os.path.join(self.user_dir(), "AppData", "Roaming")

    def close(self):
        if self.server_started:
            stop_wineserver(self.path)
            self.server_started = False
        shutil.rmtree(self.root, ignore_errors=True)


class WineProcess:
    def __init__(self, argv, env, stdout=None, stderr=None):
        self.argv = argv
        self.popen = subprocess.Popen([WINE64] + argv, env=env, stdout=stdout, stderr=stderr,
                                      stdin=subprocess.DEVNULL, start_new_session=True)

    def running(self):
        return self.popen.poll() is None

    def wait(self, timeout):
        """Returns the exit code; a program still running after `timeout` seconds is killed and
        RigError raised."""
        try:
            return self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise RigError("%s still running after %.1f s; killed" % (self.argv[0], timeout))

    def kill(self):
        if self.popen.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.popen.pid, signal.SIGKILL)
            self.popen.wait()


def _ere_escape(text):
    return "".join("\\" + c if c in ".[]()*+?{}|^$\\" else c for c in text)


class Screenshot:
    """The root window as an RGB raster."""

    def __init__(self, png_path, display):
        self.path = png_path
        subprocess.run(["import", "-display", display, "-window", "root", png_path], check=True,
                       timeout=30)
        ppm = subprocess.run(["convert", png_path, "-depth", "8", "ppm:-"], check=True,
                             capture_output=True, timeout=30).stdout
        fields, offset = [], 0
        while len(fields) < 4:
            while ppm[offset:offset + 1].isspace():
                offset += 1
            end = offset
            while not ppm[end:end + 1].isspace():
                end += 1
            fields.append(ppm[offset:end])
            offset = end
        if fields[0] != b"P6" or fields[3] != b"255":
            raise RigError("unexpected screenshot format %r" % fields)
        self.width, self.height = int(fields[1]), int(fields[2])
        self.data = ppm[offset + 1:]

    def pixel(self, x, y):
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise RigError("pixel (%d,%d) outside the %dx%d screen" % (x, y, self.width,
                                                                      self.height))
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def region(self, left, top, width, height):
        return [self.pixel(x, y) for y in range(top, top + height)
                for x in range(left, left + width)]


class Rig:
    """A display and a prefix for one test (or one test class); close() ends every process."""

    def __init__(self, template=None, display=None):
        """`display`: an X display to use (an object with a `name` and a `close()`); by default
        an Xvfb of the rig's own."""
        template = template or ensure_template()
        self.processes = []
        self.display = display or Display()
        try:
            self.prefix = Prefix(template)
        except BaseException:
            self.display.close()
            raise

    def env(self, extra=None):
        return wine_env(self.prefix.path, self.display.name, extra)

    def start(self, exe, args=(), env=None, stdout=None, stderr=None):
        process = WineProcess([exe] + list(args), self.env(env), stdout, stderr)
        self.processes.append(process)
        return process

    def run(self, exe, args=(), env=None, timeout=30):
        """Runs a program to its end and returns its exit code."""
        return self.start(exe, args, env).wait(timeout)

    def _xdotool(self, *args):
        result = subprocess.run(["xdotool"] + list(args), capture_output=True, text=True,
                                env=dict(os.environ, DISPLAY=self.display.name), timeout=30)
        return result

    def find_windows(self, name, only_visible=True):
        """X window ids whose name is exactly `name`. xdotool matches names as a case-insensitive
        extended regular expression, so the hits are compared again exactly."""
        args = ["search"] + (["--onlyvisible"] if only_visible else []) + [
            "--name", "^" + _ere_escape(name) + "$"]
        ids = [int(line) for line in self._xdotool(*args).stdout.split()]
        return [i for i in ids if self._xdotool("getwindowname", str(i)).stdout.rstrip("\n")
                == name]

    def geometry(self, window):
        """(x, y, width, height) of an X window on the screen."""
        out = self._xdotool("getwindowgeometry", "--shell", str(window)).stdout
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def screenshot(self, png_path):
        return Screenshot(png_path, self.display.name)

    def window_exists(self, window):
        return self._xdotool("getwindowname", str(window)).returncode == 0

    def press_key(self, window, key):
        """Presses and releases `key` on an X window. xdotool sends each event through XTEST
        when the window has the focus at that moment, else as an event sent to the window. A
        message box acts on the press and may take the focus away or destroy its window before
        the release; a release sent that way (or not at all) leaves the key held down in the X
        server, and Wine hands a held key to the next window that gets the focus: a message
        box takes it for an answer. So the key is always released through XTEST as well (a
        release of a key that is not down changes nothing)."""
        down = self._xdotool("keydown", "--window", str(window), key)
        if down.returncode != 0:
            raise RigError("xdotool keydown failed: " + down.stderr)
        up = self._xdotool("keyup", "--window", str(window), key)
        if up.returncode != 0 and self.window_exists(window):
            raise RigError("xdotool keyup failed: " + up.stderr)
        released = self._xdotool("keyup", key)
        if released.returncode != 0:
            raise RigError("xdotool keyup failed: " + released.stderr)

    def close(self):
        for process in self.processes:
            process.kill()
        self.processes = []
        self.prefix.close()
        self.display.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def wait_until(condition, timeout, interval=0.1, what="condition"):
    """Polls `condition` until it returns something true and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise RigError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    template = commands.add_parser("template", help="make sure the prefix template exists")
    run = commands.add_parser("run-in-prefix", help="run a Windows program in a fresh prefix")
    for command in (template, run):
        command.add_argument("--template", help="template directory (default: $WINE_TEMPLATE)")
        command.add_argument("--wow64", action="store_true", default=None,
                             help="a WoW64 prefix, for 32-bit programs (default: $WINE_WOW64=1)")
    run.add_argument("--timeout", type=float, default=600, help="seconds before it is killed")
    run.add_argument("program", nargs=argparse.REMAINDER, help="-- EXE ARGS...")
    options = parser.parse_args(argv)
    if options.command == "template":
        print(ensure_template(options.template, options.wow64))
        return 0
    program = options.program[1:] if options.program[:1] == ["--"] else options.program
    if not program:
        parser.error("run-in-prefix needs a program after --")
    with Rig(ensure_template(options.template, options.wow64)) as rig:
        process = rig.start(program[0], program[1:])
        try:
            return process.wait(options.timeout)
        except RigError as error:
            log(str(error))
            return 124


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except RigError as error:
        log(str(error))
        sys.exit(2)
