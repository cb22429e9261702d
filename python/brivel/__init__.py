"""brivel: hand work from a Python program to remote Linux VMs of a cloud service.

The native core lives in three extension modules, each imported on its own:
``brivel.workspace``, ``brivel.spillbox`` and ``brivel.overflow``.
"""

__version__ = "0.1.0"


class TrustStoreError(Exception):
    """A trust store that cannot be loaded: the file that SSL_CERT_FILE names (or the directory
    of SSL_CERT_DIR, or the HTTP client's own bundle when neither is set) is missing, holds no
    certificate or cannot be read. Raised at the first TLS connection that needs the store,
    and never retried: it is a setting to correct, not a network failure. The message names
    the file and the variable; the cause is the loader's own error."""

    # The HTTP client re-raises a connection's error "from None", which clears the cause set
    # where the store failed to load: the cause last given is kept here too, and stands in
    # for the cleared one.
    @property
    def __cause__(self):
        cause = BaseException.__cause__.__get__(self)
        return self.__dict__.get("_cause") if cause is None else cause

    @__cause__.setter
    def __cause__(self, value):
        BaseException.__cause__.__set__(self, value)
        self.__dict__["_cause"] = value
