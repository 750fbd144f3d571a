"""Code signing with the throw-away signing authority that tools/make-test-ca.sh makes (default
build/test-ca), for the tests and the demo."""

import os
import subprocess

# The certificates make-test-ca.sh makes, all with the same subject: "publisher" is the one the
# builds under test trust; "impostor" is self-signed; "stranger" comes from an unknown root.
SIGNERS = ("publisher", "impostor", "stranger")


def sign(exe, out, ca_dir, signer="publisher"):
    """Writes `exe` signed (SHA-256) with the certificate `signer` of the authority in `ca_dir`
    to `out`, replacing any file there."""
    if signer not in SIGNERS:
        raise ValueError("no certificate %r in the test signing authority" % signer)
    if os.path.exists(out):
        os.remove(out)
    subprocess.run(["osslsigncode", "sign", "-certs", os.path.join(ca_dir, "chain-%s.pem" % signer),
                    "-key", os.path.join(ca_dir, "%s.key" % signer), "-h", "sha256",
                    "-in", exe, "-out", out],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)
