/*
 * Plays the firmware and driver side of tracing: it makes up records, writes them to the core
 * rings and the pcie queues, and appends the same bytes to journal files that can be read back for
 * comparison. RunTraceWorkload drives it all, building each period's items for every die and core
 * and passing them to WriteTraceRecords, which fills in sequence numbers and clocks as the ring
 * takes them. Pcie records take a separate path through WritePcieTraces and the host channel's
 * die. In both paths the journal is written only after the ring or queue write succeeded.
 */
#include "SimTraceFirmware.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "SimChannel.h"
#include "SimHostFiles.h"
#include "log/Owners.h"

namespace qktools::sim {

namespace {

// Appends all nLen bytes, going on after short writes and interrupted calls. A failure midway
// returns -EIO and leaves the bytes written so far in the file.
int AppendFile(const std::string& strDir, const std::string& strPath, const void* pv, size_t nLen)
{
    // O_NONBLOCK keeps the open from waiting should the path be a pipe without a reader.
    const CUniqueFd oFd(OpenHostPath(strDir, strPath, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK));
    if (!oFd.IsOpen())
        return -errno;
    const auto* pb = static_cast<const uint8_t*>(pv);
    while (nLen > 0)
    {
        const ssize_t n = ::write(oFd.Get(), pb, nLen);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -EIO;
        pb += n;
        nLen -= static_cast<size_t>(n);
    }
    return 0;
}

/// A journal as AppendFile left it; empty when nothing was written yet. @return 0.
int ReadJournal(const std::string& strDir, const std::string& strPath, std::vector<uint8_t>& vOut)
{
    // The result replaces what vOut held, so a caller can reuse one vector for several journals.
    vOut.clear();
    const CUniqueFd oFd(OpenHostPath(strDir, strPath, O_RDONLY | O_NONBLOCK));
    uint8_t ab[65536];
    for (ssize_t n = 0; oFd.IsOpen() && ((n = ::read(oFd.Get(), ab, sizeof ab)) > 0 || (n < 0 && errno == EINTR));)
        if (n > 0)
            vOut.insert(vOut.end(), ab, ab + n);
    return 0;
}

// Copies the object's raw memory, so T must be trivially copyable, as the packed records here are.
template <class T>
std::vector<uint8_t> Bytes(const T& t)
{
    std::vector<uint8_t> v(sizeof t);
    std::memcpy(v.data(), &t, sizeof t);
    return v;
}

template <class T>
void AppendBytes(std::vector<uint8_t>& v, const T& t)
{
    const auto* pb = reinterpret_cast<const uint8_t*>(&t);
    v.insert(v.end(), pb, pb + sizeof t);
}

// Pairs a record with its device times in nanoseconds; they become core cycles only in
// WriteTraceRecords. An nCycle2DevNs of 0 means the record has no second time.
T_SIM_TRACE_ITEM Item(std::vector<uint8_t> v, uint64_t nDevNs, uint64_t nCycle2DevNs)
{
    T_SIM_TRACE_ITEM t;
    t.vBytes = std::move(v);
    t.nDevNs = nDevNs;
    t.nCycle2DevNs = nCycle2DevNs;
    return t;
}

// Sets only type and pid. Sequence number, cycles and stamp stay 0 until WriteTraceRecords knows
// them.
T_TRACE_RECORD_HEAD Head(uint8_t nType)
{
    T_TRACE_RECORD_HEAD h{};
    h.type = nType;
    h.pid = QK_SIM_TRACE_PID;
    return h;
}

// One journal per kind for the whole host, without a die in the name, because the records of all
// dies go through the host channel's queue.
std::string PcieJournalPath(const std::string& strDir, uint32_t nKind)
{
    return strDir + "/mem/pcie" + std::to_string(nKind) + ".journal";
}

} // namespace

std::string TraceJournalPath(const std::string& strDir, uint32_t nSeq, uint32_t nCore)
{
    return strDir + "/mem/die" + std::to_string(nSeq) + ".trace" + std::to_string(nCore) + ".journal";
}

// Changes vItems: each item ends up with the bytes that went to the ring. Returns the ring's
// result when it is 0 or negative, and then leaves the journal alone. A negative result can also
// come from the journal after the ring has already taken the records.
int WriteTraceRecords(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, std::vector<T_SIM_TRACE_ITEM>& vItems, bool bSkipSn,
                      bool bAtOnce)
{
    const uint32_t nSize = TraceRecordSize(nCore);
    std::vector<uint8_t> vJournal;
    vJournal.reserve(vItems.size() * nSize);
    // The ring hands back the index, the sequence number and the destination of each record, so
    // the head can be finished only inside this callback.
    const int nWritten = WriteCoreRing(oHost, nSeq, nCore, static_cast<uint32_t>(vItems.size()), bSkipSn,
                                       [&](uint32_t i, uint32_t nSn, uint8_t* pbRecord) {
                                           T_SIM_TRACE_ITEM& tItem = vItems[i];
                                           // Brings every item to the record size of its core,
                                           // padding with zeros, since the builders return just
                                           // the struct they filled.
                                           tItem.vBytes.resize(nSize);
                                           // The head is edited in a local copy and put back,
                                           // which avoids casting a byte buffer to a struct.
                                           T_TRACE_RECORD_HEAD h;
                                           std::memcpy(&h, tItem.vBytes.data(), sizeof h);
                                           h.sn = nSn;
                                           h.cycle1 = SimCoreCycle(nCore, tItem.nDevNs);
                                           // 0 stays 0 instead of being converted, so a record
                                           // without a second time does not show a made-up cycle.
                                           h.cycle2 = tItem.nCycle2DevNs ? SimCoreCycle(nCore, tItem.nCycle2DevNs) : 0;
                                           h.stamp = SimCoreStamp(nCore, tItem.nDevNs);
                                           std::memcpy(tItem.vBytes.data(), &h, sizeof h);
                                           std::memcpy(pbRecord, tItem.vBytes.data(), nSize);
                                           // The journal gets the finished bytes, head included,
                                           // so it can be compared with a collector's output byte
                                           // by byte.
                                           vJournal.insert(vJournal.end(), tItem.vBytes.begin(), tItem.vBytes.end());
                                       },
                                       bAtOnce);
    if (nWritten <= 0)
        return nWritten;
    if (const int nRet = AppendFile(oHost.Dir(), TraceJournalPath(oHost.Dir(), nSeq, nCore), vJournal.data(), vJournal.size());
        nRet != 0)
        return nRet;
    return nWritten;
}

int ReadTraceJournal(CSimHost& oHost, uint32_t nSeq, uint32_t nCore, std::vector<uint8_t>& vOut)
{
    return ReadJournal(oHost.Dir(), TraceJournalPath(oHost.Dir(), nSeq, nCore), vOut);
}

// Five records in time order: model begin, layer begin, wait, layer end, model end. All times are
// counted back from nEndDevNs, so the whole model lies in the past when it is written. From the
// second record on, the second time is that of the record before.
std::vector<T_SIM_TRACE_ITEM> PingModelRecords(uint32_t nModel, uint64_t nEndDevNs)
{
    const uint64_t t0 = nEndDevNs - QK_SIM_MODEL_NS;
    std::vector<T_SIM_TRACE_ITEM> v;
    T_CMCU_MODEL_RECORD m{};
    m.head = Head(CMCU_MODEL_PING_BEGIN);
    m.model_name = nModel;
    m.model_id[0] = 0x51A1;
    m.model_id[3] = nModel;
    m.layer_count = 1;
    m.batch_size = 1;
    m.req_int_src = 1;
    // Keeps the low 16 bits, so model 65537 carries index 1 here while model_name keeps the full
    // number.
    m.vdsp_total_msg_index = static_cast<uint16_t>(nModel);
    std::snprintf(m.model_name_str, sizeof m.model_name_str, "ping_model_%u", nModel);
    v.push_back(Item(Bytes(m), t0, 0));
    T_CMCU_LAYER_RECORD l{};
    l.head = Head(CMCU_LAYER_PING_BEGIN);
    l.model_name = nModel;
    l.real_layer_id = 1;
    v.push_back(Item(Bytes(l), t0 + QK_SIM_LAYER_BEGIN_NS, t0));
    T_CMCU_WAIT_RECORD w{};
    w.head = Head(CMCU_PING_WAIT);
    w.wait_cycles = QK_SIM_WAIT_CYCLES;
    // Must match the number of entries in abOps below.
    w.opcode_count = 11;
    const uint8_t abOps[] = {20, QK_CMCU_OP_POLL, 1, 2, 3, 4, 5, 6, 7, 8, 21};
    std::memcpy(w.opcodes, abOps, sizeof abOps);
    v.push_back(Item(Bytes(w), t0 + QK_SIM_WAIT_AT_NS, t0 + QK_SIM_LAYER_BEGIN_NS));
    // Item received a copy of the bytes, so the struct can be reused; begin and end then differ
    // only in the head and the times.
    l.head = Head(CMCU_LAYER_PING_END);
    v.push_back(Item(Bytes(l), t0 + QK_SIM_LAYER_END_NS, t0 + QK_SIM_WAIT_AT_NS));
    m.head = Head(CMCU_MODEL_PING_END);
    v.push_back(Item(Bytes(m), nEndDevNs, t0 + QK_SIM_LAYER_END_NS));
    return v;
}

// Follows one batch from the host to the vdsp, through the operation, and back out to the host and
// the cmcu. The shared data_id ties the six records together.
std::vector<T_SIM_TRACE_ITEM> VdspBatchRecords(uint32_t nBatch, uint64_t nEndDevNs)
{
    std::vector<T_SIM_TRACE_ITEM> v;
    // The steps outside the operation add up to 100 us: 50 before it starts and 50 after it ends,
    // which puts the last record exactly at nEndDevNs.
    const uint64_t t0 = nEndDevNs - QK_SIM_OP_NS - 100000;
    auto Add = [&](uint8_t nType, uint64_t nAt, uint32_t nWord32, uint32_t nWord36, uint32_t nWord40) {
        T_VDSP_RECORD r{};
        r.head = Head(nType);
        r.data_id = nBatch;
        r.stream_id = 2;
        r.word32 = nWord32;
        r.word36 = nWord36;
        r.word40 = nWord40;
        v.push_back(Item(Bytes(r), nAt, 0));
    };
    // The remainder keeps this word between 0 and 63: batch 70 gives 6. The later messages repeat
    // it.
    Add(VDSP_HOST2VDSP, t0, nBatch % 64, 0, 0);
    Add(VDSP_OP_START, t0 + 50000, 3, 5, 1);
    Add(VDSP_OP_END, t0 + 50000 + QK_SIM_OP_NS, 3, 5, 1);
    Add(VDSP_VDSP2HOST, t0 + 60000 + QK_SIM_OP_NS, 3, nBatch % 64, 0);
    // The shift binds tighter than the or, so this is 0x10007: 1 in the upper half, 7 in the
    // lower. The next record has 2 in the upper half.
    Add(VDSP_VDSP2CMCU, t0 + 70000 + QK_SIM_OP_NS, 3, nBatch % 64, 1u << 16 | 7);
    Add(VDSP_CMCU2VDSP, nEndDevNs, 3, nBatch % 64, 2u << 16 | 7);
    return v;
}

// Records with nothing but a head, all at one time. The count is rounded up to whole records: with
// a record size of 128, 300 bytes give three. Zero bytes give none.
std::vector<T_SIM_TRACE_ITEM> FillerRecords(uint32_t nCore, uint64_t nBytes, uint64_t nDevNs)
{
    const uint32_t nSize = TraceRecordSize(nCore);
    std::vector<T_SIM_TRACE_ITEM> v;
    for (uint64_t n = 0; n < nBytes; n += nSize)
    {
        T_TRACE_RECORD_HEAD h = Head(nCore == 28 ? 0x01 : 0x03);
        std::vector<uint8_t> vBytes(nSize);
        std::memcpy(vBytes.data(), &h, sizeof h);
        v.push_back(Item(std::move(vBytes), nDevNs, 0));
    }
    return v;
}

// Writes one DMA, one message and one app record per unit, numbered from nFirst. Returns the
// number of units, 0 while tracing is off, or a negative error.
int WritePcieTraces(CSimHost& oHost, uint32_t nSeq, uint32_t nUnits, uint32_t nFirst)
{
    const auto pCfg = oHost.Config();
    const T_SIM_DIE* pDie = nullptr;
    for (const T_SIM_DIE& st : pCfg->Dies())
        if (st.nSeq == nSeq)
            pDie = &st;
    const T_SIM_DIE* pHostDie = pCfg->FindDie(0);   // the host channel's die
    // Two dies are involved: pDie is described inside the records, while pHostDie owns the queue
    // they are written to.
    if (!pDie || !pHostDie)
        return -ENODEV;
    if (!TraceEnabled(oHost, pHostDie->nSeq, QK_TRACE_ALL_CORES))
        return 0;
    const uint64_t nNow = ClockNs(CLOCK_REALTIME);
    std::vector<uint8_t> vDma, vMsg, vApp;
    for (uint32_t i = 0; i < nUnits; ++i)
    {
        // Numbers run on from the caller's nFirst, so ticks, addresses and app numbers do not
        // repeat from one period to the next.
        const uint32_t n = nFirst + i;
        T_PCIE_DMA_RECORD d{};
        d.pid = static_cast<int32_t>(QK_SIM_TRACE_PID);
        d.dev_id = pDie->nDevId;
        d.die_id = pDie->nDieId;
        d.die_index = pDie->nDieIndex;
        // Units are 1 us apart, and each record kind uses the same base time, so the three records
        // of a unit line up.
        d.req_ns = nNow + n * 1000ULL;
        d.trigger_ns = d.req_ns + 100;
        d.start_tick = 1000u * n;
        d.finish_tick = 1000u * n + 500;   // 500 ticks of core 23
        d.done_ns = d.req_ns + 2000;
        d.axi_addr = 0x800000000ULL + n * 0x1000ULL;
        d.direction = n % 2;
        d.data_size = 4096;
        AppendBytes(vDma, d);
        T_PCIE_MSG_RECORD m{};
        m.pid = static_cast<int32_t>(QK_SIM_TRACE_PID);
        m.dev_id = pDie->nDevId;
        m.die_id = pDie->nDieId;
        m.die_index = pDie->nDieIndex;
        m.host_send_ns = nNow + n * 1000ULL;
        m.fw_recv_ns = m.host_send_ns + 700;
        // Cycles through bits 8 to 11: unit 6 sets bit 8 + 2 = 10.
        m.core_mask = 1u << (8 + n % 4);
        m.msg_cmd = 0x40185602 + n % 6;
        AppendBytes(vMsg, m);
        T_PCIE_APP_RECORD a{};
        a.pid = QK_SIM_TRACE_PID;
        a.tid = QK_SIM_TRACE_PID + 1;
        a.begin_ns = nNow + n * 1000ULL;
        a.sn = n;
        a.die_index = pDie->nDieIndex;
        a.subtype = 1;
        const int nLen = std::snprintf(a.json_str, sizeof a.json_str, "{\"app\":%u}", n);
        // The terminating zero is not counted: unit 42 gives a text of 10 characters.
        a.json_str_len = static_cast<uint32_t>(nLen);
        AppendBytes(vApp, a);
    }
    const std::pair<uint32_t, std::vector<uint8_t>*> aKinds[] = {{READ_PCIE_DMA, &vDma}, {READ_PCIE_MSG, &vMsg}, {READ_PCIE_APP, &vApp}};
    for (const auto& [nKind, pv] : aKinds)
    {
        // Queue first, then journal, so a batch the queue refused is not journaled. The return
        // also skips the kinds after it, while the kinds before it stay written.
        if (const int nRet = AppendPcieTrace(oHost, pHostDie->nSeq, nKind, pv->data(), static_cast<uint32_t>(pv->size()));
            nRet != 0)
            return nRet;
        if (const int nRet = AppendFile(oHost.Dir(), PcieJournalPath(oHost.Dir(), nKind), pv->data(), pv->size()); nRet != 0)
            return nRet;
    }
    return static_cast<int>(nUnits);
}

int ReadPcieJournal(CSimHost& oHost, uint32_t nKind, std::vector<uint8_t>& vOut)
{
    return ReadJournal(oHost.Dir(), PcieJournalPath(oHost.Dir(), nKind), vOut);
}

// Runs until the stop flag, the time limit or the period count ends it, and returns 0 for each of
// these. The first error from a write, other than a full pcie queue, ends the run and is returned.
int RunTraceWorkload(CSimHost& oHost, const T_SIM_TRACE_RUN& stRun, const volatile std::sig_atomic_t* pbStop)
{
    std::vector<uint32_t> vCores = stRun.vCores.empty() ? std::vector<uint32_t>{24, 25, 26, 27, 28} : stRun.vCores;
    std::vector<uint32_t> vDies;
    // Without onDie every die of the host takes part. The list is taken once, before the loop.
    for (const T_SIM_DIE& st : oHost.Config()->Dies())
        if (!stRun.onDie || *stRun.onDie == st.nSeq)
            vDies.push_back(st.nSeq);
    using Clock = std::chrono::steady_clock;
    const auto tStart = Clock::now();
    const auto tPeriod = std::chrono::duration<double, std::milli>(stRun.dPeriodMs);
    auto tNext = tStart;
    uint64_t nPeriod = 0;
    uint32_t nUnit = 0;
    uint64_t nLastEndNs = 0;
    auto tLastFill = tStart;
    // pbStop may be null. The flag is looked at once a period, so a stop takes effect after the
    // current sleep and write.
    while (!(pbStop && *pbStop) && (stRun.nPeriods == 0 || nPeriod < stRun.nPeriods))
    {
        // Counts on from the last target, not from now, so the delays of single rounds do not add
        // up. After a stall the targets lie in the past and several rounds follow without
        // sleeping.
        tNext += std::chrono::duration_cast<Clock::duration>(tPeriod);
        std::this_thread::sleep_until(tNext);
        // Tested after the sleep, so a period that would begin past the limit is not written. A
        // dSeconds of 0 or less sets no limit.
        if (stRun.dSeconds > 0 && std::chrono::duration<double>(Clock::now() - tStart).count() >= stRun.dSeconds)
            break;
        // A file of the host cut under the run: the rings written are zeros of this process's own.
        if (std::string strWhy; oHost.Lost(strWhy))
            return -ENODEV;
        uint64_t nNow = ClockNs(CLOCK_MONOTONIC);
        // Catching up after a stall must not overlap this period's model with the previous one.
        if (nLastEndNs != 0 && nNow < nLastEndNs + QK_SIM_MODEL_NS)
        {
            std::this_thread::sleep_for(std::chrono::nanoseconds(nLastEndNs + QK_SIM_MODEL_NS - nNow));
            // The maximum holds the gap even if the sleep ends early by this clock, so
            // PingModelRecords starts no earlier than the last model ended.
            nNow = std::max(ClockNs(CLOCK_MONOTONIC), nLastEndNs + QK_SIM_MODEL_NS);
        }
        nLastEndNs = nNow;
        // Filler for the time since the last period, as a firmware that runs all the time writes it;
        // this process may not have run for a while on a loaded machine, and makes up at most 20 ms
        // (or two periods), well below a ring, so that its own stalls do not lap the ring at once.
        const auto tFill = Clock::now();
        // The larger of the two bounds applies: a period of 5 ms allows 20 ms, one of 50 ms allows
        // 100 ms. After a stall of 300 ms at a 5 ms period, a rate of 1000000 bytes a second adds
        // 20000 bytes.
        const double dFillSeconds = std::min(std::chrono::duration<double>(tFill - tLastFill).count(),
                                             std::max(0.02, 2 * stRun.dPeriodMs / 1e3));
        // Moved to now even when the time was capped, so the time cut off is not made up in later
        // rounds.
        tLastFill = tFill;
        bool bAny = false;
        for (const uint32_t nSeq : vDies)
        {
            for (const uint32_t nCore : vCores)
            {
                // nPeriod counts finished periods, so nBurstAfter = 3 hits while it is 2, in the
                // third period. The burst takes the place of the model or batch records and of the
                // filler.
                const bool bBurst = stRun.nBurstBytes && stRun.nBurstAfter == nPeriod + 1;
                std::vector<T_SIM_TRACE_ITEM> v = bBurst      ? FillerRecords(nCore, stRun.nBurstBytes, nNow)
                                                  : nCore == 28 ? PingModelRecords(static_cast<uint32_t>(nPeriod), nNow)
                                                                : VdspBatchRecords(static_cast<uint32_t>(nPeriod), nNow);
                // Applies to core 28 alone, and asks the ring writer for a skip in the sequence
                // numbers.
                const bool bSkip = nCore == 28 && stRun.nSkipAfter && stRun.nSkipAfter == nPeriod + 1;
                if (stRun.dRate > 0 && !bBurst)
                {
                    auto vFill = FillerRecords(nCore, static_cast<uint64_t>(stRun.dRate * dFillSeconds), nNow);
                    // Filler goes ahead of the period's own records, so those are the last written
                    // to the ring.
                    v.insert(v.begin(), vFill.begin(), vFill.end());
                }
                const int n = WriteTraceRecords(oHost, nSeq, nCore, v, bSkip, bBurst);
                if (n < 0)
                    return n;
                // A result of 0 is no error; it just does not count as activity.
                bAny = bAny || n > 0;
            }
            if (stRun.nPcieUnits)
            {
                const int n = WritePcieTraces(oHost, nSeq, stRun.nPcieUnits, nUnit);
                if (n < 0 && n != -ENOSPC)   // a full driver queue drops, as the driver would
                    return n;
                bAny = bAny || n > 0;
            }
        }
        // Advanced after the die loop, so all dies share the unit numbers of a round. It moves on
        // even when nothing was written, so the numbers in a journal can have gaps.
        nUnit += stRun.nPcieUnits;
        if (bAny)
            ++nPeriod;   // the workload starts once the collector has switched a trace on
    }
    return 0;
}

} // namespace qktools::sim
