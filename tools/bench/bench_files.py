"""The benchmarks' files: bodies of pseudo-random bytes, the same for the same seed, and the
SHA-256 of a file, each read and written in blocks so that a file of hundreds of MiB costs no
more memory than a block."""

import hashlib
import os
import random

BLOCK = 8 * 1024 * 1024


def write_random(path, size, seed):
    """Writes `size` pseudo-random bytes (the same for the same seed) to `path`, making its
    folder when missing, and returns their SHA-256."""
    generator = random.Random(seed)
    digest = hashlib.sha256()
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            block = generator.randbytes(min(left, BLOCK))
            digest.update(block)
            f.write(block)
            left -= len(block)
    return digest.hexdigest()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(BLOCK):
            digest.update(block)
    return digest.hexdigest()
