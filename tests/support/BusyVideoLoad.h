#pragma once

// The heavy VF video work of a KX100 card that the video views' tests and benchmarks share: the
// card's "video_load" of a full host. No test framework here, so that benchmarks take it too.

#include <cstdio>
#include <string>

namespace qktest {

/// Each of VFs 1..7 runs nProcesses processes of 50 encoder (channels 0-49) and 50 decoder channels
/// (50-99).
inline std::string BusyVfVideoLoad(int nProcesses)
{
    std::string str = "[";
    for (int v = 1; v <= 7; ++v)
        for (int p = 0; p < nProcesses; ++p)
        {
            char ac[256];
            std::snprintf(ac, sizeof ac,
                          R"(%s{"vf":%d,"pid":%d,"channels":[{"chn":0,"type":"enc","load":5,"copies":50},)"
                          R"({"chn":50,"type":"dec","load":3,"copies":50}]})",
                          str.size() > 1 ? "," : "", v, v * 100 + p);
            str.append(ac);
        }
    return str + "]";
}

} // namespace qktest
