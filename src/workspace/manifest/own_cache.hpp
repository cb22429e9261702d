// The module's own cache directory (hash cache, upload journals) is never part of a
// manifest: a walk that would enter it leaves it out, as the default patterns leave out
// .brivel_cache, whatever its name. Its files change while a sync reads the manifest's.
#pragma once

#include <optional>
#include <string>

#include "common/py.hpp"
#include "core/dirwalk.hpp"

namespace brivel::workspace {

// The relative path (base and path below, as the walk names it) under which a walk of the
// directory `dir` (file-system bytes) with base `base` meets the cache directory, when that
// one lies below `dir`: real paths compared, symbolic links resolved. nullopt otherwise, or
// when the cache directory cannot be told. With the GIL; `decode` as the walk decodes.
std::optional<glob::Text> own_cache_rel(const std::string& dir, const glob::Text& base, const dirwalk::Decoder& decode);

// A walk's matcher that also ignores the cache directory's relative path, when it has one.
class SkipOwnCache : public dirwalk::Matcher {
  public:
    SkipOwnCache(dirwalk::Matcher& inner, const std::optional<glob::Text>& cache) : inner_(inner), cache_(cache) {}
    bool ignored(glob::View rel) override { return (cache_ && rel == *cache_) || inner_.ignored(rel); }
    bool by_path_alone() const override { return inner_.by_path_alone(); }

  private:
    dirwalk::Matcher& inner_;
    const std::optional<glob::Text>& cache_;
};

}  // namespace brivel::workspace
