"""calvenor-publish, run as a publisher runs it: natively for the Linux build, under wine64 for
the Windows builds. A small release of its own (a signed stand-in main application, a pixmap\\
file, a code page 950 name whose second byte is a backslash, a data file of some MiB) is
published into a server tree that is checked byte for byte; every refusal leaves the server tree
as it was; a second publish rewrites only what changed. Release keys are made, releases signed
and re-signed, and their signatures checked with openssl; --check fetches releases from nginx
set up the ways that break them for players. With a launcher built beside the tool, the
published release is served and the launcher under wine64 brings an empty data directory to
exactly that release.
"""

import base64
import calendar
import gzip
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import signing
import winerig
from local_nginx import LocalNginx

FOLDER = "listen/Calvenor"
CONTENT = b"listen/Calvenor-content"
RECORD = CONTENT + b"/releases.txt"
MANIFEST = "VersionInfo.ini"
INDEXED = 1024 * 1024  # the smallest file that gets a chunk index
XU = "許"  # 0xB3 0x5C in code page 950: its second byte is a backslash
STAND_IN_SOURCE = b"int main(void) { return 0; }\n"


def required(name, folder=False):
    path = os.environ.get(name)
    if not path or not (os.path.isdir(path) if folder else os.path.isfile(path)):
        raise RuntimeError("%s must name %s (got %r)" % (name, "a folder" if folder else "a file",
                                                         path))
    return path


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def snapshot(root):
    """Every file and folder under root: {relative path (bytes): (bytes or None, inode, mtime)}."""
    found = {}
    root = os.fsencode(root)
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            info = os.stat(path)
            data = None if name in folders else read(path)
            found[os.path.relpath(path, root)] = (data, info.st_ino, info.st_mtime_ns)
    return found


def digest(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def manifest(entries, indexes=None):
    """The unsigned manifest the tool must write for [(code page 950 name, content)], in its
    order: each entry's digest in section Version, then its size in section Size, then the
    digest and size of each index of `indexes` ({name: its bytes}) in section Chunks, and last
    the word that the server has every content path."""
    text = (b"[Version]\r\n" +
            b"".join(name + b"=" + digest(data).encode() + b"\r\n" for name, data in entries) +
            b"[Size]\r\n" +
            b"".join(name + b"=" + str(len(data)).encode() + b"\r\n" for name, data in entries))
    if indexes:
        text += b"[Chunks]\r\n" + b"".join(
            name + b"=" + digest(indexes[name]).encode() + b",%d\r\n" % len(indexes[name])
            for name, _ in entries if name in indexes)
    return text + b"[Content]\r\nPaths=sha256\r\n"


def record(root):
    """The publisher's record of its releases under the server root: [(the time each release was
    published, in seconds, [the digests it names])], oldest first."""
    releases = []
    for line in read(os.path.join(os.fsencode(root), RECORD)).decode().splitlines():
        published, *digests = line.split(" ")
        releases.append((calendar.timegm(time.strptime(published, "%Y-%m-%dT%H:%M:%SZ")),
                         digests))
    return releases


def age_record(root, seconds):
    """Moves every time of the record under the server root `seconds` into the past."""
    write(os.path.join(os.fsencode(root), RECORD), b"".join(
        b"%s %s\n" % (time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(published - seconds))
                      .encode(), " ".join(digests).encode())
        for published, digests in record(root)))


def content_path(data):
    """A file's content path below the server root."""
    return CONTENT + b"/" + hashlib.sha256(data).hexdigest().encode()


def index_path(data):
    """The path of a file's chunk index below the server root."""
    return content_path(data) + b".chunks"


def fine_path(data):
    """The path of a file's fine index below the server root."""
    return content_path(data) + b".fine"


def fine_chunks(fine, size, chunk_count):
    """The refined chunks of a fine index of a file of `size` bytes whose chunk index has
    `chunk_count` chunks, [(chunk number, [(length, SHA-256)])], once its header is checked."""
    magic, minimum, average, maximum, file_size, count, refined = struct.unpack_from(
        "<8s3I3Q", fine)
    assert (magic, minimum, average, maximum) == (b"CHUNKF1\n", 512, 2048, 8192)
    assert (file_size, count) == (size, chunk_count)
    at, chunks = 44, []
    for _ in range(refined):
        number, pieces = struct.unpack_from("<QI", fine, at)
        at += 12
        chunks.append((number, [(struct.unpack_from("<I", fine, at + 36 * i)[0],
                                 fine[at + 36 * i + 4:at + 36 * i + 36]) for i in range(pieces)]))
        at += 36 * pieces
    assert at == len(fine)
    return chunks


def index_chunks(index, data):
    """The chunks of a chunk index of `data`, [(offset, length)], once the index is checked to
    be one: its header and rule, chunks that tile the file in order within the rule, each with
    the SHA-256 of its bytes."""
    assert index[:8] == b"CHUNKS1\n", index[:8]
    minimum, average, maximum = struct.unpack_from("<3I", index, 8)
    size, count = struct.unpack_from("<2Q", index, 20)
    assert 0 < minimum <= average <= maximum and size == len(data), (minimum, average, maximum)
    assert len(index) == 36 + 36 * count, (len(index), count)
    chunks, offset = [], 0
    for i in range(count):
        (length,) = struct.unpack_from("<I", index, 36 + 36 * i)
        assert 0 < length <= maximum and (length >= minimum or i == count - 1), length
        chunk_digest = index[40 + 36 * i:72 + 36 * i]
        assert chunk_digest == hashlib.sha256(data[offset:offset + length]).digest(), i
        chunks.append((offset, length))
        offset += length
    assert offset == len(data)
    return chunks


LAUNCHER_RULE = (16 * 1024, 64 * 1024, 256 * 1024)  # the rule the launcher cuts by


def index_of(data, rule, lengths):
    """A chunk index of `data` under `rule` (minimum, average, maximum), cut into `lengths`."""
    index = b"CHUNKS1\n" + struct.pack("<3I2Q", *rule, len(data), len(lengths))
    offset = 0
    for length in lengths:
        index += struct.pack("<I", length) + hashlib.sha256(data[offset:offset + length]).digest()
        offset += length
    assert offset == len(data)
    return index


