"""Stand-ins for the code folder view's tests: a code-context store and an
object store that record what they are asked."""
import pathlib


class FakeStore:
    """Answers the calls the folder view makes, from plain lists."""

    def __init__(self, root, contexts=None, sessions=None):
        self.root_path = pathlib.Path(root)
        self.lists = {"file_contexts": list(contexts or []), "coding_sessions": list(sessions or [])}
        self.calls = []
        self.stored = []
        self.deleted = []
        self.delete_answer = None

    def _load_agent_data(self, agent_id, kind):
        self.calls.append(("load", agent_id, kind))
        return self.lists[kind]

    def get_stats(self, agent_id):
        return {"agent": agent_id, "nested": {"é": [1, 2.5]}}

    def get_token_savings_report(self, agent_id):
        return {"saved": 7}

    def store_file_context(self, **kwargs):
        self.stored.append(kwargs)
        return {"context_id": f"ctx{len(self.stored)}"}

    def delete_context(self, **kwargs):
        self.deleted.append(kwargs)
        if self.delete_answer is not None:
            return self.delete_answer
        before = len(self.lists["file_contexts"])
        self.lists["file_contexts"] = [c for c in self.lists["file_contexts"] if c.get("id") != kwargs["context_id"]]
        return {"deleted_count": before - len(self.lists["file_contexts"])}


class FakeDag:
    """An object store that records its calls; `fail` names calls that raise."""

    def __init__(self, log=None, fail=()):
        self.calls = []
        self.agent = None
        self.log_entries = log if log is not None else []
        self.fail = set(fail)
        self.commit_answer = "c0ffee" * 6

    def _step(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        if name in self.fail:
            raise RuntimeError(name + " failed")

    def set_agent(self, agent_id):
        self._step("set_agent", agent_id)
        self.agent = agent_id

    def log(self, limit=10):
        self._step("log", limit=limit)
        return self.log_entries

    def reset(self):
        self._step("reset")

    def add(self, **kwargs):
        self._step("add", **kwargs)
        return "blob"

    def commit(self, message, author=None):
        self._step("commit", message=message, author=author)
        return self.commit_answer

    def export_state(self, sha):
        self._step("export_state", sha)
        return {"commit": sha, "agent": self.agent}

    def diff(self, a, b):
        self._step("diff", a, b)
        return {"from": a, "to": b}


def context(cid, name, language="python", **extra):
    rec = {"id": cid, "file_name": name, "file_path": "src/" + name, "language": language,
           "content": "print(1)\n", "content_hash": "h" + cid, "line_count": 1, "size_bytes": 9,
           "token_estimate": 2, "access_count": 0, "created_at": "2024-01-01T00:00:00",
           "last_accessed_at": "2024-01-02T00:00:00", "keywords": ["k"]}
    if language is None:
        del rec["language"]
    rec.update(extra)
    return rec
