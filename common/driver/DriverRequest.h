#pragma once

// Shared machinery of the driver operations: a node descriptor that closes itself, the checked
// request under a chosen caller name, and the permissive rule.

#include <cerrno>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "driver/DriverNode.h"

namespace qktools {

/// Owns one descriptor of the driver node; closes it (with qktools_close's line) on every path.
/// A failed open is held as its negative value and never closed.
class CNodeFd
{
public:
    CNodeFd() : m_nFd(qktools_open()) {}
    explicit CNodeFd(int nFd) noexcept : m_nFd(nFd) {}
    CNodeFd(CNodeFd&& oOther) noexcept : m_nFd(oOther.Release()) {}
    CNodeFd& operator=(CNodeFd&& oOther) noexcept
    {
        Reset(oOther.Release());
        return *this;
    }
    CNodeFd(const CNodeFd&) = delete;
    CNodeFd& operator=(const CNodeFd&) = delete;
    ~CNodeFd() { Reset(); }

    int Get() const noexcept { return m_nFd; }
    bool IsOpen() const noexcept { return m_nFd >= 0; }
    int Release() noexcept { return std::exchange(m_nFd, -1); }
    void Reset(int nFd = -1) noexcept
    {
        if (m_nFd >= 0)
            qktools_close(m_nFd);
        m_nFd = nFd;
    }

private:
    int m_nFd;
};

/// The checked request: on failure one "ioctl fail" ERROR line, errno cleared. Same results as qktools_ioctl.
int RequestChecked(int nFd, uint32_t nRequest, void* pvArg);

/// Typed form: the block's size comes from its type, never from the caller.
template <class T>
int RequestChecked(int nFd, uint32_t nRequest, T& stArg)
{
    static_assert(std::is_trivially_copyable_v<T>, "driver records only");
    return RequestChecked(nFd, nRequest, static_cast<void*>(&stArg));
}

/// The permissive rule: a request refused with EPERM counts as success.
constexpr int Permissive(int nRet) noexcept
{
    return nRet == -EPERM ? 0 : nRet;
}

} // namespace qktools
