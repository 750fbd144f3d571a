#!/usr/bin/python3
"""Runs Windows programs under wine64 on a private Xvfb display and looks at their windows: the
rig that the tests, the demo and the benchmark share.

Pieces:
  * a wine prefix template, made once per build tree under $WINE_TEMPLATE (file-locked, so
    parallel test processes share one), with the settings that make windows behave on a bare
    X server, give the program a real Kai face and let a crashed program end with its exception
    code instead of waiting in a debugger. For 32-bit programs ($WINE_WOW64=1) it is a WoW64
    prefix, whose 32-bit half runs in Debian's wine32, natively or under qemu's user-mode
    emulator as the kernel allows (i386_programs.py; tools/install-deps.sh sets it up); for
    64-bit programs it is a 64-bit-only prefix, made where no 32-bit program can start, which is
    quicker to make and to start programs in;
  * a throw-away prefix per test, copied from the template in well under a second, with its own
    persistent wineserver;
  * an Xvfb display per test, on a display number the X server picks itself;
  * helpers to start programs (each with the Wine loader of its own kind, so that its exit code,
    or the signal that ended it, is the test's to see), wait for them, find X windows, take
    screenshots, read pixels and press keys.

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

import i386_programs

WINE64 = "/usr/lib/wine/wine64"
# Debian's 32-bit loader (wine32:i386): it runs a 32-bit program in its own Linux process, where
# wine64 would hand it to start.exe and give start.exe's exit code instead of the program's.
WINE32 = "/usr/lib/wine/wine"
WINESERVER = "/usr/lib/wine/wineserver64"
LOCALE = "zh_TW.UTF-8"
SCREEN_WIDTH = 1024
SCREEN_HEIGHT = 768

# Bumped whenever the template's contents change, so an old template in a build tree is rebuilt.
# The stamp also names the kind of prefix ("64" or "wow64").
TEMPLATE_VERSION = "4"
TEMPLATE_STAMP = ".calvenor-template-complete"

# Wine's own TrueType fonts; Debian's wine does not find them outside the prefix.
WINE_FONTS = "/usr/share/wine/fonts"

KAI_FACE = "AR PL UKai TW"
# Windows that Wine's X driver leaves unmanaged (no window manager runs on Xvfb); the Kai face for
# the names the program asks for; and an empty debugger for an unhandled exception (without the
# value Wine starts winedbg, which waits on its crash dialog or ends the program with exit code
# 0), so that the program ends with the exception's code.
TEMPLATE_REG = """Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]
"Managed"="N"

[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]
"\u6a19\u6977\u9ad4"="{kai}"
"DFKai-SB"="{kai}"

[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug]
"Debugger"=""

[HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug]
"Debugger"=""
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


def is_wow64_prefix(prefix):
    """Whether a prefix holds a 32-bit half: wineboot fills syswow64 only when it could run 32-bit
    Wine."""
    syswow64 = os.path.join(prefix, "drive_c", "windows", "syswow64")
    return os.path.isdir(syswow64) and bool(os.listdir(syswow64))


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
    wrap = i386_programs.wine_command if wow64 else i386_programs.without_32_bit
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
    made_wow64 = is_wow64_prefix(prefix)
    if wow64 and not made_wow64:
        raise RigError("template: 32-bit Wine did not run, so the prefix is not WoW64 (run "
                       "tools/install-deps.sh, which sets up wine32 and, where the kernel needs "
                       "it, its emulator)")
    if made_wow64 and not wow64:
        raise RigError("template: 32-bit Wine ran although it should not, so the prefix is WoW64")
    # The registry is only on disk once the wineserver has gone; check that the values landed.
    with open(os.path.join(prefix, "user.reg"), encoding="utf-8", errors="replace") as f:
        if '"Managed"="N"' not in f.read():
            raise RigError("template: X11 Driver Managed=N missing from user.reg")
    with open(os.path.join(prefix, "system.reg"), encoding="utf-8", errors="replace") as f:
        system = f.read()
    for name in ('"\\x6a19\\x6977\\x9ad4"="%s"' % KAI_FACE, '"DFKai-SB"="%s"' % KAI_FACE,
                 '"Debugger"=""'):
        if name not in system:
            raise RigError("template: %s missing from system.reg" % name)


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
            # Whether the programs in it see a 32-bit registry view beside the 64-bit one.
            self.wow64 = is_wow64_prefix(self.path)
            # The wineserver runs no program itself, so it needs no wrapper; and it opens the
            # files its programs ask for, so it sees the machine's mounts as the tests make them.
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


