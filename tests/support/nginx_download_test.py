"""calvenor_fetch, the launcher's HTTP client as a command-line tool, against Debian's nginx:
plain files, every kind of redirect nginx sends, a missing file and a gzip-encoded file.

NativeFetchTest runs a Linux build ($CALVENOR_FETCH); WineFetchTest runs a Windows build
($CALVENOR_FETCH_EXE, 64- or 32-bit) under wine64 in one prefix copied from $WINE_TEMPLATE (a
WoW64 one when $WINE_WOW64=1). CTest sets these for each build; a class whose variable is unset is
skipped. The rig (tools/rig) must be on PYTHONPATH."""

import http.client
import os
import random
import shutil
import subprocess
import tempfile
import unittest

from local_nginx import LocalNginx
import winerig

NATIVE_FETCH = os.environ.get("CALVENOR_FETCH")
WINE_FETCH = os.environ.get("CALVENOR_FETCH_EXE")

BASE = "/listen/Calvenor/"

# Redirects as nginx sends them. `absolute_redirect off` keeps a Location that nginx would
# otherwise turn into a full address as written: an absolute path, or a path relative to the
# folder of the request.
SERVER_BLOCK = """
        location = /listen/Calvenor/moved-host.pak { return 302 /listen/Calvenor/data.pak; }
        location = /listen/Calvenor/moved-url.pak {
            return 301 http://127.0.0.1:$server_port/mirror/data.pak;
        }
        location = /listen/Calvenor/moved-path.pak {
            absolute_redirect off;
            return 302 /listen/Calvenor/data.pak;
        }
        location = /listen/Calvenor/moved-relative.pak {
            absolute_redirect off;
            return 302 pixmap/banner.bmp;
        }
        location = /listen/Calvenor/chain.pak { return 302 /listen/Calvenor/chain-step.pak; }
        location = /listen/Calvenor/chain-step.pak {
            return 307 http://127.0.0.1:$server_port/mirror/data.pak;
        }
        location = /listen/Calvenor/notes.txt { gzip_static always; }
"""

# name requested, the file whose bytes must arrive, the Location nginx sends first ({port}
# filled in), for the redirects.
REDIRECTS = [
    ("moved-host.pak", "listen/Calvenor/data.pak",
     "http://127.0.0.1:{port}/listen/Calvenor/data.pak"),
    ("moved-url.pak", "mirror/data.pak", "http://127.0.0.1:{port}/mirror/data.pak"),
    ("moved-path.pak", "listen/Calvenor/data.pak", "/listen/Calvenor/data.pak"),
    ("moved-relative.pak", "listen/Calvenor/pixmap/banner.bmp", "pixmap/banner.bmp"),
    ("chain.pak", "mirror/data.pak", "http://127.0.0.1:{port}/listen/Calvenor/chain-step.pak"),
]


def random_bytes(seed, size):
    return random.Random(seed).randbytes(size)


