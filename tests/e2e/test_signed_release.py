"""Signed releases, seen from outside: a launcher built with the tests' release key
(Calvenor_System_signed.exe) installs the publisher's current release and refuses every other
manifest as a failed transfer of the manifest, starting the installed main application; the
build's own launcher, built without release keys, installs a signed release as any other.

Manifests are signed here as the publisher signs them: sections "Version" (every entry named by
its digest), "Size" and "Release", then "[Signature]" with "p256=" and r and s in hexadecimal over
every byte before it. openssl makes the signatures, with the key pair that the build made for
these tests (RELEASE_KEY) or with a stranger's made here.
"""

import datetime
import hashlib
import os
import random
import shutil
import struct
import subprocess
import unittest

import winerig
from e2e_helpers import required_path, scaled
from update_fixture import (DEFAULT_WORD, INSTALLED_MANIFEST, MAIN_APPLICATION, MANIFEST_TARGET,
                            NEW_MANIFEST, RECORD, UpdateTestCase, manifest_versions, read_file,
                            request_target, target)

ERROR_TITLE = "Error"
CONNECT_FAIL = "Message_Connect_Fail"
# Every byte an attacker serves carries this, so that none of it can hide in the data directory.
ATTACK = b"ATTACKER-0f3c9e"


def expiry(days):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def release_text(files, number, expires):
    """A manifest's text before its signature: {name: contents} in order, as calvenor-publish
    writes a signed release."""
    lines = [b"[Version]"]
    lines += [name.encode() + b"=sha256:" + hashlib.sha256(data).hexdigest().encode()
              for name, data in files.items()]
    lines.append(b"[Size]")
    lines += [name.encode() + b"=%d" % len(data) for name, data in files.items()]
    lines += [b"[Release]", b"Number=%d" % number, b"Expires=" + expires.encode()]
    return b"\r\n".join(lines) + b"\r\n"


def der_integers(der):
    """r and s of an ECDSA signature in DER: SEQUENCE { INTEGER r, INTEGER s }."""
    if der[0] != 0x30 or der[1] != len(der) - 2:
        raise AssertionError("not a DER signature: %s" % der.hex())
    values, offset = [], 2
    while offset < len(der):
        if der[offset] != 0x02:
            raise AssertionError("not a DER integer at %d: %s" % (offset, der.hex()))
        length = der[offset + 1]
        values.append(int.from_bytes(der[offset + 2:offset + 2 + length], "big"))
        offset += 2 + length
    return values


def signed(text, key_file):
    """`text` followed by the signature section of an ECDSA P-256 signature by `key_file`."""
    der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key_file], input=text,
                         stdout=subprocess.PIPE, check=True).stdout
    r, s = der_integers(der)
    signature = r.to_bytes(32, "big") + s.to_bytes(32, "big")
    return text + b"[Signature]\r\np256=" + signature.hex().encode() + b"\r\n"


