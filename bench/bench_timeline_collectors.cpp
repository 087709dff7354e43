// Records per second the VDSP and CMCU collectors sustain from a simulated trace ring: the producer's
// passes (position read, ring data read, RingBuffer write) and the consumer's conversion and event
// building (events handed to a sink that drops them), set beside the raw ring read of the same bytes.
// A timed tool, not a test; figures mean something only in an optimised build.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CmcuEvents.h"
#include "RingBuffer.h"
#include "SimChannel.h"
#include "SimHost.h"
#include "SimPort.h"
#include "SimTraceFirmware.h"
#include "StampConverter.h"
#include "TraceRingProducer.h"
#include "VdspTimeLine.h"
#include "device/SMI.h"
#include "log/LogManager.h"
#include "profiler_app.h"

using namespace qktools;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Measure returns this as a braced list, and the first three fields are all doubles, so reordering
// them would silently swap figures.
struct T_FIGURES
{
    double dRaw, dProducer, dConsumer;
    uint32_t nRecordSize;
};

// Divided by the record size in main to give a rate in records: 80-byte records need 10e6 / 80 =
// 125000 per second.
constexpr double kdGoalBytesPerSecond = 10e6;

// Runs the stages one after another on the calling thread. Each round writes records, then times a
// raw read and one producer pass. The consumer is timed once at the end, over everything the
// rounds left in oRing.
T_FIGURES Measure(sim::CSimHost& oHost, std::shared_ptr<T_DIE_INFO> pDie, uint32_t nCore, int nRounds)
{
    const bool bCmcu = nCore == 28;
    const T_TRACE_PRODUCER_KIND& k = bCmcu ? kCmcuProducer : kVdspProducer;
    // A round this size cannot lap records the producer has yet to read.
    const uint32_t nPerRound = (k.nRingEnd / k.nRecordSize) / 2;   // half a ring between passes
    RingBuffer oRing;
    // Nothing drains the ring until the rounds are over, so it has to hold all of them, with four
    // records to spare.
    oRing.Init(uint64_t(nPerRound) * k.nRecordSize * nRounds + k.nRecordSize * 4);
    CTraceRingProducer oProducer(k, pDie, 0, nCore, oRing, {});
    oProducer.Pass();   // anchors on the writer's position
    std::vector<uint8_t> vRaw(nPerRound * k.nRecordSize);
    double dRaw = 0, dProducer = 0;
    uint64_t nRecords = 0;
    for (int r = 0; r < nRounds; ++r)
    {
        auto v = bCmcu ? std::vector<sim::T_SIM_TRACE_ITEM>() : std::vector<sim::T_SIM_TRACE_ITEM>();
        // i also spaces the stamps: the second CMCU group (i = 5) starts at 10050000000, the
        // second VDSP group (i = 6) at 10006000000. Every round passes the same arguments again.
        for (uint32_t i = 0; i < nPerRound; i += bCmcu ? 5 : 6)
        {
            auto vMore = bCmcu ? sim::PingModelRecords(i, 10000000000ULL + i * 10000000ULL)
                               : sim::VdspBatchRecords(i, 10000000000ULL + i * 1000000ULL);
            v.insert(v.end(), vMore.begin(), vMore.end());
        }
        // The last group can overrun the round. With nPerRound 100 and six records a group, 17
        // groups make 102 and two are cut, so the count matches vRaw.
        v.resize(nPerRound);
        sim::WriteTraceRecords(oHost, 0, nCore, v);
        const auto t0 = Clock::now();
        pDie->pSmi->AccessCoreMemory(vRaw.data(), static_cast<uint32_t>(vRaw.size()), READ_DATA, nCore, 0);
        dRaw += Seconds(t0);
        // With no reader running, the growth of Size() is exactly what this pass copied, so the
        // producer is credited with records copied, not records written.
        const uint64_t nBefore = oRing.Size();
        const auto t1 = Clock::now();
        oProducer.Pass();
        dProducer += Seconds(t1);
        nRecords += (oRing.Size() - nBefore) / k.nRecordSize;
    }
    // The consumer's side over everything the producer copied.
    T_TIMELINE_SINK tSink;
    tSink.fnEmit = [](rapidjson::Document&) { return 0; };
    // Core times come from this fixed table, in which only core 28 is given a clock.
    tSink.fnCoreTime = [](T_CORE_TIME_DATA& t, int32_t) { t = T_CORE_TIME_DATA{}; t.core[28].clock = 500000000; return 0; };
    // Taken before the loops below, which empty the ring.
    const uint64_t nCopied = oRing.Size() / k.nRecordSize;
    const auto t2 = Clock::now();
    if (bCmcu)
    {
        CCmcuEvents oEvents(0, tSink);
        StampConverter oConv(0, pDie->dieindex, 28);
        T_CORE_TIME_DATA tTable{};
        CmcuRecordList vList;
        T_CMCU_TIMED_RECORD t{};
        // A short read means the ring is drained and ends the loop.
        while (oRing.Read(t.abRecord, sizeof t.abRecord) == sizeof t.abRecord)
        {
            oConv.Convert(t, tTable);
            vList.push_back(t);
            // Events are built only when a ping end arrives, so records after the last one are
            // converted but reach no event.
            if (t.abRecord[1] == CMCU_MODEL_PING_END)
            {
                oEvents.SendModelEvents(vList);
                oEvents.SendDutyEvents(vList);
            }
        }
    }
    else
    {
        // SendEvent is called directly for each record and Run is not, so no collector threads
        // share the measured time.
        VDSPTimeLine oContext(pDie, 0, nullptr, nCore, 4096, tSink);
        StampConverter oConv(0, pDie->dieindex, static_cast<int32_t>(nCore));
        T_CORE_TIME_DATA tTable{};
        T_VDSP_TIMED_RECORD t{};
        while (oRing.Read(&t.tRecord, sizeof t.tRecord) == sizeof t.tRecord)
        {
            oConv.Convert(t, tTable);
            oContext.SendEvent(t);
        }
    }
    const double dConsumer = Seconds(t2);
    // The raw read asks for a full round each time, so its count is computed, not measured.
    const double dRawRecords = double(nPerRound) * nRounds;
    return {dRawRecords / dRaw, double(nRecords) / dProducer, double(nCopied) / dConsumer, k.nRecordSize};
}

} // namespace

