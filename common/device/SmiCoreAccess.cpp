// Per-core trace access and core time sync: the execution-timeline collectors' way to the trace
// switches, rings, ring positions and bulk PCIe traces of a die, and to its per-core clock table.

#include <mutex>
#include <string>

#include "device/SMI.h"
#include "driver/RequestCodes.h"
#include "log/LogManager.h"
#include "log/TextException.h"

namespace qktools {

namespace {

// Throws on the first value that is not a multiple of 4: address 4098 leaves 2 and is refused,
// while a length of 0 passes. AccessCoreMemoryHeld catches the exception, logs its text and
// returns 0.
void RequireMultipleOf4(uint64_t nAddress, uint32_t nLen)
{
    if (nAddress % 4 != 0)
        throw CTextException("parameter nAddress[" + std::to_string(nAddress) + "] not 4 bytes align");
    if (nLen % 4 != 0)
        throw CTextException("parameter nLen[" + std::to_string(nLen) + "] not 4 bytes align");
}

// A longer caller buffer is fine, because the request then uses the fixed size and not nLen; the
// bytes beyond it stay out of the transfer.
void RequireAtLeast(uint32_t nLen, uint32_t nSize)
{
    if (nLen < nSize)
        throw CTextException("parameter nLen[" + std::to_string(nLen) + "] < transData.output_buf.buf_size[" +
                             std::to_string(nSize) + "]");
}

// Logs the four ring and control accesses; other types pass silently.
void TraceAccess(uint32_t nType, uint32_t nCoreIndex, uint64_t nAddr, uint32_t nSize)
{
    const int nCore = static_cast<int>(nCoreIndex);
    const auto ullAddr = static_cast<unsigned long long>(nAddr);
    const int nLen = static_cast<int>(nSize);
    switch (nType)
    {
    case READ_RPWP: LOG_LINE(TRACE, " [READ_RPWP] nCoreIndex=%d addr=0x%llx len=%d\n", nCore, ullAddr, nLen); break;
    case WRITE_RPWP: LOG_LINE(TRACE, " [WRITE_RPWP] nCoreIndex=%d addr=0x%llx len=%d\n", nCore, ullAddr, nLen); break;
    case READ_DATA: LOG_LINE(TRACE, " [READ_DATA] nCoreIndex=%d addr=0x%llx len=%d\n", nCore, ullAddr, nLen); break;
    case READ_CTRL: LOG_LINE(TRACE, " [READ_CTRL] nCoreIndex=%d addr=0x%llx len=%d\n", nCore, ullAddr, nLen); break;
    default: break;
    }
}

// The block carries the buffer as a plain integer address and does not own it, so the buffer must
// stay alive until the request returns.
T_SMI_BUF Buf(uint32_t nSize, const void* pv)
{
    return T_SMI_BUF{nSize, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pv))};
}

} // namespace

namespace {

/// Notes the access that holds the channel for as long as it holds it.
class CHeldAccess
{
public:
    CHeldAccess(std::atomic<uint64_t>& nHeld, uint32_t nType, uint32_t nCore) noexcept : m_nHeld(nHeld)
    {
        // Type and core share one atomic word, so a reader cannot pair the type of one access with
        // the core of another. Bit 63 marks the word as in use even for type 0 on core 0; type 3
        // on core 5 is stored as 0x8000000300000005.
        m_nHeld.store(uint64_t{1} << 63 | uint64_t{nType} << 32 | nCore);
    }
    ~CHeldAccess() { m_nHeld.store(0); }
    // A copy would reset the word to 0 in its own destructor while the access is still running.
    CHeldAccess(const CHeldAccess&) = delete;
    CHeldAccess& operator=(const CHeldAccess&) = delete;

private:
    std::atomic<uint64_t>& m_nHeld;
};

} // namespace

