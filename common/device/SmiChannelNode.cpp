// The management channel's own node: opened lazily, its category selected once, and the raw request,
// read and register requests on it.

#include "device/SMI.h"
#include "driver/CategoryRequests.h"
#include "driver/DriverNode.h"
#include "driver/RequestCodes.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

// Common body of WriteRegister and ReadRegister, which differ just in the command they pass. It
// turns the driver's result into 1 or 0. nLen is checked against 0 but does not travel in the
// block, which carries the word and the buffer address.
int SendRegister(CSMI& oSmi, uint32_t nCommand, uint64_t nBufAddr, int nLen, uint32_t nWord)
{
    LOG_LINE(TRACE, "  begin ");
    if (nBufAddr == 0 || nLen == 0)
        return 0;
    if (!oSmi.SetCategory(QK_CATEGORY_REGISTER, 0))
        return 0;
    T_REGISTER_CMD st{nWord, nBufAddr};
    return oSmi.IoCtl(nCommand, st) >= 0 ? 1 : 0;
}

} // namespace

int CSMI::OpenNode()
{
    if (m_bNodeOpen)
    {
        // The flag is cleared before the reopen, so a failed open leaves the channel marked closed
        // and IoCtl and Read refuse to use the negative m_nFid.
        qktools_close(m_nFid);
        m_bNodeOpen = 0;
    }
    m_nFid = qktools_open();
    if (m_nFid < 0)
    {
        LOG_PRINT(ERROR, "open node failed ret = %lld\n", static_cast<long long>(m_nFid));
        return 0;
    }
    LOG_PRINT(TRACE, "open node succeed m_nFid = %lld\n", static_cast<long long>(m_nFid));
    m_bNodeOpen = 1;
    return 1;
}

int CSMI::CloseNode()
{
    // Closing a closed channel counts as success, so a repeated call does no harm.
    if (!m_bNodeOpen)
        return 1;
    if (qktools_close(m_nFid) < 0)
    {
        LOG_PRINT(ERROR, "close node failed m_nFid = %lld.\n", static_cast<long long>(m_nFid));
        return 0;
    }
    m_bNodeOpen = 0;
    m_nFid = 0;
    return 1;
}

int CSMI::SetCategoryRecord(const T_CATEGORY_CMD* ptRecord, int nForce)
{
    LOG_LINE(TRACE, "  begin ");
    LOG_LINE(TRACE, "  m_tDevinfo.dev_id = %u \n", m_tDevinfo.dev_id);
    LOG_LINE(TRACE, "  m_tDevinfo.die_id = %u \n", m_tDevinfo.die_id);
    LOG_LINE(TRACE, "  m_tDevinfo.die_index = %u \n", m_tDevinfo.die_index);
    // The null check comes before the open, so a bad call does not open the node as a side effect.
    if (!ptRecord)
        return 0;
    bool bSend = nForce != 0;
    if (!m_bNodeOpen)
    {
        if (!OpenNode())
            return 0;
        bSend = true;   // a fresh node has no category yet
    }
    // On an already open node with nForce 0 nothing is sent and the call still returns 1; the node
    // keeps the category it has. Changing the category of an open node takes a nonzero nForce.
    if (bSend)
    {
        // The driver call gets a local copy, so the caller's const record stays as it was.
        T_CATEGORY_CMD st = *ptRecord;
        if (qktools_set_category(m_nFid, &st) < 0)
            return 0;
    }
    LOG_LINE(TRACE, "  end ");
    return 1;
}

int CSMI::SetCategory(int nMode, int nForce)
{
    // The register category goes out with flags 2, the others with 0; the ids are the ones the
    // channel stores.
    const uint32_t nFlags = nMode == static_cast<int>(QK_CATEGORY_REGISTER) ? 2 : 0;
    const T_CATEGORY_CMD st{static_cast<uint32_t>(nMode), nFlags, m_tDevinfo.dev_id, m_tDevinfo.die_id,
                            m_tDevinfo.die_index};
    return SetCategoryRecord(&st, nForce);
}

int CSMI::IoCtl(uint32_t nCommand, void* pvBlock, uint32_t nLen)
{
    (void)nLen;   // the driver takes what it needs from the block
    LOG_LINE(TRACE, " IoCtl file begin %p ", pvBlock);
    if (!m_bNodeOpen)
    {
        // A failure, not 0: callers count 0 and above as the driver's success.
        LOG_LINE(ERROR, " file cannot open IOCtl error. ");
        return -1;
    }
    LOG_LINE(TRACE, " file [%s] IOCtl nCommand = %d ", QK_NODE_PATH, static_cast<int>(nCommand));
    const int nRet = qktools_ioctl2(m_nFid, nCommand, pvBlock);
    if (nRet < 0)
    {
        // errno is saved first because the logging below may itself change it.
        const int nErr = errno;
        LOG_LINE(ERROR, " file [%s] cannot ioctl cmd= %d m_nFid= %lld nRet= %d, errno=%d", QK_NODE_PATH,
                 static_cast<int>(nCommand), static_cast<long long>(m_nFid), nRet, nErr);
    }
    LOG_LINE(TRACE, " IoCtl file end ");
    return nRet;
}

long CSMI::Read(void* pvBuf, int nSize)
{
    LOG_LINE(TRACE, " Read file begin ");
    // Unlike the register requests, a read does not open the node: a closed channel, a null buffer
    // or a size of 0 or less gives -1.
    if (m_bNodeOpen && pvBuf && nSize > 0)   // a negative size would become a huge read length
    {
        const long nRet = qktools_read(m_nFid, pvBuf, static_cast<size_t>(nSize));
        LOG_LINE(TRACE, " Read file end nRet = %d ", static_cast<int>(nRet));
        return nRet;
    }
    LOG_LINE(ERROR, " file cannot Read ");
    return -1;
}

int CSMI::WriteRegister(uint64_t nBufAddr, int nLen, uint32_t nWord)
{
    return SendRegister(*this, QK_IOC_REG_WRITE, nBufAddr, nLen, nWord);
}

int CSMI::ReadRegister(uint64_t nBufAddr, int nLen, uint32_t nWord)
{
    return SendRegister(*this, QK_IOC_REG_READ, nBufAddr, nLen, nWord);
}

} // namespace qktools