// One process plays both sides: pHost writes records as the firmware would, and pDie's pSmi reads
// them back.
int main()
{
    const char* pcTmp = std::getenv("TMPDIR");
    std::string strDir = std::string(pcTmp && *pcTmp ? pcTmp : "/tmp") + "/qksim-bench-XXXXXX";
    // mkdtemp fills in the X's in place, so strDir holds the real path from here on.
    if (!::mkdtemp(strDir.data()))
        return 1;
    std::string strError;
    if (sim::CSimHost::Create(strDir, *sim::T_SIM_HOST_DESC::Preset("kw100", 1), strError) != 0)
        return 1;
    ::setenv("QKTOOLS_SIM", strDir.c_str(), 1);
    sim::InstallSimPort();
    CLogManager::GetInstance()->GetConfig()->SetLevel(LOG_OFF);
    ProfilerApp::GetInstance()->SetRunFlag();
    CCmcuEvents::InitOpcodeMap();
    auto pHost = sim::CSimHost::Attach(strDir);
    const sim::T_SIM_DIE stDie = pHost->Config()->Dies().at(0);
    auto pDie = std::make_shared<T_DIE_INFO>();
    pDie->dieindex = stDie.nDieIndex;
    pDie->pSmi = std::make_shared<CSMI>();
    pDie->pSmi->Init();
    pDie->pSmi->SetDevInfo(stDie.nDevId, stDie.nDieId, stDie.nDieIndex);
    std::printf("%-6s %22s %22s %22s\n", "core", "raw ring read rec/s", "producer rec/s", "consumer rec/s");
    for (const uint32_t nCore : {24u, 28u})
    {
        sim::SetTraceEnabled(*pHost, 0, nCore, true);
        const T_FIGURES t = Measure(*pHost, pDie, nCore, 40);
        const double dGoal = kdGoalBytesPerSecond / t.nRecordSize;
        std::printf("%-6s %22.0f %22.0f %22.0f   goal: producer and consumer at least %.0f rec/s (10 MB/s of %u-byte "
                    "records): %s\n",
                    nCore == 28 ? "cmcu" : "vdsp", t.dRaw, t.dProducer, t.dConsumer, dGoal, t.nRecordSize,
                    t.dProducer >= dGoal && t.dConsumer >= dGoal ? "met" : "NOT met");
    }
    // Both handles on the simulated host are released before its directory is deleted.
    pDie.reset();
    pHost.reset();
    sim::CSimHost::Forget(strDir);
    std::filesystem::remove_all(strDir);
    return 0;
}
