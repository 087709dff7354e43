/*
 * Queries the card driver for counts, capabilities, versions and upgrade states, and hands it
 * firmware images and die buffers. Apart from the two calls that take a descriptor, each function
 * opens the node through a local CNodeFd, sends one request and lets the scope close the node, so
 * no descriptor outlives a call. The caller's record is both question and answer: it goes to the
 * driver as given and is read back from the same memory. Some results go through Permissive and
 * others are returned plain, a choice made per request that callers depend on.
 */
#include "driver/DeviceQuery.h"

#include <cerrno>
#include <cstring>

#include "driver/DevInfoLayout.h"
#include "driver/DriverRequest.h"
#include "driver/RequestCodes.h"
#include "log/LogManager.h"

namespace qktools {

namespace {

/// Open, one request of the caller's block, close; the shape of every raw request.
int RawRequest(uint32_t nRequest, void* pvBlock, int nErrLevel)
{
    // Stays -1 when the node cannot be opened, since nothing is sent then.
    int nRet = -1;
    {
        // The inner scope closes the node before the result is logged; the functions below with
        // such a block do the same.
        CNodeFd oFd;
        if (oFd.IsOpen())
        {
            nRet = Permissive(qktools_ioctl(oFd.Get(), nRequest, pvBlock));
            if (nRet < 0)
                LOG_PRINT(nErrLevel, "read err=%d\n", nRet);
        }
    }
    LOG_PRINT(DEBUG, "ret=%d\n", nRet);
    return nRet;
}

// Works on a descriptor the caller opened and still owns: it is not closed here on any path.
int RawRequestFd(int nFd, uint32_t nRequest, void* pvBlock)
{
    int nRet;
    if (nFd < 0)
        nRet = -errno;
    else
    {
        nRet = Permissive(qktools_ioctl(nFd, nRequest, pvBlock));
        if (nRet < 0)
            LOG_PRINT(DEBUG, "read err=%d\n", nRet);
    }
    LOG_PRINT(DEBUG, "ret=%d\n", nRet);
    return nRet;
}

// Shared body of both public status calls. The record goes in with the die and kind to ask about,
// so the caller fills those before the call.
int UpgradeStatus(T_UPGRADE_STATUS* pstStatus)
{
    CNodeFd oFd;
    if (!oFd.IsOpen())
    {
        LOG_PRINT(DEBUG, "can not open qktools.\n");
        return -1;
    }
    // Plain: a refused status read must not pass for a status word the driver never wrote.
    const int nRet = RequestChecked(oFd.Get(), QK_IOC_UPGRADE_STATUS, pstStatus);
    LOG_PRINT(DEBUG, "qktools upgrade status=%d", nRet);
    if (nRet < 0)
        LOG_PRINT(ERROR, "can not get upgrade status, ret=%d\n", nRet);
    return nRet;
}

} // namespace

int qktools_get_device_number()
{
    // Zeroed because the function returns this field whatever the request's result: a refused
    // request then reads as no devices.
    T_DEVICE_COUNT st{};
    {
        CNodeFd oFd;
        if (!oFd.IsOpen())
        {
            LOG_PRINT(DEBUG, "can not open qktools.\n");
            return 0;
        }
        const int nRet = Permissive(RequestChecked(oFd.Get(), QK_IOC_DEVICE_NUMBER, st));
        if (nRet < 0)
            LOG_PRINT(DEBUG, "can not get device number, ret=%d\n", nRet);
    }
    const uint32_t nCount = st.count;
    LOG_PRINT(DEBUG, "device number=%u\n", nCount);
    return static_cast<int>(nCount);
}

int qktools_get_device_capability(T_DEVICE_CAPABILITY* pstCap)
{
    int nRet;
    {
        CNodeFd oFd;
        if (!oFd.IsOpen())
        {
            LOG_PRINT(DEBUG, "can not open qktools.\n");
            return -1;
        }
        nRet = RequestChecked(oFd.Get(), QK_IOC_DEVICE_CAPABILITY, pstCap);
        if (nRet < 0)
            LOG_PRINT(DEBUG, "can not get device capability, ret=%d\n", nRet);
    }
    // The null test guards this trace only; the request has already been sent. After a failed
    // request the line shows whatever the record holds at that point, so read it together with the
    // result.
    if (pstCap)
    {
        const unsigned nType = pstCap->cap_type;
        const unsigned nValue = pstCap->cap_value;
        LOG_PRINT(DEBUG, "device capability type=0x%x  cap=0x%x\n", nType, nValue);
    }
    return nRet;
}

int qktools_get_bmcu_xspi_version(T_BMCU_XSPI_VERSION* pstVersion)
{
    CNodeFd oFd;
    if (!oFd.IsOpen())
    {
        LOG_PRINT(DEBUG, "can not open qktools.\n");
        return -1;
    }
    // Formats a copy, so that terminating the texts for the log never alters the caller's record.
    // The level is tested first to spare the copy when DEBUG is not logged.
    auto Trace = [&](const char* pcWhen) {
        if (!pstVersion || !LogPasses(DEBUG))
            return;
        T_BMCU_XSPI_VERSION st;
        std::memcpy(&st, pstVersion, sizeof st);
        // A text that fills its whole array has no terminator, and %s would run on into the next
        // field. Such a text loses its last character in the log only.
        st.bmcu_active[sizeof st.bmcu_active - 1] = '\0';
        st.bmcu_backup[sizeof st.bmcu_backup - 1] = '\0';
        st.xpi_ver1[sizeof st.xpi_ver1 - 1] = '\0';
        st.xpi_ver2[sizeof st.xpi_ver2 - 1] = '\0';
        const int nSize = static_cast<int>(st.buf_size);
        const int nDie = static_cast<int>(st.die_index);
        const int nDieNum = static_cast<int>(st.die_num);
        LOG_PRINT(DEBUG,
                  "%s buf_size=%d, die_index=%d, bmcu_active=%s, bmcu_backup=%s, die_num=%d, xpi_ver1=%s, "
                  "xpi_ver2=%s", pcWhen, nSize, nDie, st.bmcu_active, st.bmcu_backup, nDieNum, st.xpi_ver1, st.xpi_ver2);
    };
    Trace("Input");
    const int nRet = Permissive(RequestChecked(oFd.Get(), QK_IOC_BMCU_XSPI_VERSION, pstVersion));
    if (nRet < 0)
        LOG_PRINT(ERROR, "can not get bmcu-xspi version, ret=%d\n", nRet);
    Trace("output");
    return nRet;
}

int qktools_get_sriov_number(T_SRIOV_NUMBER* pstSriov)
{
    CNodeFd oFd;
    if (!oFd.IsOpen())
    {
        LOG_PRINT(DEBUG, "can not open qktools.\n");
        return -1;
    }
    // Run before and after the request, so two log lines with the same wording show the record as
    // sent and as it came back.
    auto Trace = [&] {
        if (!pstSriov)
            return;
        const int nDev = static_cast<int>(pstSriov->dev_id);
        const int nNum = static_cast<int>(pstSriov->sriov_num);
        LOG_PRINT(DEBUG, "Input device id=%d, sriov number=%d", nDev, nNum);
    };
    Trace();
    const int nRet = Permissive(RequestChecked(oFd.Get(), QK_IOC_SRIOV_NUMBER, pstSriov));
    Trace();
    if (nRet < 0)
        LOG_PRINT(ERROR, "can not get sriov number, ret=%d\n", nRet);
    return nRet;
}

int qktools_update_bmcu_xspi(int nType, void* pvImageBlock)
{
    CNodeFd oFd;
    if (!oFd.IsOpen())
    {
        LOG_PRINT(DEBUG, "can not open qktools.\n");
        return -1;
    }
    // The head is read here, before the type is checked, so a non-null block must hold a complete
    // head whatever nType is.
    if (pvImageBlock)
    {
        T_FW_IMAGE_HEAD stHead;
        // Copied out rather than cast, because a void pointer promises no alignment for the head's
        // fields.
        std::memcpy(&stHead, pvImageBlock, sizeof stHead);
        const int nDie = static_cast<int>(stHead.die_index);
        const int nSize = static_cast<int>(stHead.buf_size);
        LOG_PRINT(DEBUG, "Bmcu Xspi die_index=%d, buf_size=%d", nDie, nSize);
        // The dump begins at the head, not at the image bytes behind it, and its length is the
        // head's buf_size.
        LogHexDump(DEBUG, __FILE__, __LINE__, "update bmcu xspi context", pvImageBlock, nSize);
    }
    // The type is judged only after the node is open: type 2 gives -10 with a node and -1 without
    // one, and in neither case is anything sent.
    uint32_t nRequest = 0;
    if (nType == QK_IMAGE_BMCU)
        nRequest = QK_IOC_UPDATE_BMCU;
    else if (nType == QK_IMAGE_XSPI)
    {
        LOG_PRINT(DEBUG, "UPDATE_FIRMWARE_XSPI_VERSION versionType=%d", 1);
        nRequest = QK_IOC_UPDATE_XSPI;
    }
    else
    {
        LOG_PRINT(DEBUG, "bmcu-xspi firmware type err ret=%d\n", -10);
        return -10;
    }
    // Plain: an image the driver refused, for whatever reason, was not handed over.
    const int nRet = qktools_ioctl(oFd.Get(), nRequest, pvImageBlock);
    if (nRet < 0)
        LOG_PRINT(ERROR, "can not update bmcu-xspi firmware, ret=%d\n", nRet);
    return nRet;
}

int qktools_get_upgrade_status(T_UPGRADE_STATUS* pstStatus)
{
    return UpgradeStatus(pstStatus);
}

int qktools_get_upgrade_status2(T_UPGRADE_STATUS* pstStatus)
{
    return UpgradeStatus(pstStatus);
}

int qktools_send_die_buffer(uint32_t nDieIndex, uint32_t nKind, void* pvBuffer)
{
    (void)nDieIndex;
    if (!pvBuffer)
    {
        LOG_PRINT(ERROR, "Input buffer is nullptr.\n");
        return -1;
    }
    int nRet;
    {
        CNodeFd oFd;
        if (!oFd.IsOpen())
        {
            LOG_PRINT(ERROR, "Open qktools node failed.\n");
            return -1;
        }
        // The buffer must hold at least a whole head, which is copied out before the node sees
        // anything.
        T_DIE_BUFFER_HEAD stHead;
        std::memcpy(&stHead, pvBuffer, sizeof stHead);
        // Zeroed first, so members not set below reach the driver as 0.
        qktools_ioctl_arg_t stArg{};
        stArg.kind = nKind;
        stArg.die_index = stHead.die_index;
        stArg.input_length = stHead.length;
        // The driver gets the address of the payload, not of the head: with a length of 256 it is
        // told of 256 bytes starting sizeof stHead past pvBuffer. The buffer stays the caller's
        // and must remain valid until the request returns.
        stArg.input_address = reinterpret_cast<uintptr_t>(static_cast<uint8_t*>(pvBuffer) + sizeof stHead);
        nRet = RequestChecked(oFd.Get(), QK_IOC_SEND_DIE_BUFFER, stArg);
    }
    LOG_PRINT(DEBUG, "ret=%d\n", nRet);
    return nRet;
}

int qktools_ddr_test(void* pvBlock)
{
    return RawRequest(QK_IOC_DDR_TEST, pvBlock, DEBUG);
}

int qktools_ioctl_a114_fd(int nFd, void* pvBlock)
{
    // Logs the block's address besides what RawRequestFd does; otherwise the steps are the same.
    LOG_PRINT(DEBUG, "&data=0x%p \n", pvBlock);
    int nRet;
    if (nFd < 0)
        nRet = -errno;
    else
    {
        nRet = Permissive(qktools_ioctl(nFd, QK_IOC_A114, pvBlock));
        if (nRet < 0)
            LOG_PRINT(DEBUG, "read err=%d\n", nRet);
    }
    LOG_PRINT(DEBUG, "ret=%d\n", nRet);
    return nRet;
}

int qktools_ioctl_a114(void* pvBlock)
{
    return RawRequest(QK_IOC_A114, pvBlock, DEBUG);
}

int qktools_ioctl_a115_fd(int nFd, void* pvBlock)
{
    return RawRequestFd(nFd, QK_IOC_A115, pvBlock);
}

int qktools_ioctl_a115(void* pvBlock)
{
    return RawRequest(QK_IOC_A115, pvBlock, DEBUG);
}

int qktools_send_request(uint32_t nRequest, void* pvBlock)
{
    // The request code is passed on unchecked, so the block must have the layout that code
    // expects. Failures are logged at ERROR here, while the fixed requests above use DEBUG.
    return RawRequest(nRequest, pvBlock, ERROR);
}

} // namespace qktools
