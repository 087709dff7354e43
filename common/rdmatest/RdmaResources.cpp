// The verbs objects of a run: device, arrays and buffers, domains, keys, memory regions, CQs, SRQ
// and XRC domain; their creation in order, undone on a failed step.
#include "rdmatest/RdmaContext.h"
#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaMemory.h"
#include "rdmatest/RdmaResourceRules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

using namespace rdma_resources;

namespace
{
// A request for zero bytes is raised to one, because malloc(0) and calloc with a zero size may
// return null, which the check below would take for exhausted memory.
void* AllocOrExit(size_t nBytes, bool bZero = false)
{
    void* pv = bZero ? calloc(1, nBytes ? nBytes : 1) : malloc(nBytes ? nBytes : 1);
    if (pv == nullptr)
    {
        fputs(" Cannot Allocate\n", stderr);
        rdma_exit(1);
    }
    return pv;
}

// Raw storage with no constructors run, so T has to be a plain C type, and the array is released
// with free, as free_test_arrays and free_context_arrays do. Without bZero the contents are
// indeterminate until written.
template <class T>
T* AllocArray(size_t n, bool bZero = false)
{
    return static_cast<T*>(AllocOrExit(n * sizeof(T), bZero));
}

// Anything but a latency run counts here, flow-rate runs included; create_cqs uses this to size
// the send CQ of a DC server.
bool NonDuplexBwServer(const test_params* p) { return p->role == SERVER && !p->duplex && p->test_kind != KIND_LAT; }
// In a latency run both sides send, so the server gets send arrays there even when the run is not
// duplex.
bool HasSendArrays(const test_params* p) { return ClientSide(p) || p->test_kind == KIND_LAT; }
bool HasAhs(const test_params* p)
{
    if (!HasSendArrays(p)) return false;
    const bool bWants = (p->verb == SEND && p->conn_type == UD) || p->conn_type == DC || p->conn_type == SRD;
    if (!bWants) return false;
    if (p->role == SERVER && !p->duplex && p->test_kind != KIND_LAT)
        return p->conn_type == SRD && (p->verb == WRITE || p->verb == WRITE_IMM || p->verb == READ);
    return true;
}
// The receiving counterpart of HasSendArrays: the verb must consume receive requests, and this
// side must be one that gets messages. A one-way bandwidth client has none, while both ends of a
// latency or duplex run do.
bool HasRecvArrays(const test_params* p)
{
    return RecvVerb(p) && (p->test_kind == KIND_LAT || p->role == SERVER || p->duplex);
}
// These runs keep one completion stamp per message of every QP, unless skip_peak is set.
// alloc_test_arrays tests this before CompletionStampsSmall, so a run that matched both would get
// the full array.
bool CompletionStampsFull(const test_params* p)
{
    return (BwLike(p) && ClientSide(p)) || (p->test_kind == KIND_FLOW_RATE && p->test_type == BY_ITERATIONS);
}
// These runs get an array of a single stamp. A latency run by iterations matches neither rule and
// gets no completion array at all.
bool CompletionStampsSmall(const test_params* p)
{
    if (p->test_kind == KIND_LAT || p->test_kind == KIND_FLOW_RATE) return p->test_type == BY_DURATION;
    return BwLike(p) && !ClientSide(p) && RecvVerb(p);
}
bool LocalAddrsOnly(const test_params* p) { return BwLike(p) && !ClientSide(p) && RecvVerb(p); }

// Rounds up to a multiple of nTo: 4097 to 64 gives (4097 + 63) / 64 * 64 = 4160, and 4096 stays
// 4096. An nTo of zero returns n unchanged instead of dividing by zero.
uint64_t RoundUp(uint64_t n, uint64_t nTo) { return nTo ? (n + nTo - 1) / nTo * nTo : n; }

// Builds the registration flags from the verb, so a region grants the peer only the kind of remote
// access the run uses. Local write is set for every verb, since verbs demands it wherever remote
// write or remote atomic is granted.
int AccessFlags(const test_params* p)
{
    int n = IBV_ACCESS_LOCAL_WRITE;
    if (p->verb == WRITE || p->verb == WRITE_IMM) n |= IBV_ACCESS_REMOTE_WRITE;
    if (p->verb == READ)
    {
        n |= IBV_ACCESS_REMOTE_READ;
        // On iWARP the response to a read arrives at the requester as a write into its tagged
        // buffer, so the reading side's region needs remote write as well.
        if (p->transport_type == IBV_TRANSPORT_IWARP) n |= IBV_ACCESS_REMOTE_WRITE;
    }
    if (p->verb == ATOMIC) n |= IBV_ACCESS_REMOTE_ATOMIC;
    if (p->on_demand_paging) n |= IBV_ACCESS_ON_DEMAND;
    // Relaxed ordering is the default; only the disable flag takes it out.
    if (!p->disable_pcie_relaxed) n |= IBV_ACCESS_RELAXED_ORDERING;
    return n;
}

// Deletes a file and its private directory; every path of the key helper ends here.
void RemoveKeyFile(const std::string& strDir, const std::string& strFile)
{
    if (!strFile.empty()) ::unlink(strFile.c_str());
    if (!strDir.empty()) ::rmdir(strDir.c_str());
}

// Hex bytes, one a line, at most nMax lines; the lines are wiped after use.
int ReadHexLines(FILE* pf, uint8_t* pbOut, int nMax, int& nCount)
{
    char acLine[64];
    nCount = 0;
    int nRet = 0;
    while (fgets(acLine, sizeof(acLine), pf))
    {
        if (nCount >= nMax)
        {
            nRet = 1;
            break;
        }
        pbOut[nCount++] = static_cast<uint8_t>(strtol(acLine, nullptr, 16));
    }
    explicit_bzero(acLine, sizeof(acLine));
    return nRet;
}

// Everything create_test_resources made so far, released in the reverse order of creation.
void ReleasePartial(test_context* c, test_params* p, int nQps)
{
    for (int i = nQps - 1; i >= 0; --i)
    {
        if (c->qps[i] != nullptr) ibv_destroy_qp(c->qps[i]);
        c->qps[i] = nullptr;
    }
    if (c->srq != nullptr) ibv_destroy_srq(c->srq);
    c->srq = nullptr;
    if (c->xrcd != nullptr) ibv_close_xrcd(c->xrcd);
    c->xrcd = nullptr;
    // Zero is a valid descriptor, so "not open" is -1, which alloc_test_arrays stores before any
    // step can fail.
    if (c->xrc_fd >= 0) ::close(c->xrc_fd);
    c->xrc_fd = -1;
    if (c->recv_cq != nullptr) ibv_destroy_cq(c->recv_cq);
    if (c->send_cq != nullptr) ibv_destroy_cq(c->send_cq);
    c->recv_cq = c->send_cq = nullptr;
    if (c->null_mr != nullptr) ibv_dereg_mr(c->null_mr);
    c->null_mr = nullptr;
    // With one shared buffer only slot 0 owns a region and memory; the other slots are aliases set
    // by create_mrs, and walking them would release the same region again. With mr_per_qp every
    // slot is an owner.
    for (int i = BufferCount(p) - 1; i >= 0; --i)
    {
        if (c->mrs[i] != nullptr) ibv_dereg_mr(c->mrs[i]);
        c->mrs[i] = nullptr;
        // The buffer under the region goes with it: a failed step must not strand it.
        if (c->memory != nullptr && c->bufs[i] != nullptr) c->memory->backend_free(c->memory, 0, c->bufs[i], c->buffer_bytes);
        c->bufs[i] = nullptr;
    }
    if (p->aes_xts)
    {
        // The mkeys and deks were made on the protection domain, so both sets go before it is
        // released below.
        for (int i = p->qp_count - 1; i >= 0; --i)
            if (c->mkeys[i] != nullptr) mlx5dv_destroy_mkey(c->mkeys[i]);
        for (int i = p->data_enc_keys_number - 1; i >= 0; --i)
            if (c->deks[i] != nullptr) mlx5dv_dek_destroy(c->deks[i]);
        memset(c->mkeys, 0, sizeof(*c->mkeys) * static_cast<size_t>(p->qp_count));
        memset(c->deks, 0, sizeof(*c->deks) * static_cast<size_t>(p->data_enc_keys_number));
    }
    // A parent domain is released through ibv_dealloc_pd too. It refers to both the thread domain
    // and the protection domain, so it has to go before either of them.
    if (c->pad != nullptr) ibv_dealloc_pd(c->pad);
    c->pad = nullptr;
    if (c->td != nullptr) ibv_dealloc_td(c->td);
    c->td = nullptr;
    if (c->pd != nullptr) ibv_dealloc_pd(c->pd);
    c->pd = nullptr;
    if (c->recv_channel != nullptr) ibv_destroy_comp_channel(c->recv_channel);
    if (c->send_channel != nullptr) ibv_destroy_comp_channel(c->send_channel);
    c->recv_channel = c->send_channel = nullptr;
}

// Always returns 1, so that a failing step can release and report in one return statement. A null
// message means the failed call has already printed its own reason.
int Fail(test_context* c, test_params* p, int nQps, const char* pcMsg)
{
    if (pcMsg) fputs(pcMsg, stderr);
    ReleasePartial(c, p, nQps);
    return 1;
}

// Opens the file, then the domain on that file, then the shared receive queue on that domain. It
// needs the protection domain and the CQs to exist already. On failure nothing is undone here:
// what was opened stays in the context, where ReleasePartial finds it.
int CreateXrc(test_context* c, test_params* p)
{
    // Processes that open an XRC domain on the same file share that domain. A separate path per
    // role keeps a client and a server on one host in different domains.
    const char* pcPath = p->role == SERVER ? "/tmp/xrc_domain_server" : "/tmp/xrc_domain_client";
    // A world-writable directory: never follow a planted link, never leak the descriptor.
    c->xrc_fd = ::open(pcPath, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IRGRP);
    if (c->xrc_fd < 0)
    {
        fprintf(stderr, "Error opening file %s errno: %s\n", pcPath, strerror(errno));
        fputs("Couldn't create XRC resources\n", stderr);
        return 1;
    }
    ibv_xrcd_init_attr stXrcd{};
    stXrcd.comp_mask = IBV_XRCD_INIT_ATTR_FD | IBV_XRCD_INIT_ATTR_OFLAGS;
    stXrcd.fd = c->xrc_fd;
    stXrcd.oflags = O_CREAT;
    c->xrcd = ibv_open_xrcd(c->context, &stXrcd);
    if (c->xrcd == nullptr)
    {
        fputs("Error opening XRC domain\n", stderr);
        fputs("Couldn't create XRC resources\n", stderr);
        return 1;
    }
    ibv_srq_init_attr_ex stSrq{};
    stSrq.attr.max_wr = static_cast<uint32_t>(p->rx_depth);
    stSrq.attr.max_sge = 1;
    stSrq.comp_mask = IBV_SRQ_INIT_ATTR_TYPE | IBV_SRQ_INIT_ATTR_XRCD | IBV_SRQ_INIT_ATTR_CQ | IBV_SRQ_INIT_ATTR_PD;
    stSrq.srq_type = IBV_SRQT_XRC;
    stSrq.xrcd = c->xrcd;
    // create_cqs makes a receive CQ for verbs that consume receives; for the others the queue is
    // attached to the send CQ.
    stSrq.cq = RecvVerb(p) ? c->recv_cq : c->send_cq;
    stSrq.pd = c->pd;
    c->srq = ibv_create_srq_ex(c->context, &stSrq);
    if (c->srq == nullptr)
    {
        fputs("Couldn't open XRC SRQ\n", stderr);
        fputs("Couldn't create SRQ XRC resources\n", stderr);
        return 1;
    }
    return 0;
}
}  // namespace

