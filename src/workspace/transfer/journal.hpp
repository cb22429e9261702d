// The upload journal: one JSON-lines file per content hash in the cache directory's
// `uploads` subdirectory, naming the server-side multipart upload and every part the store
// has acknowledged, so that a later upload of the same content sends only what is missing.
#pragma once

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
// where its file system keeps them. Waits run without the GIL and end on Ctrl-C or a stop
// of the pool the caller works for (KeyboardInterrupt); nothing stays held after the call.
// A thread that holds one journal, or works for a call that holds one (a task of its pools),
// never waits for another (user code run inside a hold may upload another content): it takes
// it when free at once, and else goes on without it.
class JournalHold {
  public:
    explicit JournalHold(const py::object& journal);
    ~JournalHold();
    JournalHold(const JournalHold&) = delete;
    JournalHold& operator=(const JournalHold&) = delete;

    // The journal was deleted while held: the lock moves to the file at its path, which the
    // next write creates and another process could otherwise lock meanwhile.
    void renew();

  private:
    std::shared_ptr<content_lock::Gates> gates_;  // null: no hold (a journal that is no path)
    std::string path_;
    bool entered_ = false;  // the gate counts an entry of this hold
    // This hold took the journal; a nested one (the thread held it already) takes nothing more.
    bool owner_ = false;
    bool waits_ = false;  // it may wait for the file lock: the thread held no other journal
    content_lock::FileLock file_;
    std::optional<interrupt::TaskScope> scope_;  // while held: the thread's work is this hold's

    void leave() noexcept;
};

void define_upload_journal(py::module_& m);  // _upload_journal_dir, _read_journal_state

}  // namespace brivel::workspace