class SignedReleaseTestCase(UpdateTestCase):
    """Release 5 installed; release 6 changes data.pak."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.key = required_path("RELEASE_KEY")
        cls.stranger_key = os.path.join(cls.work_dir, "stranger.pem")
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout",
                        "-out", cls.stranger_key], check=True)

    def signed_release(self, files, number, days=90, key=None):
        return signed(release_text(files, number, expiry(days)), key or self.key)

    def setUp(self):
        super().setUp()
        self.installed_files = {MAIN_APPLICATION: self.main_app, "data.pak": b"data v5\n"}
        self.new_files = {MAIN_APPLICATION: self.main_app, "data.pak": b"data v6\n"}
        self.installed = self.signed_release(self.installed_files, 5)
        self.install(self.installed, self.installed_files)

    def start_again(self):
        """The data directory as release 5 left it and an empty release folder, for the next case
        of a table in the same prefix."""
        # The main application the case before started may still be writing its record there.
        winerig.wait_until(lambda: not self.prefix_processes(MAIN_APPLICATION), scaled(30),
                           what="the end of the main application")
        for folder in (self.data, self.release):
            shutil.rmtree(folder)
        os.makedirs(self.release)
        self.install(self.installed, self.installed_files)

    def data_files(self):
        """{path relative to the data directory: contents} of every file there."""
        found = {}
        for folder, _, names in os.walk(self.data):
            for name in names:
                path = os.path.join(folder, name)
                found[os.path.relpath(path, self.data)] = read_file(path)
        return found

    def assert_installed_release_kept(self, launcher, server):
        self.assertEqual(self.finish(launcher), 0)
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        files = self.data_files()
        self.assertEqual([name for name, data in files.items() if ATTACK in data], [])
        self.assertEqual([name for name in files if name.endswith(".partial")], [])
        self.assertEqual(files["data.pak"], self.installed_files["data.pak"])
        self.assertNotIn(NEW_MANIFEST, files)


class SignedBuildTest(SignedReleaseTestCase):
    """The launcher built with the tests' release key."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.launcher_exe = required_path("SIGNED_CALVENOR_EXE")

    def test_honest_release_is_installed(self):
        release = self.signed_release(self.new_files, 6)
        self.publish(release, {"data.pak": self.new_files["data.pak"]})
        server = self.serve()
        self.assertEqual(self.finish(self.launch(server.host)), 0)
        self.assertEqual(server.targets(), [MANIFEST_TARGET, target("data.pak")])
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        self.assertEqual(read_file(self.data_path("data.pak")), self.new_files["data.pak"])
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), release)
        self.assertFalse(os.path.exists(self.data_path(NEW_MANIFEST)))

    def refused_manifests(self):
        """(what, the manifest served): each refused before any entry is fetched."""
        honest = self.signed_release(self.new_files, 6)
        attacked = dict(self.new_files, **{"data.pak": ATTACK + b" data"})
        honest_digest = b"sha256:" + hashlib.sha256(self.new_files["data.pak"]).hexdigest().encode()
        attacked_digest = b"sha256:" + hashlib.sha256(attacked["data.pak"]).hexdigest().encode()
        return [
            ("one digest rewritten in transit", honest.replace(honest_digest, attacked_digest)),
            ("the signature section removed", honest[:honest.index(b"[Signature]")]),
            ("signed by another key", self.signed_release(attacked, 6, key=self.stranger_key)),
            ("an expired release", self.signed_release(attacked, 6, days=-1)),
            ("something after the signature section",
             honest + b"[Version]\r\nextra.dll=" + attacked_digest + b"\r\n"),
            ("an entry without its size",
             signed(release_text(self.new_files, 6, expiry(90)).replace(
                 b"data.pak=%d\r\n" % len(self.new_files["data.pak"]), b""), self.key)),
        ]

    def test_refused_manifests_keep_the_installed_release(self):
        for what, served in self.refused_manifests():
            with self.subTest(what):
                self.start_again()
                self.publish(served, {"data.pak": ATTACK + b" data", "extra.dll": ATTACK})
                server = self.serve()
                launcher = self.launch(server.host)
                self.answer_box(launcher, ERROR_TITLE, CONNECT_FAIL)
                self.assert_installed_release_kept(launcher, server)
                self.assertEqual(server.targets(), [MANIFEST_TARGET])
                self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), self.installed)

    def test_a_stale_edge_serving_the_older_release_is_no_news(self):
        """Release 6 installed by a run, then a cache still serving release 5: no box, nothing
        fetched, the game started, Version.ini as release 6 left it."""
        newer = self.signed_release(self.new_files, 6)
        self.publish(newer, {"data.pak": self.new_files["data.pak"]})
        server = self.serve()
        self.assertEqual(self.finish(self.launch(server.host)), 0)
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), newer)
        server.close()
        os.remove(self.data_path(RECORD))

        self.publish(self.installed, {"data.pak": self.installed_files["data.pak"]})
        edge = self.serve()
        self.assertEqual(self.finish(self.launch(edge.host)), 0)
        self.assertEqual(edge.targets(), [MANIFEST_TARGET])
        self.assertEqual(self.started_with(), ["args %s %s" % (edge.host, DEFAULT_WORD)])
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), newer)
        self.assertEqual(read_file(self.data_path("data.pak")), self.new_files["data.pak"])
        self.assertFalse(os.path.exists(self.data_path(NEW_MANIFEST)))

    def test_endless_manifest_keeps_the_installed_release(self):
        self.publish(b"", {"data.pak": ATTACK + b" data"})
        server = self.serve(b"PATH /listen/Calvenor/VersionInfo.ini ENDLESS data.pak=1")
        launcher = self.launch(server.host)
        self.answer_box(launcher, ERROR_TITLE, CONNECT_FAIL)
        self.assert_installed_release_kept(launcher, server)
        self.assertEqual(server.targets(), [MANIFEST_TARGET])
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), self.installed)

    def test_refused_files_keep_their_installed_copy(self):
        honest = self.signed_release(self.new_files, 6)
        for what, body in [("a data file replaced in transit", ATTACK + b" data\n"),
                           ("a body longer than its size", self.new_files["data.pak"] + ATTACK)]:
            with self.subTest(what):
                self.start_again()
                self.publish(honest, {"data.pak": body})
                server = self.serve()
                launcher = self.launch(server.host)
                self.answer_box(launcher, ERROR_TITLE, CONNECT_FAIL)
                self.assert_installed_release_kept(launcher, server)
                self.assertEqual(server.targets(), [MANIFEST_TARGET, target("data.pak")])
                # The release's manifest is installed with data.pak's installed version kept, so
                # that the next run fetches it again.
                self.assertEqual(
                    manifest_versions(read_file(self.data_path(INSTALLED_MANIFEST)))[b"data.pak"],
                    manifest_versions(self.installed)[b"data.pak"])