// The table is indexed by the connection constant itself, so its order must follow their values,
// with SRD the last. A value outside the range gives "Unknown" rather than a read past the table.
const char* connection_name(int nType)
{
    static const char* const apc[] = {"RC", "UC", "UD", "RawEth", "XRC", "DC", "SRD"};
    return nType >= 0 && nType <= SRD ? apc[nType] : "Unknown";
}

// Reads errno for its text, so it has to be called before anything else can change errno. The
// fixed result of 1 lets callers return it directly as their failure.
int print_errno(const char* pcText)
{
    fprintf(stderr, "%s\nERRNO: %s.\n", pcText, strerror(errno));
    return 1;
}

// In a split run the index decides, whatever the role: with 4 QPs, 0 and 1 send while 2 and 3
// receive. Otherwise all QPs of a side agree: they send on a client, in a duplex run and in a
// latency run.
bool rdma_qp_sends(const test_params* p, int i)
{
    if (HalfSplit(p)) return i < p->qp_count / 2;
    return ClientSide(p) || p->test_kind == KIND_LAT;
}

// With a name given, looks that device up; with a null name, takes the first in the list. On
// success *ppcName is replaced by a fresh copy of the device's own name, which the caller owns.
// When the named device is not found, *ppcName is left as it was.
ibv_device* find_ib_device(char** ppcName)
{
    int nCount = 0;
    ibv_device** ppList = ibv_get_device_list(&nCount);
    if (nCount <= 0)
    {
        fputs(" Did not detect devices \n", stderr);
        fputs(" If device exists, check if driver is up\n", stderr);
        return nullptr;
    }
    if (ppcName == nullptr)
    {
        fputs(" Internal error, existing.\n", stderr);
        return nullptr;
    }
    ibv_device* pDev = nullptr;
    if (*ppcName != nullptr)
    {
        for (int i = 0; i < nCount && ppList[i] != nullptr; ++i)
            if (strcmp(ibv_get_device_name(ppList[i]), *ppcName) == 0) pDev = ppList[i];
        if (pDev == nullptr)
        {
            fprintf(stderr, "IB device %s not found\n", *ppcName);
            return nullptr;
        }
        // The caller's string is released here, so it must have come from malloc or strdup, and
        // only after the last message that prints it.
        free(*ppcName);
    }
    else
    {
        pDev = ppList[0];
        if (pDev == nullptr)
        {
            fputs("No IB devices found\n", stderr);
            rdma_exit(1);
        }
    }
    *ppcName = strdup(ibv_get_device_name(pDev));
    if (*ppcName == nullptr)
    {
        fputs(" Cannot Allocate\n", stderr);
        rdma_exit(1);
    }
    return pDev;
}

