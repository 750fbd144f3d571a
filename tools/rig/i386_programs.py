#!/usr/bin/python3
"""Whether 32-bit x86 Linux programs (and so Debian's 32-bit Wine) run on this machine, and the
commands that start the rig's Wine processes so that they can or cannot.

Machines of this kind come with either of two kinds of kernel, even from one day to the next:
  * one runs 32-bit programs itself: no emulator is registered, and 32-bit Wine runs natively;
  * one refuses them ("Exec format error"): qemu-i386 runs them, registered through binfmt_misc
    with flag F by tools/install-deps.sh.
Which one is found by trying (kernel_runs_32_bit), not from the kernel's version or config.

$CALVENOR_KERNEL_STAND_IN makes the rig behave as on the other kind, so that both paths can be
checked on the machine at hand:
  runs-32-bit  (on a kernel that cannot) every Windows program the rig starts gets a
               binfmt_misc of its own with qemu-i386 registered with flag F: 32-bit programs
               run without the machine's registration, as if the kernel ran them, and hiding
               the emulator does not stop them;
  no-32-bit    (on a kernel that can) every Windows program the rig starts runs under a seccomp
               filter that kills every system call not of x86_64: a 32-bit program dies at its
               first one (SIGSYS), while qemu-i386, itself a 64-bit program, still runs it.
(A prefix's wineserver runs as it is: it starts no program, and it must see the mounts the tests
make, since it opens files for its programs.)

Command line:
  i386_programs.py kernel              prints "runs-32-bit" or "needs-emulator"
  i386_programs.py x86-64-only -- ARGV runs ARGV under the seccomp filter above
"""

import ctypes
import os
import shlex
import struct
import subprocess
import sys
import tempfile

STAND_IN_VARIABLE = "CALVENOR_KERNEL_STAND_IN"
RUNS_32_BIT = "runs-32-bit"
NO_32_BIT = "no-32-bit"

BINFMT = "/proc/sys/fs/binfmt_misc"
# The binfmt_misc registration of qemu-i386 for 32-bit x86 ELF files, which install-deps.sh
# writes for the machine and the runs-32-bit stand-in for a namespace.
QEMU_ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "qemu-i386.binfmt")
# The 32-bit dynamic loader that every 32-bit Wine program names; under /dev/null none of them
# can start, natively or under qemu.
LOADER_32 = "/lib/ld-linux.so.2"

PROBE_EXIT_CODE = 42


class KernelError(RuntimeError):
    pass


def stand_in():
    """The kernel kind the rig stands in for ($CALVENOR_KERNEL_STAND_IN), or None."""
    value = os.environ.get(STAND_IN_VARIABLE, "")
    if value not in ("", RUNS_32_BIT, NO_32_BIT):
        raise KernelError("%s must be %s, %s or empty, not %r"
                          % (STAND_IN_VARIABLE, RUNS_32_BIT, NO_32_BIT, value))
    return value or None


def _probe_program():
    """A static 32-bit x86 Linux program of one segment that exits with PROBE_EXIT_CODE through
    the 32-bit system call gate: it ran only if that code comes back."""
    code = bytes([0xB8, 1, 0, 0, 0,                  # mov eax, 1 (exit)
                  0xBB, PROBE_EXIT_CODE, 0, 0, 0,    # mov ebx, PROBE_EXIT_CODE
                  0xCD, 0x80])                       # int 0x80
    base, header_size, segment_header_size = 0x08048000, 52, 32
    size = header_size + segment_header_size + len(code)
    header = (b"\x7fELF\x01\x01\x01" + bytes(9) +
              struct.pack("<HHIIIIIHHHHHH", 2, 3, 1, base + header_size + segment_header_size,
                          header_size, 0, 0, header_size, segment_header_size, 1, 0, 0, 0))
    segment = struct.pack("<IIIIIIII", 1, 0, base, base, size, size, 5, 0x1000)
    return header + segment + code


def _in_namespace(argv, emulator, hide_loader):
    """`argv` in a user and mount namespace with a binfmt_misc of its own (Linux 6.7 and later),
    which holds qemu-i386 only with `emulator`; with `hide_loader`, the 32-bit loader is
    /dev/null there. The rest of the machine keeps its own."""
    steps = ["mount -t binfmt_misc binfmt_misc " + BINFMT]
    if emulator:
        steps.append("cat %s > %s/register" % (shlex.quote(QEMU_ENTRY), BINFMT))
    if hide_loader and os.path.exists(LOADER_32):
        steps.append("mount --bind /dev/null " + LOADER_32)
    return (["unshare", "--user", "--map-root-user", "--mount", "--", "sh", "-c",
             " && ".join(steps) + ' && exec "$@"', "sh"] + list(argv))


