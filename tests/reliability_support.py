"""Shared pieces of the reliability tests: a small fast embedding client, the
record shapes of the agent files, and strict readers that tell a complete,
well-formed file from a damaged one."""
import hashlib
import json
import math
import errno
import os
import subprocess

MEMORY_KEYS = ["id", "content", "lossless_restatement", "memory_type", "keywords", "persons",
               "entities", "topic", "importance", "metadata", "agent_id", "created_at",
               "updated_at"]
DOCUMENT_KEYS = ["id", "filename", "content", "folder", "content_type", "size_bytes",
                 "description", "tags", "metadata", "agent_id", "created_at", "updated_at"]
LOG_KEYS = ["id", "agent_id", "log_type", "action", "resource_type", "resource_id", "actor_type",
            "actor_id", "details", "created_at"]
LIST_KEYS = {"memories": MEMORY_KEYS, "documents": DOCUMENT_KEYS, "logs": LOG_KEYS,
             "checkpoints": None}


class TinyClient:
    """Deterministic 16-dimensional embeddings, cheap enough for tight loops."""

    dimension = 16

    def __init__(self):
        self._cache = {}

    def embed(self, text):
        digest = hashlib.sha256(text.encode("utf-8", "surrogatepass")).digest()
        return [b / 255.0 - 0.5 for b in digest[: self.dimension]]

    def embed_batch(self, texts):
        return [self.embed(t) for t in texts]

    def cosine_similarity(self, a, b):
        dot = sum(x * y for x, y in zip(a, b))
        na = math.sqrt(sum(x * x for x in a))
        nb = math.sqrt(sum(y * y for y in b))
        return dot / (na * nb) if na and nb else 0.0


def read_strict(path):
    """The file's JSON value, read as the product reads it (UTF-8, no BOM)."""
    with open(path, "rb") as f:
        data = f.read()
    return json.loads(data.decode("utf-8"))


def check_record_list(path, kind):
    """The list in `path`, after checking that every element is a complete
    record of its kind (every key, in order)."""
    value = read_strict(path)
    assert isinstance(value, list), f"{path}: not a list"
    keys = LIST_KEYS[kind]
    for i, rec in enumerate(value):
        assert isinstance(rec, dict), f"{path}[{i}]: not a map"
        if keys is not None:
            assert list(rec)[: len(keys)] == keys, f"{path}[{i}]: incomplete record {list(rec)}"
    return value


def check_vector_file(path, dimension):
    """The map in `path` after checking that every value is a full vector."""
    value = read_strict(path)
    assert isinstance(value, dict), f"{path}: not an object"
    for key, vec in value.items():
        assert isinstance(vec, list) and len(vec) == dimension, f"{path}[{key}]: damaged vector"
        assert all(isinstance(x, float) for x in vec), f"{path}[{key}]: not floats"
    return value


def snapshot(folder):
    """Every file below `folder` with its bytes (relative path -> bytes)."""
    out = {}
    for dirpath, _dirs, files in os.walk(folder):
        for name in files:
            p = os.path.join(dirpath, name)
            with open(p, "rb") as f:
                out[os.path.relpath(p, folder)] = f.read()
    return out



def mount(*args):
    return subprocess.run(["mount", *args], capture_output=True).returncode == 0


def umount(path):
    subprocess.run(["umount", "-l", str(path)], capture_output=True)


def fill_disk(path):
    """Writes into `path` until the file system has no byte left."""
    with open(path, "wb", buffering=0) as f:
        for size in (1 << 16, 1 << 12, 1 << 8, 1):
            while True:
                try:
                    f.write(b"\0" * size)
                except OSError as e:
                    assert e.errno == errno.ENOSPC
                    break
