#pragma once

// Test data shared by the tests that fill card memory and read back what a tool wrote.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace qktools::sim {

/// Reproducible pseudo-random bytes: the same seed gives the same content in every test.
inline std::vector<uint8_t> Pattern(size_t nLen, uint32_t nSeed)
{
    std::vector<uint8_t> v(nLen);
    std::mt19937 oGen(nSeed);
    for (auto& b : v)
        b = static_cast<uint8_t>(oGen());
    return v;
}

/// The whole file, empty when it cannot be read.
inline std::vector<uint8_t> ReadFile(const std::string& strPath)
{
    std::ifstream oIn(strPath, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(oIn), std::istreambuf_iterator<char>());
}

} // namespace qktools::sim
