// The host/device RDMA write test: card memory filling, resources, connection data and the batches.
#include "rdmatest/RdmaH2dVerbs.h"

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "driver/BandwidthGetters.h"
#include "driver/DmaBufCache.h"
#include "driver/DriverNode.h"
#include "driver/MemoryRecords.h"
#include "driver/RequestCodes.h"
#include "driver/SysPort.h"
#include "driver/TelemetryRecords.h"
#include "log/FileUtil.h"
#include "log/LogManager.h"

using namespace qktools;
using namespace qkh2d;

namespace
{
// Fixed at 4096 whatever the host's page size; rdma_pre_handle rounds separately to GetPageSize(),
// which may be larger.
constexpr uint64_t kAlign4K = 4096;
// Twenty hex fields: address, rkey, QP number, LID and sixteen GID bytes. As text they do not
// depend on byte order or struct padding. A change here must be matched in kConScan and in the
// count parse_con_data checks.
constexpr const char* kConFormat =
    "0x%lx-0x%x-0x%x-0x%x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x-%02x";
// The h and hh widths make sscanf store a short and single bytes; a plain %x would write a whole
// int at each element of parse_con_data's g array and run past its end.
constexpr const char* kConScan =
    "0x%lx-0x%x-0x%x-0x%hx-%02hhx-%02hhx-%02hhx-%02hhx-%02hhx-%02hhx-%02hhx-%02hhx-%02hhx-%02hhx-%02hhx-%02hhx-"
    "%02hhx-%02hhx-%02hhx-%02hhx";

// Closes the driver descriptor on every return path of rdma_pre_handle; a negative number means
// there is nothing to close.
struct CDriverFd
{
    int nFd = -1;
    ~CDriverFd()
    {
        if (nFd >= 0) qktools_close(nFd);
    }
};

// Exchanges one marker byte and checks that the peer sent the same one.
int SyncMarker(int nSock, char cMarker)
{
    const char acLocal[1] = {cMarker};
    char acRemote[1] = {0};
    const int nRet = sock_sync_data(nSock, 1, acLocal, acRemote);
    if (nRet != 0) return nRet;
    // The markers come in a fixed order, 'Q' after the QP set-up and 'W' after the writes, so a
    // mismatch means the two sides stand at different steps.
    if (acRemote[0] != cMarker)
    {
        LOG_PRINT(ERROR, "sync expected '%c', peer sent 0x%02x\n", cMarker, static_cast<unsigned char>(acRemote[0]));
        return -1;
    }
    return 0;
}

// Can run after a failure at any step, because null handles and negative sockets are skipped.
// Users go before what they use: the QP holds the CQ and PD, the MR holds the PD, and all depend
// on the context. A failed release is logged and the rest still runs. Clearing the handles makes a
// second call do nothing.
void Teardown(T_RDMA_RESOURCES& res, T_RDMA_USER_PARA* user_para)
{
    if (res.qp && g_pfn_ibv_destroy_qp(res.qp) != 0) LOG_PRINT(ERROR, "failed to destroy QP\n");
    if (res.mr && g_pfn_ibv_dereg_mr(res.mr) != 0) LOG_PRINT(ERROR, "failed to deregister MR\n");
    if (res.cq && g_pfn_ibv_destroy_cq(res.cq) != 0) LOG_PRINT(ERROR, "failed to destroy CQ\n");
    if (res.pd && g_pfn_ibv_dealloc_pd(res.pd) != 0) LOG_PRINT(ERROR, "failed to deallocate PD\n");
    if (res.ctx && g_pfn_ibv_close_device(res.ctx) != 0) LOG_PRINT(ERROR, "failed to close device context\n");
    res.qp = nullptr;
    res.mr = nullptr;
    res.cq = nullptr;
    res.pd = nullptr;
    res.ctx = nullptr;
    if (user_para->sock >= 0)
    {
        if (::close(user_para->sock) != 0) LOG_PRINT(ERROR, "failed to close socket\n");
        user_para->sock = -1;
    }
    // Zero counts as no descriptor, matching the test in qk_reg_host_mr. One supplied by the
    // caller is closed here just like one obtained from the driver.
    if (user_para->dma_buf_fd > 0)
    {
        CSysPort::Close(user_para->dma_buf_fd);
        user_para->dma_buf_fd = -1;   // a stale number could later close another descriptor of the host program
    }
}

// ibv_modify_qp reports failure as a positive errno value, so callers compare with 0 and do not
// look for a negative.
int ModifyQp(ibv_qp* qp, ibv_qp_attr& attr, int nMask) { return g_pfn_ibv_modify_qp(qp, &attr, nMask); }

// The host buffer and the 4 KiB alignment of the card write: 0 or -1 after the message.
int CheckCardWrite(const T_RDMA_USER_PARA* user_para)
{
    if (user_para->host_addr == nullptr || user_para->host_len == 0)
    {
        LOG_PRINT(DEBUG, "user_para host_addr or host_len is invalid\n");
        return -1;
    }
    // A size of zero passes, as 0 % 4096 is 0; check_h2d_request refuses it later in its range
    // check.
    if (user_para->buf_size_byte % kAlign4K != 0)
    {
        LOG_PRINT(ERROR, "dma_write_buf size must be align with 4K Byte");
        return -1;
    }
    if (user_para->card_addr % kAlign4K != 0)
    {
        LOG_PRINT(ERROR, "dma_write_buf address must be align with 4K Byte");
        return -1;
    }
    return 0;
}

// One write request carries the whole length in its 32-bit scatter length: a longer one would be cut
// to its low 32 bits while the bandwidth counts all of it; the port's largest message bounds it too.
int CheckRequestLength(uint64_t nLen, uint64_t nMax)
{
    // The limit is inclusive. With nMax at UINT32_MAX, 0xffffffff passes and 0x100000010 is
    // refused; cut to 32 bits, the latter would send only 16 bytes.
    if (nLen <= nMax) return 0;
    LOG_PRINT(ERROR, "request length 0x%" PRIx64 " exceeds the largest message, max_size:0x%" PRIx64 "\n", nLen, nMax);
    return -1;
}
}  // namespace

