#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "SimHost.h"
#include "driver/RequestCodes.h"

namespace qktools::sim {

/// What a descriptor handed out by the simulator stands for.
enum class ESimFd
{
    Node,     // a driver node
    DmaBuf,   // a dma-buf from QK_IOC_DMA_ALLOC or the RDMA fetch (a memfd)
};

/// Per-descriptor state of this process, as a driver keeps it per open file.
struct T_SIM_FD
{
    std::shared_ptr<CSimHost> pHost;
    ESimFd eKind = ESimFd::Node;
    std::string strNode;      // node file name under /dev
    uint32_t nCategory = 0;   // last category selected on this descriptor
    uint32_t nCategoryFlags = 0;
    uint32_t nCategoryDie = 0;
    uint32_t nDieIndex = 0;   // dma-buf: the die it was allocated for
    uint64_t nSize = 0;       // dma-buf: its size
    std::shared_ptr<uint8_t> pbBuf;   // dma-buf: the driver's own view of its pages, where the card's DMA lands
    // dma-buf exported over card memory for RDMA: what peers wrote into it reaches the die's memory
    // when the buffer is released (the card would have taken each write at once).
    bool bCardExport = false;
    uint32_t nDieSeq = 0;
    uint64_t nCardAddr = 0;
};

/// One request on its way through the simulated driver.
class CSimRequest
{
public:
    CSimRequest(CSimHost& oHost, const CSimConfig& oCfg, T_SIM_FD& stFd, int nFd, uint32_t nCode, void* pvArg)
        : m_oHost(oHost), m_oCfg(oCfg), m_stFd(stFd), m_nFd(nFd), m_nCode(nCode), m_pvArg(pvArg)
    {
    }

    CSimHost& Host() noexcept { return m_oHost; }
    const CSimConfig& Config() const noexcept { return m_oCfg; }
    T_SIM_FD& Fd() noexcept { return m_stFd; }
    int FdNumber() const noexcept { return m_nFd; }
    uint32_t Code() const noexcept { return m_nCode; }
    void* Arg() noexcept { return m_pvArg; }

    /// copy_from_user / copy_to_user: a null address is EFAULT; anything else is followed as given,
    /// so a caller's undersized buffer shows under the sanitizers as the caller's fault.
    template <class T>
    int LoadArg(T& st) const
    {
        static_assert(std::is_trivially_copyable_v<T>);
        return FromUser(&st, reinterpret_cast<uint64_t>(m_pvArg), sizeof(T));
    }
    template <class T>
    int StoreArg(const T& st)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        return ToUser(reinterpret_cast<uint64_t>(m_pvArg), &st, sizeof(T));
    }
    static int FromUser(void* pvDst, uint64_t nAddr, size_t nLen)
    {
        if (nLen == 0)
            return 0;
        if (nAddr == 0)
            return -EFAULT;
        std::memcpy(pvDst, reinterpret_cast<const void*>(nAddr), nLen);
        return 0;
    }
    static int ToUser(uint64_t nAddr, const void* pvSrc, size_t nLen)
    {
        if (nLen == 0)
            return 0;
        if (nAddr == 0)
            return -EFAULT;
        std::memcpy(reinterpret_cast<void*>(nAddr), pvSrc, nLen);
        return 0;
    }

    /// Loads a block that names its die in a die_index field and finds that die: null with nErr set
    /// (the copy's error, or ENODEV) when either fails. Both go to the journal.
    template <class T>
    const T_SIM_DIE* LoadWithDie(T& st, int& nErr)
    {
        nErr = LoadArg(st);
        if (nErr != 0)
            return nullptr;
        NoteArg(st);
        const uint32_t nDieIndex = st.die_index;
        NoteDie(nDieIndex);
        const T_SIM_DIE* pDie = Die(nDieIndex);
        nErr = pDie ? 0 : -ENODEV;
        return pDie;
    }

