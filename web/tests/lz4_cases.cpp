// lz4_cases FILE COUNT SEED: writes blocks for the web client's LZ4 decoder
// to be checked against the native client's decoder (liblz4's
// LZ4_decompress_safe, which decides here): valid blocks of several kinds,
// the same with bytes flipped, cut, extended or spliced, and capacities just
// below, at and above the decoded size. Each case is
// [u32 capacity][u32 block size][block][i32 result][result bytes if > 0].
// A result of -2 marks a block whose output is not defined.
#include <lz4.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(std::FILE* f, std::uint32_t v) {
    std::uint8_t b[4] = {(std::uint8_t)v, (std::uint8_t)(v >> 8), (std::uint8_t)(v >> 16),
                         (std::uint8_t)(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

Bytes sample(std::mt19937& rng) {
    std::size_t n = rng() % 3000;
    Bytes raw(n);
    switch (rng() % 4) {
    case 0:  // noise: literals only
        for (auto& b : raw) b = (std::uint8_t)rng();
        break;
    case 1:  // runs: long matches at offset 1
        for (std::size_t i = 0; i < n; i++) raw[i] = (std::uint8_t)((i / (1 + rng() % 300)) * 37);
        break;
    case 2:  // an image-like gradient with repeats
        for (std::size_t i = 0; i < n; i++) raw[i] = (std::uint8_t)(i % 4 == 3 ? 255 : (i / 4) % 64);
        break;
    default:  // short repeats at small offsets
        for (std::size_t i = 0; i < n; i++) raw[i] = (std::uint8_t)(i < 8 ? rng() : raw[i - 1 - rng() % 7]);
    }
    return raw;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: lz4_cases FILE COUNT SEED\n");
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) return 1;
    int count = std::atoi(argv[2]);
    std::mt19937 rng((unsigned)std::atoi(argv[3]));
    for (int i = 0; i < count; i++) {
        Bytes raw = sample(rng);
        Bytes block(LZ4_compressBound((int)raw.size()) + 1);
        int n = LZ4_compress_default((const char*)raw.data(), (char*)block.data(), (int)raw.size(),
                                     (int)block.size());
        block.resize(n > 0 ? n : 0);
        int capacity = (int)raw.size();
        switch (rng() % 8) {
        case 0: break;  // as made
        case 1: capacity += (int)(rng() % 40); break;
        case 2: capacity -= (int)(rng() % 20); break;
        case 3:  // bytes flipped
            for (int k = 0, m = 1 + rng() % 4; k < m && !block.empty(); k++)
                block[rng() % block.size()] ^= (std::uint8_t)(1 + rng() % 255);
            break;
        case 4:  // cut short
            if (!block.empty()) block.resize(rng() % block.size());
            break;
        case 5:  // junk after the end
            for (int k = 0, m = 1 + rng() % 5; k < m; k++) block.push_back((std::uint8_t)rng());
            break;
        case 6:  // a token or length byte made large
            if (!block.empty())
                block[rng() % block.size()] = (rng() % 2) ? 0xFF : 0xF0 | (std::uint8_t)(rng() % 16);
            capacity += (int)(rng() % 600);
            break;
        default:  // pure noise
            for (auto& b : block) b = (std::uint8_t)rng();
        }
        if (capacity < 1) capacity = 1;
        // Decoded twice, into zeros and into ones: a block whose bytes depend
        // on what the output held before (a match at offset 0) has no single
        // right answer and is marked -2.
        Bytes out((std::size_t)capacity, 0), again((std::size_t)capacity, 0xFF);
        int result =
            LZ4_decompress_safe((const char*)block.data(), (char*)out.data(), (int)block.size(), capacity);
        int second =
            LZ4_decompress_safe((const char*)block.data(), (char*)again.data(), (int)block.size(), capacity);
        if (result != second || (result > 0 && !std::equal(out.begin(), out.begin() + result, again.begin())))
            result = -2;
        put32(f, (std::uint32_t)capacity);
        put32(f, (std::uint32_t)block.size());
        std::fwrite(block.data(), 1, block.size(), f);
        put32(f, (std::uint32_t)result);
        if (result > 0) std::fwrite(out.data(), 1, (std::size_t)result, f);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