// The bytes are collected in a local array and copied out only when the file was accepted, so
// pbOut is untouched on failure.
int read_credentials(uint8_t* pbOut, test_params* p)
{
    FILE* pf = p->credentials_path ? fopen(p->credentials_path, "re") : nullptr;
    if (pf == nullptr)
    {
        fputs("Can not open the credentials file\n", stderr);
        return 1;
    }
    uint8_t ab[48];
    int nCount = 0;
    const int nRet = ReadHexLines(pf, ab, 48, nCount);
    fclose(pf);
    if (nRet != 0) fputs("Invalid credentials file\n", stderr);
    else memcpy(pbOut, ab, sizeof(ab));
    // The array is not read again after this, and an optimiser may drop a plain memset of such
    // memory; explicit_bzero is guaranteed to stay.
    explicit_bzero(ab, sizeof(ab));
    return nRet;
}

// Runs the configured helper with the key-encryption-key path and an output path, waits for it,
// then reads the hex bytes it wrote. Returns 0 with the key stored, or 1 with pbKey untouched. The
// helper is started afresh on every call, so a run with several keys starts it once for each.
int read_data_encryption_key(uint8_t* pbKey, test_params* p)
{
    if (p->data_enc_key_app_path == nullptr || p->kek_path == nullptr) return 1;
    // A private directory for the helper's output: nobody else can name, read or replace it.
    char acDir[] = "/tmp/qkdekXXXXXX";
    if (::mkdtemp(acDir) == nullptr)
    {
        fputs(" Cannot Allocate\n", stderr);
        rdma_exit(1);
    }
    const std::string strDir = acDir;
    const std::string strFile = strDir + "/key";
    // This joined text serves the failure message only. The helper is started with an argument
    // array and no shell, so a path with spaces still reaches it as one argument.
    const std::string strCommand = std::string(p->data_enc_key_app_path) + " " + p->kek_path + " " + strFile;
    // The child inherits both streams; flushing first puts the text already buffered here ahead of
    // whatever the helper prints.
    fflush(stdout);
    fflush(stderr);
    const pid_t nPid = ::fork();
    if (nPid == 0)
    {
        // If execv returns, the helper could not be started. _exit then ends the child without
        // running this process's exit handlers, and status 127 reaches the parent as an ordinary
        // failure.
        char* apcArgv[] = {p->data_enc_key_app_path, p->kek_path, const_cast<char*>(strFile.c_str()), nullptr};
        ::execv(p->data_enc_key_app_path, apcArgv);
        ::_exit(127);
    }
    int nStatus = -1;
    // A failed fork, a failed wait, death by a signal and a nonzero exit status all count as
    // failure. The file may or may not exist by then, and the removal copes with both.
    if (nPid < 0 || ::waitpid(nPid, &nStatus, 0) != nPid || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0)
    {
        fprintf(stderr, "Execution of %s has failed\n", strCommand.c_str());
        RemoveKeyFile(strDir, strFile);
        return 1;
    }
    FILE* pf = fopen(strFile.c_str(), "re");
    if (pf == nullptr)
    {
        fputs("Can not open the data_encryption_key file\n", stderr);
        RemoveKeyFile(strDir, strFile);
        return 1;
    }
    uint8_t ab[40];
    int nCount = 0;
    const int nRet = ReadHexLines(pf, ab, 40, nCount);
    fclose(pf);
    // Removed before the result is looked at, so the key does not stay on disk whether its
    // contents were accepted or not.
    RemoveKeyFile(strDir, strFile);
    if (nRet != 0) fputs("Invalid data_encryption_key file\n", stderr);
    else memcpy(pbKey, ab, static_cast<size_t>(nCount));
    // Only nCount bytes were copied out, so a shorter key leaves the rest of the caller's zeroed
    // field at zero; the whole local array is wiped all the same.
    explicit_bzero(ab, sizeof(ab));
    return nRet;
}