    /// The die of a die word, or null (the handler answers ENODEV).
    const T_SIM_DIE* Die(uint32_t nDieIndex) const noexcept { return m_oCfg.FindDie(nDieIndex); }

    /// A fault rule of a kind that fires on this request.
    std::optional<T_SIM_FAULT> Fault(const char* pcKind, std::optional<uint32_t> onDieIndex = std::nullopt,
                                     std::optional<uint32_t> onCmd = std::nullopt,
                                     std::optional<uint32_t> onFlag = std::nullopt)
    {
        return m_oHost.FireFault(m_oCfg, pcKind, m_nCode, onDieIndex, onCmd, onFlag);
    }
    /// A field rule that fires on this request and lies inside its block of nBlock bytes; one
    /// that lies outside is passed over and said once.
    std::optional<T_SIM_FAULT> FieldFault(size_t nBlock, std::optional<uint32_t> onDieIndex,
                                          std::optional<uint32_t> onFlag)
    {
        return m_oHost.FireFault(m_oCfg, "field", m_nCode, onDieIndex, std::nullopt, onFlag, std::string(), nBlock);
    }

    /// Journal detail: the die addressed and a 16-byte head (the smi block head).
    void NoteDie(uint32_t nDieIndex) noexcept { m_stJournal.nDieIndex = nDieIndex; }
    void NoteHead(const void* pvHead, size_t nLen) noexcept
    {
        std::memcpy(m_stJournal.abHead, pvHead, nLen < 16 ? nLen : 16);
    }
    /// Journal detail: the first bytes of the block as the driver read it.
    template <class T>
    void NoteArg(const T& st) noexcept
    {
        std::memcpy(m_stJournal.abArg, &st, sizeof(T) < 64 ? sizeof(T) : 64);
    }
    T_SIM_JOURNAL& JournalEntry() noexcept { return m_stJournal; }

private:
    CSimHost& m_oHost;
    const CSimConfig& m_oCfg;
    T_SIM_FD& m_stFd;
    int m_nFd;
    uint32_t m_nCode;
    void* m_pvArg;
    T_SIM_JOURNAL m_stJournal{};
};

/// A request handler: 0 or a positive result, or -errno.
using FnSimRequest = int (*)(CSimRequest& oReq);

struct T_SIM_HANDLER
{
    uint32_t nCode;
    FnSimRequest pfnHandle;
    size_t nBlock;   // bytes of the argument block the driver takes and answers into
};

/// The handler of a request code, or null (the driver answers ENOTTY).
FnSimRequest FindHandler(uint32_t nCode) noexcept;
/// Bytes of the argument block of a request code (0 for a code the driver does not answer, or
/// one whose block it only reads); nullopt when the size follows from the host's cards.
std::optional<size_t> FixedBlockSize(uint32_t nCode) noexcept;
/// The argument block's size of a request on this host.
size_t BlockSize(uint32_t nCode, const CSimConfig& oCfg);

/// The requests whose block names its die and whose every rule (delay, errno, field) the driver
/// matches on that die word: the per-core accesses, the pcie fetches and the management messages.
constexpr bool IsDieWordRequest(uint32_t nCode) noexcept
{
    return nCode == QK_IOC_CORE_ACCESS || nCode == QK_IOC_PCIE_FETCH || nCode == QK_IOC_SMI_FETCH;
}

/// Whether a rule of strKind on request nCode (0: any request) can meet a die word, so that its
/// --die can ever match: the requests above for every kind they take, the share-memory reads for
/// sharemem_length, the DDR test for errcode, a die's node read for read_length. The DMA requests
/// (0xA11F, 0xA120, 0xA132), say, carry none. A rule that cannot is refused when it is armed.
bool FaultMeetsDieWord(const std::string& strKind, uint32_t nCode) noexcept;

/// Registers a descriptor the simulator created for this process (a dma-buf).
void AdoptFd(int nFd, T_SIM_FD stFd);

} // namespace qktools::sim
