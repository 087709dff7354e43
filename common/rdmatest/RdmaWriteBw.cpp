// The write bandwidth test engine's main flow: options, device, side channel, resources, the
// measurement loop of the run mode, reports and the teardown.
#include "rdmatest/RdmaWriteBw.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "program/CheckedStdout.h"
#include "rdmatest/RdmaContext.h"
#include "rdmatest/RdmaInterfaces.h"
#include "rdmatest/RdmaLoops.h"
#include "rdmatest/RdmaOob.h"
#include "rdmatest/RdmaParams.h"
#include "rdmatest/RdmaReport.h"

namespace
{
const char* const kExchangeFailed = " Failed to exchange data between server and clients\n";
const char* const kSyncFailed = "Failed to sync between server and client between different msg sizes\n";

void Err(const char* pc) { fputs(pc, stderr); }

void PrintDashes(int n)
{
    std::string s(static_cast<size_t>(n), '-');
    puts(s.c_str());
}

void PrintShortHead(const test_params* p)
{
    fputs(p->report_units == 1
              ? " #bytes     #iterations    BW peak[MiB/sec]    BW average[MiB/sec]   MsgRate[Mpps]"
              : " #bytes     #iterations    BW peak[Gb/sec]    BW average[Gb/sec]   MsgRate[Mpps]",
          stdout);
}

void PrintHeadEnd(const test_params* p) { fputs(p->cpu_util_enable ? "    CPU_Util[%]\n" : "\n", stdout); }

void PrintHead(const test_params* p)
{
    if (p->report_per_port)
    {
        PrintDashes(163);
        PrintShortHead(p);
        fputs(p->report_units == 1
                  ? "   BW Port1[MiB/sec]   MsgRate Port1[Mpps]   BW Port2[MiB/sec]   MsgRate Port2[Mpps]"
                  : "   BW Port1[Gb/sec]   MsgRate Port1[Mpps]   BW Port2[Gb/sec]   MsgRate Port2[Mpps]",
              stdout);
    }
    else
    {
        PrintDashes(87);
        PrintShortHead(p);
    }
    PrintHeadEnd(p);
}

void PrintClosingLine(const test_params* p) { PrintDashes(p->report_per_port ? 163 : 87); }

// Everything the flow owns; the two release paths of its failures and its normal teardown.
struct CRun
{
    test_params params{};
    test_context ctx{};
    oob_comm comm{};
    qp_dest* local = nullptr;
    qp_dest* remote = nullptr;
    bw_results my_result{};
    bw_results rem_result{};
    // This side measured nothing: it still hands its empty figures over, then the run fails.
    bool measured_nothing = false;
    // The context opened on the device. The resources' teardown closes it only when it is still
    // theirs: over the connection manager they live on the manager's own context instead.
    ibv_context* device = nullptr;