// Runs before any descriptor or verbs object exists and changes nothing, so a refusal needs no
// cleanup. The fields that count depend on the type: the NIC test needs only the host buffer, the
// card test buf_size_byte, and the remote type both of them plus the alignment.
int check_h2d_request(const T_RDMA_USER_PARA* user_para)
{
    // strnlen returns the full field size when it finds no zero byte. The names are later used as
    // C strings, for example by strcmp, which would read past an unterminated field.
    if (::strnlen(user_para->dev_name, sizeof(user_para->dev_name)) == sizeof(user_para->dev_name) ||
        ::strnlen(user_para->server_name, sizeof(user_para->server_name)) == sizeof(user_para->server_name))
    {
        LOG_PRINT(ERROR, "user_para names must end within their fields\n");
        return -1;
    }
    switch (user_para->type)
    {
    case RDMA_NIC_TEST_TYPE:
        if (user_para->host_addr == nullptr || user_para->host_len == 0)
        {
            LOG_PRINT(ERROR, "user_para host buffer is not set\n");
            return -1;
        }
        return CheckRequestLength(user_para->host_len, UINT32_MAX);
    case RDMA_QKCARD_TEST_TYPE:
    case H2D_RDMA_REMOTE_TYPE:
        break;
    default:
        LOG_PRINT(ERROR, "user_para->type %d is not a test type\n", user_para->type);
        return -1;
    }
    if (user_para->type == H2D_RDMA_REMOTE_TYPE)
    {
        // The host buffer counts as 2 * host_len bytes, the same extent the NIC test registers:
        // with host_len 0x1000, a buf_size_byte of 0x2000 passes and 0x3000 fails.
        if (CheckCardWrite(user_para) != 0) return -1;
        // The copy reads buf_size_byte bytes of the host buffer.
        if (user_para->buf_size_byte > 2 * user_para->host_len)
        {
            LOG_PRINT(ERROR, "dma_write_buf size 0x%" PRIx64 " exceeds the host buffer\n", user_para->buf_size_byte);
            return -1;
        }
    }
    if (user_para->buf_size_byte == 0 || user_para->buf_size_byte > RDMA_H2D_MAX_MR_SIZE)
    {
        LOG_PRINT(ERROR, "mr size is out of range, size:0x%" PRIx64 ", max_size:0x%" PRIx64 "\n",
                  user_para->buf_size_byte, RDMA_H2D_MAX_MR_SIZE);
        return -1;
    }
    // The port's own limit is not known yet; rdma_h2d_write_test repeats the check once it has
    // queried the port.
    return CheckRequestLength(user_para->buf_size_byte, UINT32_MAX);
}

