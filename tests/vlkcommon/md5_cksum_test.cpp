/*
 * Checks the MD5 and checksum code against known values and against itself. MD5 runs as init, any
 * number of updates, then final; the checksum starts from a CRC of 0, is carried through the
 * update calls and takes the total length once at the end. Fixed vectors pin the absolute results,
 * then digests taken in pieces are compared with those taken in one go, and the fast checksum
 * forms with the bytewise one. The random data comes from fixed seeds, so a failure can be
 * repeated.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "vlkcommon/cksum.h"
#include "vlkcommon/md5.h"

namespace {

std::string hex(const unsigned char* bytes, size_t n)
{
    std::string out;
    // Room for two hex digits and the terminator that snprintf adds.
    char two[3];
    for (size_t k = 0; k < n; k++) {
        std::snprintf(two, sizeof(two), "%02x", bytes[k]);
        out += two;
    }
    return out;
}

// Fed in pieces of `piece` bytes (0: all at once).
std::string md5_hex(const std::string& data, size_t piece = 0)
{
    md5_state_t state;
    md5_digest_init(&state);
    // For empty data with a piece size the loop makes no update at all, so final directly after
    // init must give the same digest as one update of length 0.
    if (piece == 0)
        md5_digest_update(&state, data.data(), data.size());
    else
        for (size_t at = 0; at < data.size(); at += piece)
            md5_digest_update(&state, data.data() + at, std::min(piece, data.size() - at));
    unsigned char digest[MD5_DIGEST_SIZE];
    md5_digest_final(&state, digest);
    return hex(digest, sizeof(digest));
}

uint32_t cksum_of(const std::string& data)
{
    // The length given to cksum_final is the total of all data fed so far, not the size of the
    // last piece.
    return cksum_final(cksum_update(0, data.data(), data.size()), data.size());
}

std::vector<unsigned char> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned char> out(n);
    for (auto& b : out)
        b = static_cast<unsigned char>(gen());
    return out;
}

TEST(Md5, Rfc1321TestSuite)
{
    // The million letters fill exactly 1000000 / 64 = 15625 blocks, so the padding needs a block
    // of its own after them.
    const std::pair<std::string, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto& [data, digest] : cases) {
        // Cut to 40 characters so that a failure doesn't print the million-letter text.
        SCOPED_TRACE(data.substr(0, 40));
        EXPECT_EQ(md5_hex(data), digest);
    }
}

TEST(Md5, PiecesGiveTheDigestOfTheWhole)
{
    // Lengths around the padding boundaries (55, 56, 63, 64 bytes into a block), in pieces that
    // cross the block buffer in every way.
    const auto bytes = random_bytes(300, 7);
    // Padding adds one marker byte and eight length bytes: 55 + 1 + 8 = 64 still fits one block,
    // while 56 spills into a second. 119 and 120 are the same boundary one block later.
    for (size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 300}) {
        const std::string data(bytes.begin(), bytes.begin() + static_cast<long>(len));
        const std::string whole = md5_hex(data);
        for (size_t piece : {1, 3, 63, 64, 65, 100}) {
            SCOPED_TRACE(testing::Message() << "length " << len << ", pieces of " << piece);
            EXPECT_EQ(md5_hex(data, piece), whole);
        }
    }
}

TEST(Cksum, TableIsTheNonReflectedPolynomial)
{
    EXPECT_EQ(CKSUM_TABLE[0], 0u);
    // In a table that works from the high bit, entry 1 is the polynomial itself. A reflected table
    // would hold its mirror image, 0xEDB88320, at entry 128.
    EXPECT_EQ(CKSUM_TABLE[1], 0x04C11DB7u);
    EXPECT_EQ(CKSUM_TABLE[128], 0x690CE0EEu);
    EXPECT_EQ(CKSUM_TABLE[255], 0xB1F740B4u);
}

TEST(Cksum, ValuesOfThePosixUtility)
{
    // For empty input the CRC stays 0 and no length byte is fed, so the final inversion alone
    // gives 4294967295.
    const std::pair<std::string, uint32_t> cases[] = {
        {"", 4294967295u},
        {"a", 1220704766u},
        {"abc", 1219131554u},
        {"123456789", 930766865u},
        {"message digest", 3644109718u},
        {"abcdefghijklmnopqrstuvwxyz", 2713270184u},
        {std::string(1000000, 'a'), 3401932319u},
    };
    for (const auto& [data, value] : cases) {
        SCOPED_TRACE(data.substr(0, 40));
        EXPECT_EQ(cksum_of(data), value);
    }
}

TEST(Cksum, FastFormsAgreeWithTheTableOnRandomInput)
{
    // Every length up to a few fold rounds, then some long ones, at every alignment of a 16-byte
    // load, and continued from a CRC carried over from an earlier piece.
    const auto buf = random_bytes(70000, 11);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; n++)
        lengths.push_back(n);
    for (size_t n : {1023, 1024, 4097, 16384, 65521})
        lengths.push_back(n);
    for (size_t n : lengths)
        for (size_t offset = 0; offset < 16; offset++) {
            const unsigned char* p = buf.data() + offset;
            // One to sixteen bytes go in first, so the forms under test start from a CRC that
            // changes with the offset and not just from 0.
            const uint32_t carried = cksum_update_bytewise(0, buf.data() + 69000, 1 + offset);
            const uint32_t expected = cksum_update_bytewise(carried, p, n);
            // ASSERT stops at the first mismatch; with 306 lengths and 16 offsets, one fault could
            // otherwise print thousands of messages.
            ASSERT_EQ(cksum_update(carried, p, n), expected) << "length " << n << ", offset " << offset;
            ASSERT_EQ(cksum_update_sliced(carried, p, n), expected) << "length " << n << ", offset " << offset;
        }
}

TEST(Cksum, LengthIsFedLowByteFirst)
{
    // 256 bytes: the length is fed as the two bytes 00 01, so the value differs from feeding
    // only the low byte.
    const std::string data(256, 'x');
    const uint32_t crc = cksum_update_bytewise(0, data.data(), data.size());
    const unsigned char two[] = {0x00, 0x01};
    EXPECT_EQ(cksum_final(crc, 256), ~cksum_update_bytewise(crc, two, 2));
    // A length of 0 has no bytes to feed, so just the inversion is left.
    EXPECT_EQ(cksum_final(crc, 0), ~crc);
}

} // namespace