def write(root, relative, data):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class FetchChecks:
    """The checks, for any way of running calvenor_fetch: subclasses define fetch()."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="calvenor-nginx-test-")
        cls.root = os.path.join(cls.work, "root")
        # Sizes that end mid-block and contain CR/LF bytes, so body framing mistakes show.
        write(cls.root, "listen/Calvenor/data.pak", random_bytes(1, 3 * 1024 * 1024 + 4321))
        write(cls.root, "mirror/data.pak", random_bytes(2, 200 * 1024 + 17))
        write(cls.root, "listen/Calvenor/pixmap/banner.bmp", random_bytes(3, 70 * 1024 + 5))
        write(cls.root, "listen/Calvenor/empty.pak", b"")
        # The compressed file differs from the plain one, so which was sent shows in the bytes.
        write(cls.root, "listen/Calvenor/notes.txt", b"plain text\r\n" * 100)
        write(cls.root, "listen/Calvenor/notes.txt.gz", random_bytes(4, 999))
        try:
            cls.nginx = LocalNginx(cls.root, os.path.join(cls.work, "nginx"), SERVER_BLOCK)
        except BaseException:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.nginx.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="out-", dir=self.work)

    def address(self, path):
        return "http://%s%s" % (self.nginx.host, path)

    def served(self, relative):
        with open(os.path.join(self.root, relative), "rb") as f:
            return f.read()

    def stored(self, name):
        with open(os.path.join(self.out, name), "rb") as f:
            return f.read()

    def head(self, path):
        """Status and headers nginx answers for `path`, redirects not followed."""
        connection = http.client.HTTPConnection("127.0.0.1", self.nginx.port, timeout=10)
        try:
            connection.request("GET", path, headers={"Accept-Encoding": "identity"})
            reply = connection.getresponse()
            reply.read()
            return reply.status, reply.headers
        finally:
            connection.close()

    def assertFetched(self, *paths):
        code, errors = self.fetch(self.out, *[self.address(p) for p in paths])
        self.assertEqual(code, 0, errors)
        self.assertEqual(errors, "")

    def test_plain_pixmap_and_empty_files_arrive_byte_identical(self):
        self.assertFetched(BASE + "data.pak", BASE + "pixmap/banner.bmp", BASE + "empty.pak")
        self.assertEqual(sorted(os.listdir(self.out)), ["banner.bmp", "data.pak", "empty.pak"])
        self.assertEqual(self.stored("data.pak"), self.served("listen/Calvenor/data.pak"))
        self.assertEqual(self.stored("banner.bmp"),
                         self.served("listen/Calvenor/pixmap/banner.bmp"))
        self.assertEqual(self.stored("empty.pak"), b"")

    def test_each_redirect_kind_ends_in_the_final_files_bytes(self):
        for name, final, location in REDIRECTS:
            with self.subTest(name=name):
                status, headers = self.head(BASE + name)
                self.assertIn(status, (301, 302, 307))
                self.assertEqual(headers["Location"], location.format(port=self.nginx.port))
                self.assertFetched(BASE + name)
                # The redirect's own HTML body must not stay in front of the final bytes.
                self.assertEqual(self.stored(name), self.served(final))

    def test_missing_file_fails_and_leaves_no_file(self):
        code, errors = self.fetch(self.out, self.address(BASE + "missing.pak"))
        self.assertEqual(code, 1)
        self.assertIn("404", errors)
        self.assertIn("missing.pak", errors)
        self.assertEqual(os.listdir(self.out), [])

    def test_failure_stops_the_run_but_keeps_the_files_before_it(self):
        code, _ = self.fetch(self.out, self.address(BASE + "empty.pak"),
                             self.address(BASE + "missing.pak"),
                             self.address(BASE + "data.pak"))
        self.assertEqual(code, 1)
        self.assertEqual(os.listdir(self.out), ["empty.pak"])

    def test_gzip_encoded_file_is_stored_as_sent(self):
        status, headers = self.head(BASE + "notes.txt")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Encoding"], "gzip")
        self.assertFetched(BASE + "notes.txt")
        self.assertEqual(self.stored("notes.txt"), self.served("listen/Calvenor/notes.txt.gz"))


@unittest.skipUnless(NATIVE_FETCH, "CALVENOR_FETCH not set")
class NativeFetchTest(FetchChecks, unittest.TestCase):
    def fetch(self, out, *addresses):
        result = subprocess.run([NATIVE_FETCH, out] + list(addresses), capture_output=True,
                                timeout=60)
        return result.returncode, result.stderr.decode(errors="replace")


@unittest.skipUnless(WINE_FETCH, "CALVENOR_FETCH_EXE not set")
class WineFetchTest(FetchChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.rig = winerig.Rig()
        except BaseException:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()
        super().tearDownClass()

    def fetch(self, out, *addresses):
        # stderr goes to a file: Wine's helper processes, started with the first program, inherit
        # the handles and would hold a pipe open after the program ended.
        errors_path = os.path.join(self.work, "stderr.txt")
        with open(errors_path, "wb") as errors_file:
            process = self.rig.start(WINE_FETCH, [winerig.windows_path(out)] + list(addresses),
                                     stdout=subprocess.DEVNULL, stderr=errors_file)
        code = process.wait(60)
        with open(errors_path, "rb") as f:
            # Console output of Windows programs is in the ANSI code page, 950 here.
            return code, f.read().decode("cp950", errors="replace")

if __name__ == "__main__":
    unittest.main()
