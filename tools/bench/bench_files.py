"""The benchmarks' files: bodies of pseudo-random bytes, the same for the same seed, a file
changed in a few places, and the SHA-256 of a file, each read and written in blocks so that a
file of hundreds of MiB costs no more memory than a block."""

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


def edits(size, seed, counts, lengths):
    """Changes spread over a file of `size` bytes: (offset, kind, length) in order, one in each
    equal span of the file at a random place within it. `counts` and `lengths` give, for
    overwrites, insertions and deletions in that order, how many and how long."""
    generator = random.Random(seed)
    names = ("overwrite", "insert", "delete")
    kinds = [kind for kind, count in zip(names, counts) for _ in range(count)]
    generator.shuffle(kinds)
    span = size // len(kinds)
    length_of = dict(zip(names, lengths))
    return [(i * span + generator.randrange(span - max(lengths)), kind, length_of[kind])
            for i, kind in enumerate(kinds)]


def write_changed(source, changes, target, seed):
    """Writes `source` with `changes` (as edits() makes them) applied to `target`, streaming;
    returns its SHA-256. New bytes are pseudo-random, the same for the same seed."""
    generator = random.Random(seed)
    digest = hashlib.sha256()

    def put(out, data):
        digest.update(data)
        out.write(data)

    with open(source, "rb") as inp, open(target, "wb") as out:
        at = 0
        for offset, kind, length in changes:
            while at < offset:
                data = inp.read(min(BLOCK, offset - at))
                put(out, data)
                at += len(data)
            if kind == "overwrite":
                put(out, generator.randbytes(length))
                inp.seek(length, os.SEEK_CUR)
                at += length
            elif kind == "insert":
                put(out, generator.randbytes(length))
            else:
                inp.seek(length, os.SEEK_CUR)
                at += length
        while data := inp.read(BLOCK):
            put(out, data)
    return digest.hexdigest()