// Waits for the channel without a time limit. The note is declared after the lock and so is
// destroyed before it: the word is back to 0 before the next caller can take the mutex and store
// its own.
int CSMI::AccessCoreMemory(void* pvBuf, uint32_t nLen, uint32_t nType, uint32_t nCoreIndex, uint64_t nAddress)
{
    std::lock_guard<std::timed_mutex> lk(m_tMutex);
    const CHeldAccess oHeld(m_nHeldAccess, nType, nCoreIndex);
    return AccessCoreMemoryHeld(pvBuf, nLen, nType, nCoreIndex, nAddress);
}

// Reads the atomic without taking m_tMutex, so it answers at once even while another thread is
// stuck inside an access. An empty result means that no access is noted at that moment.
std::optional<std::pair<uint32_t, uint32_t>> CSMI::HeldCoreAccess() const noexcept
{
    const uint64_t n = m_nHeldAccess.load();
    if (n == 0)
        return std::nullopt;
    // The mask drops the in-use bit from the type; the cast to 32 bits keeps the core.
    return std::pair{static_cast<uint32_t>(n >> 32 & 0x7FFFFFFF), static_cast<uint32_t>(n)};
}

// Returns -1 when the lock was not obtained by tUntil, which keeps a timeout apart from a failed
// access (0) and a good one (1). The deadline covers the wait for the lock, not the driver request
// that follows.
int CSMI::AccessCoreMemoryBefore(std::chrono::steady_clock::time_point tUntil, void* pvBuf, uint32_t nLen,
                                 uint32_t nType, uint32_t nCoreIndex, uint64_t nAddress)
{
    std::unique_lock<std::timed_mutex> lk(m_tMutex, tUntil);
    if (!lk.owns_lock())
        return -1;
    const CHeldAccess oHeld(m_nHeldAccess, nType, nCoreIndex);
    return AccessCoreMemoryHeld(pvBuf, nLen, nType, nCoreIndex, nAddress);
}

