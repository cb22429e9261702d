/*
 * Tests the hashing helpers against known digests. It covers one-shot SHA-256 and MD5, their hex
 * and base64 forms, and strict base64 decoding back into a raw digest. It also covers a file hash
 * read in blocks that returns errno values, and an MD5 fed in pieces.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "check.hpp"
#include "temp_file.hpp"
#include "core/digest.hpp"

using namespace brivel;

TEST(sha256_known_vectors) {
    auto empty = digest::sha256("", 0);
    CHECK_EQ(digest::hex(empty.data(), empty.size()),
             "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    auto abc = digest::sha256("abc", 3);
    CHECK_EQ(digest::hex(abc.data(), abc.size()),
             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The base64 is taken over the raw digest bytes, not over the hex text.
    CHECK_EQ(digest::base64(abc.data(), abc.size()), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(base64_of_a_digest_read_back) {
    auto abc = digest::sha256("abc", 3);
    digest::Sha256Raw back{};
    CHECK(digest::from_base64("ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=", back));
    CHECK(back == abc);
    // Each of these is refused: empty input, padding missing or doubled, a nonzero unused bit in
    // the last symbol, a leading space, the URL-safe alphabet, and three padding signs.
    for (const char* bad : {"", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa1=",
                            "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0==", " ngWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=",
                            "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0=", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAF==="})
        CHECK(!digest::from_base64(bad, back));
}

TEST(md5_known_vector) { CHECK_EQ(digest::md5_hex("abc", 3), "900150983cd24fb0d6963f7d28e17f72"); }

TEST(sha256_file_reads_every_block) {
    char path[] = "/tmp/brivel-core-XXXXXX";
    int fd = ::mkstemp(path);
    CHECK(fd >= 0);
    // 3 MiB plus 17 bytes in 1 MiB blocks spans four blocks, the last only 17 bytes long, so a
    // dropped tail would change both hex and bytes.
    std::string body(3 * 1024 * 1024 + 17, 'x');
    CHECK_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ::close(fd);
    digest::FileDigest d;
    CHECK_EQ(digest::sha256_file(path, 1 << 20, d), 0);
    auto whole = digest::sha256(body.data(), body.size());
    CHECK_EQ(d.hex, digest::hex(whole.data(), whole.size()));
    CHECK_EQ(d.bytes, body.size());
    ::unlink(path);
}

TEST(sha256_file_reports_errno) {
    digest::FileDigest d;
    check::TempDir empty;
    CHECK_EQ(digest::sha256_file(empty.at("missing").c_str(), 1 << 20, d), ENOENT);
    CHECK(!d.opened);
    CHECK_EQ(digest::sha256_file("/tmp", 1 << 20, d), EISDIR);
}

TEST(sha256_file_of_a_regular_file_only) {
    // A pipe or a device in place of the file is refused before it is opened; what the
    // plain hash reads (a link to a regular file) is read the same.
    digest::FileDigest d;
    d.regular_only = true;
    CHECK_EQ(digest::sha256_file("/dev/zero", 1 << 20, d), EINVAL);
    CHECK(!d.opened);
    CHECK_EQ(digest::sha256_file("/tmp", 1 << 20, d), EISDIR);
    char path[] = "/tmp/brivel-core-XXXXXX";
    int fd = ::mkstemp(path);
    CHECK(fd >= 0);
    CHECK_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    const std::string link = std::string(path) + ".link";
    CHECK_EQ(::symlink(path, link.c_str()), 0);
    CHECK_EQ(digest::sha256_file(link.c_str(), 1 << 20, d), 0);
    CHECK_EQ(d.hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    CHECK_EQ(d.bytes, 3u);
    ::unlink(link.c_str());
    ::unlink(path);
}

TEST(md5_incremental_matches_one_shot) {
    std::string body(3 * 1024 * 1024 + 5, 'q');
    digest::Md5 h;
    // 1000 is 15 blocks of 64 bytes plus 40, so the second update has to finish a partly filled
    // block before hashing the rest.
    h.update(body.data(), 1000);
    h.update(body.data() + 1000, body.size() - 1000);
    CHECK_EQ(h.finish_hex(), digest::md5_hex(body.data(), body.size()));
}
