// The deterministic bytes the simulator serves as track audio and /blob/ files. Shared with the
// tests, which compare downloads against it byte for byte. Counter-based (one splitmix64 word per
// 8 bytes of offset), so any range of a multi-GiB file can be produced without the bytes before it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace sonavo::sim {

inline std::uint64_t SimAudioSeed(const std::string& id) {
    std::uint64_t hash = 0xcbf29ce484222325ULL; // FNV-1a
    for (unsigned char c : id) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

inline std::uint64_t SimAudioWord(std::uint64_t seed, std::uint64_t index) {
    std::uint64_t z = seed + (index + 1) * 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Writes the bytes [offset, offset + count) of the stream of that seed into out; each word is
// stored little-endian.
inline void SimAudioFill(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t count) {
    auto partial = [&](std::uint64_t index, std::size_t skip, std::size_t take) {
        const std::uint64_t word = SimAudioWord(seed, index);
        for (std::size_t i = 0; i < take; ++i)
            out[i] = static_cast<char>(word >> (8 * (skip + i)));
        out += take;
        count -= take;
    };
    std::uint64_t index = offset / 8;
    if (const std::size_t skip = offset % 8; skip != 0 && count > 0) {
        partial(index++, skip, std::min<std::size_t>(8 - skip, count));
    }
    for (; count >= 8; ++index, out += 8, count -= 8) {
        const std::uint64_t word = SimAudioWord(seed, index);
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out, &word, 8);
        } else {
            for (int i = 0; i < 8; ++i)
                out[i] = static_cast<char>(word >> (8 * i));
        }
    }
    if (count > 0) partial(index, 0, count);
}

inline std::string SimAudioBytes(const std::string& id, std::int64_t size) {
    std::string bytes(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    SimAudioFill(SimAudioSeed(id), 0, bytes.data(), bytes.size());
    return bytes;
}

} // namespace sonavo::sim
