/*
 * Finds the simulated host's directory through the QKTOOLS_SIM environment variable, parses its
 * host.json into a runtime description afresh on each call, and appends event lines to a journal
 * in the same directory; without the variable, reading yields no value and journalling does
 * nothing.
 */
#include "StandInHost.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "log/Owners.h"

namespace qktools::sim::standin {

namespace {

std::optional<std::string> HostDir()
{
    const char* pc = std::getenv("QKTOOLS_SIM");
    // An empty variable counts as unset; otherwise the paths built from it would start at the
    // root, as /host.json.
    if (!pc || !*pc)
        return std::nullopt;
    return std::string(pc);
}

} // namespace

std::optional<T_SIM_RUNTIME> ReadRuntime()
{
    const auto onDir = HostDir();
    if (!onDir)
        return std::nullopt;
    std::ifstream oIn(*onDir + "/host.json", std::ios::in | std::ios::binary);
    if (!oIn)
        return std::nullopt;
    std::ostringstream oText;
    oText << oIn.rdbuf();
    CSimConfig oCfg;
    std::string strError;
    if (!oCfg.Parse(oText.str(), strError))
        return std::nullopt;
    return RuntimeOf(oCfg);
}

void Journal(const std::string& strLine)
{
    const auto onDir = HostDir();
    if (!onDir)
        return;
    const std::string strPath = *onDir + "/" + QK_STANDIN_JOURNAL;
    const CUniqueFd oFd(::open(strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!oFd.IsOpen())
        return;
    const std::string str = strLine + "\n";
    (void)!::write(oFd.Get(), str.data(), str.size());   // one write: lines of several processes never interleave
}

} // namespace qktools::sim::standin