// Without aes_xts this is a plain open. With it, the credentials are read first, the device is
// opened with DEVX enabled, and the crypto login must succeed before the context is handed out.
// The caller owns the returned context; null means the reason has been printed.
ibv_context* open_ib_device(ibv_device* pDev, test_params* p)
{
    if (!p->aes_xts)
    {
        ibv_context* pCtx = ibv_open_device(pDev);
        if (pCtx == nullptr) fputs(" Couldn't get context for the device\n", stderr);
        return pCtx;
    }
    uint8_t abCredential[48] = {};
    if (read_credentials(abCredential, p) != 0)
    {
        fputs("Couldn't set credentials\n", stderr);
        return nullptr;
    }
    mlx5dv_context_attr stAttr{};
    stAttr.flags = MLX5DV_CONTEXT_FLAGS_DEVX;
    ibv_context* pCtx = mlx5dv_open_device(pDev, &stAttr);
    if (pCtx == nullptr)
    {
        explicit_bzero(abCredential, sizeof(abCredential));
        fputs("Couldn't get context for the device\n", stderr);
        return nullptr;
    }
    mlx5dv_crypto_login_attr stLogin{};
    stLogin.credential_id = 0;
    stLogin.import_kek_id = 0;
    memcpy(stLogin.credential, abCredential, sizeof(abCredential));
    const int nErr = mlx5dv_crypto_login(pCtx, &stLogin);
    // Both copies of the credential are wiped before the login result is examined, so success and
    // failure leave the same state behind.
    explicit_bzero(abCredential, sizeof(abCredential));
    explicit_bzero(stLogin.credential, sizeof(stLogin.credential));
    if (nErr != 0)
    {
        fprintf(stderr, "Couldn't login. err=%d.\n", nErr);
        ibv_close_device(pCtx);
        return nullptr;
    }
    return pCtx;
}

// Vectors are numbered from 0, so a device with 8 accepts 7 and refuses 8. The number is checked
// only for event-driven runs. A valid call also has a side effect: device kinds outside the list
// below are switched to the old post-send path.
int check_comp_vector(ibv_context* pCtx, test_params* p)
{
    if (p->event_driven && p->comp_vector >= pCtx->num_comp_vectors)
    {
        fputs(" Completion vector specified is invalid\n", stderr);
        fprintf(stderr, " Max completion vector = %d\n", pCtx->num_comp_vectors - 1);
        return 1;
    }
    switch (device_kind_of(pCtx))
    {
    case 4: case 10: case 11: case 15: case 16: case 17: case 18: case 19: case 20: case 21:
    case 24: case 25: case 26: case 28: case 30: case 31: break;
    default: p->use_old_post_send = 1;
    }
    return 0;
}

