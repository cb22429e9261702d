__version__: str

class TrustStoreError(Exception):
    """A trust store that cannot be loaded (SSL_CERT_FILE, SSL_CERT_DIR or the HTTP client's own
    bundle): raised at the first TLS connection that needs it, never retried. The loader's own
    error is its ``__context__`` (and its ``__cause__`` unless re-raised ``from None``)."""