def _x86_64_only(argv):
    return [sys.executable, os.path.abspath(__file__), "x86-64-only", "--"] + list(argv)


def _command(argv, private_binfmt, hide_loader):
    kind = stand_in()
    if private_binfmt or hide_loader or kind == RUNS_32_BIT:
        argv = _in_namespace(argv, emulator=kind == RUNS_32_BIT, hide_loader=hide_loader)
    if kind == NO_32_BIT:
        argv = _x86_64_only(argv)
    return argv


def wine_command(argv):
    """The command that starts a Wine process of the rig (32-bit ones as the kernel allows)."""
    return _command(argv, private_binfmt=False, hide_loader=False)


def without_32_bit(argv):
    """The command that runs `argv` where no 32-bit program can start, whatever the kernel and
    the machine's registration: no emulator in its binfmt_misc and the 32-bit loader hidden."""
    return _command(argv, private_binfmt=True, hide_loader=True)


def kernel_runs_32_bit():
    """Whether the kernel runs a 32-bit program itself: the probe program is tried where no
    emulator is registered (as the stand-in sees it)."""
    with tempfile.TemporaryDirectory(prefix="calvenor-probe-") as folder:
        probe = os.path.join(folder, "probe")
        with open(probe, "wb") as f:
            f.write(_probe_program())
        os.chmod(probe, 0o755)
        try:
            result = subprocess.run(_command([probe], private_binfmt=True, hide_loader=False),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
        except subprocess.TimeoutExpired:
            raise KernelError("the 32-bit probe did not end within 60 s")
    if result.returncode == PROBE_EXIT_CODE:
        return True
    if b"binfmt_misc" in result.stderr or b"unshare" in result.stderr:
        raise KernelError("no binfmt_misc of its own for the 32-bit probe (user namespaces and "
                          "Linux 6.7 or later are needed): "
                          + result.stderr.decode(errors="replace").strip())
    return False


# seccomp: load the architecture of the system call, allow x86_64's, kill the process otherwise.
_PR_SET_NO_NEW_PRIVS = 38
_PR_SET_SECCOMP = 22
_SECCOMP_MODE_FILTER = 2
_AUDIT_ARCH_X86_64 = 0xC000003E
_SECCOMP_RET_KILL_PROCESS = 0x80000000
_SECCOMP_RET_ALLOW = 0x7FFF0000
_BPF_LD_W_ABS, _BPF_JEQ_K, _BPF_RET_K = 0x20, 0x15, 0x06
_ARCH_OFFSET = 4  # struct seccomp_data: int nr; __u32 arch; ...


class _SockFilter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte),
                ("k", ctypes.c_uint)]


class _SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(_SockFilter))]


def exec_x86_64_only(argv):
    """Replaces this process by `argv` under a seccomp filter that kills it at any system call
    whose architecture is not x86_64 (a 32-bit program's first one)."""
    program = (_SockFilter * 4)(
        _SockFilter(_BPF_LD_W_ABS, 0, 0, _ARCH_OFFSET),
        _SockFilter(_BPF_JEQ_K, 1, 0, _AUDIT_ARCH_X86_64),
        _SockFilter(_BPF_RET_K, 0, 0, _SECCOMP_RET_KILL_PROCESS),
        _SockFilter(_BPF_RET_K, 0, 0, _SECCOMP_RET_ALLOW))
    fprog = _SockFprog(len(program), program)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise KernelError("prctl(PR_SET_NO_NEW_PRIVS): " + os.strerror(ctypes.get_errno()))
    if libc.prctl(_PR_SET_SECCOMP, _SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
        raise KernelError("prctl(PR_SET_SECCOMP): " + os.strerror(ctypes.get_errno()))
    os.execvp(argv[0], argv)


def main(argv):
    if argv == ["kernel"]:
        print(RUNS_32_BIT if kernel_runs_32_bit() else "needs-emulator")
        return 0
    if argv[:2] == ["x86-64-only", "--"] and len(argv) > 2:
        exec_x86_64_only(argv[2:])
    print(__doc__.split("Command line:\n", 1)[1], file=sys.stderr, end="")
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KernelError as error:
        print("[i386_programs] " + str(error), file=sys.stderr)
        sys.exit(2)
