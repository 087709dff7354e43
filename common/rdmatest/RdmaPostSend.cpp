// Work-request lists of every QP, the initial receives, the receive-credit writes, and the family
// of post-send routines over the extended work-request interface: one routine per transport, verb
// and data placement, so the measurement loops never branch on the configuration.
#include "rdmatest/RdmaContext.h"
#include "rdmatest/RdmaExit.h"
#include "rdmatest/RdmaLoopLogic.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
// ByOpcode is the one kind that looks at the request's opcode at run time, which lets one body
// serve both plain writes and writes with immediate data. The others are fixed when the template
// is built.
enum class EOp { Send, ByOpcode, Read, FetchAdd, CmpSwap };
// Selects the addressing call made after each operation. None suits RC and UC, whose QPs are
// already connected to one peer.
enum class EAddr { None, Ud, Srd, Xrc, Dc };

// When true, the first half of the QPs sends and the second half receives: with 8 QPs, 0 to 3 send
// and 4 to 7 receive. set_send_wrs and post_initial_recvs must agree on this split.
bool HalfSplit(const test_params* p)
{
    return (p->conn_type == DC || p->conn_type == XRC) && (p->duplex || p->test_kind == KIND_LAT);
}
bool BwLike(const test_params* p) { return p->test_kind == KIND_BW || p->test_kind == KIND_LAT_UNDER_LOAD; }
// The distance between two messages: the size rounded up to whole cache lines, and at least one
// line. With 64-byte lines, 100 gives 128 and 0 gives 64. Taking the line as at least 1 keeps the
// division valid.
uint64_t Step(const test_context* c)
{
    const uint64_t nLine = static_cast<uint64_t>(std::max(c->cache_line, 1));
    return std::max<uint64_t>((c->msg_size + nLine - 1) / nLine * nLine, nLine);
}
// A walk needs at least two messages' room in an area: a stride of 4096 walks for a size of 2048
// but not for 2049. When this is false, every request of a list uses the same address.
bool Walks(const test_context* c, const test_params* p)
{
    return BwLike(p) && static_cast<uint64_t>(c->slot_stride) / 2 >= p->size;
}
// Slots one area holds before a walk returns to its start (at least one).
uint64_t SlotsPerArea(const test_context* c) { return std::max<uint64_t>(static_cast<uint64_t>(c->slot_stride) / Step(c), 1); }

// The kind is settled at compile time, so a read, send or atomic routine carries no opcode test.
// An immediate write sends 0 as its immediate value.
template <EOp op>
void Operation(ibv_qp_ex* x, const ibv_send_wr& w)
{
    if constexpr (op == EOp::Send) ibv_wr_send(x);
    else if constexpr (op == EOp::Read) ibv_wr_rdma_read(x, w.wr.rdma.rkey, w.wr.rdma.remote_addr);
    else if constexpr (op == EOp::FetchAdd)
        ibv_wr_atomic_fetch_add(x, w.wr.atomic.rkey, w.wr.atomic.remote_addr, w.wr.atomic.compare_add);
    else if constexpr (op == EOp::CmpSwap)
        ibv_wr_atomic_cmp_swp(x, w.wr.atomic.rkey, w.wr.atomic.remote_addr, w.wr.atomic.compare_add, w.wr.atomic.swap);
    else if (w.opcode == IBV_WR_RDMA_WRITE) ibv_wr_rdma_write(x, w.wr.rdma.rkey, w.wr.rdma.remote_addr);
    else if (w.opcode == IBV_WR_RDMA_WRITE_WITH_IMM) ibv_wr_rdma_write_imm(x, w.wr.rdma.rkey, w.wr.rdma.remote_addr, 0);
    else fputs("Post send failed: unknown operation code.\n", stderr);
}

