/*
 * Sends the driver requests that depend on a category: share memory, reset events and log status.
 * A typical call opens the node, selects the category with SelectCategory and then issues the
 * request on that same descriptor, because the selection is made per descriptor. Afterwards it
 * checks or reshapes the answer in the caller's buffer, for example by dropping a length word or
 * filtering events. qktools_get_reset_event_fd differs in that it works on a descriptor the caller
 * has prepared.
 */
#include "driver/CategoryRequests.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "driver/DriverRequest.h"
#include "driver/GfxGetters.h"
#include "driver/RequestCodes.h"
#include "log/LogManager.h"
#include "log/Owners.h"

namespace qktools {

namespace {

/// Sends a category record with nothing but the mode set; its result is not looked at (a failure
/// has written its own lines and cleared errno).
int SelectCategory(int nFd, uint32_t nMode)
{
    // Zero-initialised so that the fields other than mode reach the driver as 0.
    T_CATEGORY_CMD st{};
    st.mode = nMode;
    return qktools_set_category(nFd, &st);
}

bool KeepEvent(uint32_t nCode, int nFilterType)
{
    if (nFilterType == 1)
        return nCode == 0 || nCode == 1;
    // Both ranges include their ends, so codes 48 to 61 are dropped.
    if (nFilterType == 2)
        return (nCode >= 12 && nCode <= 47) || (nCode >= 62 && nCode <= 70);
    return true;
}

} // namespace

int qktools_set_category(int nFd, T_CATEGORY_CMD* pstCategory)
{
    int nRet;
    // errno must still be the one left by the failed open, so nothing that may change it can run
    // between that open and this call.
    if (nFd < 0)
        nRet = -errno;
    else
    {
        nRet = Permissive(RequestChecked(nFd, QK_IOC_SET_CATEGORY, pstCategory));
        if (nRet < 0)
            LOG_PRINT(DEBUG, "read err=%d\n", nRet);
    }
    LOG_PRINT(DEBUG, "ret=%d\n", nRet);
    return nRet;
}

int qktools_read_device_sharedmem_once(void* pvBuf, uint32_t nMaxLen, uint32_t nDieWord)
{
    int nRet = -1;
    {
        // The inner block ends the descriptor object's life before the final log line is written.
        CNodeFd oFd;
        if (!oFd.IsOpen())
            LOG_PRINT(DEBUG, "can not open qktools.\n");
        else if (pvBuf && nMaxLen < sizeof(int32_t))
            nRet = -EINVAL;   // not even the length word fits: nothing to ask for
        else if (SelectCategory(oFd.Get(), QK_CATEGORY_SHARE_MEMORY) < 0)
        {
            LOG_PRINT(DEBUG, "ioctl error.");
            // The caller sees this as a read that returned no data, not as an error.
            nRet = 0;
        }
        else
        {
            T_SHAREMEM_CMD st{};
            st.die_index = nDieWord;
            st.max_len = nMaxLen;
            st.buf_addr = reinterpret_cast<uintptr_t>(pvBuf);
            // The same filled record serves both request forms, so the second attempt needs no new
            // setup. If both fail, the driver's own result is only logged and the caller gets -1.
            nRet = RequestChecked(oFd.Get(), QK_IOC_SHAREMEM_72, st);
            if (nRet < 0)
                nRet = RequestChecked(oFd.Get(), QK_IOC_SHAREMEM_56, st);
            if (nRet < 0)
            {
                LOG_PRINT(DEBUG, "ioctl error ret %d\n", nRet);
                nRet = -1;
            }
            else
            {
                int32_t nLen = 0;
                // The answer starts with a 32-bit length, followed by the data. It is copied out
                // because pvBuf need not be aligned for an int32_t.
                std::memcpy(&nLen, pvBuf, sizeof nLen);
                if (nLen < 0)
                {
                    LOG_PRINT(DEBUG, "n_readlen = %d error.", nLen);
                    nRet = nLen;
                }
                else if (static_cast<uint32_t>(nLen) > nMaxLen - sizeof(int32_t))
                {
                    // The driver's length is not trusted past the caller's buffer.
                    LOG_PRINT(ERROR, "n_readlen = %d larger than the buffer room %u.\n", nLen,
                              nMaxLen - static_cast<uint32_t>(sizeof(int32_t)));
                    // With a 4096-byte buffer, 4092 is the largest length accepted and 4093 ends
                    // here. The subtraction cannot wrap for a real buffer, because sizes below 4
                    // were turned away above.
                    nRet = -EOVERFLOW;
                }
                else
                {
                    auto* pb = static_cast<uint8_t*>(pvBuf);
                    // Source and destination overlap, hence memmove. For a length of 100, bytes 4
                    // to 103 move to 0 to 99, and bytes 100 to 103 keep their old content, so only
                    // the returned length marks the end.
                    std::memmove(pb, pb + sizeof(int32_t), static_cast<size_t>(nLen));
                    LogHexDump(DEBUG, __FILE__, __LINE__, "buf", pb, nLen);
                    nRet = nLen;
                }
            }
        }
    }
    LOG_PRINT(DEBUG, "ret=%d\n", nRet);
    return nRet;
}

int qktools_get_sharememory(uint32_t nDieIndex, int nInfoType, void* pvBuf, uint32_t nMaxLen, const void* pvRecord)
{
    if (!pvBuf || nMaxLen == 0)
        return -1;
    int nRet = -1;
    if (nInfoType == 0)
    {
        // For this type the die comes from the record and nDieIndex is not used. A given record
        // must hold at least 8 bytes, as the word is read at offset 4.
        uint32_t nWord = 0;
        if (pvRecord)
            std::memcpy(&nWord, static_cast<const uint8_t*>(pvRecord) + sizeof(uint32_t), sizeof nWord);
        nRet = qktools_read_device_sharedmem_once(pvBuf, nMaxLen, nWord);
        LOG_PRINT(DEBUG,
                  "qktools_get_sharememory qktools_read_device_sharedmem_once die_index=0x%x out_buf_max_len=%u "
                  "ret=%d\n", nWord, nMaxLen, nRet);
    }
    else if (nInfoType == 1)
    {
        // The answer begins with a head the caller does not get, so the temporary buffer is larger
        // by that much.
        const size_t nTmp = static_cast<size_t>(nMaxLen) + QK_VF_PERF_HEAD;
        // Fresh zero pages: the driver writes only the areas of the functions present, and the rest
        // of the answer never becomes resident, however large the caller's maximum.
        const CMapping oTmp = CMapping::Map(-1, nTmp, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
        if (!oTmp.IsMapped())
        {
            LOG_PRINT(ERROR, "qktools_get_sharememory malloc %u failed\n", static_cast<unsigned>(nTmp));
            return -1;
        }
        qktools_vf_perf_info_t stReq{0, 1, 0xFF};
        nRet = qktools_vf_perf_read(static_cast<int>(nDieIndex), &stReq, oTmp.Get(), static_cast<uint32_t>(nTmp));
        // Copied whatever nRet says, so pvBuf is overwritten even when the read fails; callers
        // must check the result before using it.
        std::memcpy(pvBuf, oTmp.Bytes() + QK_VF_PERF_HEAD, nMaxLen);
        // The head is read back only for the log line below.
        qktools_vf_perf_info_t stHead;
        std::memcpy(&stHead, oTmp.Get(), sizeof stHead);
        const uint32_t nVersion = stHead.version;
        const uint32_t nType = stHead.info_type;
        const uint32_t nBitmap = stHead.vf_bitmap;
        LOG_PRINT(DEBUG,
                  "qktools_get_sharememory qktools_vf_perf_read die_index=0x%x out_buf_max_len=%u "
                  "vf_para.version=%d info_type=%d vf_bitmap=0x%x ret=%d\n", nDieIndex, nMaxLen, static_cast<int>(nVersion), static_cast<int>(nType), nBitmap, nRet);
    }
    // Runs for failed reads and unknown types too. The cap keeps a size above the int range from
    // turning negative.
    LogHexDump(DEBUG, __FILE__, __LINE__, "sharememory:", pvBuf,
               static_cast<int>(std::min<uint32_t>(nMaxLen, 0x7FFFFFFF)));
    return nRet;
}

int qktools_get_reset_event(T_RESET_EVENT_LIST* pstList, int nFilterType)
{
    CNodeFd oFd;
    if (!oFd.IsOpen())
    {
        LOG_PRINT(DEBUG, "can not open qktools.\n");
        return -1;
    }
    // The outcome is ignored on purpose here: the request that follows reports its own failure.
    SelectCategory(oFd.Get(), QK_CATEGORY_RESET_EVENT);
    const int nRet = Permissive(RequestChecked(oFd.Get(), QK_IOC_RESET_EVENT, pstList));
    if (nRet < 0)
    {
        LOG_PRINT(ERROR, "can not get reset event. ret=%d\n", nRet);
        return nRet;
    }
    if (!pstList)
        return nRet;
    uint32_t nCount = pstList->count;
    if (nCount > QK_RESET_EVENT_MAX)
    {
        // Entries past the list's capacity were never the caller's: filter what the list holds.
        LOG_PRINT(ERROR, "reset event count %u above the list's %u entries.\n", nCount,
                  QK_RESET_EVENT_MAX);
        nCount = QK_RESET_EVENT_MAX;
    }
    // The index advances only past a kept entry, since a removal brings the next one into the same
    // slot. With filter 1 and codes 0, 5, 1, the 5 is removed, the 1 moves to index 1 and is
    // tested there, and the count ends at 2. The order of the kept events is preserved.
    uint32_t i = 0;
    while (i < nCount)
    {
        if (KeepEvent(pstList->entries[i].code, nFilterType))
        {
            ++i;
            continue;
        }
        std::memmove(&pstList->entries[i], &pstList->entries[i + 1], (nCount - i - 1) * sizeof(T_RESET_EVENT));
        --nCount;
    }
    // Slots past the new count may still hold old entries, so readers must go by count; the return
    // value is the request's result, not the number of events.
    pstList->count = nCount;
    return nRet;
}

int qktools_get_reset_event_raw(void* pvBuf)
{
    CNodeFd oFd;
    if (!oFd.IsOpen())
    {
        LOG_PRINT(DEBUG, "can not open qktools.\n");
        // The filtered form returns -1 in this case, so a 0 from here does not prove that pvBuf
        // was filled.
        return 0;
    }
    SelectCategory(oFd.Get(), QK_CATEGORY_RESET_EVENT);
    const int nRet = Permissive(qktools_ioctl(oFd.Get(), QK_IOC_RESET_EVENT_RAW, pvBuf));
    if (nRet < 0)
        LOG_PRINT(ERROR, "can not get reset event. ret=%d\n", nRet);
    return nRet;
}

int qktools_get_reset_event_fd(int nFd, void* pvBuf)
{
    // The descriptor is used in whatever category it is already in, and it is left open for the
    // caller.
    const int nRet = nFd < 0 ? -1 : qktools_ioctl(nFd, QK_IOC_RESET_EVENT_RAW, pvBuf);
    if (nRet < 0)
        LOG_PRINT(ERROR, "can not get reset event. ret=%d\n", nRet);
    return nRet;
}

int qktools_get_log_status(uint64_t nBufAddr, uint32_t nDieIndex)
{
    T_LOG_STATUS_CMD st{};
    st.die_index = nDieIndex;
    // The length is fixed and no buffer size is passed in, so the caller's buffer must have room
    // for QK_LOG_STATUS_LENGTH bytes.
    st.length = QK_LOG_STATUS_LENGTH;
    st.flags = QK_LOG_STATUS_FLAGS;
    st.buf_addr = nBufAddr;
    CNodeFd oFd;
    if (!oFd.IsOpen())
    {
        LOG_PRINT(DEBUG, "can not open qktools.\n");
        return -1;
    }
    SelectCategory(oFd.Get(), QK_CATEGORY_LOG_STATUS);
    const int nRet = Permissive(RequestChecked(oFd.Get(), QK_IOC_LOG_STATUS, st));
    if (nRet < 0)
        LOG_PRINT(DEBUG, "can not get log status, die_index=0x%x, ret=%d\n", nDieIndex, nRet);
    return nRet;
}

} // namespace qktools
