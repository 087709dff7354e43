// Resident memory of the device model on a simulated four-card host: the process's resident
// size before, at its peak during, and after starting the model, and over a restart.
// Usage: bench_device_model [preset [cards]]   (default: mixed 2, i.e. four cards)
// Goals: the model adds under 4 MiB at its peak on the default host (about 1.3 MiB measured: a model
// that copies its records per die or keeps a buffer per request would pass it), and a restart peaks
// under the first start's peak and half the model again: what the first model held was given back
// (a model kept twice would add all of it again).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "SimHost.h"
#include "SimPort.h"
#include "device/DeviceFileManage.h"
#include "log/LogManager.h"

namespace {

/// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const char* pcField)
{
    std::ifstream oIn("/proc/self/status");
    std::string strKey;
    long nValue = -1;
    while (oIn >> strKey)
    {
        if (strKey == std::string(pcField) + ":")
        {
            oIn >> nValue;
            return nValue;
        }
        std::getline(oIn, strKey);
    }
    return nValue;
}

constexpr long kGoalModelKiB = 4096;

/// Lets the next VmHWM reading start from the present resident size.
void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace

int main(int argc, char** argv)
{
    const std::string strPreset = argc > 1 ? argv[1] : "mixed";
    const uint32_t nCards = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 2;
    const auto oDesc = qktools::sim::T_SIM_HOST_DESC::Preset(strPreset, nCards);
    if (!oDesc)
    {
        std::fprintf(stderr, "unknown preset %s\n", strPreset.c_str());
        return 2;
    }
    std::string strDir = (std::filesystem::temp_directory_path() / "qk-bench-XXXXXX").string();
    if (!::mkdtemp(strDir.data()))
        return 1;
    std::string strError;
    if (qktools::sim::CSimHost::Create(strDir, *oDesc, strError) != 0)
    {
        std::fprintf(stderr, "%s\n", strError.c_str());
        return 1;
    }
    ::setenv("QKTOOLS_SIM", strDir.c_str(), 1);
    qktools::sim::InstallSimPort();
    qktools::CLogManager::GetInstance()->GetConfig()->SetLevel(qktools::LOG_OFF);

    auto* pMgr = qktools::CDeviceFileManage::GetInstance();
    const long nBefore = StatusKiB("VmRSS");
    ResetPeak();
    const int nInit = pMgr->Init(nullptr);
    const long nPeak = StatusKiB("VmHWM");
    const long nAfter = StatusKiB("VmRSS");
    ResetPeak();
    pMgr->UnInit();
    pMgr->Init(nullptr);
    const long nRestartPeak = StatusKiB("VmHWM");

    std::printf("host: %s x%u, %d devices, %u dies, init %d\n", strPreset.c_str(), nCards, pMgr->GetDeviceCount(),
                pMgr->m_nDieNum, nInit);
    std::printf("resident before start  %8ld KiB\n", nBefore);
    std::printf("peak during start      %8ld KiB  (+%ld KiB)\n", nPeak, nPeak - nBefore);
    std::printf("resident after start   %8ld KiB  (+%ld KiB)\n", nAfter, nAfter - nBefore);
    std::printf("peak over a restart    %8ld KiB\n", nRestartPeak);
    const long nModel = nPeak - nBefore;
    std::printf("model at its peak %ld KiB; goal: under %ld KiB: %s\n", nModel, kGoalModelKiB,
                nModel < kGoalModelKiB ? "met" : "NOT met");
    std::printf("restart peak %ld KiB, first peak %ld KiB; goal: under the first peak and half the model (%ld KiB): %s\n",
                nRestartPeak, nPeak, nPeak + nModel / 2, nRestartPeak < nPeak + nModel / 2 ? "met" : "NOT met");
    pMgr->UnInit();
    qktools::sim::CSimHost::Forget(strDir);
    std::filesystem::remove_all(strDir);
    return nInit == 1 ? 0 : 1;
}
