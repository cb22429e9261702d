// The TLS context that every HTTP client of a module verifies servers with. Loading a trust
// store costs tens of milliseconds, more than a small request itself: a module loads it once
// for each trust setting of the environment and hands the same context to each client it
// builds, as its `verify`.
#pragma once

#include "common/py.hpp"

namespace brivel::net {

// The context that the HTTP client (module `httpx`) would make for a client built now with
// its default `verify=True` and `trust_env=True`: trusting the authorities of SSL_CERT_FILE
// when that is set and not empty, else of the directory SSL_CERT_DIR, else the client's own
// bundle (certifi), with the key log file of SSLKEYLOGFILE; the peer's certificate and name
// are verified. Made when first asked for and kept while the environment names the same
// files; a client built after a change gets a context made for the new setting. A child of
// fork() makes its own. GIL held.
//
// The store is loaded when the context's first TLS connection is made (a client that only
// speaks plain HTTP never loads it); an error of the loading (a missing file, say) fails
// that connection, as the HTTP client's connection error caused by it, and the next one
// tries again. In a child forked while another thread loaded a context's store, that
// context's connections fail with RuntimeError: its store may stay locked there.
//
// Its ALPN protocols are http/1.1, set before it is handed out. The HTTP client sets them on
// its context at every connection it opens, while other threads may be making connections
// from that context without the GIL; setting the protocols it already has changes nothing.
py::object tls_context();

}  // namespace brivel::net
