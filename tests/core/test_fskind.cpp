#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "check.hpp"
#include "temp_file.hpp"
#include "core/fskind.hpp"

using namespace brivel;
using files::DirKind;

TEST(local_fs_types) {
    for (long long t : {0xEF53LL, 0x58465342LL, 0x9123683ELL, 0x01021994LL, 0x794C7630LL})
        CHECK(files::local_fs_type(t));
    // FUSE, NFS, SMB2, CIFS, Lustre, 9p, ceph, and a type never heard of.
    for (long long t : {0x65735546LL, 0x6969LL, 0xFE534D42LL, 0xFF534D42LL, 0x0BD00BD0LL, 0x01021997LL,
                        0x00C36400LL, 0x12345678LL})
        CHECK(!files::local_fs_type(t));
    // statfs's f_type is a signed word on some ABIs: the high bit set gives a negative one.
    CHECK(files::local_fs_type(static_cast<int>(0x9123683EU)));
}

TEST(parent_of_a_plain_name_only) {
    CHECK(files::parent_of("/a/b/c.txt") == "/a/b");
    CHECK(files::parent_of("/c.txt") == "/");
    CHECK(files::parent_of("/a//c") == "/a/");
    for (const char* p : {"", "c.txt", "a/b/c", "/a/b/", "/a/b/.", "/a/b/..", "/"})
        CHECK(files::parent_of(p).empty());
}

TEST(classify_a_directory) {
    // Whatever /tmp is here, its answer names its device.
    struct stat st {};
    CHECK_EQ(::stat("/tmp", &st), 0);
    DirKind k = files::classify_dir("/tmp");
    CHECK(k.kind != DirKind::unknown);
    CHECK_EQ(k.dev, st.st_dev);
    CHECK(files::classify_dir("/dev/shm").kind == DirKind::local);  // tmpfs
    check::TempDir empty;
    CHECK(files::classify_dir(empty.at("no/such/dir").c_str()).kind == DirKind::unknown);
    CHECK(files::classify_dir("/proc/self/exe").kind == DirKind::unknown);  // no directory
    CHECK(files::classify_dir("/proc").kind == DirKind::other);
}

TEST(dir_kinds_answer_for_a_while_only) {
    using namespace std::chrono_literals;
    files::DirKinds kinds(2s);
    const auto t0 = files::DirKinds::Clock::now();
    // The first to ask classifies; the others wait for no answer meanwhile.
    CHECK(kinds.find("/a", t0).kind == DirKind::unknown);
    CHECK(kinds.find("/a", t0).kind == DirKind::pending);
    kinds.remember("/a", {DirKind::local, 7}, t0);
    CHECK(kinds.find("/b", t0).kind == DirKind::unknown);
    kinds.remember("/b", {DirKind::other, 8}, t0);
    CHECK(kinds.find("/c", t0).kind == DirKind::unknown);
    kinds.remember("/c", {}, t0);  // no answer: asked again
    CHECK(kinds.find("/c", t0).kind == DirKind::unknown);
    CHECK(kinds.find("/a", t0 + 1s).kind == DirKind::local);
    CHECK_EQ(kinds.find("/a", t0 + 1s).dev, dev_t{7});
    CHECK(kinds.find("/b", t0 + 1s).kind == DirKind::other);
    CHECK(kinds.find("/a", t0 + 2s).kind == DirKind::unknown);  // stale: classified again
    CHECK(kinds.find("/a", t0 + 2s).kind == DirKind::pending);
    kinds.remember("/a", {DirKind::other, 9}, t0 + 2s);
    CHECK(kinds.find("/a", t0 + 3s).kind == DirKind::other);
    CHECK(kinds.find("/a", t0 + 1s).kind == DirKind::unknown);  // a clock never goes back
    CHECK(kinds.find("", t0).kind == DirKind::unknown);  // nothing to classify: never pending
    CHECK(kinds.find("", t0).kind == DirKind::unknown);
}

TEST(dir_kinds_stay_bounded) {
    files::DirKinds kinds;
    const auto t0 = files::DirKinds::Clock::now();
    for (int i = 0; i < 10000; ++i) kinds.remember("/d" + std::to_string(i), {DirKind::local, 1}, t0);
    CHECK(kinds.find("/d9999", t0).kind == DirKind::local);
    CHECK(kinds.find("/d0", t0).kind == DirKind::unknown);
}