// The caller must already hold m_tMutex, as both wrappers above do. The mutex is not recursive, so
// calling either wrapper from here would block the thread on itself. Failed checks are thrown as
// CTextException and end in the handler below as a logged 0.
int CSMI::AccessCoreMemoryHeld(void* pvBuf, uint32_t nLen, uint32_t nType, uint32_t nCoreIndex, uint64_t nAddress)
{
    try
    {
        LOG_LINE(TRACE, "  begin ");
        if (!SetCategory(QK_CATEGORY_CORE_ACCESS, 0))
            throw CTextException("set profiler category failed");
        T_SMI_IOCTL_TRANS_DATA st{};
        // The device and die ids are derived from the die word here, not taken from the stored
        // dev_id and die_id.
        st.dev_id = DieWordDevId(m_tDevinfo.die_index);
        st.die_id = DieWordDieId(m_tDevinfo.die_index);
        st.die_index = m_tDevinfo.die_index;
        st.flag = nType;
        switch (nType)
        {
        case TRACE_OFF:
        case TRACE_ON:
            // A core must lie below QK_TRACE_CORES or be the one value that stands for all cores.
            // The switch has no buffer; the core number travels in the address field.
            if (nCoreIndex >= QK_TRACE_CORES && nCoreIndex != QK_TRACE_ALL_CORES)
                throw CTextException("parameter nCoreIndex[" + std::to_string(nCoreIndex) + "] larger than [" +
                                     std::to_string(QK_TRACE_ALL_CORES) + "]");
            st.address = nCoreIndex;
            break;
        case READ_RPWP:
            // Reads the position block from its base in one transfer, so nCoreIndex does not
            // affect the request.
            RequireAtLeast(nLen, QK_TRACE_RPWP_SIZE);
            st.address = QK_TRACE_RPWP_ADDR;
            st.output_buf = Buf(QK_TRACE_RPWP_SIZE, pvBuf);
            break;
        case WRITE_RPWP:
            if (nLen != QK_TRACE_RPWP_WRITE_SIZE)
                throw CTextException("parameter nLen[" + std::to_string(nLen) + "] != transData.input_buf.buf_size[" +
                                     std::to_string(QK_TRACE_RPWP_WRITE_SIZE) + "]");
            // A write touches one core's entry: core 3 lands at the base plus 3 times
            // sizeof(T_TRACE_RPWP). The index is widened first so that the product is formed in 64
            // bits.
            st.address = QK_TRACE_RPWP_ADDR + static_cast<uint64_t>(nCoreIndex) * sizeof(T_TRACE_RPWP);
            st.input_buf = Buf(QK_TRACE_RPWP_WRITE_SIZE, pvBuf);
            break;
        case READ_DATA:
        {
            RequireMultipleOf4(nAddress, nLen);
            const uint64_t nWindow = CoreWindowBase(nCoreIndex);
            // A base of 0 means the core has no window. For this type nAddress is an offset into
            // the window, so going on would read at the bare offset instead.
            if (nWindow == 0)
            {
                LOG_LINE(ERROR, " core not support");
                return 0;
            }
            st.address = nWindow + nAddress;
            st.output_buf = Buf(nLen, pvBuf);
            break;
        }
        case READ_CTRL:
            RequireAtLeast(nLen, QK_TRACE_CTRL_SIZE);
            st.address = QK_TRACE_CTRL_ADDR;
            st.output_buf = Buf(QK_TRACE_CTRL_SIZE, pvBuf);
            break;
        case READ_PCIE_DMA:
        case READ_PCIE_MSG:
        case READ_PCIE_APP:
            RequireMultipleOf4(nAddress, nLen);
            // Here nAddress goes to the driver unchanged, with no core window added.
            st.address = nAddress;
            st.output_buf = Buf(nLen, pvBuf);
            break;
        case WRITE_MEM:
            st.address = nAddress;
            st.input_buf = Buf(nLen, pvBuf);
            break;
        default:
            break;
        }
        // Of the types that TraceAccess prints, WRITE_RPWP is the one that fills input_buf; the
        // others have their size in output_buf.
        TraceAccess(nType, nCoreIndex, st.address, nType == WRITE_RPWP ? st.input_buf.buf_size : st.output_buf.buf_size);
        return IoCtl(QK_IOC_CORE_ACCESS, st) >= 0 ? 1 : 0;
    }
    catch (const CTextException& e)
    {
        LOG_LINE(ERROR, " %s", e.what());
        return 0;
    }
}

// Returns 1 or 0 like the accesses above, with nFlag and nAddress handed to the driver as given.
// pvBuf must hold nLen bytes, since that size is both offered to the driver and passed to the
// dump.
int CSMI::CoreTimestampSync(void* pvBuf, int nLen, int nFlag, uint32_t nAddress)
{
    try
    {
        LOG_LINE(TRACE, "  begin ");
        if (!SetCategory(QK_CATEGORY_CORE_ACCESS, 0))
            return 0;
        T_SMI_IOCTL_TRANS_DATA st{};
        st.dev_id = DieWordDevId(m_tDevinfo.die_index);
        st.die_id = DieWordDieId(m_tDevinfo.die_index);
        st.die_index = m_tDevinfo.die_index;
        st.address = nAddress;
        st.flag = static_cast<uint32_t>(nFlag);
        st.output_buf = Buf(static_cast<uint32_t>(nLen), pvBuf);
        const int nRet = IoCtl(QK_IOC_CORE_TIME_SYNC, st);
        // The dump comes before the result is judged, so the buffer of a failed request is passed
        // to the log as well.
        LogHexDump(DEBUG, "", 2746, "CoreTimestampSync: ", pvBuf, nLen);
        return nRet >= 0 ? 1 : 0;
    }
    catch (const CTextException& e)
    {
        LOG_LINE(ERROR, " %s", e.what());
        return 0;
    }
}

} // namespace qktools
