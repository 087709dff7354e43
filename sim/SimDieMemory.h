#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "SimFileMaps.h"
#include "log/Owners.h"

struct stat;

namespace qktools::sim {

/// Card address space of one die as the driver reaches it; requests past it fail with EFAULT.
inline constexpr uint64_t QK_SIM_CARD_SPACE = 0x2000000000ULL;   // 128 GiB, sparse
/// Driver-side areas kept behind the card space in the same file.
inline constexpr uint64_t QK_SIM_SHM_AT = QK_SIM_CARD_SPACE;
inline constexpr uint64_t QK_SIM_SHM_SIZE = 64ULL << 20;   // i32 length word, then the data
inline constexpr uint64_t QK_SIM_DRV_AT = QK_SIM_SHM_AT + QK_SIM_SHM_SIZE;
inline constexpr uint64_t QK_SIM_DRV_SIZE = 1ULL << 20;
inline constexpr uint64_t QK_SIM_DIE_FILE_SIZE = QK_SIM_DRV_AT + QK_SIM_DRV_SIZE;

/// Offsets in the driver area.
inline constexpr uint64_t QK_SIM_DRV_RESET_EVENTS = 0;          // T_RESET_EVENT_LIST
inline constexpr uint64_t QK_SIM_DRV_UPGRADE_STATUS = 0x1000;   // i32 per kind
inline constexpr uint64_t QK_SIM_DRV_IMAGE_COUNT = 0x1010;      // u32 per image type: images handed over
inline constexpr uint64_t QK_SIM_DRV_TICK = 0x1020;             // u64 queries answered, drives changing content
inline constexpr uint64_t QK_SIM_DRV_SHM_STORED = 0x1028;       // u32: 1 once the share memory was stored

/// Why a file of this kind and size cannot be a die's memory; empty when it can. Mapped, a file
/// shorter than a die's memory ends the process with SIGBUS at the first access past its end.
std::string DieMemoryFileProblem(const struct stat& st);

/// The memory file of one die, mapped shared in 1 GiB windows as they are first touched, so that
/// every process of the host sees every write at once. The file stays sparse.
class CSimDieMemory
{
public:
    CSimDieMemory() = default;
    CSimDieMemory(const CSimDieMemory&) = delete;
    CSimDieMemory& operator=(const CSimDieMemory&) = delete;

    /// Opens (bCreate: creates and sizes) the file strRel below the host directory strDir, never
    /// through a link; 0 or -errno.
    int Open(const std::string& strDir, const std::string& strRel, bool bCreate);

    /// Copies between the file at nOffset and host memory; 0 or -errno (-EFAULT past the file).
    int Read(uint64_t nOffset, void* pvDst, size_t nLen);
    int Write(uint64_t nOffset, const void* pvSrc, size_t nLen);

    /// Pointer to nLen bytes at nOffset when they lie in one window; null otherwise.
    uint8_t* Span(uint64_t nOffset, size_t nLen);

    /// Whether the file was found cut (shorter than a die's memory) since it was opened: what was
    /// read or written past its new end since then was only zeros in this process.
    bool Cut() const noexcept { return m_bCut.load(std::memory_order_acquire) || OwnerCut(this); }

private:
    static constexpr uint64_t kWindow = 1ULL << 30;
    static constexpr size_t kPreadFrom = 4096;   // reads this long go through the descriptor
    static constexpr size_t kWindows = (QK_SIM_DIE_FILE_SIZE + kWindow - 1) / kWindow;

    uint8_t* WindowAt(uint64_t nWindow);
    template <class F>
    int ForEachPiece(uint64_t nOffset, size_t nLen, F&& fnPiece);

    CUniqueFd m_oFd;
    std::mutex m_mtx;                  // guards the windows while they are mapped
    CSimFileMapping m_aoWindow[kWindows];   // after the descriptor: unmapped before it is closed
    std::atomic<bool> m_bCut{false};        // a read through the descriptor met the file's end
};

} // namespace qktools::sim
