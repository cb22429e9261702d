#include "workspace/manifest/own_cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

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

// `path` is `top` or lies below it.
bool at_or_below(const std::string& path, const std::string& top) {
    if (path.compare(0, top.size(), top) != 0) return false;
    return path.size() == top.size() || top == "/" || path[top.size()] == '/';
}

}  // namespace

OwnCache own_cache_in(const std::string& dir, const glob::Text& base, const dirwalk::Decoder& decode) {
    OwnCache out;
    std::string cache;
    try {
        cache = fspath::encode(cache_base()).bytes;
    } catch (py::error_already_set&) {
        return out;  // no cache directory can be told (no home): none is written either
    }
    std::optional<std::string> real_dir, real_cache;
    std::vector<std::string> folders;  // the real paths of the module's folders
    {
        gil::Release nogil;  // the file system may be a network or user-space one
        real_dir = real_path(dir);
        real_cache = real_path(cache);
        if (real_dir && real_cache) {
            for (const char* name : kOwnFolders) {
                std::string folder = *real_cache == "/" ? "/" : *real_cache + "/";
                folder += name;
                // The module writes into a folder there, made when missing; a file or a
                // pipe there is someone else's.
                struct stat st {};
                if (::stat(folder.c_str(), &st) == 0 ? !S_ISDIR(st.st_mode) : errno != ENOENT) continue;
                if (S_ISDIR(st.st_mode)) out.ids.emplace_back(st.st_dev, st.st_ino);
                // A folder that is a link is met by its name and, links followed, at its target.
                std::optional<std::string> target = real_path(folder);
                if (target && *target != folder) folders.push_back(std::move(*target));
                folders.push_back(std::move(folder));
            }
        }
    }
    if (!real_dir || !real_cache) return out;
    for (const std::string& folder : folders) {
        if (at_or_below(*real_dir, folder)) {
            out.all = true;  // the walk is inside the module's own folder
            return out;
        }
        if (!at_or_below(folder, *real_dir)) continue;
        // As the walk names it: the base, then the directories above with each "\" as "/",
        // then the name as it is.
        std::string below = folder.substr(*real_dir == "/" ? 1 : real_dir->size() + 1);
        const std::size_t name_at = below.rfind('/');
        if (name_at != std::string::npos)
            for (std::size_t i = 0; i < name_at; ++i)
                if (below[i] == '\\') below[i] = '/';
        glob::Text rel = base;
        if (!rel.empty()) rel += U'/';
        decode(below, rel);
        out.rels.push_back(std::move(rel));
    }
    return out;
}

}  // namespace brivel::workspace
