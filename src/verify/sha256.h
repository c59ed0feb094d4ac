// SHA-256, for naming what the cache remembers by the bytes it was made from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace joyvert::verify {

class Sha256 {
public:
    Sha256();
    void Update(const void* data, std::size_t size);
    void Update(const std::string& text) { Update(text.data(), text.size()); }
    std::string HexDigest();  // ends the hash

private:
    void Block(const std::uint8_t* block);
    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t held_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace joyvert::verify
