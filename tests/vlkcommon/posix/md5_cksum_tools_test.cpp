/*
 * Compares the library's MD5 and checksum with the md5sum and cksum commands of the system. For
 * each length, random bytes are written to one temporary file and also hashed in memory, and the
 * commands then read the file through a redirect. The file must be closed before they run, or
 * buffered bytes could be missing from it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vlkcommon/cksum.h"
#include "vlkcommon/md5.h"

namespace {

std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // An empty result makes the caller's comparison fail, so a command that couldn't be started
    // doesn't go unnoticed.
    if (pipe == nullptr)
        return out;
    char buf[256];
    while (std::fgets(buf, sizeof(buf), pipe) != nullptr)
        out += buf;
    ::pclose(pipe);
    return out;
}

// The system's md5sum and cksum over random files of lengths around the block and fold sizes
// print what the library computes.
TEST(Md5CksumTools, SameAsTheSystemTools)
{
    // A writable array, because mkstemp replaces the X characters in place with the name it chose.
    char path[] = "/tmp/vlk_md5_cksum_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::mt19937 gen(5);
    for (size_t n : {0, 1, 15, 16, 17, 55, 56, 63, 64, 65, 127, 1000, 16384, 100003, (1 << 20) + 3}) {
        std::vector<unsigned char> data(n);
        for (auto& b : data)
            b = static_cast<unsigned char>(gen());
        // Mode "wb" empties the file first, so a round never sees bytes of the one before.
        FILE* f = std::fopen(path, "wb");
        ASSERT_NE(f, nullptr);
        if (n > 0)
            std::fwrite(data.data(), 1, n, f);
        std::fclose(f);

        md5_state_t state;
        md5_digest_init(&state);
        md5_digest_update(&state, data.data(), n);
        unsigned char digest[MD5_DIGEST_SIZE];
        md5_digest_final(&state, digest);
        std::string ours;
        for (unsigned char b : digest) {
            char two[3];
            std::snprintf(two, sizeof(two), "%02x", b);
            ours += two;
        }
        const uint32_t sum = cksum_final(cksum_update(0, data.data(), n), n);

        SCOPED_TRACE(testing::Message() << "length " << n);
        // Reading standard input, md5sum prints "-" in place of a name, while cksum prints the sum
        // and the byte count with no name.
        EXPECT_EQ(run(std::string("md5sum < ") + path), ours + "  -\n");
        EXPECT_EQ(run(std::string("cksum < ") + path), std::to_string(sum) + " " + std::to_string(n) + "\n");
    }
    ::unlink(path);
}

} // namespace