// Sizes every array from the parameters, then works out the buffer geometry and creates the memory
// backend. No buffer is allocated yet; create_mr does that from buffer_bytes. Running out of
// memory for an array ends the process, so the return value of 1 means the backend could not be
// made.
int alloc_test_arrays(test_context* c, test_params* p)
{
    const size_t n = static_cast<size_t>(p->qp_count);
    c->xrc_fd = -1;
    p->qp_port_map = AllocArray<uint8_t>(n * 8, true);
    // With skip_peak a single element stands in for the per-message stamps, so the pointer is
    // valid but must not be indexed by message. Otherwise there is room for iters stamps for each
    // QP.
    p->post_stamps = p->skip_peak ? AllocArray<uint64_t>(1, true) : AllocArray<uint64_t>(p->iters * n, true);
    if (CompletionStampsFull(p)) p->completion_stamps = AllocArray<uint64_t>(p->skip_peak ? 1 : p->iters * n, true);
    else if (CompletionStampsSmall(p)) p->completion_stamps = AllocArray<uint64_t>(1);
    c->qps = AllocArray<ibv_qp*>(n, true);
    c->qps_ex = AllocArray<ibv_qp_ex*>(n, true);
    c->qps_dv = AllocArray<mlx5dv_qp_ex*>(n, true);
    c->mkeys = AllocArray<mlx5dv_mkey*>(n, true);
    c->mrs = AllocArray<ibv_mr*>(n, true);
    c->bufs = AllocArray<void*>(n, true);
    c->dct_numbers = AllocArray<uint32_t>(n, true);
    c->dci_stream = AllocArray<uint32_t>(n, true);
    // At least one slot is allocated even when no data encryption keys are configured.
    c->deks = AllocArray<mlx5dv_dek*>(static_cast<size_t>(std::max(p->data_enc_keys_number, 1)), true);
    if (BwLike(p) && ClientSide(p))
    {
        c->local_addrs = AllocArray<uint64_t>(n);
        c->peer_addrs = AllocArray<uint64_t>(n);
        c->scnt = AllocArray<uint64_t>(n, true);
        c->ccnt = AllocArray<uint64_t>(n, true);
    }
    else if (LocalAddrsOnly(p))
    {
        c->local_addrs = AllocArray<uint64_t>(n);
    }
    if (HasSendArrays(p))
    {
        // Every QP owns a run of post_list consecutive entries, and the requests and their scatter
        // entries are sized alike. The receive arrays below follow the same layout with
        // recv_post_list.
        c->send_sges = AllocArray<ibv_sge>(n * static_cast<size_t>(p->post_list), true);
        c->send_wrs = AllocArray<ibv_send_wr>(n * static_cast<size_t>(p->post_list), true);
        c->remote_qpn = AllocArray<uint32_t>(n, true);
        if (HasAhs(p)) c->ahs = AllocArray<ibv_ah*>(n, true);
    }
    if (HasRecvArrays(p))
    {
        c->recv_sges = AllocArray<ibv_sge>(n * static_cast<size_t>(p->recv_post_list), true);
        c->recv_wrs = AllocArray<ibv_recv_wr>(n * static_cast<size_t>(p->recv_post_list), true);
        c->recv_addrs = AllocArray<uint64_t>(n, true);
    }
    // Buffer geometry: every slot a whole number of cache lines, twice the slot span per flow.
    c->slot_stride = p->mac_fwd ? static_cast<int>(static_cast<uint64_t>(p->rx_depth) * p->size) : p->page_size;
    c->cache_line = p->cache_line_size;
    c->msg_size = p->size;
    const uint64_t nLine = static_cast<uint64_t>(std::max(c->cache_line, 1));
    // The span of one slot is the larger of stride and message, rounded up to whole lines. With
    // stride 4096, size 2048 and 64-byte lines it is 4096; a size of 5000 gives 5056.
    uint64_t m = std::max<uint64_t>(RoundUp(std::max<uint64_t>(static_cast<uint64_t>(c->slot_stride), p->size), nLine), nLine);
    // A UD receive area starts a line less the routing header in, so that messages stay aligned,
    // and its last receive may reach a line past the stride: without that line each QP's last
    // message would end under the next QP's first header.
    if (p->conn_type == UD) m += nLine;
    const uint64_t v = 2 * m;
    // With mr_per_qp each buffer serves one QP, so the count is 1; otherwise a single buffer is
    // sized for all n.
    const uint64_t t = p->mr_per_qp ? 1 : n;
    c->buffer_bytes = t * static_cast<uint64_t>(std::max(p->flows, 1)) * v;
    // Half of a QP's share is the send region. Two UD QPs sharing a buffer, with one flow, stride
    // 4096, a smaller message and 64-byte lines: m = 4160, v = 8320, buffer_bytes = 16640, so
    // send_region_bytes = 16640 / 2 / 2 = 4160.
    c->send_region_bytes = c->buffer_bytes / t / 2;
    c->flow_region_bytes = c->send_region_bytes / static_cast<uint64_t>(std::max(p->flows, 1));
    p->region_size = static_cast<uint32_t>(c->buffer_bytes);
    // Added once for the whole buffer, after the region sizes were derived, so they do not include
    // it. In the UD example above the allocation becomes 16704 while region_size stays 16640.
    if (p->conn_type == UD) c->buffer_bytes += nLine;
    c->memory = p->mem_factory ? p->mem_factory(p) : host_mem_ops(p);
    if (c->memory == nullptr)
    {
        fputs("Failed to create memory backend\n", stderr);
        free_test_arrays(c, p);
        return 1;
    }
    return 0;
}

// Frees the arrays held by the parameters, then those of the context. Pointers are cleared, and
// free ignores null, so calling it again does nothing; alloc_test_arrays relies on it when the
// backend cannot be made.
void free_test_arrays(test_context* c, test_params* p)
{
    free(p->qp_port_map);
    p->qp_port_map = nullptr;
    free(p->post_stamps);
    p->post_stamps = nullptr;
    free(p->completion_stamps);
    p->completion_stamps = nullptr;
    free_context_arrays(c);
}

// Arrays that the run did not need must be null here, so the context has to start out zeroed. The
// verbs objects whose pointers sit in these arrays are not destroyed by this call and have to be
// released beforehand.
void free_context_arrays(test_context* c)
{
    free(c->qps);
    free(c->qps_ex);
    free(c->qps_dv);
    free(c->mkeys);
    free(c->mrs);
    free(c->bufs);
    free(c->dct_numbers);
    free(c->dci_stream);
    free(c->deks);
    free(c->local_addrs);
    free(c->peer_addrs);
    free(c->scnt);
    free(c->ccnt);
    free(c->send_sges);
    free(c->send_wrs);
    free(c->remote_qpn);
    free(c->ahs);
    free(c->recv_sges);
    free(c->recv_wrs);
    free(c->recv_addrs);
    c->qps = nullptr;
    c->qps_ex = nullptr;
    c->qps_dv = nullptr;
    c->mkeys = nullptr;
    c->mrs = nullptr;
    c->bufs = nullptr;
    c->dct_numbers = c->dci_stream = nullptr;
    c->deks = nullptr;
    c->local_addrs = c->peer_addrs = c->scnt = c->ccnt = nullptr;
    c->send_sges = c->recv_sges = nullptr;
    c->send_wrs = nullptr;
    c->remote_qpn = nullptr;
    c->ahs = nullptr;
    c->recv_wrs = nullptr;
    c->recv_addrs = nullptr;
    // The backend goes last. Buffers are returned through its backend_free, so none may still be
    // outstanding when it is destroyed.
    if (c->memory != nullptr) c->memory->backend_destroy(c->memory);
    c->memory = nullptr;
}