// Posts QP i's whole list as one batch between ibv_wr_start and ibv_wr_complete, whose result is
// returned. For each request the order counts: wr_id and wr_flags are picked up by the operation
// call, and the address and data calls after it fill in that same request.
template <EOp op, EAddr addr, bool bInline>
int PostFamily(test_context* c, int i, test_params* p)
{
    ibv_qp_ex* x = c->qps_ex[i];
    ibv_wr_start(x);
    // Lists lie back to back, post_list entries for each QP: with lists of 4, QP 2 starts at entry
    // 8. The loop ends at the null next that set_send_wrs puts on the last entry.
    for (ibv_send_wr* w = &c->send_wrs[static_cast<size_t>(i) * static_cast<size_t>(p->post_list)]; w; w = w->next)
    {
        x->wr_id = w->wr_id;
        x->wr_flags = w->send_flags;
        Operation<op>(x, *w);
        if constexpr (addr == EAddr::Ud) ibv_wr_set_ud_addr(x, w->wr.ud.ah, w->wr.ud.remote_qpn, w->wr.ud.remote_qkey);
        else if constexpr (addr == EAddr::Srd) ibv_wr_set_ud_addr(x, c->ahs[i], c->remote_qpn[i], RDMA_DEFAULT_QKEY);
        else if constexpr (addr == EAddr::Xrc) ibv_wr_set_xrc_srqn(x, w->qp_type.xrc.remote_srqn);
        else if constexpr (addr == EAddr::Dc)
        {
            mlx5dv_wr_set_dc_addr_stream(c->qps_dv[i], c->ahs[i], c->dct_numbers[i], RDMA_DC_KEY,
                                         static_cast<uint16_t>(c->dci_stream[i] & 0xFFFF));
            // Successive requests rotate over the streams. With log_active_dci_streams at 2 the
            // mask is 3 and the streams run 0, 1, 2, 3, 0. With 0 there is no mask, and the cast
            // above keeps the low 16 bits.
            const uint32_t nNext = c->dci_stream[i] + 1;
            c->dci_stream[i] = p->log_active_dci_streams ? nNext & ((1u << p->log_active_dci_streams) - 1) : nNext;
        }
        // Inline data is copied into the request as it is built, so no memory key is passed. Both
        // branches take the length from p->size and not from the entry's own length field.
        if constexpr (bInline)
            ibv_wr_set_inline_data(x, reinterpret_cast<void*>(w->sg_list->addr), static_cast<size_t>(p->size));
        else
            ibv_wr_set_sge(x, w->sg_list->lkey, w->sg_list->addr, static_cast<uint32_t>(p->size));
    }
    return ibv_wr_complete(x);
}

// The encrypted routines: configure QP i's indirect key over its region, then send through it.
template <EOp op>
int PostCrypto(test_context* c, int i, test_params* p)
{
    ibv_qp_ex* x = c->qps_ex[i];
    mlx5dv_qp_ex* m = c->qps_dv[i];
    ibv_wr_start(x);
    x->wr_flags = IBV_SEND_INLINE;
    mlx5dv_mkey_conf_attr stConf{};
    // The 3 is the number of setter calls that follow: access flags, layout and crypto. Adding or
    // removing a setter means changing it as well.
    mlx5dv_wr_mkey_configure(m, c->mkeys[i], 3, &stConf);
    mlx5dv_wr_set_mkey_access_flags(m, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ);
    // One entry spans the QP's region from its first byte, so address 0 under the new key is the
    // start of that region. The data batch below relies on this.
    const ibv_sge stSge = {reinterpret_cast<uintptr_t>(c->mrs[i]->addr), p->region_size, c->mrs[i]->lkey};
    mlx5dv_wr_set_mkey_layout_list(m, 1, &stSge);
    mlx5dv_crypto_attr stCrypto{};
    stCrypto.crypto_standard = MLX5DV_CRYPTO_STANDARD_AES_XTS;
    stCrypto.encrypt_on_tx = p->encrypt_on_tx != 0;
    stCrypto.signature_crypto_order = p->sig_before ? MLX5DV_SIGNATURE_CRYPTO_ORDER_SIGNATURE_BEFORE_CRYPTO_ON_TX
                                                    : MLX5DV_SIGNATURE_CRYPTO_ORDER_SIGNATURE_AFTER_CRYPTO_ON_TX;
    stCrypto.data_unit_size = static_cast<mlx5dv_block_size>(p->aes_block_size);
    memcpy(stCrypto.initial_tweak, "qktools-tweak-01", sizeof(stCrypto.initial_tweak));
    // Keys are taken in turn by a counter shared by all QPs of the context: three keys give 0, 1,
    // 2, 0. Taking at least 1 avoids a division by zero.
    stCrypto.dek = c->deks[c->dek_counter % std::max(p->data_enc_keys_number, 1)];
    ++c->dek_counter;
    mlx5dv_wr_set_mkey_crypto(m, &stCrypto);
    // Without its key the data batch would move plain text: a failed configuration fails the post.
    if (const int nRet = ibv_wr_complete(x); nRet != 0) return nRet;
    ibv_wr_start(x);
    for (ibv_send_wr* w = &c->send_wrs[static_cast<size_t>(i) * static_cast<size_t>(p->post_list)]; w; w = w->next)
    {
        x->wr_id = w->wr_id;
        x->wr_flags = w->send_flags;
        Operation<op>(x, *w);
        x->wr_flags |= IBV_SEND_SIGNALED;
        // The key is the one just configured, so the address is an offset into its layout. Each
        // request of the list reads from offset 0.
        ibv_wr_set_sge(x, c->mkeys[i]->lkey, 0, static_cast<uint32_t>(p->size));
    }
    return ibv_wr_complete(x);
}