class UnsignedBuildTest(SignedReleaseTestCase):
    """The build's own launcher, built without release keys."""

    def test_signed_release_is_installed_with_the_same_requests(self):
        release = self.signed_release(self.new_files, 6)
        self.publish(release, {"data.pak": self.new_files["data.pak"]})
        server = self.serve()
        self.assertEqual(self.finish(self.launch(server.host)), 0)

        def request(path):
            return (b"GET " + path + b" HTTP/1.1\r\nHost: " + server.host.encode() +
                    b"\r\nAccept: text/html, */*\r\nAccept-Encoding: identity\r\n"
                    b"User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n")

        self.assertEqual(server.requests(), [request(MANIFEST_TARGET), request(target("data.pak"))])
        self.assertEqual(self.started_with(), ["args %s %s" % (server.host, DEFAULT_WORD)])
        self.assertEqual(read_file(self.data_path("data.pak")), self.new_files["data.pak"])
        self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), release)


class ChunkedReleaseTest(SignedReleaseTestCase):
    """A release whose data.pak of 1.5 MiB has a chunk index, named in section Chunks between
    sections Size and Release as calvenor-publish writes it."""

    def test_launchers_install_it_with_the_requests_of_the_release_without_the_section(self):
        data = random.Random(23).randbytes(1536 * 1024)
        files = dict(self.new_files, **{"data.pak": data})
        # An index of 256 KiB chunks under the rule 16/64/256 KiB.
        chunk = 256 * 1024
        index = (b"CHUNKS1\n" + struct.pack("<3I2Q", chunk // 16, chunk // 4, chunk, len(data),
                                             len(data) // chunk) +
                 b"".join(struct.pack("<I", chunk) + hashlib.sha256(data[at:at + chunk]).digest()
                          for at in range(0, len(data), chunk)))
        plain = release_text(files, 6, expiry(90))
        chunked = plain.replace(b"[Release]\r\n", b"[Chunks]\r\ndata.pak=sha256:" +
                                hashlib.sha256(index).hexdigest().encode() +
                                b",%d\r\n[Release]\r\n" % len(index))
        self.assertNotEqual(chunked, plain)
        for launcher_exe in (required_path("SIGNED_CALVENOR_EXE"), required_path("CALVENOR_EXE")):
            requests = {}
            for name, text in (("without", plain), ("with", chunked)):
                with self.subTest(launcher=os.path.basename(launcher_exe), section=name):
                    self.start_again()
                    release = signed(text, self.key)
                    self.publish(release, {"data.pak": data})
                    server = self.serve()
                    self.launcher_exe = launcher_exe
                    self.assertEqual(self.finish(self.launch(server.host)), 0)
                    self.assertEqual(read_file(self.data_path("data.pak")), data)
                    self.assertEqual(read_file(self.data_path(INSTALLED_MANIFEST)), release)
                    # Each run has a server of its own port.
                    requests[name] = [r.replace(server.host.encode(), b"HOST")
                                      for r in server.requests()]
            self.assertEqual(requests["with"], requests["without"])
            self.assertEqual([request_target(r) for r in requests["with"]],
                             [MANIFEST_TARGET, target("data.pak")])


if __name__ == "__main__":
    unittest.main()
