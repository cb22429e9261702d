// The uploads that an interrupted sync leaves open for a file edited since: its journal is
// kept per content, so no upload of the new content would ever look at it again.
#pragma once

#include "common/py.hpp"

namespace brivel::workspace {

// Before a sync of the BuiltManifest `built`, which sends the contents `wanted`: a journal
// of another content names an upload that this sync will not send when it was made for one
// of the sync's files (its header records the file, which holds another content now), or
// when its content is one of the sync's that the store has already. Such an upload is
// aborted through `client.multipart_abort(abort_endpoint, ...)` and its journal removed,
// only while the journal's lock is had at once: one that a thread or another process holds
// is in use, and one on a file system that refuses locks may be. Other journals (other
// syncs', or of the older form, which records no file) are left to an upload of their
// content. Best effort: an abort that fails keeps its journal, for the next sync, and ends
// the sweep (the store is out of reach); an interrupt ends it too.
void sweep_journals(py::handle client, py::handle built, const py::set& wanted, py::handle abort_endpoint);

}  // namespace brivel::workspace