struct T_ROUTINE
{
    // Documents the row only: select_post_send indexes the table with the number minus one, so
    // rows have to stay in order and without gaps.
    int nNumber;
    post_send_fn pfn;
};

// The family by number; the UC routines are their RC twins' bodies.
const T_ROUTINE g_astFamily[] = {
    {1, PostFamily<EOp::Send, EAddr::None, true>},      {2, PostFamily<EOp::Send, EAddr::None, true>},
    {3, PostFamily<EOp::Send, EAddr::None, false>},     {4, PostFamily<EOp::Send, EAddr::None, false>},
    {5, PostFamily<EOp::Read, EAddr::None, false>},     {6, PostFamily<EOp::FetchAdd, EAddr::None, false>},
    {7, PostFamily<EOp::ByOpcode, EAddr::None, true>},  {8, PostFamily<EOp::ByOpcode, EAddr::None, true>},
    {9, PostFamily<EOp::CmpSwap, EAddr::None, false>},  {10, PostFamily<EOp::ByOpcode, EAddr::None, false>},
    {11, PostFamily<EOp::ByOpcode, EAddr::None, false>}, {12, PostFamily<EOp::Send, EAddr::Xrc, true>},
    {13, PostFamily<EOp::Send, EAddr::Xrc, false>},     {14, PostFamily<EOp::Send, EAddr::Ud, true>},
    {15, PostFamily<EOp::Read, EAddr::Xrc, false>},     {16, PostFamily<EOp::Send, EAddr::Ud, false>},
    {17, PostFamily<EOp::Send, EAddr::Srd, true>},      {18, PostFamily<EOp::FetchAdd, EAddr::Xrc, false>},
    {19, PostFamily<EOp::ByOpcode, EAddr::Xrc, true>},  {20, PostFamily<EOp::CmpSwap, EAddr::Xrc, false>},
    {21, PostFamily<EOp::Send, EAddr::Srd, false>},     {22, PostFamily<EOp::ByOpcode, EAddr::Xrc, false>},
    {23, PostFamily<EOp::Read, EAddr::Srd, false>},     {24, PostFamily<EOp::ByOpcode, EAddr::Srd, true>},
    {25, PostFamily<EOp::ByOpcode, EAddr::Srd, false>}, {26, PostCrypto<EOp::ByOpcode>},
    {27, PostFamily<EOp::Send, EAddr::Dc, true>},       {28, PostFamily<EOp::Send, EAddr::Dc, false>},
    {29, PostFamily<EOp::ByOpcode, EAddr::Dc, false>},  {30, PostFamily<EOp::Read, EAddr::Dc, false>},
    {31, PostFamily<EOp::FetchAdd, EAddr::Dc, false>},  {32, PostFamily<EOp::ByOpcode, EAddr::Dc, true>},
    {33, PostCrypto<EOp::Send>},                        {34, PostFamily<EOp::CmpSwap, EAddr::Dc, false>},
    {35, PostCrypto<EOp::Read>},
};

int Choose(int nInline, int nSge, bool bInline) { return bInline ? nInline : nSge; }

