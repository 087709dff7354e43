#pragma once

// Shared machinery of the driver operations: a node descriptor that closes itself, the checked
// request under a chosen caller name, and the permissive rule.

#include <cerrno>
#include <cstdint>
#include <span>
#include <type_traits>

#include "driver/DriverNode.h"
#include "log/Owners.h"

namespace qktools {

/// How a node descriptor is closed: with qktools_close's line.
struct CNodeCalls
{
    static void Close(int nFd) noexcept { qktools_close(nFd); }
};

/// Owns one descriptor of the driver node; the default constructor opens the node. A failed open
/// is held as its negative value and never closed.
class CNodeFd : public CBasicFd<CNodeCalls>
{
public:
    CNodeFd() : CBasicFd(qktools_open()) {}
    explicit CNodeFd(int nFd) noexcept : CBasicFd(nFd) {}
};

namespace detail {
/// The checked request on an untyped block: only for the typed forms below and the C face
/// (qktools_ioctl and the raw requests that hand on a caller's block unseen).
int RequestUntyped(int nFd, uint32_t nRequest, void* pvArg);
} // namespace detail

/// What a request may carry: a driver record, never an untyped pointer.
template <class T>
concept DriverRecord = std::is_trivially_copyable_v<T> && !std::is_pointer_v<T> && !std::is_void_v<T>;

/// The checked request: on failure one "ioctl fail" ERROR line, errno cleared. Same results as
/// qktools_ioctl. The block's type says how large it is; the caller never states a size that
/// could disagree with its buffer.
template <DriverRecord T>
int RequestChecked(int nFd, uint32_t nRequest, T& stArg)
{
    return detail::RequestUntyped(nFd, nRequest, &stArg);
}

/// A caller's record as the C face received it. A null pointer goes to the driver as given, so
/// the caller sees the driver's own EFAULT.
template <DriverRecord T>
int RequestChecked(int nFd, uint32_t nRequest, T* pstArg)
{
    return detail::RequestUntyped(nFd, nRequest, pstArg);
}

/// A head and the records behind it, sized from a count the driver gave first: the bytes and
/// their length travel as one.
inline int RequestChecked(int nFd, uint32_t nRequest, std::span<uint8_t> abBlock)
{
    return detail::RequestUntyped(nFd, nRequest, abBlock.data());
}

/// The permissive rule: a request refused with EPERM counts as success.
constexpr int Permissive(int nRet) noexcept
{
    return nRet == -EPERM ? 0 : nRet;
}

} // namespace qktools