// Fills card memory from the host buffer by a driver DMA, then turns the request into a plain card
// test by changing its type. Other types pass straight through with 0; failures are negative. The
// new type stays in the caller's user_para, so a second run with the same structure skips the
// filling.
int rdma_pre_handle(T_RDMA_USER_PARA* user_para)
{
    if (user_para->type != H2D_RDMA_REMOTE_TYPE)
    {
        LOG_PRINT(DEBUG, "user_para->type not H2D_RDMA_REMOTE_TYPE, type is %d\n", user_para->type);
        return 0;
    }
    LOG_PRINT(DEBUG, "-------------------------test type: H2D_RDMA_REMOTE_TYPE------------------\n");
    if (CheckCardWrite(user_para) != 0) return -1;
    CDriverFd oDrv;
    oDrv.nFd = qktools_open();
    if (oDrv.nFd < 0)
    {
        LOG_PRINT(DEBUG, "can not open qktools.\n");
        return -1;
    }
    const uint64_t nPage = static_cast<uint64_t>(GetPageSize());
    const uint64_t nOffset = user_para->card_addr % nPage;
    // With 64 KiB pages, card_addr 0x13000 and a size of 0x1000, nOffset is 0x3000, the sum
    // 0x4000, and the result 0x10000. With 4 KiB pages nOffset is 0, since the address has passed
    // the alignment check.
    const uint64_t nAligned = (nOffset + user_para->buf_size_byte + nPage - 1) / nPage * nPage;
    // Both driver commands carry the size in 32 bits; without this test the casts below would drop
    // the high bits and the buffer would be smaller than the copy into it.
    if (nAligned > UINT32_MAX)
    {
        LOG_PRINT(ERROR, "dma alloc failed ret=%d\n", -1);
        return -1;
    }
    T_DMA_ALLOC_CMD stAlloc{};
    stAlloc.size = static_cast<uint32_t>(nAligned);
    // Preset to a negative number, so an ioctl that succeeds without storing a descriptor is
    // caught below.
    stAlloc.dma_buf_fd = -1;
    stAlloc.die_index = user_para->die_index;
    int nRet = qktools_ioctl2(oDrv.nFd, QK_IOC_DMA_ALLOC, &stAlloc);
    if (nRet < 0)
    {
        LOG_PRINT(ERROR, "dma alloc failed ret=%d\n", nRet);
        return nRet;
    }
    if (stAlloc.dma_buf_fd < 0)
    {
        const int nFd = stAlloc.dma_buf_fd;
        LOG_PRINT(ERROR, "dma alloc failed. alloc_cmd.dma_buf_fd= %d\n", nFd);
        return nFd;
    }
    // The buffer and its mapping go together on every path; type 2 then asks the driver for a
    // descriptor over the filled card memory, so none of this one is kept in the request.
    user_para->type = RDMA_QKCARD_TEST_TYPE;
    // Declared after oDrv and therefore destroyed before it, while the driver descriptor is still
    // open.
    CDmaBuf oBuf;
    oBuf.Adopt(stAlloc.dma_buf_fd, nAligned, user_para->die_index);
    if (!oBuf.Map())
    {
        LOG_PRINT(ERROR, "dma map failed mem=0x%llx\n", 0ULL);
        return -1;
    }
    // The data keeps its offset within the page, because the transfer starts at card_addr -
    // nOffset. In the 64 KiB example it starts at 0x10000 and the first data byte lands at
    // 0x13000.
    std::memcpy(oBuf.Data() + nOffset, user_para->host_addr, user_para->buf_size_byte);
    T_DMA_START_CMD stStart{};
    stStart.direction = QK_DMA_DIR_WRITE;
    stStart.dma_buf_fd = oBuf.Fd();
    stStart.address = user_para->card_addr - nOffset;
    stStart.size = static_cast<uint32_t>(nAligned);
    stStart.die_index = user_para->die_index;
    nRet = qktools_ioctl2(oDrv.nFd, QK_IOC_DMA_START, &stStart);
    if (nRet < 0) LOG_PRINT(ERROR, "dma start failed ret=%d\n", nRet);
    return nRet < 0 ? nRet : 0;
}

// Opens the first device whose name matches exactly. res->ctx must be null on entry: a null at the
// end is how both a missing device and a failed open are recognised.
int qk_get_ibv_handler(T_RDMA_RESOURCES* res, const char* dev_name)
{
    int nNum = 0;
    ibv_device** ppList = g_pfn_ibv_get_device_list(&nNum);
    if (ppList != nullptr)
    {
        for (int i = 0; i < nNum && ppList[i] != nullptr; ++i)
        {
            const char* pcName = g_pfn_ibv_get_device_name(ppList[i]);
            if (pcName == nullptr || std::strcmp(pcName, dev_name) != 0) continue;
            LOG_PRINT(DEBUG, "native ibv dev name: %s\n", pcName);
            res->ctx = g_pfn_ibv_open_device(ppList[i]);
            break;
        }
        // Freed only after the open, which needs the list's entry; an opened context stays valid
        // without the list.
        g_pfn_ibv_free_device_list(ppList);
    }
    if (res->ctx == nullptr)
    {
        LOG_PRINT(ERROR, "failed to open device %s\n", dev_name);
        return -1;
    }
    return 0;
}