// The routine's number, or 0 after the refusal's message.
int ChooseNumber(const test_params* p)
{
    const bool bInline = p->size <= static_cast<uint64_t>(static_cast<int64_t>(p->inline_size));
    // Looked at only in the RC cases; the other transports choose their routine without regard to
    // it.
    const bool bCrypto = p->aes_xts != 0;
    const bool bFetch = p->atomic_type == FETCH_AND_ADD;
    const bool bWrite = p->verb == WRITE || p->verb == WRITE_IMM;
    const char* pcRefusal = nullptr;
    switch (p->conn_type)
    {
    case RC:
        if (p->verb == SEND) return bCrypto ? 33 : Choose(1, 3, bInline);
        if (bWrite) return bCrypto ? 26 : Choose(7, 10, bInline);
        // Reads and atomics have no inline form, since their payload comes back from the peer or
        // travels in the request itself.
        if (p->verb == READ) return bCrypto ? 35 : 5;
        if (p->verb == ATOMIC) return bFetch ? 6 : 9;
        pcRefusal = "The post send properties are not supported on RC. \n";
        break;
    // UC carries sends and writes only; a read or an atomic needs the reliable service and ends in
    // the refusal.
    case UC:
        if (p->verb == SEND) return Choose(2, 4, bInline);
        if (bWrite) return Choose(8, 11, bInline);
        pcRefusal = "The post send properties are not supported on UC. \n";
        break;
    case UD:
        if (p->verb == SEND) return Choose(14, 16, bInline);
        pcRefusal = "The post send properties are not supported on UD. \n";
        break;
    case XRC:
        if (p->verb == SEND) return Choose(12, 13, bInline);
        if (bWrite) return Choose(19, 22, bInline);
        if (p->verb == READ) return 15;
        if (p->verb == ATOMIC) return bFetch ? 18 : 20;
        pcRefusal = "The post send properties are not supported on XRC. \n";
        break;
    case DC:
        if (p->verb == SEND) return Choose(27, 28, bInline);
        if (bWrite) return Choose(32, 29, bInline);
        if (p->verb == READ) return 30;
        if (p->verb == ATOMIC) return bFetch ? 31 : 34;
        pcRefusal = "The post send properties are not supported on DC. \n";
        break;
    case SRD:
        if (p->verb == SEND) return Choose(17, 21, bInline);
        if (bWrite) return Choose(24, 25, bInline);
        if (p->verb == READ) return 23;
        pcRefusal = "The post send properties are not supported on SRD.\n";
        break;
    default: pcRefusal = "Unsupported transport. \n"; break;
    }
    // Reached only by leaving the switch, and each path that does so has set the message first.
    fputs(pcRefusal, stderr);
    return 0;
}

// Signalled every cq_mod-th request of a list.
unsigned SignalFlag(const test_params* p, int j)
{
    // j counts within one list: with cq_mod 4, entries 3 and 7 are signalled. A list shorter than
    // cq_mod gets no signal from here, as with a post_list of 1 and a cq_mod of 100.
    return p->cq_mod > 0 && (j + 1) % p->cq_mod == 0 ? static_cast<unsigned>(IBV_SEND_SIGNALED) : 0u;
}
}  // namespace

// An unknown verb gives -1, while any atomic type other than compare-and-swap counts as
// fetch-and-add.
int verb_opcode(const test_params* p)
{
    switch (p->verb)
    {
    case SEND: return IBV_WR_SEND;
    case WRITE: return IBV_WR_RDMA_WRITE;
    case WRITE_IMM: return IBV_WR_RDMA_WRITE_WITH_IMM;
    case READ: return IBV_WR_RDMA_READ;
    case ATOMIC: return p->atomic_type == CMP_AND_SWAP ? IBV_WR_ATOMIC_CMP_AND_SWP : IBV_WR_ATOMIC_FETCH_AND_ADD;
    default: return -1;
    }
}

int post_send_routine_number(const test_params* p) { return ChooseNumber(p); }

// On a refusal the slot is left untouched and the message has already been printed.
int select_post_send(post_send_fn* ppfnSlot, test_params* p)
{
    const int nNumber = ChooseNumber(p);
    if (nNumber == 0) return 1;
    *ppfnSlot = g_astFamily[nNumber - 1].pfn;
    return 0;
}