    void FreeDests()
    {
        free(remote);
        free(local);
        remote = nullptr;
        local = nullptr;
    }
    void CloseDevice()
    {
        if (device != nullptr) ibv_close_device(device);
        device = nullptr;
        ctx.context = nullptr;
    }
    int DestroyResources()
    {
        const int nRet = destroy_test_resources(&ctx, &params);
        if (!params.oob_over_cm) device = nullptr;
        return nRet;
    }
    void FreeDev()
    {
        free(params.ib_dev);
        params.ib_dev = nullptr;
    }
    // The side channel's TCP connection is closed by the closing exchange only; every other way
    // out closes it here, or each failed run would leave its socket open.
    void CloseChannel()
    {
        if (comm.oob_params != nullptr && !comm.oob_params->oob_over_cm && comm.oob_params->sockfd >= 0)
        {
            ::close(comm.oob_params->sockfd);
            comm.oob_params->sockfd = -1;
        }
    }
    // The channel over the connection manager owns a queue pair with its memory, ids and an event
    // channel; freeing its records alone would leave all of them behind.
    int EndOobCm()
    {
        test_context* c = comm.oob_ctx;
        test_params* o = comm.oob_params;
        if (c == nullptr || o == nullptr || !o->oob_over_cm) return 0;
        o->cm_connect_qps = 0;
        const int nRet = destroy_test_resources(c, o);
        const bool bListened = o->server_host == nullptr;   // the channel's passive side, whatever its role
        if (bListened && c->cm_id != nullptr && c->cm_id != c->cm_listen_id) rdma_destroy_id(c->cm_id);
        if (bListened) c->cm_id = nullptr;
        if (c->cm_event_channel != nullptr) rdma_cm_destroy_channel_id(c, o);
        return nRet;
    }
    void ReleaseComm()
    {
        CloseChannel();
        EndOobCm();
        comm_struct_release(&comm, &params);
    }
    void FreeOobParams()
    {
        CloseChannel();
        free(comm.oob_params);
        comm.oob_params = nullptr;
    }
    // Before test resources exist.
    int ReleaseA()
    {
        CloseDevice();
        if (params.oob_over_cm)
            ReleaseComm();
        else
            FreeOobParams();
        FreeDev();
        return 1;
    }
    // After test resources exist. Over the connection manager the failed side disconnects its
    // nodes itself: the disconnect that the teardown waits for would otherwise have to come from a
    // peer that is still waiting for this side in a sync.
    int ReleaseB()
    {
        if (params.cm_connect_qps) rdma_cm_disconnect_all(&ctx, &params);
        if (DestroyResources() != 0) Err("Failed to destroy resources\n");
        return FinishB();
    }
    int FinishB()
    {
        FreeDests();
        if (params.oob_over_cm)
            ReleaseComm();
        else
            FreeOobParams();
        FreeDev();
        return 1;
    }
    int Teardown()
    {
        if (!params.cm_connect_qps)
        {
            FreeDests();
            FreeDev();
            const int nDestroy = DestroyResources();
            if (params.oob_over_cm)
                ReleaseComm();
            else
                FreeOobParams();
            return nDestroy == 0 ? 0 : 1;
        }
        if (DestroyResources() != 0)
        {
            Err("Failed to destroy resources\n");
            return FinishB();
        }
        FreeDests();
        FreeDev();
        const int nDestroy = EndOobCm();
        comm_struct_release(&comm, &params);
        return nDestroy == 0 ? 0 : 1;
    }
    int Sync(const char* pcFailure)
    {
        if (oob_exchange_dest(&comm, &local[0], &remote[0]) == 0) return 0;
        Err(pcFailure);
        return ReleaseB();
    }
    float PeerVersion() const { return static_cast<float>(std::atof(params.peer_version)); }
};

bool IsClientOrDuplex(const test_params& p) { return p.role == CLIENT || p.duplex; }

// While a size is measured, the receiving loops watch the side channel for a peer that left.
class CWatchSideChannel
{
public:
    explicit CWatchSideChannel(const CRun& r)
    {
        const test_params* pComm = r.comm.oob_params;
        if (pComm == nullptr)
            rdma_watch_side_channel(-1, nullptr);
        else if (pComm->oob_over_cm)
            rdma_watch_side_channel(-1, r.comm.oob_ctx);
        else
            rdma_watch_side_channel(pComm->sockfd, nullptr);
    }
    ~CWatchSideChannel() { rdma_watch_side_channel(-1, nullptr); }
    CWatchSideChannel(const CWatchSideChannel&) = delete;
    CWatchSideChannel& operator=(const CWatchSideChannel&) = delete;
};

rdma_receiver_hook_fn g_pfnReceiverReleased = nullptr;

// The sync before a size: a receiver of counted messages starts its clock in it, before its answer
// lets the sender start.
int ReceiverSync(CRun& r)
{
    test_params& p = r.params;
    const bool bReceiver = p.role == SERVER && !p.duplex && p.verb == WRITE_IMM && p.test_type != BY_DURATION;
    p.receiver_start = 0;
    r.comm.release_stamp = bReceiver ? &p.receiver_start : nullptr;
    r.comm.released = bReceiver ? g_pfnReceiverReleased : nullptr;
    const int nRet = r.Sync(kSyncFailed);
    r.comm.release_stamp = nullptr;
    r.comm.released = nullptr;
    return nRet;
}

// One measured size: 0, or 1 after the failure's release.
int RunOneSize(CRun& r, bool bEverySize)
{
    test_params& p = r.params;
    const CWatchSideChannel oWatch(r);
    if (IsClientOrDuplex(p)) set_send_wrs(&r.ctx, &p, r.remote);
    if (p.verb == WRITE_IMM && (p.role == SERVER || p.duplex) && !(bEverySize && p.unsolicited_mode) &&
        post_initial_recvs(&r.ctx, &p) != 0)
    {
        Err(" Failed to post receive recv_wqes\n");
        return r.ReleaseB();
    }
    if (p.perform_warm_up)
    {
        if (bEverySize && p.verb == WRITE_IMM)
        {
            Err("Warm up not supported for WRITE_IMM verb.\n");
            Err("Skipping\n");
        }
        else if (p.verb == WRITE && warm_up_sends(&r.ctx, &p) != 0)
        {
            Err("Problems with warm up\n");
            return r.ReleaseB();
        }
    }
    bool bDone = false;
    if (p.duplex || p.verb == WRITE_IMM)
    {
        if (ReceiverSync(r) != 0) return 1;
        if (p.duplex && p.verb == WRITE_IMM)
        {
            if (run_iter_bi(&r.ctx, &p) != 0)
            {
                Err(" Failed to complete run_iter_bi function successfully\n");
                return r.ReleaseB();
            }
            bDone = true;
        }
    }
    if (!bDone)
    {
        if (p.role == CLIENT || p.verb == WRITE)
        {
            if (run_iter_bw(&r.ctx, &p) != 0)
            {
                Err(" Failed to complete run_iter_bw function successfully\n");
                return r.ReleaseB();
            }
        }
        else if (run_iter_bw_server(&r.ctx, &p) != 0)
        {
            Err(" Failed to complete run_iter_bw_server function successfully\n");
            return r.ReleaseB();
        }
    }
    if (bEverySize && (p.verb == WRITE_IMM || (p.duplex && std::atof(p.version) >= 4.6)) && r.Sync(kSyncFailed) != 0)
        return 1;
    bool bMeasured = report_bw_measurement(&p, &r.my_result) != 0;
    if (p.duplex && !(p.verb == WRITE_IMM && p.test_type == BY_DURATION))
    {
        oob_exchange_results(&r.comm, &r.my_result, &r.rem_result, r.PeerVersion());
        bMeasured = bMeasured && peer_bw_measured(&r.rem_result) != 0;
        if (bMeasured) print_bw_line(&p, &r.my_result, &r.rem_result);
    }
    if (!bMeasured)
    {
        // The write server reports this side's figures: it learns of the failure from them.
        if (!bEverySize && p.role == CLIENT && p.verb == WRITE && !p.duplex)
        {
            r.measured_nothing = true;
            return 0;
        }
        return r.ReleaseB();
    }
    if (!bEverySize && p.duplex && p.report_both)
    {
        for (int nSide = 0; nSide < 2; ++nSide)
        {
            PrintDashes(87);
            puts(nSide == 0 ? "\n Local results: " : "\n Remote results: ");
            PrintDashes(87);
            PrintShortHead(&p);
            fputs("\n", stdout);
            print_bw_line(&p, nSide == 0 ? &r.my_result : &r.rem_result, nullptr);
        }
    }
    return 0;
}

int RunEndless(CRun& r)
{
    test_params& p = r.params;
    const CWatchSideChannel oWatch(r);
    if (IsClientOrDuplex(p))
        set_send_wrs(&r.ctx, &p, r.remote);
    else if (p.verb == WRITE_IMM && post_initial_recvs(&r.ctx, &p) != 0)
    {
        Err(" Failed to post receive recv_wqes\n");
        return r.ReleaseB();
    }
    if (p.verb == WRITE_IMM && r.Sync("Failed to exchange data between server and clients\n") != 0) return 1;
    if (p.role == CLIENT || p.verb == WRITE)
    {
        if (run_infinitely_bw(&r.ctx, &p) != 0)
        {
            Err(" Error occurred while running infinitely! aborting ...\n");
            return r.ReleaseB();
        }
    }
    else if (run_infinitely_bw_server(&r.ctx, &p) != 0)
    {
        Err(" Error occurred while running infinitely on server! aborting ...\n");
        return r.ReleaseB();
    }
    return 0;
}

// Options, device, side channel, and what both sides agree on before any resource.
int StartAndJoinPeer(CRun& r, int argc, char* argv[])
{
    test_params& p = r.params;
    p.verb = WRITE;
    p.test_kind = KIND_BW;
    std::memcpy(p.version, "6.23", 5);
    const int nParse = parse_test_args(&p, argv, argc);
    if (nParse == 10 || nParse == 11) return 1;
    if (nParse != 0)
    {
        Err(" Parser function exited with Error\n");
        return 1;
    }
    if (const int nRet = rdma_interfaces_init(1); nRet != 0)
    {
        printf("ret interfaces init failed, ret: %d\n", nRet);
        return 1;
    }
    if (p.duplex && (p.conn_type == DC || p.is_xrc)) p.qp_count *= 2;
    ibv_device* pDev = find_ib_device(&p.ib_dev);
    if (pDev == nullptr)
    {
        Err(" Unable to find the Infiniband/RoCE device\n");
        return 1;
    }
    r.device = r.ctx.context = open_ib_device(pDev, &p);
    if (r.ctx.context != nullptr && check_qp_limit(r.ctx.context, &p) != 0)
    {
        r.CloseDevice();
        r.FreeDev();
        return 1;
    }
    if (r.ctx.context == nullptr || check_comp_vector(r.ctx.context, &p) != 0 ||
        check_link_layer(r.ctx.context, &p) != 0)
    {
        Err(" Couldn't get context for the device\n");
        r.CloseDevice();
        r.FreeDev();
        return 1;
    }
    if (comm_struct_create(&r.comm, &p) != 0)
    {
        Err(" Unable to create RDMA_CM resources\n");
        r.CloseDevice();
        r.FreeDev();
        return 1;
    }
    if (oob_connect(&r.comm) != 0)
    {
        Err(" Unable to init the socket connection\n");
        r.ReleaseComm();
        r.CloseDevice();
        r.FreeDev();
        return 1;
    }
    sleep(1);
    oob_exchange_version(&r.comm, &p);
    check_peer_version(&p);
    oob_exchange_sys_info(&r.comm, &p);
    if (oob_agree_mtu_size(r.ctx.context, &p, &r.comm) != 0)
    {
        Err(" Couldn't get context for the device\n");
        r.ReleaseComm();
        r.CloseDevice();
        r.FreeDev();
        return 1;
    }
    return 0;
}

// Destination records, work arrays, and the verbs resources (or the connection manager's).
int CreateRunResources(CRun& r)
{
    test_params& p = r.params;
    const size_t nQps = static_cast<size_t>(p.qp_count > 0 ? p.qp_count : 1);
    r.local = static_cast<qp_dest*>(calloc(nQps, sizeof(qp_dest)));
    r.remote = r.local ? static_cast<qp_dest*>(calloc(nQps, sizeof(qp_dest))) : nullptr;
    if (r.local == nullptr || r.remote == nullptr)
    {
        Err(" Cannot Allocate\n");
        r.FreeDests();
        return r.ReleaseA();
    }
    if (alloc_test_arrays(&r.ctx, &p) != 0)
    {
        Err("Couldn't allocate context\n");
        r.FreeDests();
        return r.ReleaseA();
    }
    const int nCreate = p.cm_connect_qps ? rdma_cm_connect_all(&r.ctx, &p, &r.comm, r.local, r.remote)
                                         : create_test_resources(&r.ctx, &p);
    if (nCreate != 0)
    {
        Err(p.cm_connect_qps ? "Failed to create RDMA CM connection with resources.\n"
                             : " Couldn't create IB resources\n");
        free_test_arrays(&r.ctx, &p);
        r.FreeDests();
        return r.ReleaseA();
    }
    return 0;
}

// Destinations exchanged, QPs connected, both shown, and the sides in step.
int ConnectRunQps(CRun& r)
{
    test_params& p = r.params;
    if (set_local_dest(&r.ctx, &p, r.local) != 0)
    {
        Err(" Unable to set up socket connection\n");
        return r.ReleaseB();
    }
    print_test_banner(&p);
    for (int i = 0; i < p.qp_count; ++i)
    {
        if (oob_exchange_dest(&r.comm, &r.local[i], &r.remote[i]) != 0)
        {
            Err(kExchangeFailed);
            return r.ReleaseB();
        }
    }
    if (!p.cm_connect_qps)
    {
        if (gid_types_differ(&r.local[0], &r.remote[0]))
        {
            Err("\n Found Incompatibility issue with GID types.\n");
            Err(" Please Try to use a different IP version.\n\n");
            return r.ReleaseB();
        }
        if (connect_qps(&r.ctx, r.remote, &p, r.local) != 0)
        {
            Err(" Unable to Connect the HCA's through the link\n");
            return r.ReleaseB();
        }
    }
    if (p.conn_type == DC && set_local_dest(&r.ctx, &p, r.local) != 0)
    {
        Err(" Unable to set up socket connection\n");
        return r.ReleaseB();
    }
    for (int i = 0; i < p.qp_count; ++i) print_dest(&r.local[i], &r.comm);
    if (r.comm.oob_params != nullptr) r.comm.oob_params->side = 1;
    for (int i = 0; i < p.qp_count; ++i)
    {
        if (oob_exchange_dest(&r.comm, &r.local[i], &r.remote[i]) != 0)
        {
            Err(kExchangeFailed);
            return r.ReleaseB();
        }
        print_dest(&r.remote[i], &r.comm);
    }
    if (r.Sync(kExchangeFailed) != 0) return 1;
    if (p.output == OUTPUT_FULL) PrintHead(&p);
    return 0;
}

// A write server only waits for its client's figures and shows them.
int ServeWriteClient(CRun& r)
{
    test_params& p = r.params;
    // The client answers once it has measured: the bound of a timed run's wait takes in its
    // length; an iteration or endless run's length is not known here.
    const bool bTimed = p.test_type == BY_DURATION && p.run_mode != RUN_ENDLESS;
    r.comm.wait_run_ms = bTimed ? static_cast<int64_t>(p.duration) * 1000 : 0;
    r.comm.wait_ms = bTimed ? r.comm.wait_run_ms + oob_peer_wait_ms() : -1;
    const int nSync = r.Sync(kExchangeFailed);
    r.comm.wait_ms = 0;
    r.comm.wait_run_ms = 0;
    if (nSync != 0) return 1;
    oob_exchange_results(&r.comm, &r.my_result, &r.rem_result, r.PeerVersion());
    // The figures are printed as this run's result: ones that cannot be are not.
    const bool bMeasured = peer_bw_measured(&r.rem_result) != 0 && peer_bw_plausible(&p, &r.rem_result) != 0;
    if (bMeasured) print_bw_line(&p, &r.rem_result, nullptr);
    if (oob_exchange_dest_close(&r.comm, r.local, r.remote) != 0)
    {
        Err("Failed to close connection between server and client\n");
        return r.ReleaseB();
    }
    if (!bMeasured) return r.ReleaseB();
    if (p.output == OUTPUT_FULL) PrintClosingLine(&p);
    return r.Teardown();
}

// The measuring runs, the results exchange, the limits and the release.
int MeasureAndFinish(CRun& r)
{
    test_params& p = r.params;
    if (p.run_mode == RUN_ONE_SIZE)
    {
        if (RunOneSize(r, false) != 0) return 1;
    }
    else if (p.run_mode == RUN_EVERY_SIZE)
    {
        for (int i = 1; i <= 23; ++i)
        {
            p.size = 1ULL << i;
            if (RunOneSize(r, true) != 0) return 1;
        }
    }
    else if (p.run_mode == RUN_ENDLESS)
    {
        if (RunEndless(r) != 0) return 1;
    }
    if (p.output == OUTPUT_FULL) PrintClosingLine(&p);
    if (p.role == CLIENT && p.verb == WRITE && !p.duplex)
    {
        if (r.Sync(kExchangeFailed) != 0) return 1;
        oob_exchange_results(&r.comm, &r.my_result, &r.rem_result, r.PeerVersion());
    }
    if (oob_exchange_dest_close(&r.comm, r.local, r.remote) != 0)
    {
        Err("Failed to close connection between server and client\n");
        return r.ReleaseB();
    }
    if (r.measured_nothing) return r.ReleaseB();
    if (p.bw_limit_on && !p.bw_limit_met)
    {
        Err("Error: BW result is below bw limit\n");
        return r.ReleaseB();
    }
    if (p.msgrate_limit_on && !p.msgrate_limit_met)
    {
        Err("Error: Msg rate  is below msg_rate limit\n");
        return r.ReleaseB();
    }
    return r.Teardown();
}

int MainFlow(CRun& r, int argc, char* argv[])
{
    if (const int n = StartAndJoinPeer(r, argc, argv); n != 0) return n;
    if (const int n = CreateRunResources(r); n != 0) return n;
    if (const int n = ConnectRunQps(r); n != 0) return n;
    const test_params& p = r.params;
    if (p.role == SERVER && p.verb == WRITE && !p.duplex) return ServeWriteClient(r);
    return MeasureAndFinish(r);
}
}  // namespace

void rdma_set_receiver_release_hook(rdma_receiver_hook_fn pfn) { g_pfnReceiverReleased = pfn; }

int write_bw_test_main(int argc, char* argv[])
{
    // The records are large and live for one call; none is kept afterwards.
    auto pRun = std::make_unique<CRun>();
    const int nRet = MainFlow(*pRun, argc, argv);
    pRun->CloseDevice();
    free_test_params(&pRun->params);
    // Results nobody could read are no success.
    return qktools::StdoutFailed() ? 1 : nRet;
}
