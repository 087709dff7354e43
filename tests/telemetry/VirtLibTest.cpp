/*
 * Checks how libvirt is loaded at run time from three candidate names tried in order, and how the
 * VM list and the connection URI behave around that. Each table row installs its names, runs
 * InitVirtLib with the log captured, and compares the result and the ERROR lines. The installed
 * names outlive a test, so they must be reset with nullptr before the next one runs. The
 * succeeding rows need libvirt.so.0 and the libvirt.so link on the machine.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <dlfcn.h>

#include "VirtTestSupport.h"
#include "telemetry/VirtLib.h"
#include "telemetry/VmDiscovery.h"

using namespace qktools;
using namespace qktest;

namespace {

constexpr const char* kAbsent = "libqk-absent-virt.so.0";
// A name with a slash is opened as that path without a library search, so this fails even where
// libvirt.so.0 is installed.
constexpr const char* kAbsentPath = "/nonexistent/lib64/libvirt.so.0";

struct T_LOAD_CASE
{
    const char* pcName;
    VirtLibNames aNames;
    int nResult;
    std::vector<std::string> vLines;   // the ERROR lines, in order
};

// The line logged after a failed first name carries the second name: NoneLoads expects entries
// two, two and three.
const T_LOAD_CASE kastLoads[] = {
    {"FirstNameLoads", {"libvirt.so.0", kAbsentPath, "libvirt.so"}, 0, {}},
    {"SecondNameLoads", {kAbsent, "libvirt.so.0", "libvirt.so"}, 0, {"Open virt in envir so failed! name = libvirt.so.0"}},
    {"OnlyTheDevelopmentLinkLoads",
     {kAbsent, kAbsentPath, "libvirt.so"},
     0,
     {std::string("Open virt in envir so failed! name = ") + kAbsentPath,
      std::string("Open virt so failed! name = ") + kAbsentPath}},
    {"NoneLoads",
     {kAbsent, kAbsentPath, "libqk-absent-virt.so"},
     -1,
     {std::string("Open virt in envir so failed! name = ") + kAbsentPath,
      std::string("Open virt so failed! name = ") + kAbsentPath, "Open virt so failed! name = libqk-absent-virt.so"}},
    // A library without libvirt's entry points is refused rather than leaving null ones behind.
    {"LibraryWithoutTheEntryPoints", {"libc.so.6", kAbsentPath, kAbsent}, -1, {"Virt so lacks virDomainGetXMLDesc"}},
};

void PrintTo(const T_LOAD_CASE& t, std::ostream* pOut)
{
    *pOut << t.pcName;
}

class CVirtLoadTest : public ::testing::TestWithParam<T_LOAD_CASE>
{
protected:
    // Runs even when an ASSERT ends the body early, so no row leaks its names.
    void TearDown() override { SetVirtLibNames(nullptr); }
};

std::vector<std::string> ErrorLines(const std::string& strLog)
{
    std::vector<std::string> v;
    size_t nAt = 0;
    while ((nAt = strLog.find("[ERROR:] ", nAt)) != std::string::npos)
    {
        // Skips the nine characters of the tag, which also moves the next search past this match.
        nAt += 9;
        const size_t nEnd = strLog.find('\n', nAt);
        // Without a closing newline nEnd is npos, and substr then takes the rest of the text.
        v.push_back(strLog.substr(nAt, nEnd - nAt));
    }
    return v;
}

} // namespace

TEST_P(CVirtLoadTest, AttemptsAndMessages)
{
    const T_LOAD_CASE& t = GetParam();
    SetVirtLibNames(&t.aNames);
    void* pv = nullptr;
    // Neither expected result is 99, so a call that never ran would show.
    int nRet = 99;
    const std::string strLog = LogOf(ERROR, [&] { nRet = InitVirtLib(&pv); });
    EXPECT_EQ(nRet, t.nResult);
    EXPECT_EQ(ErrorLines(strLog), t.vLines) << strLog;
    if (nRet == 0)
    {
        // Must stop on null: glibc's dlsym takes a null handle as the default search scope.
        ASSERT_NE(pv, nullptr);
        // The entry points are libvirt's own.
        EXPECT_EQ(reinterpret_cast<void*>(VirtEntries().pfnConnectOpen), ::dlsym(pv, "virConnectOpen"));
        EXPECT_NE(VirtEntries().pfnDomainFree, nullptr);
        ::dlclose(pv);
    }
    else
        EXPECT_EQ(pv, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Names, CVirtLoadTest, ::testing::ValuesIn(kastLoads),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(CVirtLibTest, NoLibraryFailsTheVmList)
{
    const VirtLibNames aNone{kAbsent, kAbsentPath, kAbsent};
    SetVirtLibNames(&aNone);
    std::vector<uint8_t> v(VmListBytes(4));
    int nRet = 0;
    const std::string strLog = LogOf(ERROR, [&] { nRet = GetRunningVmList(reinterpret_cast<T_VM_LIST*>(v.data()), 4); });
    SetVirtLibNames(nullptr);
    EXPECT_EQ(nRet, -1);
    EXPECT_NE(strLog.find("Init virt lib failed!"), std::string::npos) << strLog;
    EXPECT_EQ(reinterpret_cast<T_VM_LIST*>(v.data())->count, 0u);
}

TEST(CVirtLibTest, ConnectionIsASettingWhoseDefaultIsTheSystemQemu)
{
    {
        const CVirtUriScope oScope("test:///default");
        EXPECT_EQ(VirtConnectUri(), "test:///default");
    }
    const char* pc = std::getenv(QK_VIRT_URI_ENV);
    // Copied before unsetenv, which may invalidate the pointer from getenv.
    const std::string strSaved = pc ? pc : "";
    ::unsetenv(QK_VIRT_URI_ENV);
    EXPECT_EQ(VirtConnectUri(), "qemu:///system");
    if (!strSaved.empty())
        ::setenv(QK_VIRT_URI_ENV, strSaved.c_str(), 1);
}