// Builds the request lists that the post routines send again and again. It needs the peers'
// records, so it runs after the two sides have exchanged them, and it needs the buffers and their
// registrations to exist.
void set_send_wrs(test_context* c, test_params* p, qp_dest* pPeers)
{
    const int n = p->qp_count;
    const bool bSplit = HalfSplit(p);
    const int nSenders = bSplit ? n / 2 : n;
    // Under a split, sender i talks to the peer's receiving half: with 8 QPs, sender 0 uses peer
    // record 4. Otherwise d is 0 and the indexes match.
    const int d = bSplit ? n / 2 : 0;
    const int nList = p->post_list;
    const bool bWalk = Walks(c, p);
    const uint64_t nStep = Step(c);
    const uint64_t nSlots = SlotsPerArea(c);
    const int nOpcode = verb_opcode(p);
    for (int i = 0; i < nSenders; ++i)
    {
        const qp_dest& stPeer = pPeers[i + d];
        ibv_send_wr* pWr = &c->send_wrs[static_cast<size_t>(i) * static_cast<size_t>(nList)];
        ibv_sge* pSge = &c->send_sges[static_cast<size_t>(i) * static_cast<size_t>(nList)];
        // The DC routines take the target number from this array and not from the request.
        if (p->conn_type == DC) c->dct_numbers[i] = stPeer.qpn;
        memset(pWr, 0, sizeof(*pWr));
        uint64_t nLocal = reinterpret_cast<uintptr_t>(c->bufs[i]);
        // Here the sender reads from the area that follows all the senders' own: with two senders,
        // QP 0 starts at the third area. This way it can send on data from beyond the send areas.
        if (p->mac_fwd && p->mr_per_qp)
            nLocal = reinterpret_cast<uintptr_t>(c->bufs[0]) +
                     static_cast<uint64_t>(i + nSenders) * std::max<uint64_t>(static_cast<uint64_t>(c->slot_stride), c->msg_size);
        pSge[0].addr = nLocal;
        const bool bRemote = p->verb == WRITE || p->verb == WRITE_IMM || p->verb == READ || p->verb == ATOMIC;
        if (bRemote) pWr[0].wr.rdma.remote_addr = stPeer.vaddr;
        // Bandwidth runs start with cleared counters and with the local and remote start addresses
        // on record, so a walk has a place to return to.
        if (BwLike(p) && c->local_addrs != nullptr)
        {
            if (c->scnt) c->scnt[i] = 0;
            if (c->ccnt) c->ccnt[i] = 0;
            c->local_addrs[i] = reinterpret_cast<uintptr_t>(c->bufs[i]);
            if (p->verb != SEND && c->peer_addrs != nullptr) c->peer_addrs[i] = stPeer.vaddr;
        }
        // The remote address that a walk returns to when it wraps around.
        const uint64_t nPeerStart = c->peer_addrs != nullptr && BwLike(p) ? c->peer_addrs[i] : stPeer.vaddr;
        for (int j = 0; j < nList; ++j)
        {
            ibv_send_wr& w = pWr[j];
            ibv_sge& s = pSge[j];
            // Raw Ethernet entries are 4 bytes shorter than the configured size: 64 gives 60.
            s.length = static_cast<uint32_t>(p->conn_type == RawEth ? p->size - 4 : p->size);
            s.lkey = p->use_null_mr && c->null_mr ? c->null_mr->lkey : c->mrs[i]->lkey;
            if (j > 0)
            {
                s.addr = pSge[j - 1].addr;
                // With a stride of 256 and 64-byte steps there are 4 slots, so the entries sit at
                // offsets 0, 64, 128, 192 and then 0 again. The remote addresses further down
                // follow the same rule, keeping both sides in step.
                if (bWalk) s.addr = j % static_cast<int>(nSlots) == 0 ? pSge[0].addr : s.addr + nStep;
            }
            // The QP's index travels with the request, so a completion tells which QP it belongs
            // to.
            w.wr_id = static_cast<uint64_t>(i);
            w.next = j + 1 < nList ? &pWr[j + 1] : nullptr;
            w.sg_list = &s;
            w.num_sge = 1;
            w.send_flags = SignalFlag(p, j);
            w.opcode = static_cast<ibv_wr_opcode>(nOpcode);
            if (p->verb == ATOMIC)
            {
                w.wr.atomic.rkey = stPeer.rkey;
                if (j == 0) w.wr.atomic.remote_addr = stPeer.vaddr;
                else
                {
                    w.wr.atomic.remote_addr = pWr[j - 1].wr.atomic.remote_addr;
                    if (bWalk) w.wr.atomic.remote_addr = j % static_cast<int>(nSlots) == 0 ? nPeerStart : w.wr.atomic.remote_addr + nStep;
                }
                // Fetch-and-add raises the remote value by 1 for each request.
                if (p->atomic_type == FETCH_AND_ADD) w.wr.atomic.compare_add = 1;
                else w.wr.atomic.swap = 0;
            }
            else if (bRemote)
            {
                w.wr.rdma.rkey = stPeer.rkey;
                // SRD is never split, as HalfSplit covers only DC and XRC, so d is 0 and the post
                // routine finds the number at index i.
                if (p->conn_type == SRD && c->remote_qpn) c->remote_qpn[i + d] = stPeer.qpn;
                if (j > 0)
                {
                    w.wr.rdma.remote_addr = pWr[j - 1].wr.rdma.remote_addr;
                    if (bWalk) w.wr.rdma.remote_addr = j % static_cast<int>(nSlots) == 0 ? nPeerStart : w.wr.rdma.remote_addr + nStep;
                }
            }
            else if (p->verb == SEND && (p->conn_type == UD || p->conn_type == SRD))
            {
                w.wr.ud.ah = c->ahs ? c->ahs[i] : nullptr;
                // With QPs set up by the connection manager, the number and key it delivered are
                // used in place of the exchanged record and the default key.
                if (p->cm_connect_qps && c->cm_nodes)
                {
                    w.wr.ud.remote_qpn = c->cm_nodes[i].remote_qpn;
                    w.wr.ud.remote_qkey = c->cm_nodes[i].remote_qkey;
                }
                else
                {
                    w.wr.ud.remote_qpn = stPeer.qpn;
                    w.wr.ud.remote_qkey = RDMA_DEFAULT_QKEY;
                }
                if (c->remote_qpn) c->remote_qpn[i + d] = w.wr.ud.remote_qpn;
            }
            // Only verbs that carry local data out may be inline. The bound is inclusive: a limit
            // of 220 takes a size of 220 but not 221. The signed comparison keeps a limit of -1
            // from matching.
            if ((p->verb == SEND || p->verb == WRITE || p->verb == WRITE_IMM) &&
                static_cast<int64_t>(p->inline_size) >= static_cast<int64_t>(p->size))
                w.send_flags |= IBV_SEND_INLINE;
            if (p->is_xrc) w.qp_type.xrc.remote_srqn = stPeer.srqn;
        }
    }
}

