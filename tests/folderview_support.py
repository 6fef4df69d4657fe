"""Shared pieces of the folder-view tests."""


class RecordingStore:
    """A host store that records every call and answers with fixed values."""

    def __init__(self, answer="new-id"):
        self.answer = answer
        self.calls = []

    def __getattr__(self, name):
        def op(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name.startswith("count_"):
                return {"episodic": 3, "semantic": 1, "knowledge": 2, "references": 5}.get(args[1], 0)
            if name.startswith("list_"):
                return []
            return self.answer
        return op
