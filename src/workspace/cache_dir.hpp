// The user's cache directory: BRIVEL_CACHE_DIR when set and not empty, else .brivel_cache in
// the home directory, looked up at each use.
#pragma once

#include <array>

#include "common/py.hpp"

namespace brivel::workspace {

// The folders the module writes in the cache directory: the hash cache (its documents and
// their temporary files) and the upload journals. Nothing else there is the module's own.
inline constexpr const char* kHashCacheFolder = "hashcache";
inline constexpr const char* kUploadsFolder = "uploads";
inline constexpr std::array<const char*, 2> kOwnFolders{kHashCacheFolder, kUploadsFolder};

// The Path of the cache directory itself, as it is named now (not resolved, not created).
py::object cache_base();

// The Path of subdirectory `name` of the cache directory, created with its parents when
// missing; a failure to create it is ignored (later writes fail and are ignored in turn).
py::object cache_subdir(const char* name);

}  // namespace brivel::workspace
