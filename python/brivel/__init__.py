"""brivel: hand work from a Python program to remote Linux VMs of a cloud service.

The native core lives in three extension modules, each imported on its own:
``brivel.workspace``, ``brivel.spillbox`` and ``brivel.overflow``.
"""

__version__ = "0.1.0"


class TrustStoreError(Exception):
    """A trust store that cannot be loaded: the file that SSL_CERT_FILE names (or the directory
    of SSL_CERT_DIR, or the HTTP client's own bundle when neither is set) is missing, holds no
    certificate or cannot be read. Raised at the first TLS connection that needs the store, and
    never retried: it is a setting to correct, not a network failure. The message names the
    file and the variable. The loader's own error is its ``__context__``, and its ``__cause__``
    unless a layer re-raised it ``from None`` (the HTTP client's connection pool does), which
    clears only the cause."""
