#pragma once

// Runtime queries against a simulated host: a KW100-family card of two dies (runtime devices 0
// and 1), the host's runtime description set per test, the stand-in libraries' journal, and real
// child processes whose /proc entries give the names.

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "SimHostEdit.h"
#include "SimTestFixture.h"
#include "device/RuntimeHotplug.h"
#include "driver/QkccrtRecords.h"
#include "smi/QkccrtLib.h"

namespace qktest {

/// A child's pid as the runtime records hold it.
inline uint32_t ProcId(const CChildProcess& oChild)
{
    return static_cast<uint32_t>(oChild.Pid());
}

/// The system's sleep program; the tests' children sleep until they are killed.
inline std::string SleepPath()
{
    for (const char* pc : {"/usr/bin/sleep", "/bin/sleep"})
        if (::access(pc, X_OK) == 0)
            return pc;
    return "/bin/sleep";
}

/// The first line of /proc/<pid>/comm: the name a process list should show for it.
inline std::string CommOf(uint32_t nPid)
{
    std::ifstream oIn("/proc/" + std::to_string(nPid) + "/comm");
    std::string str;
    std::getline(oIn, str);
    return str;
}

/// A runtime die of the host: its position, physical DDR, five {total, free} zone pairs and,
/// when set, the runtime device it belongs to.
struct T_RT_DIE
{
    uint32_t nSeq = 0;
    uint64_t nDdr = 0;
    std::array<std::array<uint64_t, 2>, qktools::QKCC_ZONE_NUM> aZones{};
    int nDev = -1;
};

struct T_RT_PROC
{
    uint32_t nSeq = 0;
    uint32_t nPid = 0;
    uint32_t nVpid = 0;
    uint32_t nLevel = 0;
    uint64_t nNs = 0;
    std::array<uint64_t, qktools::QKCC_ZONE_NUM> anZones{};
    std::string strContainer;
};

/// A host's runtime description as tests state it; Json() is what goes into host.json.
struct T_RT_DESC
{
    std::vector<T_RT_DIE> vDies;
    std::vector<T_RT_PROC> vProcs;
    std::string strVersion = "qkcc 2.4.1";
    bool bRefuse = false;
    int nCallerLevel = -1;   // -1: the caller as it is
    uint64_t nCallerNs = 0;
    std::string strExtra;    // further members, as JSON text without the braces

    std::string Json() const
    {
        auto N = [](uint64_t n) { return std::to_string(n); };
        std::string s = "{\"version\": \"" + strVersion + "\", \"refuse\": " + (bRefuse ? "true" : "false");
        if (nCallerLevel >= 0)
            s += ", \"caller\": {\"level\": " + N(static_cast<uint64_t>(nCallerLevel)) + ", \"ns\": " + N(nCallerNs) + "}";
        s += ", \"dies\": [";
        for (size_t i = 0; i < vDies.size(); ++i)
        {
            const T_RT_DIE& st = vDies[i];
            s += std::string(i ? ", " : "") + "{\"die\": " + N(st.nSeq) + ", \"ddr_total_size\": " + N(st.nDdr);
            if (st.nDev >= 0)
                s += ", \"runtime_dev\": " + N(static_cast<uint64_t>(st.nDev));
            s += ", \"zones\": [";
            for (size_t z = 0; z < st.aZones.size(); ++z)
                s += std::string(z ? ", " : "") + "[" + N(st.aZones[z][0]) + ", " + N(st.aZones[z][1]) + "]";
            s += "]}";
        }
        s += "], \"processes\": [";
        for (size_t i = 0; i < vProcs.size(); ++i)
        {
            const T_RT_PROC& st = vProcs[i];
            s += std::string(i ? ", " : "") + "{\"die\": " + N(st.nSeq) + ", \"pid\": " + N(st.nPid) +
                 ", \"vpid\": " + N(st.nVpid) + ", \"level\": " + N(st.nLevel) + ", \"ns\": " + N(st.nNs) +
                 ", \"container_id\": \"" + st.strContainer + "\", \"zones\": [";
            for (size_t z = 0; z < st.anZones.size(); ++z)
                s += std::string(z ? ", " : "") + N(st.anZones[z]);
            s += "]}";
        }
        s += "]";
        if (!strExtra.empty())
            s += ", " + strExtra;
        return s + "}";
    }
};

class CRuntimeFixture : public qktools::sim::CSimFixture
{
protected:
    qktools::sim::T_SIM_HOST_DESC Desc() const override { return *qktools::sim::T_SIM_HOST_DESC::Preset("kw100", 1); }

    void SetUp() override
    {
        // A library another test left loaded goes before this test's host exists.
        qktools::UnloadQkccrtLib();
        qktools::SetHotplugFlag(0);
        CSimFixture::SetUp();
    }

    void TearDown() override
    {
        qktools::UnloadQkccrtLib();
        qktools::SetHotplugFlag(0);
        CSimFixture::TearDown();
    }

    /// Replaces the host's runtime description.
    void SetRuntime(const std::string& strJson)
    {
        ASSERT_EQ(qktools::sim::SetHostJson(Sim(), "runtime", strJson), 0) << strJson;
    }
    void SetRuntime(const T_RT_DESC& st) { SetRuntime(st.Json()); }

    int DieWord(uint32_t nSeq) { return static_cast<int>(DieIndex(nSeq)); }

    /// Lines the stand-in libraries wrote into this host's journal.
    std::vector<std::string> Journal()
    {
        std::vector<std::string> v;
        std::ifstream oIn(Dir() + "/standin-libs.log");
        for (std::string str; std::getline(oIn, str);)
            v.push_back(str);
        return v;
    }
    size_t JournalCount(const std::string& strLine)
    {
        const std::vector<std::string> v = Journal();
        return static_cast<size_t>(std::count(v.begin(), v.end(), strLine));
    }

    /// Whether the runtime library is mapped in this process now.
    static bool RuntimeLibMapped()
    {
        void* pv = ::dlopen(qktools::QK_QKCCRT_LIB_NAME, RTLD_LAZY | RTLD_NOLOAD);
        if (pv)
            ::dlclose(pv);
        return pv != nullptr;
    }
};

} // namespace qktest