# The machine field of a PE file's COFF header for 32-bit x86 programs.
PE_MACHINE_I386 = 0x14C


def pe_machine(path):
    """The machine a Windows program file is built for, or None for what is not a PE file (or a
    program name of Wine's own, such as "reg")."""
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError:
        return None
    if head[:2] != b"MZ" or len(head) < 0x40:
        return None
    offset = int.from_bytes(head[0x3C:0x40], "little")
    if head[offset:offset + 4] != b"PE\0\0":
        return None
    return int.from_bytes(head[offset + 4:offset + 6], "little")


def wine_loader(exe):
    """The Wine loader that runs `exe` in its own Linux process: the 32-bit one for a 32-bit
    program, wine64 for the rest."""
    return WINE32 if pe_machine(exe) == PE_MACHINE_I386 else WINE64


class WineProcess:
    """A Windows program run in a Linux process of its own, whose exit status is the program's:
    its exit code (the low 8 bits of it, as Linux keeps them), or the signal that killed it."""

    def __init__(self, argv, env, stdout=None, stderr=None):
        self.argv = argv
        self.popen = subprocess.Popen(
            i386_programs.wine_command([wine_loader(argv[0])] + argv), env=env, stdout=stdout,
            stderr=stderr, stdin=subprocess.DEVNULL, start_new_session=True)

    def running(self):
        return self.popen.poll() is None

    def describe_end(self):
        """How the program ended, for a message: its exit code or the signal that killed it."""
        code = self.popen.returncode
        if code is not None and code < 0:
            return "was killed by %s" % signal.Signals(-code).name
        return "ended with exit code %s" % code

    def wait(self, timeout):
        """Returns the exit code; a program still running after `timeout` seconds is killed and
        RigError raised, as is one killed by a signal (a crash of Wine itself, or a kill)."""
        try:
            code = self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise RigError("%s still running after %.1f s; killed" % (self.argv[0], timeout))
        if code < 0:
            raise RigError("%s %s" % (self.argv[0], self.describe_end()))
        return code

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


def wait_until(condition, timeout, interval=0.1, what="condition", alive=(), fails_with=()):
    """Polls `condition` until it returns something true and returns that. The wait fails at
    once, instead of waiting out `timeout`, when one of the processes (WineProcess) in `alive` has
    ended, or one in `fails_with` has failed (ended with an exit code other than 0, or by a
    signal): those that the condition waits on."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        gone = [p for p in _processes(alive) if not p.running()] + [
            p for p in _processes(fails_with) if not p.running() and p.popen.returncode != 0]
        if gone:
            # What it left as it ended may have made the condition true.
            value = condition()
            if value:
                return value
            raise RigError("%s %s while waiting for %s"
                           % (os.path.basename(gone[0].argv[0]), gone[0].describe_end(), what))
        if time.monotonic() > deadline:
            raise RigError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def _processes(processes):
    return [processes] if isinstance(processes, WineProcess) else list(processes)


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
            code = process.popen.wait(timeout=options.timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            log("%s still running after %.1f s; killed" % (program[0], options.timeout))
            return 124
        if code < 0:
            log("%s %s" % (program[0], process.describe_end()))
            return 128 - code
        return code


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except RigError as error:
        log(str(error))
        sys.exit(2)
