// Runs the runtime queries of one runtime device against the simulated host QKTOOLS_SIM names and
// prints what they answered, between the library's ERROR lines. The smi tests start it with the
// library search path of their choice, which a process cannot change for itself once started.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "SimPort.h"
#include "log/LogManager.h"
#include "smi/ProcessList.h"
#include "smi/QkccrtLib.h"
#include "smi/RuntimeInfo.h"

using namespace qktools;

int main(int argc, char** argv)
{
    sim::InstallSimPortIfSet();
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: qk_runtime_probe DEVICE DIE_INDEX\n");
        return 2;
    }
    const unsigned nDev = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 0));
    const int nDie = static_cast<int>(std::strtoul(argv[2], nullptr, 0));
    CLogManager::GetInstance()->GetConfig()->SetLevel(ERROR);

    T_DDR_USAGE stUsage{};
    uint64_t nReserved = 0;
    GetDdrUsage(nDev, &stUsage, &nReserved, nDie);
    std::printf("ddr_usage total_size=%llu reserved=%llu\n", static_cast<unsigned long long>(stUsage.ddr_total_size),
                static_cast<unsigned long long>(nReserved));
    uint64_t nTotal = 0;
    uint64_t nFree = 0;
    GetDdrTotalFree(nDev, &nTotal, &nFree, nDie);
    std::printf("total_free total=%llu free=%llu\n", static_cast<unsigned long long>(nTotal),
                static_cast<unsigned long long>(nFree));
    std::vector<T_PROC_INFO> vProcs;
    GetProcessDdrList(nDev, &vProcs, nDie, 0);
    std::printf("process_list %zu\n", vProcs.size());
    GetProcessDdrListBasic(nDev, &vProcs, nDie);
    std::printf("process_list_basic %zu\n", vProcs.size());
    std::vector<T_AI_MODEL_INFO> vModels;
    const int nModels = GetAiModelList(nDev, &vModels);
    std::printf("model_list ret=%d size=%zu\n", nModels, vModels.size());
    std::string strText;
    GetAiVersion(strText, nDie);
    std::printf("ai_version \"%s\"\n", strText.c_str());
    GetVideoDriverVersion(strText);
    std::printf("video_version \"%s\"\n", strText.c_str());
    std::printf("loaded %d\n", IsQkccrtLibLoaded() ? 1 : 0);
    return 0;
}
