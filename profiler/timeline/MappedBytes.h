#pragma once

#include <cstdint>
#include <utility>

/// A large byte buffer mapped straight from the kernel: untouched pages cost nothing, and neither
/// the heap nor a checking allocator fills or poisons hundreds of MiB when it is made and freed.
class CMappedBytes
{
public:
    CMappedBytes() = default;
    /// Maps nBytes (0: maps nothing); get() is null when the mapping failed.
    explicit CMappedBytes(uint64_t nBytes);
    ~CMappedBytes() { reset(); }
    CMappedBytes(CMappedBytes&& o) noexcept
        : m_p(std::exchange(o.m_p, nullptr)), m_nBytes(std::exchange(o.m_nBytes, 0))
    {
    }
    CMappedBytes& operator=(CMappedBytes&& o) noexcept
    {
        if (this != &o)
        {
            reset();
            m_p = std::exchange(o.m_p, nullptr);
            m_nBytes = std::exchange(o.m_nBytes, 0);
        }
        return *this;
    }
    CMappedBytes(const CMappedBytes&) = delete;
    CMappedBytes& operator=(const CMappedBytes&) = delete;

    uint8_t* get() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    void reset() noexcept;

private:
    uint8_t* m_p = nullptr;
    uint64_t m_nBytes = 0;
};