void ctx_set_send_wrs(test_context* c, test_params* p, qp_dest* pPeers) { set_send_wrs(c, p, pPeers); }

// Builds each receiving QP's list and posts it until the queue is filled, before the peer starts
// sending. The first failed post ends the work with 1, leaving earlier receives posted.
int post_initial_recvs(test_context* c, test_params* p)
{
    const int n = p->qp_count;
    // Only whole lists are posted: a depth of 512 in lists of 8 gives 64 passes, while 100 gives
    // 12 passes and 96 receives. A shared queue is fed once per QP, so its passes are divided
    // among them: 64 over 4 QPs is 16 each.
    int nPasses = p->recv_post_list > 0 ? p->rx_depth / p->recv_post_list : 0;
    if (p->use_srq && n > 0) nPasses /= n;
    c->recv_posted = nPasses * p->recv_post_list;
    // Slots are laid out for what a receive takes, header included: stepping by the message
    // alone would put each header on the tail of the message before.
    const uint64_t nRecvBytes = rdma_recv_bytes(p);
    uint64_t nLen = nRecvBytes;
    if (p->use_srq)
    {
        // Receives on a shared queue are rounded up to whole MTUs. The MTU is held as a code: 5
        // gives 256 << 4, or 4096, so 5000 bytes become 8192.
        const uint64_t nMtu = 256ULL << std::max(p->active_mtu - 1, 0);
        nLen = (nLen + nMtu - 1) / nMtu * nMtu;
    }
    const bool bSplit = HalfSplit(p);
    const int nFirst = bSplit ? n / 2 : 0;
    const int nReceivers = n - nFirst;
    const bool bWalk = BwLike(p) && rdma_slot_walks(c->slot_stride, nRecvBytes);
    const uint64_t nStep = rdma_slot_step(nRecvBytes, c->cache_line);
    const uint64_t nSlots = std::max<uint64_t>(static_cast<uint64_t>(std::max(c->slot_stride, 0)) / nStep, 1);
    const int nList = p->recv_post_list;
    for (int i = nFirst, k = 0; i < n; ++i, ++k)
    {
        // With one shared buffer the receive areas lie behind the send areas: for two unsplit QPs,
        // QP 0 receives into the third area. With a region per QP, each starts at its own buffer.
        uint64_t nArea = p->mr_per_qp ? reinterpret_cast<uintptr_t>(c->bufs[i])
                                      : reinterpret_cast<uintptr_t>(c->bufs[0]) +
                                            static_cast<uint64_t>(nReceivers + k) * c->send_region_bytes;
        // A UD receive puts a header in front of the message. This shift makes the header end one
        // cache line into the area, where the message then begins. The line must be at least as
        // long as the header.
        if (p->conn_type == UD) nArea += static_cast<uint64_t>(c->cache_line) - RDMA_UD_HEADER_BYTES;
        // Kept after the shift, so the recorded start is the one the posted entries use.
        c->recv_addrs[i] = nArea;
        ibv_recv_wr* pWr = &c->recv_wrs[static_cast<size_t>(i) * static_cast<size_t>(nList)];
        ibv_sge* pSge = &c->recv_sges[static_cast<size_t>(i) * static_cast<size_t>(nList)];
        for (int j = 0; j < nList; ++j)
        {
            pSge[j].length = static_cast<uint32_t>(nLen);
            pSge[j].lkey = c->mrs[i]->lkey;
            if (j == 0) pSge[j].addr = nArea;
            else
            {
                pSge[j].addr = pSge[j - 1].addr;
                if (bWalk) pSge[j].addr = (j + 1) % static_cast<int>(nSlots) == 0 ? nArea : pSge[j].addr + nStep;
            }
            pWr[j].wr_id = static_cast<uint64_t>(i);
            pWr[j].sg_list = &pSge[j];
            pWr[j].num_sge = 1;
            pWr[j].next = j + 1 < nList ? &pWr[j + 1] : nullptr;
        }
        // The same list is posted on each pass. That works because the verbs library is done with
        // the request structures when the call returns, so they may be changed between passes.
        for (int nPass = 1; nPass <= nPasses; ++nPass)
        {
            ibv_recv_wr* pBad = nullptr;
            if (p->use_srq)
            {
                if (ibv_post_srq_recv(c->srq, pWr, &pBad) != 0)
                {
                    fprintf(stderr, "Couldn't post recv SRQ = %d: counter=%d\n", i, nPass - 1);
                    return 1;
                }
            }
            else if (ibv_post_recv(c->qps[i], pWr, &pBad) != 0)
            {
                fprintf(stderr, "Couldn't post recv Qp = %d: counter=%d\n", i, nPass - 1);
                return 1;
            }
            // A list of one cannot walk within itself, so the address moves between passes: with 4
            // slots, the passes use steps 0, 1, 2, 3 and then 0 again.
            if (nList == 1 && bWalk)
                pSge[0].addr = nPass % static_cast<int>(nSlots) == 0 ? nArea : pSge[0].addr + nStep;
        }
        // Puts the entry back at the start of its area, as the passes above may have left it
        // elsewhere.
        pSge[0].addr = nArea;
    }
    return 0;
}