// Needs the PD, the access flags and the buffer fields in res beforehand. A type other than the
// two handled here leaves mr null and ends in the failure at the bottom.
int qk_reg_host_mr(T_RDMA_RESOURCES* res, T_RDMA_USER_PARA* user_para)
{
    if (res->type == RDMA_NIC_TEST_TYPE)
    {
        LOG_PRINT(DEBUG, "-------------------------test type: RDMA_NIC_TEST_TYPE----------------------------\n");
        // Twice host_len, because RunBatches takes its source from the first and the second half
        // in turn.
        res->mr = g_pfn_ibv_reg_mr(res->pd, res->host_addr, 2 * res->host_len, res->mr_flags);
    }
    else if (res->type == RDMA_QKCARD_TEST_TYPE)
    {
        if (res->buf_size_byte > RDMA_H2D_MAX_MR_SIZE)
        {
            LOG_PRINT(ERROR, "mr size is out of range, size:0x%" PRIx64 ", max_size:0x%" PRIx64 "\n",
                      res->buf_size_byte, RDMA_H2D_MAX_MR_SIZE);
            return -1;
        }
        // A descriptor already in the request is used as it is; otherwise the driver is asked for
        // one. Either way it sits in user_para, where Teardown finds it.
        if (user_para->dma_buf_fd <= 0)
        {
            LOG_PRINT(DEBUG,
                      "-------------------------test type: RDMA_QKCARD_TEST_TYPE----------------------------\n");
            T_RDMA_FD_CMD stCmd{};
            stCmd.size = res->buf_size_byte;
            stCmd.addr = res->card_addr;
            stCmd.dma_buf_fd = -1;
            LOG_PRINT(DEBUG, "rdma_dmabuf_cmd.addr=0x%" PRIx64 "\n", res->card_addr);
            const int nRet = qktools_get_rdma_fd(static_cast<int>(res->die_index), &stCmd);
            if (nRet < 0) LOG_PRINT(ERROR, "qktools_get_rdma_fd is failed %d\n", nRet);
            // A failed call yields -1 whatever stCmd holds, so no meaningless number is left for
            // Teardown to close.
            const int nFd = nRet < 0 ? -1 : stCmd.dma_buf_fd;
            LOG_PRINT(DEBUG, "rdma_alloc.dma_buf_fd:%d\n", nFd);
            user_para->dma_buf_fd = nFd;
            if (nFd < 0)
            {
                LOG_PRINT(ERROR, "failed to get rdma dmabuf fd, fd:%d\n", nFd);
                return -1;
            }
        }
        // The offset is the low 12 bits of the card address, so 0x5200 gives 0x200. card_addr is
        // also the MR's virtual address, which lets work requests and the peer use card addresses
        // directly.
        res->mr = g_pfn_ibv_reg_dmabuf_mr(res->pd, res->card_addr % kAlign4K, res->buf_size_byte, res->card_addr,
                                          user_para->dma_buf_fd, res->mr_flags);
    }
    if (res->mr == nullptr)
    {
        LOG_PRINT(ERROR, "IbvRegDmaBufMr failed with mr_flags=0x%x\n", res->mr_flags);
        return -1;
    }
    return 0;
}

