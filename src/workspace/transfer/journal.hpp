// The upload journal: one JSON-lines file per content hash in the cache directory's
// `uploads` subdirectory, naming the server-side multipart upload and every part the store
// has acknowledged, so that a later upload of the same content sends only what is missing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/interrupt.hpp"
#include "common/py.hpp"
#include "core/content_lock.hpp"

namespace brivel::workspace {

// One upload call's exclusive use of the journal of its content: the journal names a single
// server-side upload, so a second upload of the same content waits for the first, and then
// finds it stored, resumes it or starts afresh, as the journal it finds says. Within the
// process the wait is a gate per journal; across processes an flock on the journal file,
// where its file system keeps them (where it refuses them, the gate alone serves: threads
// take turns, processes do not). Waits run without the GIL and end on Ctrl-C or a stop of the
// pool the caller works for (KeyboardInterrupt); nothing stays held after the call.
// A thread that holds one journal, or works for a call that does (a task of its pools),
// never waits for another (user code run inside a hold may upload another content): it takes
// it when free at once, and else goes on without it. So does a call nested in a hold of the
// same journal. A call without the hold uploads without the journal: it neither resumes,
// writes nor removes it, since the holder may be sending the upload it names. Neither does a
// child forked during the hold.
//
// Only a hold that has the file lock may abort the upload a journal names: where the file
// system refuses locks, another process may be sending it at that very moment.
class JournalHold {
  public:
    // Without `wait`, the journal is taken only when no thread or process holds it.
    explicit JournalHold(const py::object& journal, bool wait = true);
    ~JournalHold();
    JournalHold(const JournalHold&) = delete;
    JournalHold& operator=(const JournalHold&) = delete;

    // The call holds the journal (in this process: not in a child forked since).
    bool held() const noexcept;
    // It holds the journal's file lock too: no other process can be using the journal.
    bool locked() const noexcept;
    // What the call's attempts use as their journal: the journal while it is held, or when
    // it is no path (no hold can be taken; it is used as given); else None.
    py::object journal() const;

    // The journal was deleted while held: the lock moves to the file at its path, which the
    // next write creates and another process could otherwise lock meanwhile.
    void renew();

  private:
    py::object journal_;
    std::shared_ptr<content_lock::Gates> gates_;  // null: no hold (a journal that is no path)
    std::string path_;
    bool entered_ = false;  // the gate counts an entry of this hold
    // This hold took the journal; a nested one (the thread held it already) takes nothing more.
    bool owner_ = false;
    std::uint64_t generation_ = 0;  // content_lock::generation() when it was taken
    bool waits_ = false;  // it may wait for the file lock: the thread held no other journal
    bool wait_ = true;    // the caller lets it wait at all
    content_lock::FileLock file_;
    std::optional<interrupt::TaskScope> scope_;  // while held: the thread's work is this hold's

    void leave() noexcept;
};

// An attempt reads, writes and removes `journal` only when this is true: it is not None, and
// it is not the journal of a hold that this thread took before a fork (the child goes on
// with the upload, without the journal).
bool journal_usable(py::handle journal);

// An attempt may abort the upload that `journal` names, or that it resumed from it: the
// journal is this thread's hold's, with its file lock, or one of its caller's own (which the
// caller answers for). Not when it is None.
bool journal_locked(py::handle journal);

// The file as a journal's header records it, the one whose upload the journal names: its
// absolute path, as text (bytes that are no UTF-8 escaped as os.fsdecode does); None for
// a path that gives none.
py::object journal_file(py::handle path);

void define_upload_journal(py::module_& m);  // _upload_journal_dir, _read_journal_state

}  // namespace brivel::workspace