namespace
{
// Buffers of hundreds of megabytes are filled eight bytes at a time by splitmix64: a byte-by-byte
// rand() took tens of seconds, which the peer waited out as silence.
void FillRandom(uint8_t* pb, uint64_t nBytes)
{
    // The seed mixes the time with the process number in the upper half, so two processes started
    // in the same second still fill differently.
    uint64_t nState = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 32);
    const auto fnNext = [&nState] {
        uint64_t z = (nState += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    };
    uint64_t k = 0;
    for (; k + sizeof(uint64_t) <= nBytes; k += sizeof(uint64_t))
    {
        const uint64_t n = fnNext();
        memcpy(pb + k, &n, sizeof(n));
    }
    // The tail takes only as many bytes of one more word as are left: 13 bytes are one full word
    // and then 5 bytes of the next.
    if (k < nBytes)
    {
        const uint64_t n = fnNext();
        memcpy(pb + k, &n, nBytes - k);
    }
}
}  // namespace

// Allocates buffer i through the backend, registers it and fills it. A failure returns 1 and
// leaves whatever was already made in the context's slots, for ReleasePartial to release.
int create_mr(test_context* c, test_params* p, int i)
{
    int nAccess = AccessFlags(p);
    // Checked before anything is allocated, so a refusal leaves nothing to undo.
    if (p->on_demand_paging && !verify_odp_caps(c->context, p)) return 1;
    int nDmabufFd = 0;
    uint64_t nDmabufOffset = 0;
    bool bCanInit = true;
    if (c->memory->backend_alloc(c->memory, static_cast<uint64_t>(c->slot_stride), c->buffer_bytes, &nDmabufFd,
                                 &nDmabufOffset, &c->bufs[i], &bCanInit) != 0)
        return 1;
    // The descriptor starts at 0, which therefore means that the backend exported no DMA-BUF, and
    // the buffer is registered by its address instead.
    if (nDmabufFd > 0)
    {
        printf("Calling ibv_reg_dmabuf_mr(offset=%lu, size=%lu, addr=%p, fd=%d) for QP #%d\n",
               static_cast<unsigned long>(nDmabufOffset), static_cast<unsigned long>(c->buffer_bytes), c->bufs[i],
               nDmabufFd, i);
        // The buffer's own address is passed as the I/O virtual address, here and in the other
        // branch, so the addresses used in work requests are simply pointers into the buffer.
        c->mrs[i] = ibv_reg_dmabuf_mr(c->pd, nDmabufOffset, c->buffer_bytes, reinterpret_cast<uintptr_t>(c->bufs[i]),
                                      nDmabufFd, nAccess);
        if (c->mrs[i] == nullptr)
        {
            // Saved at once, because the fprintf below may change errno before it is compared.
            const int nErr = errno;
            fprintf(stderr, "Couldn't allocate MR with error=%d\n", nErr);
            if (nErr == EOPNOTSUPP) fputs("OFED stack does not support DMA-BUF\n", stderr);
            ::close(nDmabufFd);
            return 1;
        }
        ::close(nDmabufFd);
    }
    else
    {
        c->mrs[i] = ibv_reg_mr_iova2(c->pd, c->bufs[i], c->buffer_bytes, reinterpret_cast<uintptr_t>(c->bufs[i]),
                                     static_cast<unsigned>(nAccess));
        if (c->mrs[i] == nullptr)
        {
            fputs("Couldn't allocate MR\n", stderr);
            return 1;
        }
    }
    if (p->use_null_mr)
    {
        c->null_mr = ibv_alloc_null_mr(c->pd);
        if (c->null_mr == nullptr)
        {
            fputs("Couldn't create null MR\n", stderr);
            return 1;
        }
    }
    // The backend clears this flag for memory that should not be filled from here. The fill is all
    // zeros for a write latency run, the payload repeated from the start when one was given (bytes
    // a b c become a b c a b c and so on), and random otherwise.
    if (bCanInit)
    {
        auto* pb = static_cast<uint8_t*>(c->bufs[i]);
        if ((p->verb == WRITE || p->verb == WRITE_IMM) && p->test_kind == KIND_LAT)
            memset(pb, 0, c->buffer_bytes);
        else if (p->payload_given && p->payload_length > 0)
            for (uint64_t k = 0; k < c->buffer_bytes; ++k)
                pb[k] = static_cast<uint8_t>(p->payload_bytes[k % static_cast<uint64_t>(p->payload_length)]);
        else
            FillRandom(pb, c->buffer_bytes);
    }
    return 0;
}