// Returns snprintf's length, which leaves out the terminating zero. With a 64-bit long the longest
// text is 95 characters: 18 for the address, 11 each for rkey and QP number, 7 for the LID and 48
// for the GID. A block of 96 bytes therefore holds any record.
int format_con_data(const T_RDMA_CON_DATA& con, char* block, size_t size)
{
    const T_RDMA_CON_DATA c = con;   // copied out of the packed record before formatting
    const uint64_t nAddr = c.addr;
    const uint32_t nRkey = c.rkey;
    const uint32_t nQpn = c.qp_num;
    const unsigned nLid = c.lid;
    uint8_t g[16];
    std::memcpy(g, c.gid, sizeof(g));
    // The whole block goes over the socket, so the bytes behind the text are zeroed instead of
    // carrying old stack contents.
    std::memset(block, 0, size);
    return std::snprintf(block, size, kConFormat, static_cast<unsigned long>(nAddr), nRkey, nQpn, nLid, g[0], g[1],
                         g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

int parse_con_data(const char* block, T_RDMA_CON_DATA* con)
{
    unsigned long nAddr = 0;
    unsigned nRkey = 0, nQpn = 0;
    unsigned short nLid = 0;
    unsigned char g[16] = {};
    const int nFields = std::sscanf(block, kConScan, &nAddr, &nRkey, &nQpn, &nLid, &g[0], &g[1], &g[2], &g[3], &g[4],
                                    &g[5], &g[6], &g[7], &g[8], &g[9], &g[10], &g[11], &g[12], &g[13], &g[14], &g[15]);
    // Four numbers and sixteen GID bytes. On a short or malformed block con is left untouched;
    // block itself must end in a zero byte.
    if (nFields != 20) return -1;
    con->addr = nAddr;
    con->rkey = nRkey;
    con->qp_num = nQpn;
    con->lid = nLid;
    std::memcpy(con->gid, g, sizeof(g));
    return 0;
}

// Trades connection data with the peer, then takes the QP through INIT and RTR to RTS, an order
// the verbs state machine demands. Needs the QP, MR, LID and socket in place. Failure is any
// nonzero value, possibly a positive one.
int exchange_con_data(T_RDMA_RESOURCES* res, T_RDMA_USER_PARA* user_para)
{
    T_RDMA_CON_DATA stLocal{};
    // The peer takes this as the target of its writes. Only the server's address gets used that
    // way, as the server posts no writes itself.
    stLocal.addr = res->type == RDMA_NIC_TEST_TYPE ? reinterpret_cast<uintptr_t>(res->host_addr) : res->card_addr;
    stLocal.rkey = res->mr->rkey;
    stLocal.qp_num = res->qp->qp_num;
    stLocal.lid = res->lid;
    ibv_gid stGid{};
    // The index must be the one used as sgid_index below, since the peer addresses this side by
    // the GID read here.
    int nRet = g_pfn_ibv_query_gid(res->ctx, res->ib_port, res->gid_index, &stGid);
    if (nRet != 0)
    {
        LOG_PRINT(ERROR, "could not get gid for port %d\n", res->ib_port);
        return nRet;
    }
    std::memcpy(stLocal.gid, stGid.raw, sizeof(stLocal.gid));

    char acLocal[RDMA_H2D_SYNC_BLOCK];
    // One byte longer than a block and zeroed, so sscanf finds an end even if the peer fills its
    // whole block.
    char acRemote[RDMA_H2D_SYNC_BLOCK + 1] = {};
    format_con_data(stLocal, acLocal, sizeof(acLocal));
    LOG_PRINT(DEBUG, "%s\n", acLocal);
    nRet = sock_sync_data(user_para->sock, RDMA_H2D_SYNC_BLOCK, acLocal, acRemote);
    if (nRet != 0) return nRet;
    if (parse_con_data(acRemote, &res->remote) != 0)
    {
        LOG_PRINT(ERROR, "could not parse the peer's connection data\n");
        return -1;
    }
    const T_RDMA_CON_DATA stRemote = res->remote;
    const uint64_t nRemAddr = stRemote.addr;
    const uint32_t nRemRkey = stRemote.rkey, nRemQpn = stRemote.qp_num;
    const unsigned nRemLid = stRemote.lid;
    LOG_PRINT(DEBUG, "Remote address = 0x%" PRIx64 "\n", nRemAddr);
    LOG_PRINT(DEBUG, "Remote rkey = 0x%x\n", nRemRkey);
    LOG_PRINT(DEBUG, "Remote QP number = 0x%x\n", nRemQpn);
    LOG_PRINT(DEBUG, "Remote LID = 0x%x\n", nRemLid);

    ibv_qp_attr stAttr{};
    stAttr.qp_state = IBV_QPS_INIT;
    stAttr.pkey_index = 0;
    stAttr.port_num = res->ib_port;
    stAttr.qp_access_flags = static_cast<unsigned>(res->qp_flags);
    // The mask names the fields the library reads; a field set in stAttr without its mask bit has
    // no effect.
    if (ModifyQp(res->qp, stAttr, IBV_QP_STATE | IBV_QP_PKEY_INDEX | IBV_QP_PORT | IBV_QP_ACCESS_FLAGS) != 0)
    {
        LOG_PRINT(ERROR, "failed to modify QP state to INIT\n");
        LOG_PRINT(ERROR, "change QP state to INIT failed\n");
        return -1;
    }
    stAttr = ibv_qp_attr{};
    stAttr.qp_state = IBV_QPS_RTR;
    stAttr.path_mtu = IBV_MTU_1024;
    // The step to RTR needs the peer's QP number and GID, which is why the exchange comes before
    // it.
    stAttr.dest_qp_num = nRemQpn;
    // Must equal the sq_psn the peer sets on its way to RTS; both ends use 0.
    stAttr.rq_psn = 0;
    stAttr.max_dest_rd_atomic = 1;
    stAttr.min_rnr_timer = 12;
    stAttr.ah_attr.is_global = 1;
    std::memcpy(stAttr.ah_attr.grh.dgid.raw, stRemote.gid, sizeof(stRemote.gid));
    stAttr.ah_attr.grh.flow_label = 0;
    stAttr.ah_attr.grh.sgid_index = static_cast<uint8_t>(res->gid_index);
    stAttr.ah_attr.grh.hop_limit = 255;
    stAttr.ah_attr.grh.traffic_class = 3;
    stAttr.ah_attr.dlid = static_cast<uint16_t>(nRemLid);
    stAttr.ah_attr.sl = 0;
    stAttr.ah_attr.src_path_bits = 0;
    stAttr.ah_attr.static_rate = 0;
    stAttr.ah_attr.port_num = res->ib_port;
    if (ModifyQp(res->qp, stAttr,
                 IBV_QP_STATE | IBV_QP_AV | IBV_QP_PATH_MTU | IBV_QP_DEST_QPN | IBV_QP_RQ_PSN |
                     IBV_QP_MAX_DEST_RD_ATOMIC | IBV_QP_MIN_RNR_TIMER) != 0)
    {
        LOG_PRINT(ERROR, "failed to modify QP state to RTR\n");
        LOG_PRINT(ERROR, "failed to modify QP state to RTR\n");
        return -1;
    }
    stAttr = ibv_qp_attr{};
    stAttr.qp_state = IBV_QPS_RTS;
    // An exponent: 4.096 us times 2^18 is about 1.07 s for each try, so with 7 retries a vanished
    // peer shows up as a failed completion only after several seconds.
    stAttr.timeout = 18;
    stAttr.retry_cnt = 7;
    stAttr.rnr_retry = 7;
    stAttr.sq_psn = 0;
    stAttr.max_rd_atomic = 1;
    if (ModifyQp(res->qp, stAttr,
                 IBV_QP_STATE | IBV_QP_TIMEOUT | IBV_QP_RETRY_CNT | IBV_QP_RNR_RETRY | IBV_QP_SQ_PSN |
                     IBV_QP_MAX_QP_RD_ATOMIC) != 0)
    {
        LOG_PRINT(ERROR, "failed to modify QP state to RTS\n");
        return -1;
    }
    LOG_PRINT(DEBUG, "QP state was change to RTS\n");
    // The client must not write before the server's QP can receive; the marker tells each side
    // that the other has finished its transitions.
    return SyncMarker(user_para->sock, 'Q');
}

namespace
{
// Client batches: each keeps up to a CQ's worth of writes out, then harvests all of them.
int RunBatches(T_RDMA_RESOURCES& res, const T_RDMA_USER_PARA& para, T_RDMA_LOOP_RESULT* result, ibv_wc* wc)
{
    const uint64_t nBytes = res.type == RDMA_NIC_TEST_TYPE ? res.host_len : res.buf_size_byte;
    const T_RDMA_CON_DATA stRemote = res.remote;
    uint64_t nPosted = 0, nCompleted = 0;
    // With a send limit of, say, 64 and iters 100, batch 0 posts 64 writes and batch 1 the
    // remaining 37. result needs one entry for each batch.
    for (int nBatch = 0;; ++nBatch)
    {
        const uint64_t nStartUs = get_time_us();
        const auto tStart = std::chrono::steady_clock::now();
        ibv_sge stSge{};
        // Even batches send the second half of the buffer and odd ones the first, to the same
        // remote address. With host_len 0x1000, batch 0 reads from host_addr + 0x1000.
        if (res.type == RDMA_NIC_TEST_TYPE)
            stSge.addr = reinterpret_cast<uintptr_t>(res.host_addr) + (nBatch % 2 == 0 ? res.host_len : 0);
        else
            stSge.addr = res.card_addr;
        stSge.length = static_cast<uint32_t>(nBytes);
        stSge.lkey = res.mr->lkey;
        ibv_send_wr stWr{};
        stWr.wr_id = 0;
        stWr.sg_list = &stSge;
        stWr.num_sge = 1;
        stWr.opcode = IBV_WR_RDMA_WRITE;
        // The QP is created with sq_sig_all 0, so without this flag no completion would arrive and
        // the harvest loop below would not end.
        stWr.send_flags = IBV_SEND_SIGNALED;
        stWr.wr.rdma.remote_addr = stRemote.addr;
        stWr.wr.rdma.rkey = stRemote.rkey;
        const uint64_t nBatchFirst = nCompleted;
        // Another write goes out only if it still fits the send limit. Because of the <=, iters +
        // 1 writes are posted in total, so iters 0 still makes one.
        while (nPosted - nCompleted + 1 <= RDMA_H2D_MAX_SEND_WR && nPosted <= para.iters)
        {
            ibv_send_wr* pBad = nullptr;
            // ibv_post_send and ibv_poll_cq are inline functions in verbs.h that go through the
            // context's operation table, so they need no resolved pointer.
            if (ibv_post_send(res.qp, &stWr, &pBad) != 0)
            {
                LOG_PRINT(ERROR, "failed to post SR\n");
                return -1;
            }
            ++nPosted;
            LOG_PRINT(DEBUG, "RDMA Write Request was posted\n");
        }
        while (nCompleted < nPosted)
        {
            // Gives 0 while nothing has finished, and the loop polls again. The count asked for is
            // the size of the wc array.
            const int n = ibv_poll_cq(res.cq, RDMA_H2D_CQ_SIZE, wc);
            if (n < 0)
            {
                LOG_PRINT(ERROR, "poll completion failed\n");
                return -1;
            }
            for (int i = 0; i < n; ++i)
            {
                // One failed write ends the test: an RC queue pair then enters the error state,
                // and the writes behind it fail too.
                if (wc[i].status != IBV_WC_SUCCESS)
                {
                    LOG_PRINT(ERROR, "wc[%d].status error %d\n", i, static_cast<int>(wc[i].status));
                    LOG_PRINT(ERROR, "poll completion failed\n");
                    return -1;
                }
            }
            nCompleted += static_cast<uint64_t>(n);
        }
        const uint64_t nEndUs = get_time_us();
        // The rate comes from the monotonic clock: a batch can finish within one microsecond of
        // the time of day, and the wall clock can step.
        const int64_t nNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - tStart).count();
        if (nNs <= 0)
        {
            LOG_PRINT(ERROR, "loop%d: no measurable time, bandwidth cannot be given\n", nBatch);
            return -1;
        }
        // Counts in units of 2^30 bits per second: 1073741824 bytes in 1e9 ns give 8.0.
        const double dBw = static_cast<double>(nCompleted - nBatchFirst) * static_cast<double>(nBytes) * 8.0 * 1e9 /
                           1073741824.0 / static_cast<double>(nNs);
        result[nBatch] = T_RDMA_LOOP_RESULT{nStartUs, nEndUs, dBw};
        // Entry 0 doubles as the best batch. A faster later batch overwrites it and an equal one
        // does not, while the entries from 1 on keep their own values.
        if (nBatch > 0 && dBw > result[0].bandwidth) result[0] = result[nBatch];
        LOG_PRINT(DEBUG, "loop%d: time diff(ms):%.3f, BW:%.3f(GB/s)\n", nBatch, static_cast<double>(nNs) / 1e6, dBw);
        if (nCompleted == nPosted && nCompleted > para.iters) return 0;
    }
}
}  // namespace

// Runs one side of the test: the server offers its memory and the client writes into it. Returns 0
// on success and nonzero on failure. The server runs no batches and leaves result[0] zeroed; the
// client needs room in result for all its batches.
int rdma_h2d_write_test(T_RDMA_USER_PARA* user_para, T_RDMA_LOOP_RESULT* result)
{
    g_nConnectFlag = 0;
    result[0] = T_RDMA_LOOP_RESULT{};
    T_RDMA_RESOURCES res{};
    std::unique_ptr<ibv_wc[]> pWc(new (std::nothrow) ibv_wc[RDMA_H2D_CQ_SIZE]);
    if (!pWc)
    {
        std::fputs(" Cannot Allocate\n", stderr);
        return -1;
    }
    // Set before any path can reach Teardown, which would otherwise close whatever number the
    // caller left here.
    user_para->sock = -1;
    // This return and the next skip Teardown, as nothing has been opened yet; a dma_buf_fd
    // supplied by the caller stays open. From rdma_pre_handle on, Teardown closes it.
    if (check_h2d_request(user_para) != 0) return -1;
    if (!ibverbs_loaded()) return -1;

    int nRet = rdma_pre_handle(user_para);
    if (nRet < 0)
    {
        LOG_PRINT(ERROR, "rdma_pre_handle fail ret=%d\n", nRet);
        Teardown(res, user_para);
        return nRet;
    }
    const bool bServer = user_para->is_client == 0;
    // Read only after rdma_pre_handle, which turns the remote type into the card type; the later
    // steps handle just the NIC and card types.
    res.type = user_para->type;
    if (res.type == RDMA_NIC_TEST_TYPE)
    {
        res.host_addr = user_para->host_addr;
        res.host_len = user_para->host_len;
    }
    else
    {
        res.die_index = user_para->die_index;
        res.card_addr = user_para->card_addr;
        res.buf_size_byte = user_para->buf_size_byte;
    }
    res.ib_port = RDMA_H2D_IB_PORT;
    res.cq_size = RDMA_H2D_CQ_SIZE;
    // Least rights: only the server's memory is written from afar, and nothing is ever read.
    res.mr_flags = bServer ? (IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE) : IBV_ACCESS_LOCAL_WRITE;
    // A remote write has to be allowed by the QP as well as by the MR, so the server sets the
    // right in both.
    res.qp_flags = bServer ? IBV_ACCESS_REMOTE_WRITE : 0;
    res.gid_index = RDMA_H2D_GID_INDEX;

    // Captures by reference, so each failure releases exactly what res and user_para hold at that
    // moment.
    auto fnFail = [&](int nResult) {
        Teardown(res, user_para);
        return nResult;
    };
    if (qk_get_ibv_handler(&res, user_para->dev_name) != 0)
    {
        LOG_PRINT(ERROR, "qk_get_ibv_handler failed, %d\n", -1);
        return fnFail(-1);
    }
    ibv_port_attr stPort{};
    // The exported function takes the older, shorter port structure, whose fields lead
    // ibv_port_attr. stPort is zeroed first, so the fields beyond it have defined values.
    if (g_pfn_ibv_query_port(res.ctx, res.ib_port, reinterpret_cast<_compat_ibv_port_attr*>(&stPort)) != 0)
    {
        LOG_PRINT(ERROR, "IbvQueryPort on port %u failed\n", static_cast<unsigned>(res.ib_port));
        LOG_PRINT(ERROR, "qk_get_port_attr failed, %d\n", -1);
        return fnFail(-1);
    }
    if (stPort.state != IBV_PORT_ACTIVE)
    {
        LOG_PRINT(ERROR, "port status is abnormal!\n");
        return fnFail(-1);
    }
    // A port that states no largest message is held to the scatter length alone.
    if (CheckRequestLength(res.type == RDMA_NIC_TEST_TYPE ? res.host_len : res.buf_size_byte,
                           stPort.max_msg_sz != 0 ? stPort.max_msg_sz : UINT32_MAX) != 0)
        return fnFail(-1);
    res.lid = stPort.lid;
    user_para->sock = sock_connect(user_para->is_client ? user_para->server_name : nullptr, user_para->tcp_port);
    if (user_para->sock < 0)
    {
        LOG_PRINT(ERROR, "Connect failed!\n");
        return fnFail(-2);
    }
    res.pd = g_pfn_ibv_alloc_pd(res.ctx);
    if (res.pd == nullptr)
    {
        LOG_PRINT(ERROR, "IbvAllocPd failed\n");
        LOG_PRINT(ERROR, "qk_ibv_alloc_pd failed, %d\n", -1);
        return fnFail(-1);
    }
    // Without a completion channel, completions are found by polling alone. The CQ must exist
    // before the QP, which uses it for both directions.
    res.cq = g_pfn_ibv_create_cq(res.ctx, res.cq_size, nullptr, nullptr, 0);
    if (res.cq == nullptr)
    {
        LOG_PRINT(ERROR, "failed to create CQ with %u entries\n", static_cast<unsigned>(res.cq_size));
        LOG_PRINT(ERROR, "qk_ibv_alloc_cq failed, %d\n", -1);
        return fnFail(-1);
    }
    nRet = qk_reg_host_mr(&res, user_para);
    if (nRet < 0)
    {
        LOG_PRINT(ERROR, "qk_reg_host_mr failed, %d\n", nRet);
        return fnFail(nRet);
    }
    ibv_qp_init_attr stInit{};
    stInit.qp_type = IBV_QPT_RC;
    stInit.sq_sig_all = 0;
    stInit.send_cq = res.cq;
    stInit.recv_cq = res.cq;
    stInit.cap.max_send_wr = RDMA_H2D_MAX_SEND_WR;
    stInit.cap.max_recv_wr = RDMA_H2D_MAX_RECV_WR;
    stInit.cap.max_send_sge = 1;
    stInit.cap.max_recv_sge = 1;
    LOG_PRINT(DEBUG, "max_send_wr %d, max_recv_wr %d, max_recv_sge %d\n", RDMA_H2D_MAX_SEND_WR,
              RDMA_H2D_MAX_RECV_WR, 1);
    res.qp = g_pfn_ibv_create_qp(res.pd, &stInit);
    if (res.qp == nullptr)
    {
        LOG_PRINT(ERROR, "failed to create QP\n");
        LOG_PRINT(ERROR, "qk_ibv_create_qp failed, %d\n", -1);
        return fnFail(-1);
    }
    nRet = exchange_con_data(&res, user_para);
    if (nRet != 0)
    {
        LOG_PRINT(ERROR, "exchange_con_data failed, %d\n", nRet);
        return fnFail(nRet);
    }
    LOG_PRINT(DEBUG, "\n-------------------- test start --------------------\n");
    if (user_para->is_client && RunBatches(res, *user_para, result, pWc.get()) != 0) return fnFail(-1);
    LOG_PRINT(DEBUG, "-------------------- test end --------------------\n");
    // The server's MR and QP must outlive the client's last write. The server waits here until the
    // client has harvested its batches, and only then do both sides tear down.
    nRet = SyncMarker(user_para->sock, 'W');
    Teardown(res, user_para);
    return nRet;
}
