"""What the library shows a user, its errors and its own log lines, must not carry the query
of a presigned URL: that query is the URL's signature."""


def shown(exc=None, records=()) -> list[str]:
    """The texts shown: the message of `exc` and of every error chained to it, and the
    messages of the log records of the library's own loggers (those under "brivel")."""
    texts, seen = [], set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        texts.append(f"{type(exc).__name__}: {exc}")
        exc = exc.__cause__ or exc.__context__
    texts += [r.getMessage() for r in records if r.name.split(".")[0] == "brivel"]
    return texts


def assert_no_signature(cloud, exc=None, records=()) -> None:
    tokens = cloud.signatures()
    assert tokens, "no presigned URL was handed out"
    for text in shown(exc, records):
        assert "sig=" not in text and not any(t in text for t in tokens), text