def indexes_against_the_rule(data):
    """Indexes of `data` that parse by their own header but that the launcher does not use:
    (what, index)."""
    tail = len(data) - 16
    widest = [LAUNCHER_RULE[2]] * (tail // LAUNCHER_RULE[2]) + [tail % LAUNCHER_RULE[2]]
    return [("chunks of one byte by the launcher's rule", index_of(data, LAUNCHER_RULE,
                                                                   [1] * 16 + widest)),
            ("another rule", index_of(data, (4096, 4096, 4096),
                                      [4096] * (len(data) // 4096) + [len(data) % 4096]))]


def index_keys(index, data):
    """The chunks of a chunk index of `data` by what identifies them, [(SHA-256, length)]."""
    return [(index[40 + 36 * i:72 + 36 * i], length)
            for i, (_, length) in enumerate(index_chunks(index, data))]


# P-256 in the forms openssl reads: a public point after this SubjectPublicKeyInfo header, a
# private scalar inside this ECPrivateKey (SEC1) structure.
P256_PUBLIC_HEADER = bytes.fromhex("3059301306072a8648ce3d020106082a8648ce3d030107034200")
P256_PRIVATE_PARTS = (bytes.fromhex("30770201010420"),
                      bytes.fromhex("a00a06082a8648ce3d030107a144034200"))
SIGNED = re.compile(rb"(.*\[Release\]\r\nNumber=(\d+)\r\nExpires=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\r\n)"
                    rb"\[Signature\]\r\np256=([0-9a-f]{128})\r\n", re.S)
DAY = 24 * 3600


def pem(kind, der):
    text = base64.encodebytes(der).decode().replace("\n", "")
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return ("-----BEGIN %s-----\n%s\n-----END %s-----\n" % (kind, "\n".join(lines), kind)).encode()


def der_integer(value):
    value = value.lstrip(b"\0") or b"\0"
    if value[0] & 0x80:
        value = b"\0" + value
    return b"\x02" + bytes([len(value)]) + value


def openssl(work, *args, inputs):
    """Runs openssl with the files {name: bytes} written to `work`; its exit code and output."""
    for name, data in inputs.items():
        write(os.path.join(work, name), data)
    done = subprocess.run(["openssl"] + [os.path.join(work, a) if a in inputs else a
                                         for a in args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return done.returncode, done.stdout


def verifies(work, public_text, data, signature_hex):
    """True when openssl finds signature_hex (r then s) a signature by public_text ("p256:X Y")
    of data."""
    signature = bytes.fromhex(signature_hex)
    body = der_integer(signature[:32]) + der_integer(signature[32:])
    key = P256_PUBLIC_HEADER + b"\x04" + bytes.fromhex(public_text[len("p256:"):])
    code, _ = openssl(work, "dgst", "-sha256", "-verify", "key.pem", "-signature", "sig.der",
                      "data", inputs={"key.pem": pem("PUBLIC KEY", key),
                                      "sig.der": b"\x30" + bytes([len(body)]) + body,
                                      "data": data})
    return code == 0


def openssl_signature(work, key_text, data):
    """A signature (r then s, in hex) of data by the key of a release key file's text."""
    lines = key_text.decode().splitlines()
    private = bytes.fromhex(lines[1][len("private="):])
    public = bytes.fromhex(lines[2][len("public=p256:"):])
    key = P256_PRIVATE_PARTS[0] + private + P256_PRIVATE_PARTS[1] + b"\x04" + public
    code, der = openssl(work, "dgst", "-sha256", "-sign", "key.pem", "data",
                        inputs={"key.pem": pem("EC PRIVATE KEY", key), "data": data})
    assert code == 0
    r_size = der[3]
    r = der[4:4 + r_size]
    s = der[6 + r_size:6 + r_size + der[5 + r_size]]
    return (r.lstrip(b"\0").rjust(32, b"\0") + s.lstrip(b"\0").rjust(32, b"\0")).hex()


def expiry_seconds(text):
    return calendar.timegm(time.strptime(text.decode(), "%Y-%m-%dT%H:%M:%SZ"))


class Publisher:
    """Runs the tool of this build: natively, or under wine64 with Linux paths on drive Z:."""

    def __init__(self, work):
        self.exe = required("PUBLISH_EXE")
        self.wine = self.exe.lower().endswith(".exe")
        self.work = work
        self.rig = None
        if self.wine:
            self.rig = winerig.Rig(winerig.ensure_template())

    def close(self):
        if self.rig:
            self.rig.close()

    def path(self, path):
        return winerig.windows_path(path) if self.wine else path

    def run(self, *args, env=None):
        """(exit code, standard output, standard error), both outputs as UTF-8 text."""
        out_path = os.path.join(self.work, "out.txt")
        err_path = os.path.join(self.work, "err.txt")
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            if self.wine:
                code = self.rig.start(self.exe, list(args), env=env, stdout=out,
                                      stderr=err).wait(120)
            else:
                code = subprocess.run([self.exe] + list(args), stdout=out, stderr=err,
                                      env=dict(os.environ, **(env or {})), timeout=120).returncode
        return code, read(out_path).decode("utf-8"), read(err_path).decode("utf-8")

    def publish(self, release, server, *options):
        return self.run("--publisher", self.signer, *options, self.path(release),
                        self.path(server), env=self.env)

    def server_name(self, name):
        """The name the tool gives a file of the server tree for a code page 950 name, as this
        system stores it: the bytes themselves on Linux, the same characters (UTF-8 here)
        through Wine."""
        return name.decode("cp950").encode("utf-8") if self.wine else name


def publisher_of_test_ca(work):
    """The tool with the publisher of the tests' signing authority (TEST_CA): its thumbprint is
    --publisher, and natively its root the one the tool trusts (SSL_CERT_FILE); under Wine any
    root is taken (Wine's WinVerifyTrust does not check the chain) and the signer decides."""
    publisher = Publisher(work)
    ca = required("TEST_CA", folder=True)
    with open(os.path.join(ca, "thumbprint.txt")) as f:
        publisher.signer = f.read().strip()
    publisher.env = {"SSL_CERT_FILE": os.path.join(ca, "root.pem")}
    return publisher


class PublishTestCase(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.ca = required("TEST_CA", folder=True)
        cls.work = tempfile.mkdtemp(prefix="calvenor-publish-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.publisher = publisher_of_test_ca(cls.work)
        cls.addClassCleanup(cls.publisher.close)
        cls.unsigned = os.environ.get("STAND_IN_MAIN_APPLICATION_EXE") or cls.build_stand_in()
        cls.signed = {signer: cls.sign(signer) for signer in signing.SIGNERS}

    @classmethod
    def build_stand_in(cls):
        source = os.path.join(cls.work, "stand_in.c")
        write(source, STAND_IN_SOURCE)
        exe = os.path.join(cls.work, "stand_in.exe")
        subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-o", exe, source], check=True, timeout=120)
        return exe

    @classmethod
    def sign(cls, signer):
        out = os.path.join(cls.work, "signed-%s.exe" % signer)
        signing.sign(cls.unsigned, out, cls.ca, signer)
        return read(out)

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=self.work)
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.release = os.path.join(self.dir, "release")
        self.server = os.path.join(self.dir, "server")
        os.makedirs(self.release)

    def lay_out(self, files):
        """Writes {relative Linux path (text): content} into the release folder."""
        for relative, data in files.items():
            write(os.path.join(os.fsencode(self.release), relative.encode("utf-8")), data)

    def small_release(self):
        files = {
            "Calvenor.exe": self.signed["publisher"],
            "pixmap/banner.bmp": b"BM" + bytes(range(256)) * 4,
            XU + ".txt": "許功蓋".encode("cp950"),
            "data.pak": random.Random(12).randbytes(3 * 1024 * 1024 + 17),
        }
        self.lay_out(files)
        return files

    def served(self, path):
        """The server file for an entry's request path below the folder, in code page 950."""
        return os.path.join(os.fsencode(self.server), FOLDER.encode(),
                            self.publisher.server_name(path))

    def assert_published(self, code, out, err):
        self.assertEqual(code, 0, "stdout: %s\nstderr: %s" % (out, err))


class PublishTest(PublishTestCase):

    def test_server_tree_and_manifest_are_exact(self):
        files = self.small_release()
        started = int(time.time())
        code, out, err = self.publisher.publish(self.release, self.server)
        self.assert_published(code, out, err)
        # By entry name, code page 950 bytes compared as unsigned, the main application last.
        entries = [(b"data.pak", files["data.pak"]),
                   (b"pixmap\\banner.bmp", files["pixmap/banner.bmp"]),
                   (b"\xb3\x5c.txt", files[XU + ".txt"]),
                   (b"Calvenor.exe", files["Calvenor.exe"])]
        request_paths = [b"data.pak", b"pixmap/banner.bmp", b"\xb3\x5c.txt", b"Calvenor.exe"]
        # The one file of at least 1 MiB has a chunk index, named by its content's digest.
        index = read(os.path.join(os.fsencode(self.server), index_path(files["data.pak"])))
        self.assertGreater(len(index_chunks(index, files["data.pak"])), 1)
        published = manifest(entries, {b"data.pak": index})
        expected = {os.path.join(FOLDER.encode(), MANIFEST.encode()): published,
                    index_path(files["data.pak"]): index,
                    RECORD: read(os.path.join(os.fsencode(self.server), RECORD))}
        # The record names the release's digests and when it was published.
        [(published_at, digests)] = record(self.server)
        self.assertEqual(digests, [hashlib.sha256(data).hexdigest() for _, data in entries])
        self.assertTrue(started <= published_at <= time.time(), published_at)
        for path, (_, data) in zip(request_paths, entries):
            expected[os.path.relpath(self.served(path), os.fsencode(self.server))] = data
            expected[content_path(data)] = data
        found = snapshot(self.server)
        tree = {path: data for path, (data, _, _) in found.items() if data is not None}
        self.assertEqual(tree, expected)
        # Each content path is the file at its fixed path under a second name.
        for path, (_, data) in zip(request_paths, entries):
            fixed = os.path.relpath(self.served(path), os.fsencode(self.server))
            self.assertEqual(found[content_path(data)][1], found[fixed][1], path)
        total = sum(len(d) for d in files.values())
        self.assertIn("Release: 4 files, %d bytes\n" % total, out)
        self.assertIn("every player fetches all 4 files, %d bytes, and the manifest (%d bytes)"
                      % (total, len(published)), out)
        self.assertIn("4 written, 0 unchanged; the manifest VersionInfo.ini written.", out)
        self.assertIn("  chunk index  data.pak: /%s (%d chunks, %d bytes)\n"
                      % (index_path(files["data.pak"]).decode(), (len(index) - 36) // 36,
                         len(index)), out)
        self.assertIn("Content paths in /listen/Calvenor-content/: 4 linked, 0 copied, 0 in place;"
                      " 1 chunk index written.\n", out)

    def test_second_publish_rewrites_only_the_changed_file(self):
        files = self.small_release()
        self.assert_published(*self.publisher.publish(self.release, self.server))
        before = snapshot(self.server)
        banner = b"BM a new banner"
        self.lay_out({"pixmap/banner.bmp": banner})
        os.remove(os.path.join(self.release, XU + ".txt"))

        code, out, err = self.publisher.publish(self.release, self.server)
        self.assert_published(code, out, err)
        self.assertIn("  changed  pixmap\\banner.bmp (%d bytes)\n" % len(banner), out)
        self.assertIn("  removed  %s.txt (its file stays on the server)\n" % XU, out)
        index = read(os.path.join(os.fsencode(self.server), index_path(files["data.pak"])))
        new_manifest = manifest([(b"data.pak", files["data.pak"]),
                                 (b"pixmap\\banner.bmp", banner),
                                 (b"Calvenor.exe", files["Calvenor.exe"])], {b"data.pak": index})
        self.assertIn("A player on that release fetches the manifest (%d bytes) and, with a "
                      "launcher built with\n"
                      "  TRANSFER_CONNECTIONS 0: 1 file whole, %d bytes in 1 request\n"
                      "  TRANSFER_CONNECTIONS 1 to 8: %d bytes in 1 request: 1 file whole (%d "
                      "bytes), the changed chunks of 0 files (0 bytes in 0 pieces), 0 chunk "
                      "indexes (0 bytes)\n" % (len(new_manifest), len(banner), len(banner),
                                                len(banner)), out)
        self.assertIn("1 written, 2 unchanged; the manifest VersionInfo.ini written.", out)

        after = snapshot(self.server)
        # Files only: renaming into a folder changes the folder's time.
        changed = {path for path in before.keys() | after.keys()
                   if before.get(path) != after.get(path) and after[path][0] is not None}
        banner_path = os.path.relpath(self.served(b"pixmap/banner.bmp"), os.fsencode(self.server))
        manifest_path = os.path.join(FOLDER.encode(), MANIFEST.encode())
        # The new banner's content path and the record are added; data.pak's index is kept.
        self.assertEqual(changed, {banner_path, manifest_path, content_path(banner), RECORD})
        self.assertIn("1 linked, 0 copied, 2 in place; 0 chunk indexes written.", out)
        self.assertEqual(record(self.server)[1][1], [
            hashlib.sha256(data).hexdigest()
            for data in [files["data.pak"], banner, files["Calvenor.exe"]]])
        # The earlier release's content paths stay for players in the middle of its update.
        self.assertEqual(after[content_path(files["pixmap/banner.bmp"])][0],
                         files["pixmap/banner.bmp"])
        self.assertEqual(after[banner_path][0], banner)
        self.assertEqual(after[manifest_path][0], new_manifest)
        # The removed file stays for players in the middle of an update.
        self.assertEqual(read(self.served(b"\xb3\x5c.txt")), files[XU + ".txt"])

        # Nothing changed: nothing is written, the manifest included.
        code, out, err = self.publisher.publish(self.release, self.server)
        self.assert_published(code, out, err)
        self.assertIn("TRANSFER_CONNECTIONS 0: 0 files whole, 0 bytes in 0 requests\n"
                      "  TRANSFER_CONNECTIONS 1 to 8: 0 bytes in 0 requests:", out)
        self.assertEqual(snapshot(self.server), after)

    def test_an_index_on_the_server_that_the_launcher_would_not_use_is_cut_anew(self):
        files = self.small_release()
        self.assert_published(*self.publisher.publish(self.release, self.server))
        path = os.path.join(os.fsencode(self.server), index_path(files["data.pak"]))
        cut = read(path)
        manifest_path = os.path.join(self.server, FOLDER, MANIFEST)
        published = read(manifest_path)
        for what, index in indexes_against_the_rule(files["data.pak"]):
            with self.subTest(what):
                write(path, index)
                code, out, err = self.publisher.publish(self.release, self.server)
                self.assert_published(code, out, err)
                self.assertEqual(read(path), cut)
                self.assertIn("; 1 chunk index written.", out)
                self.assertEqual(read(manifest_path), published)

    def test_report_says_what_each_kind_of_launcher_moves(self):
        files = self.small_release()
        old = files["data.pak"]
        # Two changed runs of 50,000 bytes, far apart.
        changed = random.Random(3).randbytes(50000)
        new = (old[:INDEXED] + changed + old[INDEXED + 50000:2 * INDEXED] + changed +
               old[2 * INDEXED + 50000:])
        banner = b"BM the second banner"
        root = os.fsencode(self.server)
        old_index_path = os.path.join(root, index_path(old))
        # What the server still has of the earlier data.pak: (its index, its content path).
        for has_index, has_content in [(True, True), (False, True), (False, False)]:
            with self.subTest(index=has_index, content=has_content):
                shutil.rmtree(self.server, ignore_errors=True)
                self.lay_out(files)
                self.assert_published(*self.publisher.publish(self.release, self.server))
                old_index = read(old_index_path)
                if not has_index:
                    os.remove(old_index_path)
                if not has_content:
                    os.remove(os.path.join(root, content_path(old)))
                self.lay_out({"data.pak": new, "pixmap/banner.bmp": banner})
                code, out, err = self.publisher.publish(self.release, self.server)
                self.assert_published(code, out, err)
                new_index = read(os.path.join(root, index_path(new)))
                # The chunks of the new data.pak that the earlier one lacks, in runs.
                held = set(index_keys(old_index, old))
                missing = [key not in held for key in index_keys(new_index, new)]
                chunk_bytes = sum(length for (_, length), gone in
                                  zip(index_keys(new_index, new), missing) if gone)
                pieces = sum(1 for i, gone in enumerate(missing)
                             if gone and (i == 0 or not missing[i - 1]))
                self.assertEqual(pieces, 2)
                self.assertTrue(100000 <= chunk_bytes < len(new) // 4, chunk_bytes)
                self.assertIn("  TRANSFER_CONNECTIONS 0: 2 files whole, %d bytes in 2 requests\n"
                              % (len(new) + len(banner)), out)
                if has_content:
                    indexes = len(new_index) + (len(old_index) if has_index else 0)
                    # The banner, the pieces, the new index and the earlier one (or its 404).
                    expected = ("%d bytes in %d requests: 1 file whole (%d bytes), the changed "
                                "chunks of 1 file (%d bytes in 2 pieces), %s (%d bytes)\n"
                                % (len(banner) + chunk_bytes + indexes, 5, len(banner),
                                   chunk_bytes, "2 chunk indexes" if has_index else "1 chunk index",
                                   indexes))
                else:
                    expected = ("%d bytes in 4 requests: 2 files whole (%d bytes), the changed "
                                "chunks of 0 files (0 bytes in 0 pieces), 1 chunk index (%d "
                                "bytes)\n  (1 file counted whole there: the server has neither "
                                "the chunk index nor the content of the earlier copy, which the "
                                "launcher cuts itself)\n"
                                % (len(new) + len(banner) + len(new_index),
                                   len(new) + len(banner), len(new_index)))
                self.assertIn("  TRANSFER_CONNECTIONS 1 to 8: " + expected, out)

    def test_a_changed_large_file_gets_a_fine_index_of_its_changed_chunks(self):
        files = self.small_release()
        root = os.fsencode(self.server)
        manifest_path = os.path.join(self.server, FOLDER, MANIFEST)
        old = files["data.pak"]
        self.assert_published(*self.publisher.publish(self.release, self.server))
        # A first release has no release before it.
        self.assertFalse(os.path.exists(os.path.join(root, fine_path(old))))
        self.assertNotIn(b"[FineChunks]", read(manifest_path))

        # An edit of 300 bytes in the middle of a chunk.
        new = old[:INDEXED + 5000] + random.Random(4).randbytes(300) + old[INDEXED + 5300:]
        self.lay_out({"data.pak": new})
        code, out, err = self.publisher.publish(self.release, self.server)
        self.assert_published(code, out, err)
        fine = read(os.path.join(root, fine_path(new)))
        text = read(manifest_path)
        self.assertIn(b"[FineChunks]\r\ndata.pak=%s,%d\r\n" % (digest(fine).encode(), len(fine)),
                      text)
        self.assertLess(text.index(b"[Chunks]"), text.index(b"[FineChunks]"))
        self.assertIn("  fine index   data.pak: /%s (" % fine_path(new).decode(), out)
        new_index = read(os.path.join(root, index_path(new)))
        held = set(index_keys(read(os.path.join(root, index_path(old))), old))
        chunks = index_chunks(new_index, new)
        changed = [i for i, key in enumerate(index_keys(new_index, new)) if key not in held]
        self.assertEqual(len(changed), 1)
        # Each changed chunk, and no other, cut by the fine rule, each fine chunk with its digest.
        refined = fine_chunks(fine, len(new), len(chunks))
        self.assertEqual([number for number, _ in refined], changed)
        for number, pieces in refined:
            offset, length = chunks[number]
            self.assertEqual(sum(size for size, _ in pieces), length)
            self.assertGreater(len(pieces), 3)
            for size, sha256 in pieces:
                self.assertTrue(1 <= size <= 8192)
                self.assertEqual(sha256, hashlib.sha256(new[offset:offset + size]).digest())
                offset += size
        self.assertLess(len(fine), len(new) // 256)

        # Only the banner changes: data.pak, unchanged since, has no fine index in the manifest.
        self.lay_out({"pixmap/banner.bmp": b"BM another banner"})
        self.assert_published(*self.publisher.publish(self.release, self.server))
        self.assertNotIn(b"[FineChunks]", read(manifest_path))

    def test_previous_manifest_given_is_the_one_compared(self):
        files = self.small_release()
        previous = os.path.join(self.dir, "previous.ini")
        write(previous, b"[Version]\r\nData.pak=" + digest(files["data.pak"]).encode() +
              b"\r\nCalvenor.exe=1.0.3\r\nold.dat=2\r\n")
        code, out, err = self.publisher.publish(self.release, self.server, "--previous",
                                                self.publisher.path(previous))
        self.assert_published(code, out, err)
        # Names match as the launcher's manifests match them, without regard to letter case.
        self.assertNotIn("data.pak", out[:out.index("Published to")])
        for line in ["  new      pixmap\\banner.bmp", "  new      %s.txt" % XU,
                     "  changed  Calvenor.exe", "  removed  old.dat"]:
            self.assertIn(line, out)
        fetched = sum(len(files[n]) for n in ["pixmap/banner.bmp", XU + ".txt", "Calvenor.exe"])
        self.assertIn("TRANSFER_CONNECTIONS 0: 3 files whole, %d bytes in 3 requests" % fetched,
                      out)

    def test_refusals_leave_the_server_tree_as_it_was(self):
        good = self.small_release()
        self.assert_published(*self.publisher.publish(self.release, self.server))
        published = snapshot(self.server)
        tampered = bytearray(self.signed["publisher"])
        tampered[len(tampered) // 2] ^= 0xFF
        # (what the release gets, the name the refusal names, what the reason says); the
        # reasons name what both systems see the same way.
        cases = [
            ({"CON.txt": b"x"}, "CON.txt", "would skip"),
            ({"café.txt": b"x"}, "café.txt", "cannot hold its name"),
            ({"\ue000.txt": b"x"}, "\ue000.txt", "private-use"),
            ({"a b.txt": b"x"}, "a b.txt", "space"),
            ({"100%.txt": b"x"}, "100%.txt", '"%"'),
            ({"a#b.txt": b"x"}, "a#b.txt", '"#"'),
            ({"Data.PAK": b"x"}, "Data.PAK", "differs only in letter case"),
            ({"maps/a.dat": b"x"}, "maps\\a.dat", "creates only the folder pixmap"),
            ({"pixmap/big/a.bmp": b"x"}, "pixmap\\big\\a.bmp", "creates only the folder pixmap"),
            ({"versioninfo.ini": b"x"}, "versioninfo.ini", "manifests"),
            ({"data.pak.partial": b"x"}, "data.pak.partial", ".partial"),
            ({"VERSION.INI": b"x"}, "VERSION.INI", "manifests"),
            # Names whose manifest line would read back as another name, a comment or a section.
            ({"a=b.dat": b"x"}, "a=b.dat", '"="'),
            ({";c.dat": b"x"}, ";c.dat", "comment"),
            ({"[d].dat": b"x"}, "[d].dat", "new section"),
            ({" e.dat": b"x"}, " e.dat", "white space"),
            # 197 characters: with the data directory of a 20-character user name and
            # ".partial", one past the 259 that Windows opens.
            ({"a" * 193 + ".dat": b"x"}, "a" * 193 + ".dat", "would not fit"),
            # Escapes that a server decodes to ".." or a control byte: the launcher skips them.
            ({"%2e%2e": b"x"}, "%2e%2e", "would skip"),
            ({"%01.txt": b"x"}, "%01.txt", "would skip"),
            ({"Calvenor.exe": None}, "Calvenor.exe", "no main application"),
            ({"Calvenor.exe": read(self.unsigned)}, "Calvenor.exe", "not signed"),
            ({"Calvenor.exe": bytes(tampered)}, "Calvenor.exe", "changed after it was signed"),
            ({"Calvenor.exe": self.signed["impostor"]}, "Calvenor.exe", "refuse to start it"),
            ({"Calvenor.exe": self.signed["stranger"]}, "Calvenor.exe", "refuse to start it"),
        ]
        for change, name, reason in cases:
            with self.subTest(name=name, reason=reason):
                shutil.rmtree(self.release)
                files = dict(good)
                files.update(change)
                self.lay_out({n: d for n, d in files.items() if d is not None})
                code, out, err = self.publisher.publish(self.release, self.server)
                self.assertEqual(code, 1, out + err)
                refusal = [line for line in err.splitlines()
                           if line.startswith("calvenor-publish: refused: %s: " % name)]
                self.assertEqual(len(refusal), 1, err)
                self.assertIn(reason, refusal[0])
                self.assertIn("nothing was published", err)
                self.assertEqual(snapshot(self.server), published)

        # A signer given by name is compared exactly, as the launcher compares it.
        shutil.rmtree(self.release)
        self.lay_out(good)
        for signer, code in [("Calvenor Test Publisher", 0), ("Calvenor Test Publisher Ltd", 1),
                             ("calvenor test publisher", 1)]:
            with self.subTest(signer=signer):
                self.assertEqual(self.publisher.run(
                    "--publisher", signer, self.publisher.path(self.release),
                    self.publisher.path(self.server), env=self.publisher.env)[0], code)
        self.assertEqual(snapshot(self.server), published)

    @unittest.skipUnless(os.path.isdir("/dev/shm") and
                         os.stat("/dev/shm").st_dev != os.stat(tempfile.gettempdir()).st_dev,
                         "needs /dev/shm on another file system than the temporary folder")
    def test_content_paths_are_copies_where_no_hard_link_can_be_made(self):
        files = self.small_release()
        # The content folder on another file system: no hard link reaches it.
        elsewhere = tempfile.mkdtemp(dir="/dev/shm")
        self.addCleanup(shutil.rmtree, elsewhere, ignore_errors=True)
        os.makedirs(os.path.join(self.server, "listen"))
        os.symlink(elsewhere, os.path.join(self.server, CONTENT.decode()))
        code, out, err = self.publisher.publish(self.release, self.server)
        self.assert_published(code, out, err)
        self.assertIn("0 linked, 4 copied, 0 in place; 1 chunk index written.", out)
        for data in files.values():
            self.assertEqual(read(os.path.join(os.fsencode(self.server), content_path(data))), data)
        self.assertEqual(sorted(name for name in os.listdir(elsewhere)
                                if ".publishing-" in name), [])

    def test_keep_releases_removes_the_content_that_no_recent_release_names(self):
        files = self.small_release()
        versions = [files["data.pak"]]
        self.assert_published(*self.publisher.publish(self.release, self.server))
        for n in (2, 3):
            versions.append(random.Random(n).randbytes(2 * INDEXED))
            self.lay_out({"data.pak": versions[-1]})
            self.assert_published(*self.publisher.publish(self.release, self.server))
        root = os.fsencode(self.server)
        # Without the option the content paths and indexes of every release stay.
        for data in versions:
            self.assertEqual(read(os.path.join(root, content_path(data))), data)
            index_chunks(read(os.path.join(root, index_path(data))), data)
        published = snapshot(self.server)
        for value in ["0", "x", "", "-1", "99999999999999999999"]:
            with self.subTest(keep=value):
                code, out, err = self.publisher.publish(self.release, self.server,
                                                        "--keep-releases", value)
                self.assertEqual(code, 1, out + err)
                self.assertIn("--keep-releases", err)
                self.assertIn("nothing was published", err)
                self.assertEqual(snapshot(self.server), published)

        # Release 4 changes the banner. Players who read the manifest of release 1, 2 or 3 just
        # before may still be fetching its files: even with 1 release kept, nothing goes.
        write(os.path.join(root, CONTENT, b"notes.txt"), b"the publisher's own")
        banner = b"BM release 4"
        self.lay_out({"pixmap/banner.bmp": banner})
        everything = sorted(os.listdir(os.path.join(root, CONTENT)) +
                            [os.path.basename(content_path(banner))])
        code, out, err = self.publisher.publish(self.release, self.server, "--keep-releases", "1")
        self.assert_published(code, out, err)
        self.assertIn("Kept the content of 4 releases: the last 1 published and those replaced "
                      "less than 7 days ago; removed 0 content paths and 0 chunk indexes.\n", out)
        self.assertEqual(sorted(os.listdir(os.path.join(root, CONTENT))), everything)
        # An hour before the week is out, still nothing; an hour after it, the last 2 (3 and 4)
        # keep their content, and a file of another name in the content folder stays.
        age_record(self.server, 7 * DAY - 3600)
        code, out, err = self.publisher.publish(self.release, self.server, "--keep-releases", "2")
        self.assert_published(code, out, err)
        self.assertIn("Kept the content of 4 releases", out)
        self.assertEqual(sorted(os.listdir(os.path.join(root, CONTENT))), everything)
        age_record(self.server, 2 * 3600)
        code, out, err = self.publisher.publish(self.release, self.server, "--keep-releases", "2")
        self.assert_published(code, out, err)
        self.assertIn("Kept the content of 2 releases: the last 2 published and those replaced "
                      "less than 7 days ago; removed 2 content paths and 2 chunk indexes.\n", out)
        kept = [versions[2], files["pixmap/banner.bmp"], banner, files[XU + ".txt"],
                files["Calvenor.exe"]]
        self.assertEqual(
            sorted(os.listdir(os.path.join(root, CONTENT))),
            sorted([os.path.basename(content_path(data)) for data in kept] +
                   [os.path.basename(index_path(versions[2])), b"releases.txt", b"notes.txt"]))
        self.assertEqual(len(read(os.path.join(root, RECORD)).splitlines()), 2)
        # The fixed paths are the current release's.
        self.assertEqual(read(self.served(b"data.pak")), versions[2])
        self.assertEqual(read(self.served(b"pixmap/banner.bmp")), banner)

    def test_keep_releases_removes_nothing_by_a_damaged_record(self):
        self.small_release()
        self.assert_published(*self.publisher.publish(self.release, self.server))
        self.lay_out({"data.pak": random.Random(2).randbytes(2 * INDEXED)})
        self.assert_published(*self.publisher.publish(self.release, self.server))
        record = os.path.join(os.fsencode(self.server), RECORD)
        lines = read(record).splitlines()
        for damaged in [lines[0][1:], lines[0].upper(), lines[0] + b" ", b"x"]:
            with self.subTest(damaged=damaged[:8]):
                write(record, b"\n".join([damaged, lines[1]]) + b"\n")
                before = snapshot(os.path.join(self.server, CONTENT.decode()))
                code, out, err = self.publisher.publish(self.release, self.server,
                                                        "--keep-releases", "2")
                self.assertEqual(code, 1, out + err)
                self.assertIn("releases.txt", err)
                self.assertIn("the release is published; older content was not all removed", err)
                self.assertEqual(snapshot(os.path.join(self.server, CONTENT.decode())), before)

    def test_usage_errors_exit_with_2_and_write_nothing(self):
        self.small_release()
        release, server = self.publisher.path(self.release), self.publisher.path(self.server)
        cases = [[], [release, server], ["--publisher", "X", release],
                 ["--publisher", "X", release, server, "extra"], ["--publisher"],
                 ["--publisher", "X", "--publisher", "Y", release, server],
                 ["--publisher", "X", "--latest", release, server],
                 ["--publisher", "", release, server],
                 ["--publisher", "X", "--expires", "9", release, server],
                 ["--publisher", "X", "--public-key", "p256:00", release, server],
                 ["--new-release-key", "k", "--publisher", "X"],
                 ["--new-release-key", "k", release],
                 ["--check", "http://127.0.0.1/listen/Calvenor/", release],
                 ["--check", "http://127.0.0.1/listen/Calvenor/", "--keep-releases", "2"],
                 ["--new-release-key", "k", "--keep-releases", "2"],
                 ["--publisher", "X", "--keep-releases", "1", "--keep-releases", "2", release,
                  server],
                 ["--check", "http://127.0.0.1/listen/Calvenor/", "--release-key", "k",
                  "--public-key", "p256:00"],
                 ["--check", "http://127.0.0.1/listen/Calvenor/", "--release-key", "k",
                  "--release-key", "k"],
                 ["--publisher", "X", "--server-root", server, release, server],
                 ["--check", "http://127.0.0.1/listen/Calvenor/", "--server-root", ""],
                 ["--publisher", "X"] + ["--release-key", "k"] * 9 + [release, server]]
        for args in cases:
            with self.subTest(args=args):
                code, out, err = self.publisher.run(*args)
                self.assertEqual(code, 2, out + err)
                self.assertIn("Usage: calvenor-publish --publisher SIGNER", err)
                self.assertFalse(os.path.exists(self.server))


class SignedPublishTestCase(PublishTestCase):
    """With a release key made by the tool in each test's folder."""

    def new_key(self, name):
        """Makes a release key in the file `name` of the test's folder; (path, public key)."""
        path = os.path.join(self.dir, name)
        code, out, err = self.publisher.run("--new-release-key", self.publisher.path(path))
        self.assertEqual(code, 0, out + err)
        self.assertRegex(out, r"\Ap256:[0-9a-f]{128}\n\Z")
        return path, out.strip()

    def setUp(self):
        super().setUp()
        self.key_file, self.public = self.new_key("release.key")

    def publish_signed(self, *options):
        """Publishes the release signed; (standard output, the manifest's covered bytes, number,
        expiry in seconds since 1970, the time span of the run in seconds)."""
        before = int(time.time())
        code, out, err = self.publisher.publish(
            self.release, self.server, "--release-key", self.publisher.path(self.key_file),
            *options)
        after = int(time.time())
        self.assert_published(code, out, err)
        data = read(os.path.join(self.server, FOLDER, MANIFEST))
        signed = SIGNED.fullmatch(data)
        self.assertIsNotNone(signed, data)
        covered, number, expires, signature = signed.groups()
        self.assertTrue(verifies(self.dir, self.public, covered, signature.decode()))
        self.assertIn("Signed: release number %s, expires %s.\n" % (number.decode(),
                                                                   expires.decode()), out)
        return out, covered, int(number), expiry_seconds(expires), (before, after)


class SignedPublishTest(SignedPublishTestCase):

    def test_new_release_key_file(self):
        text = read(self.key_file)
        self.assertRegex(text, rb"\Acalvenor release key\nprivate=[0-9a-f]{64}\npublic=p256:"
                               rb"[0-9a-f]{128}\n\Z")
        self.assertEqual(text.splitlines()[2], b"public=" + self.public.encode())
        if not self.publisher.wine:
            self.assertEqual(os.stat(self.key_file).st_mode & 0o777, 0o600)
        # Another key is another key; an existing file is never overwritten.
        other, other_public = self.new_key("other.key")
        self.assertNotEqual(other_public, self.public)
        for existing in [self.key_file, other]:
            before = read(existing)
            code, out, err = self.publisher.run("--new-release-key",
                                                self.publisher.path(existing))
            self.assertEqual((code, out), (1, ""), err)
            self.assertEqual(read(existing), before)

    def test_sign_then_re_sign(self):
        files = self.small_release()
        entries = [(b"data.pak", files["data.pak"]),
                   (b"pixmap\\banner.bmp", files["pixmap/banner.bmp"]),
                   (b"\xb3\x5c.txt", files[XU + ".txt"]),
                   (b"Calvenor.exe", files["Calvenor.exe"])]
        out, covered, number, expires, (before, after) = self.publish_signed("--expires", "1")
        # Section Version, Size and Chunks as unsigned, then the release; the signature last.
        index = read(os.path.join(os.fsencode(self.server), index_path(files["data.pak"])))
        self.assertEqual(covered, manifest(entries, {b"data.pak": index}) + b"[Release]\r\nNumber=1\r\nExpires=" +
                         time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(expires)).encode() +
                         b"\r\n")
        self.assertTrue(before + DAY <= expires <= after + DAY)
        first = snapshot(self.server)

        # Unchanged: re-signed with a new number and expiry, nothing but the manifest rewritten.
        out, covered, number, expires, (before, after) = self.publish_signed()
        self.assertEqual(number, 2)
        self.assertTrue(before + 90 * DAY <= expires <= after + 90 * DAY)
        self.assertIn("0 written, 4 unchanged; the manifest VersionInfo.ini written.", out)
        second = snapshot(self.server)
        self.assertEqual({p for p in first.keys() | second.keys()
                          if first.get(p) != second.get(p) and second[p][0] is not None},
                         {os.path.join(FOLDER.encode(), MANIFEST.encode())})

    def test_number_and_expiry(self):
        self.small_release()
        previous = os.path.join(self.dir, "previous.ini")
        # (the earlier manifest given with --previous, --expires, the number, the days)
        cases = [
            (b"[Version]\r\nCalvenor.exe=1\r\n[Release]\r\nNumber=41\r\n", "3650", 42, 3650),
            (b"[Release]\r\nNumber=9223372036854775806\r\n", "1", 9223372036854775807, 1),
            (b"[Version]\r\nCalvenor.exe=1\r\n", None, 1, 90),
            (b"[Release]\r\nNumber=-3\r\n", "7", 1, 7),
            (b"[Release]\r\nNumber=12x\r\n", "7", 1, 7),
        ]
        for earlier, days, number, span in cases:
            with self.subTest(earlier=earlier, days=days):
                write(previous, earlier)
                options = ["--previous", self.publisher.path(previous)]
                if days:
                    options += ["--expires", days]
                _, _, got, expires, (before, after) = self.publish_signed(*options)
                self.assertEqual(got, number)
                self.assertTrue(before + span * DAY <= expires <= after + span * DAY)

    def test_signed_with_two_keys_carries_a_signature_of_each(self):
        # A key rollover: the old key's signature first, the new key's after, over the same bytes.
        self.small_release()
        new_file, new_public = self.new_key("new.key")
        code, out, err = self.publisher.publish(
            self.release, self.server, "--release-key", self.publisher.path(self.key_file),
            "--release-key", self.publisher.path(new_file))
        self.assert_published(code, out, err)
        data = read(os.path.join(self.server, FOLDER, MANIFEST))
        signed = re.fullmatch(rb"(.*\r\n)\[Signature\]\r\np256=([0-9a-f]{128})\r\n"
                              rb"p256=([0-9a-f]{128})\r\n", data, re.S)
        self.assertIsNotNone(signed, data)
        covered, old, new = signed.groups()
        self.assertTrue(verifies(self.dir, self.public, covered, old.decode()))
        self.assertTrue(verifies(self.dir, new_public, covered, new.decode()))
        self.assertFalse(verifies(self.dir, new_public, covered, old.decode()))

    def test_refusals_write_nothing(self):
        self.small_release()
        self.publish_signed()
        published = snapshot(self.server)
        other, _ = self.new_key("other.key")
        mine, theirs = read(self.key_file).splitlines(), read(other).splitlines()
        key_files = {
            "garbage.key": b"hello\n",
            "short.key": b"\n".join(mine[:2]) + b"\n",
            "digits.key": b"\n".join([mine[0], mine[1][:-1] + b"g", mine[2]]) + b"\n",
            "public-only.key": self.public.encode() + b"\n",
            "mismatched.key": b"\n".join([mine[0], mine[1], theirs[2]]) + b"\n",
            "zero.key": b"\n".join([mine[0], b"private=" + b"0" * 64, mine[2]]) + b"\n",
        }
        for name, text in key_files.items():
            write(os.path.join(self.dir, name), text)
        key = self.publisher.path(self.key_file)
        cases = [
            (["--release-key", self.publisher.path(os.path.join(self.dir, "missing.key"))],
             "missing.key"),
            (["--release-key", self.publisher.path(self.dir)], "Cannot"),
        ] + [(["--release-key", self.publisher.path(os.path.join(self.dir, name))], name)
             for name in key_files] + [
            (["--release-key", key, "--expires", days], "--expires")
            for days in ["0", "3651", "-1", "x", "", "99999999999999999999"]]
        for options, message in cases:
            with self.subTest(options=options):
                code, out, err = self.publisher.publish(self.release, self.server, *options)
                self.assertEqual(code, 1, out + err)
                self.assertIn(message, err)
                self.assertIn("nothing was published", err)
                self.assertEqual(snapshot(self.server), published)
        # Into an empty server root: not even its folders are made.
        empty = os.path.join(self.dir, "empty")
        code, _, _ = self.publisher.publish(self.release, empty, "--release-key", key,
                                            "--expires", "0")
        self.assertEqual(code, 1)
        self.assertFalse(os.path.exists(empty))

# nginx set up the ways that keep players from a release: (name, server-block directives).
# A launcher as calvenor-publish --launcher takes it: a program with a version resource.
LAUNCHER_RC = (b"#include <windows.h>\nVS_VERSION_INFO VERSIONINFO\nFILEVERSION 2, 3, 4, 5\n"
               b"BEGIN\nEND\n")


class LauncherPublishTest(SignedPublishTestCase):
    """A launcher added to a signed release, for the launchers built with SELF_UPDATE."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        source = os.path.join(cls.work, "launcher.c")
        write(source, STAND_IN_SOURCE)
        write(os.path.join(cls.work, "launcher.rc"), LAUNCHER_RC)
        resources = os.path.join(cls.work, "launcher-rc.o")
        subprocess.run(["x86_64-w64-mingw32-windres", "-o", resources,
                        os.path.join(cls.work, "launcher.rc")], check=True, timeout=120)
        cls.launcher = os.path.join(cls.work, "launcher.exe")
        subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-o", cls.launcher, source, resources],
                       check=True, timeout=120)
        cls.launchers = {}
        for signer in ("publisher", "stranger"):
            out = os.path.join(cls.work, "launcher-%s.exe" % signer)
            signing.sign(cls.launcher, out, cls.ca, signer)
            cls.launchers[signer] = out

    def publish_with(self, launcher, *options):
        return self.publisher.publish(
            self.release, self.server, "--release-key", self.publisher.path(self.key_file),
            "--launcher", self.publisher.path(launcher), *options)

    def test_the_launcher_is_named_in_the_signed_manifest_and_served_by_its_digest(self):
        self.small_release()
        code, out, err = self.publish_with(self.launchers["publisher"], "--keep-releases", "1")
        self.assert_published(code, out, err)
        data = read(self.launchers["publisher"])
        sha256 = hashlib.sha256(data).hexdigest()
        manifest = read(os.path.join(self.server, FOLDER, MANIFEST))
        self.assertIn(b"\r\n[Launcher]\r\nVersion=2.3.4.5\r\nFile=sha256:%s\r\nSize=%d\r\n"
                      b"[Release]\r\n" % (sha256.encode(), len(data)), manifest)
        self.assertTrue(verifies(self.dir, self.public, SIGNED.fullmatch(manifest).group(1),
                                 SIGNED.fullmatch(manifest).group(4).decode()))
        content = os.path.join(self.server, "listen", "Calvenor-content", sha256)
        self.assertEqual(read(content), data)
        self.assertIn("Launcher 2.3.4.5: /listen/Calvenor-content/%s (%d bytes)" % (sha256, len(data)),
                      out)
        # The next release without a launcher: players who read the last manifest may still be
        # fetching the launcher it names, so it stays until that release was replaced a week ago.
        for age, stays in [(0, True), (8 * DAY, False)]:
            with self.subTest(age=age):
                age_record(self.server, age)
                code, out, err = self.publisher.publish(
                    self.release, self.server, "--release-key",
                    self.publisher.path(self.key_file), "--keep-releases", "1")
                self.assert_published(code, out, err)
                self.assertNotIn(b"[Launcher]", read(os.path.join(self.server, FOLDER, MANIFEST)))
                self.assertEqual(os.path.exists(content), stays)

    def test_launchers_the_launcher_would_not_start_are_refused(self):
        self.small_release()
        cases = [(self.launcher, "launcher would refuse to start it"),
                 (self.launchers["stranger"], "launcher would refuse to start it"),
                 (os.path.join(self.work, "signed-publisher.exe"), "has no version resource")]
        for launcher, reason in cases:
            with self.subTest(launcher=launcher):
                code, out, err = self.publish_with(launcher)
                self.assertEqual(code, 1, out + err)
                self.assertIn(reason, err)
                self.assertFalse(os.path.exists(self.server))
        code, out, err = self.publisher.publish(
            self.release, self.server, "--launcher", self.publisher.path(self.launcher))
        self.assertEqual(code, 2, out + err)
        self.assertIn("--launcher FILE is for a release signed with --release-key", err)

    def test_check_reports_a_launcher_players_would_not_get(self):
        # ASCII names only: the release is served by nginx from the tree of either build's tool.
        self.lay_out({"Calvenor.exe": self.signed["publisher"], "data.pak": b"data"})
        self.assert_published(*self.publish_with(self.launchers["publisher"]))
        sha256 = hashlib.sha256(read(self.launchers["publisher"])).hexdigest()
        content = os.path.join(self.server, "listen", "Calvenor-content", sha256)
        for what, change, expected in [
                ("as published", lambda: None, "and the launcher 2.3.4.5."),
                ("changed", lambda: write(content, read(content)[:-1] + b"?"),
                 "cannot install  launcher 2.3.4.5: /listen/Calvenor-content/%s (" % sha256),
                ("missing", lambda: os.remove(content),
                 "cannot install  launcher 2.3.4.5: /listen/Calvenor-content/%s: " % sha256)]:
            with self.subTest(what):
                change()
                with LocalNginx(self.server, tempfile.mkdtemp(dir=self.dir), "") as nginx:
                    code, out, err = self.publisher.run(
                        "--check", "http://%s/%s/" % (nginx.host, FOLDER))
                self.assertEqual(code, 0 if what == "as published" else 1, out + err)
                self.assertIn(expected, out)


CHECK_SERVERS = {
    "honest": "",
    "compressing": """
        location = /listen/Calvenor/VersionInfo.ini { gzip_static always; }""",
    "https": """
        location = /listen/Calvenor/data.pak { return 301 https://$host$request_uri; }""",
}


class CheckTest(SignedPublishTestCase):
    """--check against nginx serving a signed release, changed on the server in the ways
    players meet."""

    def check(self, servers_way, *options):
        """Runs --check against nginx set up as CHECK_SERVERS[servers_way]; (exit code,
        standard output). The server tree is left as it was."""
        before = snapshot(self.server)
        with LocalNginx(self.server, tempfile.mkdtemp(dir=self.dir),
                        CHECK_SERVERS[servers_way]) as nginx:
            code, out, err = self.publisher.run(
                "--check", "http://%s/%s/" % (nginx.host, FOLDER), *options)
        self.assertEqual(err, "")
        self.assertEqual(snapshot(self.server), before)
        return code, out

    def test_check_reports_a_fine_index_that_does_not_serve(self):
        # ASCII names only: the release is served by nginx from the tree of either build's tool.
        old = random.Random(12).randbytes(2 * INDEXED)
        self.lay_out({"Calvenor.exe": self.signed["publisher"], "data.pak": old})
        self.publish_signed()
        new = old[:INDEXED] + b"an edit" + old[INDEXED + 7:]
        self.lay_out({"data.pak": new})
        self.publish_signed()
        fine_file = os.path.join(os.fsencode(self.server), fine_path(new))
        fine_name = "/" + fine_path(new).decode()
        fine = read(fine_file)
        pristine = os.path.join(self.dir, "pristine")
        shutil.copytree(self.server, pristine)

        def change_fine():
            write(fine_file, fine[:-1] + bytes([fine[-1] ^ 1]))

        cases = [
            (None, 0, ["1 chunk index fetched whole, 1 fine index fetched whole"]),
            (lambda: os.remove(fine_file), 1,
             ["patched coarse  data.pak: its fine index %s: " % fine_name, "404 Not Found"]),
            (change_fine, 1,
             ["patched coarse  data.pak: its fine index %s (%d bytes) does not match its digest "
              "and size in section FineChunks" % (fine_name, len(fine))]),
        ]
        for action, exit_code, says in cases:
            with self.subTest(action=action and action.__name__):
                shutil.rmtree(self.server)
                shutil.copytree(pristine, self.server)
                if action:
                    action()
                code, out = self.check("honest")
                self.assertEqual(code, exit_code, out)
                for text in says:
                    self.assertIn(text, out)

    def test_check_reports_what_players_cannot_install(self):
        files = self.small_release()
        self.publish_signed()
        if self.publisher.wine:
            # Stored for a web server on Windows: renamed to the code page 950 bytes that nginx
            # on Linux maps the launcher's request to.
            os.rename(self.served(b"\xb3\x5c.txt"),
                      os.path.join(os.fsencode(self.server), FOLDER.encode(), b"\xb3\x5c.txt"))
        pristine = os.path.join(self.dir, "pristine")
        shutil.copytree(self.server, pristine)
        manifest_path = os.path.join(self.server, FOLDER, MANIFEST)
        signed = read(manifest_path)
        covered = SIGNED.fullmatch(signed).group(1)
        attack = b"BM the attacker's banner"
        past = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 60)).encode()
        expired = re.sub(rb"Expires=[^\r]*", b"Expires=" + past, covered)

        def remove(name):
            os.remove(self.served(name))

        def change(name, data):
            return lambda: write(self.served(name), data)

        def compress_manifest():
            write(manifest_path + ".gz", gzip.compress(signed))

        def replace_banner_and_its_digest():
            banner = files["pixmap/banner.bmp"]
            write(self.served(b"pixmap/banner.bmp"), attack)
            write(os.path.join(os.fsencode(self.server), content_path(attack)), attack)
            write(manifest_path, signed.replace(digest(banner).encode(), digest(attack).encode())
                  .replace(b"pixmap\\banner.bmp=%d\r\n" % len(banner),
                           b"pixmap\\banner.bmp=%d\r\n" % len(attack)))

        index_file = os.path.join(os.fsencode(self.server), index_path(files["data.pak"]))
        index_name = "/" + index_path(files["data.pak"]).decode()
        chunks_line = re.search(rb"\[Chunks\]\r\ndata\.pak=[^\r]*\r\n", signed).group(0)

        def serve_index(index):
            """Puts `index` at data.pak's index path and names it in section Chunks."""
            write(index_file, index)
            write(manifest_path, signed.replace(chunks_line, b"[Chunks]\r\ndata.pak=" +
                                                digest(index).encode() + b",%d\r\n" % len(index)))

        def remove_index():
            os.remove(index_file)

        def change_index():
            index = bytearray(read(index_file))
            index[-1] ^= 1
            write(index_file, bytes(index))

        def index_of_another_size():
            serve_index(b"CHUNKS1\n" + struct.pack("<3I2QI", *LAUNCHER_RULE, 8, 1, 8) + bytes(32))

        def serve_against_the_rule(which):
            def serve():
                serve_index(dict(indexes_against_the_rule(files["data.pak"]))[which])
            serve.__name__ = "serve_" + which.replace(" ", "_")
            return serve

        data_content = os.path.join(os.fsencode(self.server), content_path(files["data.pak"]))
        content_name = "/" + content_path(files["data.pak"]).decode()

        def change_content(data):
            """Puts `data` at data.pak's content path, a file of its own (not the fixed path's
            hard link)."""
            def serve():
                os.remove(data_content)
                write(data_content, data)
            return serve

        def remove_content():
            os.remove(data_content)

        def not_an_index():
            serve_index(read(index_file) + b"?")

        def serve_a_tree_without_content_paths():
            """The release's versions and sizes alone, as a tree cut by hand would serve them,
            with no content path on the server."""
            write(manifest_path, b"".join(re.findall(
                rb"\[(?:Version|Size)\]\r\n(?:[^\[\r][^\r]*\r\n)*", signed)))
            shutil.rmtree(os.path.join(self.server, "listen", "Calvenor-content"))

        def sign_expired():
            write(manifest_path, expired + b"[Signature]\r\np256=" + openssl_signature(
                self.dir, read(self.key_file), expired).encode() + b"\r\n")

        def serve_another_fixed_path():
            """data.pak's fixed path a file of its own with another first byte, as a stale copy
            would be; its content path stays."""
            os.remove(self.served(b"data.pak"))
            write(self.served(b"data.pak"), b"?" + files["data.pak"][1:])

        key = ["--release-key", self.publisher.path(self.key_file)]
        local = ["--server-root", self.publisher.path(self.server)]
        public = ["--public-key", self.public]
        # (what is done on the server, nginx's setup, the key options, the exit code, what the
        # report must say)
        cases = [
            (None, "honest", [], 0,
             ["Fixed paths, as launchers with TRANSFER_CONNECTIONS 0 fetch them: 4 fetched whole, "
              "0 asked for their first 64 KiB.\nContent paths, as launchers above 0 fetch them: 4 "
              "asked for their first 64 KiB against their fixed paths' (fetched whole where a "
              "fixed path failed); 1 chunk index fetched whole.\n10 requests, ",
              "A player installs exactly this release: 4 entries, each as published, and 1 chunk "
              "index."]),
            # A chunk index that does not serve: players fetch the file whole, and it is reported.
            (remove_index, "honest", [], 1,
             ["fetched whole   data.pak: its chunk index %s: " % index_name, "404 Not Found",
              "1 problem: players do not get this release as published"]),
            (change_index, "honest", [], 1,
             ["fetched whole   data.pak: its chunk index %s (%d bytes) does not match its digest "
              "and size in section Chunks" % (index_name, os.path.getsize(index_file))]),
            (index_of_another_size, "honest", [], 1,
             ["fetched whole   data.pak: its chunk index %s is of a file of 8 bytes, its size is "
              "%d" % (index_name, len(files["data.pak"]))]),
            (not_an_index, "honest", [], 1,
             ["fetched whole   data.pak: its chunk index %s is not a chunk index" % index_name]),
            (serve_against_the_rule("chunks of one byte by the launcher's rule"), "honest", [], 1,
             ["fetched whole   data.pak: its chunk index %s is not a chunk index whose chunks "
              "keep its rule's lengths" % index_name]),
            (serve_against_the_rule("another rule"), "honest", [], 1,
             ["fetched whole   data.pak: its chunk index %s is cut by another rule than the "
              "launcher's" % index_name]),
            # What launchers with kept connections fetch: the content paths.
            (change_content(b"?" + files["data.pak"][1:]), "honest", [], 1,
             ["content path    data.pak: %s: its first 65536 bytes are not those of its fixed "
              "path (launchers with kept connections fetch it there)" % content_name]),
            (change_content(files["data.pak"] + b"?"), "honest", [], 1,
             ["content path    data.pak: %s (%d bytes) is not of its size %d"
              % (content_name, len(files["data.pak"]) + 1, len(files["data.pak"]))]),
            (remove_content, "honest", [], 1,
             ["content path    data.pak: %s: " % content_name, "404"]),
            # Where the manifest does not say the server has content paths, no launcher asks.
            (serve_a_tree_without_content_paths, "honest", [], 0,
             ["Content paths: none, the manifest does not say the server has them",
              "A player installs exactly this release: 4 entries, each as published."]),
            # With the server root it was published to, no file travels whole.
            (None, "honest", local, 0,
             ["Fixed paths, as launchers with TRANSFER_CONNECTIONS 0 fetch them: 0 fetched whole, "
              "4 asked for their first 64 KiB against the files published under ",
              "A player installs exactly this release"]),
            (serve_another_fixed_path, "honest", local, 1,
             ["cannot install  data.pak: /listen/Calvenor/data.pak: its first 65536 bytes are not "
              "those of the file published under "]),
            # The content path is then fetched whole, and serves launchers with kept connections.
            (serve_another_fixed_path, "honest", [], 1,
             ["cannot install  data.pak: ", "does not match its digest", "\n1 problem: "]),
            (None, "honest", key, 0, ["signature verifies: release number 1"]),
            (None, "honest", public, 0, ["signature verifies: release number 1"]),
            (lambda: remove(b"data.pak"), "honest", [], 1,
             ["cannot install  data.pak: ", "404 Not Found"]),
            (change(b"data.pak", files["data.pak"][:-1] + b"?"), "honest", [], 1,
             ["cannot install  data.pak: ", "does not match its digest"]),
            (change(b"data.pak", files["data.pak"] + b"?"), "honest", [], 1,
             ["cannot install  data.pak: its body has %d bytes, its size is %d"
              % (len(files["data.pak"]) + 1, len(files["data.pak"]))]),
            (compress_manifest, "compressing", [], 1,
             ["cannot install  VersionInfo.ini: ", "Content-Encoding: gzip"]),
            (compress_manifest, "compressing", public, 1,
             ["cannot install  VersionInfo.ini: the launcher refuses it", "Content-Encoding: gzip"]),
            (None, "https", [], 1,
             ["cannot install  data.pak: ", "301 Moved Permanently",
              "Location: https://127.0.0.1/listen/Calvenor/data.pak"]),
            # A data file replaced and its digest rewritten: only a key finds it.
            (replace_banner_and_its_digest, "honest", [], 0, ["A player installs exactly"]),
            (replace_banner_and_its_digest, "honest", public, 1,
             ["cannot install  VersionInfo.ini: the launcher refuses it"]),
            (sign_expired, "honest", [], 0, ["A player installs exactly"]),
            (sign_expired, "honest", public, 1,
             ["cannot install  VersionInfo.ini: the launcher refuses it"]),
        ]
        for action, servers_way, options, exit_code, says in cases:
            with self.subTest(action=action and action.__name__, server=servers_way,
                              options=options[:1]):
                shutil.rmtree(self.server)
                shutil.copytree(pristine, self.server)
                if action:
                    action()
                code, out = self.check(servers_way, *options)
                self.assertEqual(code, exit_code, out)
                for text in says:
                    self.assertIn(text, out)
                if exit_code == 0:
                    self.assertNotIn("cannot install", out)


class CodePage950Server:
    """A static web server over a server tree that Wine wrote: a file named in code page 950
    was stored under the same characters, so a request's path is read as code page 950, as a
    web server on a system of that code page reads it. Logs every request path."""

    def __init__(self, root):
        requests = self.requests = []

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                raw = self.path.encode("latin-1")  # http.server decodes the line as Latin-1
                requests.append(raw)
                path = os.path.join(root, raw.decode("cp950").lstrip("/"))
                if not os.path.isfile(path):
                    self.send_error(404)
                    return
                data = read(path)
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    @property
    def host(self):
        return "127.0.0.1:%d" % self.httpd.server_address[1]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@unittest.skipUnless(os.environ.get("CALVENOR_EXE"), "needs the launcher of a Windows build")
class PublishedReleaseUpdateTest(PublishTestCase):

    def test_launcher_brings_an_empty_data_directory_to_exactly_the_release(self):
        files = self.small_release()
        self.assert_published(*self.publisher.publish(self.release, self.server))
        server = CodePage950Server(self.server)
        self.addCleanup(server.close)
        rig = self.publisher.rig
        data = os.path.join(rig.prefix.app_data(), "Calvenor")
        self.assertFalse(os.path.exists(data))
        launcher = rig.start(required("CALVENOR_EXE"),
                             env={"CALVENOR_UPDATE_HOST": server.host,
                                  "CALVENOR_STAND_IN_EXIT": "1"})
        self.addCleanup(launcher.kill)
        self.assertEqual(launcher.wait(120), 0)

        record = os.path.join(data, "stand-in-record.txt")
        winerig.wait_until(lambda: os.path.exists(record), 30, what="the main application")
        expected = {os.path.join("Calvenor.exe"): files["Calvenor.exe"],
                    "Version.ini": read(os.path.join(self.server, FOLDER, MANIFEST)),
                    os.path.join("pixmap", "banner.bmp"): files["pixmap/banner.bmp"],
                    XU + ".txt": files[XU + ".txt"],
                    "data.pak": files["data.pak"]}
        found = {os.path.relpath(os.path.join(folder, name), data): read(os.path.join(folder, name))
                 for folder, _, names in os.walk(data) for name in names
                 if name != "stand-in-record.txt"}
        self.assertEqual(found, expected)
        self.assertEqual(sorted(server.requests),
                         sorted(b"/listen/Calvenor/" + n for n in
                                [b"VersionInfo.ini", b"Calvenor.exe", b"data.pak",
                                 b"pixmap/banner.bmp", b"\xb3\x5c.txt"]))


if __name__ == "__main__":
    unittest.main()