namespace
{
// The payload file: "0x" and eight hex digits per double word, stored least significant pair first.
int ReadPayload(test_params* p)
{
    FILE* pf = fopen(p->payload_file_path, "re");
    if (pf == nullptr)
    {
        fprintf(stderr, "Failed to open '%s'\n", p->payload_file_path);
        return 1;
    }
    fseek(pf, 0, SEEK_END);
    const long nSize = ftell(pf);
    fseek(pf, 0, SEEK_SET);
    if (nSize <= 0)
    {
        fclose(pf);
        fputs("Payload size should be greater than 0\n", stderr);
        return 1;
    }
    std::string strText(static_cast<size_t>(nSize), '\0');
    const size_t nRead = fread(strText.data(), 1, strText.size(), pf);
    fclose(pf);
    if (nRead != strText.size())
    {
        fputs("Failed to read payload file\n", stderr);
        return 1;
    }
    free(p->payload_bytes);
    // The extra byte holds the terminator written at the end, even when the payload fills the
    // whole message size.
    p->payload_bytes = static_cast<char*>(AllocOrExit(p->size + 1, true));
    uint64_t nStored = 0;
    int nIndex = 0;
    char* pcSave = nullptr;
    for (char* pc = strtok_r(strText.data(), ",\n", &pcSave); pc != nullptr && nStored < p->size;
         pc = strtok_r(nullptr, ",\n", &pcSave), ++nIndex)
    {
        // The exact length of ten guarantees that the indexes 2 to 9 used below exist. The two
        // prefix characters are not examined.
        if (strlen(pc) != 10)
        {
            fprintf(stderr, "Failed to parse DWORD number: %d\n", nIndex);
            return 1;
        }
        // Pairs are taken from the right: "0x12345678" is stored as 78 56 34 12. The inner limit
        // can stop within a word, so a message size of 6 takes one full word and two bytes of the
        // next.
        for (int nPair = 8; nPair >= 2 && nStored < p->size; nPair -= 2)
        {
            const char acHex[3] = {pc[nPair], pc[nPair + 1], '\0'};
            if (!isxdigit(static_cast<unsigned char>(acHex[0])) || !isxdigit(static_cast<unsigned char>(acHex[1])))
            {
                fprintf(stderr, "Invalid hex char in DWORD number: %d\n", nIndex);
                return 1;
            }
            p->payload_bytes[nStored++] = static_cast<char>(strtol(acHex, nullptr, 16));
        }
    }
    p->payload_length = static_cast<int32_t>(nStored);
    p->payload_bytes[nStored] = '\0';
    return 0;
}
}  // namespace

// The payload is read first because create_mr copies it into the buffers. Slot 0 always gets a
// real buffer; the others get their own with mr_per_qp, or else point into the first.
int create_mrs(test_context* c, test_params* p)
{
    if (p->payload_given && ReadPayload(p) != 0) return 1;
    if (create_mr(c, p, 0) != 0)
    {
        fputs("failed to create mr\n", stderr);
        return 1;
    }
    for (int j = 1; j < p->qp_count; ++j)
    {
        if (p->mr_per_qp)
        {
            if (create_mr(c, p, j) != 0)
            {
                fputs("failed to create mr\n", stderr);
                // The regions are cleared as they are deregistered, so ReleasePartial does not do
                // it again; the buffers beneath them are left for it to free.
                for (int k = j - 1; k >= 0; --k)
                {
                    ibv_dereg_mr(c->mrs[k]);
                    c->mrs[k] = nullptr;
                }
                return 1;
            }
        }
        else
        {
            c->mrs[j] = c->mrs[0];
            // QP j starts j strides into the shared buffer, a stride being the larger of
            // slot_stride and message size: with 4096 and 64 the third QP starts at 8192, with
            // 4096 and 65536 at 131072.
            c->bufs[j] = static_cast<char*>(c->bufs[0]) +
                         static_cast<uint64_t>(j) * std::max<uint64_t>(static_cast<uint64_t>(c->slot_stride), c->msg_size);
        }
    }
    return 0;
}

// All QPs share one send CQ and, where needed, one receive CQ, so each is sized as depth times QP
// count: tx_depth 128 with 4 QPs asks for 512 entries. On failure a CQ already made stays in the
// context for the caller to release.
int create_cqs(test_context* c, test_params* p)
{
    const int n = p->qp_count;
    int nSendDepth = p->tx_depth * n;
    bool bRecvCq = RecvVerb(p);
    if (p->conn_type == DC)
    {
        // A one-way DC server sizes its send CQ by the receive depth and gets a receive CQ only if
        // the verb needs one. Every other DC run gets a receive CQ whatever the verb.
        if (NonDuplexBwServer(p)) nSendDepth = p->rx_depth * n;
        else bRecvCq = true;
    }
    ibv_cq_init_attr_ex stAttr{};
    stAttr.cqe = static_cast<uint32_t>(nSendDepth);
    stAttr.channel = c->send_channel;
    stAttr.comp_vector = static_cast<uint32_t>(p->comp_vector);
    if (p->no_lock)
    {
        stAttr.comp_mask = IBV_CQ_INIT_ATTR_MASK_PD;
        stAttr.parent_domain = c->pad;
    }
    // Cleared so that an EOPNOTSUPP left by an earlier call cannot be mistaken for this call's
    // reason.
    errno = 0;
    ibv_cq_ex* pSendEx = ibv_create_cq_ex(c->context, &stAttr);
    // Only a device without extended CQs falls back to the plain call. With no_lock there is no
    // fallback, because the plain call has no way to name the parent domain.
    if (pSendEx == nullptr && errno == EOPNOTSUPP && !p->no_lock)
    {
        c->send_cq = ibv_create_cq(c->context, nSendDepth, nullptr, c->send_channel, p->comp_vector);
        if (c->send_cq == nullptr)
        {
            fputs("Couldn't create CQ\n", stderr);
            return 1;
        }
        if (bRecvCq)
        {
            c->recv_cq = ibv_create_cq(c->context, p->rx_depth * n, nullptr, c->recv_channel, p->comp_vector);
            if (c->recv_cq == nullptr)
            {
                fputs("Couldn't create a receiver CQ\n", stderr);
                return 1;
            }
        }
        return 0;
    }
    if (pSendEx == nullptr)
    {
        fputs("Couldn't create CQ\n", stderr);
        return 1;
    }
    c->send_cq = ibv_cq_ex_to_cq(pSendEx);
    if (bRecvCq)
    {
        // The same attributes are reused with only the depth and channel changed, so the receive
        // CQ shares the completion vector and any parent domain.
        stAttr.cqe = static_cast<uint32_t>(p->rx_depth * n);
        stAttr.channel = c->recv_channel;
        ibv_cq_ex* pRecvEx = ibv_create_cq_ex(c->context, &stAttr);
        if (pRecvEx == nullptr)
        {
            fputs("Couldn't create a receiver CQ\n", stderr);
            return 1;
        }
        c->recv_cq = ibv_cq_ex_to_cq(pRecvEx);
    }
    return 0;
}

