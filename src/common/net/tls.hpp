// The TLS context that every HTTP client of the modules verifies servers with. Loading a trust
// store costs tens of milliseconds, more than a small request itself: a process loads it once
// for each trust setting of the environment and hands the same context to each client built,
// as its `verify`, whichever of the three modules builds it. The modules link this code each
// on its own: what they share (the context of the current setting, the lock of the loads, the
// classes, what a fork waits for) is the process's native state (common/process.hpp).
#pragma once

#include "common/py.hpp"

namespace brivel::net {

// The context that the HTTP client (module `httpx`) would make for a client built now with
// its default `verify=True` and `trust_env=True`: trusting the authorities of SSL_CERT_FILE
// when that is set and not empty, else of the directory SSL_CERT_DIR, else the client's own
// bundle (certifi), with the key log file of SSLKEYLOGFILE; the peer's certificate and name
// are verified. Made when first asked for and kept while the environment names the same
// files and one stat() of the file (or directory) finds the same size, modification time and
// inode: a client built after a change, or after the bundle was rewritten in place, gets a
// context made for what is there now. A child of fork() makes its own. GIL held.
//
// The store is loaded when the context's first TLS connection is made (a client that only
// speaks plain HTTP never loads it). A store that cannot be loaded (a missing file or
// directory, a file without a certificate, a FIFO) fails that connection with
// brivel.TrustStoreError, which names the file and the variable it came from, its cause the
// loader's error: not an OSError, so no retry takes it for a network failure. The next
// connection tries again. A Ctrl-C that arrives on the main thread while it loads a store is
// raised when the load ends: the load reads local files only (a bundle of a few hundred
// authorities takes tens of milliseconds, a very large one about a second).
//
// Forks: OpenSSL takes process-wide locks of its own while it loads a store, makes a context
// or computes a step of a handshake; a child forked while another thread held one would hang
// in its first handshake. So each of those is counted as OpenSSL's work, which a fork waits
// for (core/at_fork.hpp, Rank::tls): at most 5 s, with the GIL released. A handshake is driven
// a step at a time on a socket that does not block, and waits for its peer between steps,
// outside OpenSSL: a fork never waits for the network. In a child forked after that wait ran
// out while another thread loaded a context's store, that context's connections fail with
// RuntimeError: a client made in the child has a context of its own.
//
// Its ALPN protocols are http/1.1, set before it is handed out. The HTTP client sets them on
// its context at every connection it opens, while other threads may be making connections
// from that context without the GIL; setting the protocols it already has changes nothing.
py::object tls_context();

// Makes brivel.TrustStoreError on the package, when no module of the process has made it yet.
// Each module does so as it is imported, so the class is there before any client is built.
void define_trust_store_error();

}  // namespace brivel::net
