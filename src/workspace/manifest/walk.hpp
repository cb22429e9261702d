// _walk_tree: the lazy, size-capped walk of one directory tree.
#pragma once

#include "common/py.hpp"
#include "core/dirwalk.hpp"

namespace brivel::workspace {

void define_walk_tree(py::module_& m);

// The compiled ignore rules as the walk's matcher (no Python, no GIL needed).
class NativeRules : public dirwalk::Matcher {
  public:
    explicit NativeRules(const glob::RuleSet& rules) : rules_(rules) {}
    bool ignored(glob::View rel) override { return rules_.ignored(rel); }
    bool by_path_alone() const override { return true; }

  private:
    const glob::RuleSet& rules_;
};

// The generator type of the walk (not a module attribute).
void define_walk_type(py::module_& m);

// Whether `obj` is a walk made by the module's _walk_tree; if so, walk_step takes its next
// (path, relpath) without building the item tuple, as iterating it would. False at the end.
bool is_walk(py::handle obj);
bool walk_step(py::handle walk, py::object& path, py::object& relpath);

// The walk decodes names itself only where the interpreter's file-system encoding is
// UTF-8 with surrogateescape (always so on Linux unless a legacy locale is forced).
bool fs_encoding_is_utf8();

// Logs each directory `walker` left out since the last call, as an unreadable file is
// logged ("Skipping unreadable <dir>: <error>"), and forgets them.
void warn_left_out(dirwalk::Walker& walker);

// What a build tells the module's walks that count into its counter (its `accumulated`
// list) once their count passes the cap: whether it still does when the files that build
// will leave out are not counted. Asked on the thread that consumes the walk, while a Scope
// of the build is alive there.
class CapCheck {
  public:
    // True when the count passes `cap` with the files the build lists; the last file counted
    // is `path` (under `rel`), not yet yielded.
    virtual bool over(py::handle path, py::handle rel, py::handle cap) = 0;

    // Makes `check` the one asked by walks that count into `counter`, for its lifetime.
    class Scope {
      public:
        Scope(CapCheck& check, py::handle counter);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        CapCheck* check_;
        PyObject* counter_;
        Scope* previous_;
        friend class CapCheck;
    };
    // The check of the build whose counter is `counter`, or null.
    static CapCheck* of(py::handle counter);

  protected:
    ~CapCheck() = default;
};

// WorkspaceTooLargeError for the file `rel` that took the total over `cap`.
[[noreturn]] void raise_too_large(py::handle cap, py::handle rel);

}  // namespace brivel::workspace