// Each step uses what earlier ones made: CQs need the channels and the parent domain, regions need
// the protection domain and the backend, XRC needs the CQs, and QPs come last. It expects
// alloc_test_arrays to have run. Returns 0, or 1 after Fail has released everything made so far.
int create_test_resources(test_context* c, test_params* p)
{
    const int n = p->qp_count;
    if (p->event_driven)
    {
        c->send_channel = ibv_create_comp_channel(c->context);
        if (c->send_channel == nullptr) return Fail(c, p, 0, "Couldn't create send completion channel\n");
        c->recv_channel = ibv_create_comp_channel(c->context);
        if (c->recv_channel == nullptr) return Fail(c, p, 0, "Couldn't create receive completion channel\n");
    }
    c->pd = ibv_alloc_pd(c->context);
    if (c->pd == nullptr) return Fail(c, p, 0, "Couldn't allocate PD\n");
    if (p->no_lock)
    {
        ibv_td_init_attr stTd{};
        c->td = ibv_alloc_td(c->context, &stTd);
        if (c->td == nullptr) return Fail(c, p, 0, "Couldn't allocate TD\n");
        ibv_parent_domain_init_attr stPad{};
        stPad.pd = c->pd;
        stPad.td = c->td;
        c->pad = ibv_alloc_parent_domain(c->context, &stPad);
        if (c->pad == nullptr) return Fail(c, p, 0, "Couldn't allocate PAD\n");
    }
    if (p->aes_xts)
    {
        c->dek_counter = 0;
        for (int k = 0; k < p->data_enc_keys_number; ++k)
        {
            mlx5dv_dek_init_attr stDek{};
            stDek.key_size = MLX5DV_CRYPTO_KEY_SIZE_128;
            stDek.has_keytag = false;
            stDek.key_purpose = MLX5DV_CRYPTO_KEY_PURPOSE_AES_XTS;
            stDek.pd = c->pd;
            stDek.opaque[0] = 0x11;
            const int nKey = read_data_encryption_key(reinterpret_cast<uint8_t*>(stDek.key), p);
            // The result is kept and judged only after the wipe, so the key leaves the stack
            // whether it was read, refused or turned down by the device.
            if (nKey == 0) c->deks[k] = mlx5dv_dek_create(c->context, &stDek);
            explicit_bzero(stDek.key, sizeof(stDek.key));
            if (nKey != 0) return Fail(c, p, 0, "Failed to set dek\n");
            if (c->deks[k] == nullptr) return Fail(c, p, 0, "Failed to create dek\n");
        }
        for (int i = 0; i < n; ++i)
        {
            mlx5dv_mkey_init_attr stMkey{};
            stMkey.pd = c->pd;
            stMkey.create_flags = MLX5DV_MKEY_INIT_ATTR_FLAGS_INDIRECT | MLX5DV_MKEY_INIT_ATTR_FLAGS_CRYPTO;
            stMkey.max_entries = 1;
            c->mkeys[i] = mlx5dv_create_mkey(&stMkey);
            if (c->mkeys[i] == nullptr) return Fail(c, p, 0, "Failed to create mkey\n");
        }
    }
    if (c->memory->backend_init(c->memory) != 0) return Fail(c, p, 0, "Failed to init memory\n");
    if (create_mrs(c, p) != 0) return Fail(c, p, 0, "Failed to create MR\n");
    if (create_cqs(c, p) != 0) return Fail(c, p, 0, "Failed to create CQs\n");
    if (p->is_xrc && CreateXrc(c, p) != 0) return Fail(c, p, 0, nullptr);
    // Only a side that receives gets this queue. An XRC run already has its own from CreateXrc,
    // and a second one here would overwrite that pointer.
    if (p->use_srq && !p->is_xrc && (p->test_kind == KIND_LAT || p->role == SERVER || p->duplex))
    {
        ibv_srq_init_attr stSrq{};
        stSrq.attr.max_wr = static_cast<uint32_t>(p->rx_depth);
        stSrq.attr.max_sge = 1;
        c->srq = ibv_create_srq(c->pd, &stSrq);
        if (c->srq == nullptr) return Fail(c, p, 0, "Couldn't create SRQ\n");
    }
    // Taken from the pointer rather than from use_srq, so it covers the XRC queue too and stays
    // false on a side that only sends.
    p->srq_present = c->srq != nullptr;
    // With connection-manager QPs and no identifier yet, there is nothing to create them on. The
    // call succeeds with everything but the QPs in place.
    if (p->cm_connect_qps && c->cm_id == nullptr) return 0;
    for (int i = 0; i < n; ++i)
    {
        // QP i does not exist when its creation fails, so i slots are released; below, where only
        // the move to INIT failed, it does exist and the count is i + 1.
        if (create_test_qp(c, p, i) != 0) return Fail(c, p, i, "Failed to create QP.\n");
        // A QP that cannot reach INIT can never connect: the step fails here, not at RTR.
        if (!p->cm_connect_qps && qp_to_init(c, p, i) != 0) return Fail(c, p, i + 1, nullptr);
        c->dci_stream[i] = 0;
    }
    return 0;
}
