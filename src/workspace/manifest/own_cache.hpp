// What the module writes in its cache directory (the hash cache, the upload journals) is
// never part of a manifest: those files change while a sync reads the manifest's. Only
// those folders are left out, wherever the cache directory lies: a project folder named as
// the cache (the walked root itself, or a folder of sources) keeps all its other files.
#pragma once

#include <algorithm>
#include <vector>

#include "common/py.hpp"
#include "core/dirwalk.hpp"

namespace brivel::workspace {

// Where a walk meets the module's own folders: the relative paths (base and path below, as
// the walk names them) of those that lie below the walked directory, or `all` when the
// walked directory lies inside one of them; and their identities, for a walk that follows
// links (apply(), which may meet them under any name).
struct OwnCache {
    bool all = false;
    std::vector<glob::Text> rels;
    std::vector<std::pair<dev_t, ino_t>> ids;

    void apply(dirwalk::Options& options) const { options.never_enter = ids; }
};

// For a walk of the directory `dir` (file-system bytes) with base `base`: real paths
// compared, symbolic links resolved. Nothing when the cache directory cannot be told or is
// missing; a name where something other than a folder lies is not the module's (it cannot
// write there). With the GIL; `decode` as the walk decodes.
OwnCache own_cache_in(const std::string& dir, const glob::Text& base, const dirwalk::Decoder& decode);

// A walk's matcher that also ignores the module's own folders.
class SkipOwnCache : public dirwalk::Matcher {
  public:
    SkipOwnCache(dirwalk::Matcher& inner, const OwnCache& cache) : inner_(inner), cache_(cache) {}
    bool ignored(glob::View rel) override {
        return cache_.all || std::find(cache_.rels.begin(), cache_.rels.end(), rel) != cache_.rels.end() ||
               inner_.ignored(rel);
    }
    bool by_path_alone() const override { return inner_.by_path_alone(); }

  private:
    dirwalk::Matcher& inner_;
    const OwnCache& cache_;
};

}  // namespace brivel::workspace
