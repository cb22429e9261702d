#include "core/at_fork.hpp"

#include <pthread.h>

#include <algorithm>
#include <new>

namespace brivel::at_fork {
namespace {

// The registry whose handlers this copy of the code installed: pthread_atfork handlers take no
// argument. Set once, before the handlers are installed; the registry is never destroyed (a
// fork during the interpreter's exit still finds it).
Registry* installed = nullptr;

void run_prepare() noexcept { installed->prepare(); }
void run_parent() noexcept { installed->parent(); }
void run_child() noexcept { installed->child(); }

Registry* adopted = nullptr;

}  // namespace

void Registry::add(const Native& part) {
    std::lock_guard<std::mutex> hold(m_);
    for (const Native& p : parts_)
        if (p.owner == part.owner) return;
    // Kept in rank order; among equal ranks, in the order of registration.
    auto at = std::upper_bound(parts_.begin(), parts_.end(), part,
                               [](const Native& a, const Native& b) { return a.rank < b.rank; });
    parts_.insert(at, part);
    if (!installed_) {
        installed = this;
        ::pthread_atfork(&run_prepare, &run_parent, &run_child);
        installed_ = true;
    }
}

void Registry::prepare() noexcept {
    m_.lock();
    for (const Native& p : parts_)
        if (p.prepare) p.prepare();
}

void Registry::parent() noexcept {
    for (auto p = parts_.rbegin(); p != parts_.rend(); ++p)
        if (p->parent) p->parent();
    m_.unlock();
}

void Registry::child() noexcept {
    for (auto p = parts_.rbegin(); p != parts_.rend(); ++p)
        if (p->child) p->child();
    // Only the forking thread is left, and it held the lock: a new one, the old never
    // destroyed.
    ::new (static_cast<void*>(&m_)) std::mutex();
}

void adopt(Registry* process_wide) noexcept {
    if (process_wide) adopted = process_wide;
}

Registry& registry() {
    if (adopted) return *adopted;
    static Registry* const own = new Registry;  // never destroyed, as the process's one
    return *own;
}

void add(const Native& part) { registry().add(part); }

}  // namespace brivel::at_fork
