/*
 * Tells whether a directory sits on local storage, and caches the answers. classify_dir stats the
 * directory and its file system and checks the f_type with local_fs_type. DirKinds::find returns a
 * cached answer younger than the ttl, or stores `pending` on a miss so that only the missing
 * caller classifies while others see `pending`. That caller then stores its result with remember.
 */
#include "core/fskind.hpp"

#include <sys/stat.h>
#include <sys/vfs.h>

namespace brivel::files {

bool local_fs_type(long long f_type) noexcept {
    // Only the low 32 bits are compared, so an f_type that was sign-extended from a 32-bit field
    // still matches.
    switch (static_cast<unsigned long long>(f_type) & 0xffffffffULL) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0xF2F52010:  // f2fs
        case 0x2FC12FC1:  // zfs
        case 0xCA451A4E:  // bcachefs
        case 0x3153464A:  // jfs
        case 0x52654973:  // reiserfs
        case 0x3434:      // nilfs2
        case 0x4D44:      // vfat
        case 0x2011BAB0:  // exfat
        case 0x482B:      // hfs+
        case 0x9660:      // iso9660
        case 0x15013346:  // udf
        case 0x73717368:  // squashfs
        case 0xE0F5E1E2:  // erofs
        case 0x01021994:  // tmpfs
        case 0x858458F6:  // ramfs
        case 0x794C7630:  // overlay
            return true;
        default:
            return false;
    }
}

// "/a/b/c" gives "/a/b", and "/c" gives "/" because its only slash is at 0. "/a/b/" gives empty
// because the name after its last slash is empty.
std::string_view parent_of(std::string_view path) noexcept {
    if (path.empty() || path.front() != '/') return {};
    const std::size_t slash = path.rfind('/');
    const std::string_view name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return {};
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

DirKind classify_dir(const char* dir) {
    struct stat st {};
    struct statfs fs {};
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || ::statfs(dir, &fs) != 0) return {};
    if (!local_fs_type(static_cast<long long>(fs.f_type))) return {DirKind::other, st.st_dev};
    return {DirKind::local, st.st_dev};
}

DirKind DirKinds::find(std::string_view dir, Clock::time_point now) {
    if (dir.empty()) return {};
    auto it = entries_.find(dir);
    // An entry stamped later than `now` is treated as stale.
    if (it != entries_.end() && now - it->second.at < ttl_ && now >= it->second.at) return it->second.kind;
    remember(dir, {DirKind::pending, 0}, now);
    return {};
}

void DirKinds::remember(std::string_view dir, DirKind kind, Clock::time_point now) {
    if (dir.empty()) return;
    if (kind.kind == DirKind::unknown) {
        // No answer: the next caller tries again.
        if (auto it = entries_.find(dir); it != entries_.end()) entries_.erase(it);
        return;
    }
    // Once full, the whole map is dropped, even when `dir` is already in it.
    if (entries_.size() >= kMaxEntries) entries_.clear();
    auto it = entries_.find(dir);
    if (it != entries_.end())
        it->second = Entry{kind, now};
    else
        entries_.emplace(std::string(dir), Entry{kind, now});
}

}  // namespace brivel::files
