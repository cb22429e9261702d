#include "workspace/manifest/own_cache.hpp"

#include <climits>
#include <cstdlib>
#include <memory>

#include "common/fspath.hpp"
#include "common/gil.hpp"
#include "workspace/cache_dir.hpp"

namespace brivel::workspace {

namespace {

std::optional<std::string> real_path(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

}  // namespace

std::optional<glob::Text> own_cache_rel(const std::string& dir, const glob::Text& base, const dirwalk::Decoder& decode) {
    std::string cache;
    try {
        cache = fspath::encode(cache_base()).bytes;
    } catch (py::error_already_set&) {
        return std::nullopt;  // no cache directory can be told (no home): none is written either
    }
    std::optional<std::string> real_dir, real_cache;
    {
        gil::Release nogil;  // the file system may be a network or user-space one
        real_dir = real_path(dir);
        real_cache = real_path(cache);
    }
    if (!real_dir || !real_cache) return std::nullopt;
    const std::string prefix = *real_dir == "/" ? *real_dir : *real_dir + "/";
    if (real_cache->size() <= prefix.size() || real_cache->compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    // As the walk names it: the base, then the directories above with each "\" as "/", then
    // the name as it is.
    std::string below = real_cache->substr(prefix.size());
    const std::size_t name_at = below.rfind('/');
    if (name_at != std::string::npos)
        for (std::size_t i = 0; i < name_at; ++i)
            if (below[i] == '\\') below[i] = '/';
    glob::Text rel = base;
    if (!rel.empty()) rel += U'/';
    decode(below, rel);
    return rel;
}

}  // namespace brivel::workspace