// Sets up the memory through which a receiver reports its progress to the sender. One block holds
// two 32-bit words per QP: the first n are the sources of outgoing writes, the last n are written
// by the peer. For 4 QPs that is 32 bytes, the 8 * n registered below.
int alloc_send_credit(test_context* c, test_params* p, qp_dest* pLocals)
{
    const int n = p->qp_count;
    c->credit_ctrl_buf = static_cast<uint32_t*>(calloc(static_cast<size_t>(2 * n), sizeof(uint32_t)));
    if (c->credit_ctrl_buf == nullptr)
    {
        fputs(" Cannot Allocate\n", stderr);
        rdma_exit(1);
    }
    c->credit_area = c->credit_ctrl_buf + n;
    // Whole division: a depth of 512 gives 170.
    c->credit_count = p->rx_depth / 3;
    c->credit_region = ibv_reg_mr(c->pd, c->credit_ctrl_buf, static_cast<size_t>(8 * n),
                                  IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE);
    if (c->credit_region == nullptr)
    {
        fputs("Couldn't allocate MR\n", stderr);
        return 1;
    }
    for (int i = 0; i < n; ++i)
    {
        // Replaces the key and address in the local records with those of the credit words, so
        // this has to happen before the records go to the peer, whose set_credit_wrs takes its
        // targets from them.
        pLocals[i].rkey = c->credit_region->rkey;
        pLocals[i].vaddr = reinterpret_cast<uintptr_t>(&c->credit_area[i]);
    }
    return 0;
}

