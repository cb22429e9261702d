// _resolve_manifest_files: stat pass with the hash cache, hash pass, cache rewrite.
#pragma once

#include <cstddef>
#include <vector>

#include "common/py.hpp"

namespace brivel::workspace {

void define_resolve_manifest_files(py::module_& m);

// While alive, the resolutions of the list `pending` (that very object) on this thread follow
// a symbolic link only for the items whose flag in `links` is set: the others were found as
// files of their own (by a walk that follows no link, or at a resolved path), and a link in
// their place now was swapped in since. Held by the step-by-step build around its resolution;
// any other list is resolved as given, links followed. Used with the GIL held, on one thread.
class LinkRule {
  public:
    LinkRule(py::handle pending, const std::vector<char>& links);
    ~LinkRule();
    LinkRule(const LinkRule&) = delete;
    LinkRule& operator=(const LinkRule&) = delete;

    // The innermost rule on this thread for `pending`, or null.
    static const LinkRule* find(py::handle pending);
    // Whether item `i` may be reached through a link (an item the rule does not know may).
    bool links(std::size_t i) const { return i >= links_.size() || links_[i] != 0; }

  private:
    PyObject* pending_;  // borrowed: the holder keeps the list
    const std::vector<char>& links_;
    const LinkRule* outer_;
};

}  // namespace brivel::workspace
