/*
 * Looks up the cache directory from the environment on every call, so a changed BRIVEL_CACHE_DIR
 * takes effect at once, and creates named subdirectories below it.
 */
#include "workspace/cache_dir.hpp"

#include "common/args.hpp"
#include "common/errors.hpp"
#include "common/ns.hpp"

namespace brivel::workspace {

py::object cache_base() {
    py::object env = ns::get("os").attr("environ").attr("get")("BRIVEL_CACHE_DIR");
    py::object Path = ns::get("Path");
    // Through truthy, an empty BRIVEL_CACHE_DIR counts as unset.
    return args::truthy(env) ? Path(env) : divide(Path.attr("home")(), py::str(".brivel_cache"));
}

py::object cache_subdir(const char* name) {
    py::object dir = divide(cache_base(), py::str(name));
    errors::best_effort([&] { dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true); });
    return dir;
}

}  // namespace brivel::workspace