// Prepares one 4-byte write per QP, from its own credit word to the peer's. It needs the region
// made by alloc_send_credit and the peer's records after the exchange.
void set_credit_wrs(test_context* c, test_params* p, qp_dest* pPeers)
{
    const size_t n = static_cast<size_t>(p->qp_count);
    // At least one element, so that a null result means a real lack of memory.
    c->credit_wrs = static_cast<ibv_send_wr*>(calloc(n ? n : 1, sizeof(ibv_send_wr)));
    c->credit_sges = static_cast<ibv_sge*>(calloc(n ? n : 1, sizeof(ibv_sge)));
    if (c->credit_wrs == nullptr || c->credit_sges == nullptr)
    {
        fputs(" Cannot Allocate\n", stderr);
        rdma_exit(1);
    }
    for (size_t i = 0; i < n; ++i)
    {
        c->credit_sges[i] = {reinterpret_cast<uintptr_t>(&c->credit_ctrl_buf[i]), 4, c->credit_region->lkey};
        ibv_send_wr& w = c->credit_wrs[i];
        w.wr_id = i;
        w.sg_list = &c->credit_sges[i];
        w.num_sge = 1;
        w.opcode = IBV_WR_RDMA_WRITE;
        // Each credit write asks for a completion, so the number still outstanding can be counted
        // and drained.
        w.send_flags = IBV_SEND_SIGNALED;
        w.wr.rdma.remote_addr = pPeers[i].vaddr;
        w.wr.rdma.rkey = pPeers[i].rkey;
    }
}

// Waits until the given number of completions has been taken from the queue; zero or less returns
// 0 at once. It polls without pausing and without a time limit, so the requests must really have
// been posted.
int clean_send_credits(int nOutstanding, ibv_cq* pCq, test_params* p)
{
    ibv_wc* pWc = static_cast<ibv_wc*>(malloc(sizeof(ibv_wc) * static_cast<size_t>(std::max(p->tx_depth, 1))));
    if (pWc == nullptr)
    {
        fputs(" Cannot Allocate\n", stderr);
        rdma_exit(1);
    }
    int nRet = 0;
    while (nOutstanding > 0)
    {
        // Takes up to tx_depth completions at a time. An empty queue gives 0, which leaves the
        // count as it is and polls again.
        const int ne = ibv_poll_cq(pCq, p->tx_depth, pWc);
        if (ne < 0)
        {
            fprintf(stderr, "Poll send CQ to clean credit failed ne=%d\n", ne);
            nRet = 1;
            break;
        }
        // Stops at the first failed completion, whose wr_id names the QP, and the outer loop then
        // ends with 1.
        for (int k = 0; k < ne && nRet == 0; ++k)
        {
            if (pWc[k].status != IBV_WC_SUCCESS)
            {
                fprintf(stderr, "Poll send CQ error status=%u qp %d\n", pWc[k].status, static_cast<int>(pWc[k].wr_id));
                nRet = 1;
            }
        }
        if (nRet) break;
        nOutstanding -= ne;
    }
    free(pWc);
    return nRet;
}
