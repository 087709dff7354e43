/*
 * Exercises the network queries against the machine's own loopback device and against shell
 * scripts that take the place of ethtool and rdma. The fixture saves PATH, the helpers redirect it
 * to a script or to an empty directory, and TearDown restores it. Messages are checked by
 * capturing standard output at a chosen log level; at LOG_OFF only text printed past the logger
 * remains. Counter parsing is also tested on temporary files in the format of /proc/net/dev.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "TempDir.h"
#include "log/LogManager.h"
#include "log/ProcessOutput.h"
#include "telemetry/NetQuery.h"

using namespace qktools;

namespace {

/// The system's commands, or stand-ins written into the test's directory and put first on PATH.
class CNetQueryTest : public qktest::CTempDirTest
{
protected:
    void SetUp() override
    {
        CTempDirTest::SetUp();
        const char* pc = std::getenv("PATH");
        m_strPath = pc ? pc : "";
    }
    void TearDown() override
    {
        ::setenv("PATH", m_strPath.c_str(), 1);
        CTempDirTest::TearDown();
    }
    /// A shell-script stand-in for a system command; only this directory on PATH after it.
    void StandIn(const std::string& strName, const std::string& strBody)
    {
        const std::string strFile = Path(strName);
        // The temporary stream closes at the end of this statement. Linux refuses to execute a
        // file that is still open for writing, so a stream kept alive would break the later call.
        std::ofstream(strFile) << "#!/bin/sh\n" << strBody << "\n";
        ASSERT_EQ(::chmod(strFile.c_str(), 0755), 0);
        ::setenv("PATH", (Dir() + ":/bin:/usr/bin").c_str(), 1);
    }
    /// Nothing on PATH: every command is missing.
    void NoCommands()
    {
        ::mkdir(Path("empty").c_str(), 0755);
        ::setenv("PATH", Path("empty").c_str(), 1);
    }

    static std::string Printed(int nLevel, const std::function<void()>& fn)
    {
        CLogConfig* pCfg = CLogManager::GetInstance()->GetConfig();
        const int nSaved = pCfg->GetLevel();
        pCfg->SetLevel(nLevel);
        ::testing::internal::CaptureStdout();
        fn();
        const std::string str = ::testing::internal::GetCapturedStdout();
        pCfg->SetLevel(nSaved);
        return str;
    }

private:
    // PATH is shared by the whole process; without this copy later tests would keep running the
    // scripts.
    std::string m_strPath;
};

TEST_F(CNetQueryTest, LoopbackCountersAndAddress)
{
    std::vector<std::string> vNames;
    ASSERT_EQ(GetInterfaceNames(vNames), 0);
    EXPECT_NE(std::find(vNames.begin(), vNames.end(), "lo"), vNames.end());

    FILE* pf = std::fopen("/proc/net/dev", "r");
    ASSERT_NE(pf, nullptr);
    // Starting at the largest value, not zero, shows that the counter was written even when the
    // device has carried no traffic.
    uint64_t nRx = ~0ULL;
    uint64_t nTx = ~0ULL;
    EXPECT_EQ(GetNetDevBytes(pf, "lo", &nRx, &nTx), 0);
    EXPECT_NE(nRx, ~0ULL);
    std::fclose(pf);

    std::array<uint8_t, 6> abMac;
    abMac.fill(0xEE);
    EXPECT_EQ(GetMacAddress("lo", &abMac), 0);
    EXPECT_EQ(abMac, (std::array<uint8_t, 6>{}));
    EXPECT_EQ(GetMacAddress("lo", nullptr), -1);
    // Linux interface names have at most 15 characters plus the terminator, so 16 are one too
    // many.
    EXPECT_EQ(GetMacAddress("a-name-of-16chrs", &abMac), -1);
    EXPECT_LT(GetMacAddress("qkno0", &abMac), 0);
}

TEST_F(CNetQueryTest, MissingEthtoolStatisticOnLoopbackFailsCleanly)
{
    // Installed or not, the loopback has no rx_bytes_phy: a clean -1 either way.
    uint64_t nRx = 7;
    uint64_t nTx = 7;
    const std::string strOut = Printed(ERROR, [&] { EXPECT_EQ(GetEthtoolByteCount("lo", &nRx, &nTx), -1); });
    EXPECT_TRUE(strOut == "[ERROR:] Get empty buffer.\n" || strOut == "[ERROR:] Exec ethtool -S lo failed.") << strOut;
    EXPECT_EQ(nRx, 7u);
    NoCommands();
    EXPECT_EQ(Printed(ERROR, [&] { GetEthtoolByteCount("lo", &nRx, &nTx); }), "[ERROR:] Exec ethtool -S lo failed.");
}

struct T_NETDEV_CASE
{
    const char* pcName;
    const char* pcText;
    const char* pcIf;
    int nRet;
    uint64_t nRx, nTx;
    const char* pcPrinted;
};

// Received bytes are column 1 and sent bytes column 9: the last row, 1 to 10, yields 1 and 9. A
// counter may have 20 digits, as 2^64 - 1 does, but not 21. eth10 stands before eth1 so that a
// prefix match would return 100 and 200.
const T_NETDEV_CASE kastNetDev[] = {
    {"PrefixIsNoMatch",
     "Inter-| Receive | Transmit\n face |bytes packets\n  eth10: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n"
     "   eth1: 300 3 0 0 0 0 0 0 400 4 0 0 0 0 0 0\n",
     "eth1", 0, 300, 400, ""},
    {"TwentyDigitCounters",
     "  lo:18446744073709551615 1 0 0 0 0 0 0 12345678901234567890 2 0 0 0 0 0 0\n", "lo", 0,
     18446744073709551615ULL, 12345678901234567890ULL, ""},
    {"TwentyOneDigits", "  lo: 123456789012345678901 1 0 0 0 0 0 0 5 2 0 0 0 0 0 0\n", "lo", -1, 0, 0,
     "Bad counters of device lo\n"},
    {"TooFewColumns", "  lo: 1 2 3\n", "lo", -1, 0, 0, "Bad counters of device lo\n"},
    {"NotThere", "  lo: 1 2 3 4 5 6 7 8 9 10\n", "eth0", -1, 0, 0, "Don't find device eth0\n"},
    {"NoLineEnd", "  lo: 1 2 3 4 5 6 7 8 9 10", "lo", 0, 1, 9, ""},
};

// WithParamInterface replaces TestWithParam because the fixture already derives from the test
// class, and a second copy of that base would be ambiguous.
class CNetDevTest : public CNetQueryTest, public ::testing::WithParamInterface<T_NETDEV_CASE>
{
};

TEST_P(CNetDevTest, ParsesOnlyItsOwnLine)
{
    const T_NETDEV_CASE& c = GetParam();
    FILE* pf = std::tmpfile();
    ASSERT_NE(pf, nullptr);
    // The stream is left at its end without a rewind, so GetNetDevBytes has to go back to the
    // start itself for a device to be found.
    std::fputs(c.pcText, pf);
    uint64_t nRx = 0;
    uint64_t nTx = 0;
    int nRet = 0;
    const std::string strOut = Printed(LOG_OFF, [&] { nRet = GetNetDevBytes(pf, c.pcIf, &nRx, &nTx); });
    std::fclose(pf);
    EXPECT_EQ(nRet, c.nRet);
    EXPECT_EQ(nRx, c.nRx);
    EXPECT_EQ(nTx, c.nTx);
    EXPECT_EQ(strOut, c.pcPrinted);
}

INSTANTIATE_TEST_SUITE_P(Texts, CNetDevTest, ::testing::ValuesIn(kastNetDev),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CNetQueryTest, EthtoolStatisticsAreReadFromItsOutputWithoutAShell)
{
    // The stand-in prints counters for "mlx0", N/A for "bad0", nothing for others, and notes the
    // argument it got.
    StandIn("ethtool", "echo \"$2\" > " + Path("args") + R"(
case "$2" in
  mlx0) echo "NIC statistics:"; echo "     rx_bytes_phy: 12345"; echo "     tx_bytes_phy: 67890";;
  bad0) echo "     rx_bytes_phy: N/A";;
  rxonly) echo "     rx_bytes_phy: 5";;
esac)");
    uint64_t nRx = 0;
    uint64_t nTx = 0;
    EXPECT_EQ(GetEthtoolByteCount("mlx0", &nRx, &nTx), 0);
    EXPECT_EQ(nRx, 12345u);
    EXPECT_EQ(nTx, 67890u);
    EXPECT_EQ(Printed(ERROR, [&] { EXPECT_EQ(GetEthtoolByteCount("bad0", &nRx, &nTx), -1); }),
              "[ERROR:] Get no-digistal string N/A.\n");
    nRx = nTx = 0;
    // An error does not undo what was already parsed, so the outputs count only when the result is
    // 0.
    EXPECT_EQ(GetEthtoolByteCount("rxonly", &nRx, &nTx), -1);
    EXPECT_EQ(nRx, 5u) << "the receive counter stays written";

    // Within the 32 characters of a name, whatever the length of the temporary directory's path: a
    // shell would make the file in the working directory.
    const std::string strEvil = "x;touch qktest-pwned";
    // The name has 20 characters and passes the length check. The script has no counters for it,
    // hence -1; the recorded argument shows that it arrived whole, semicolon and space included.
    EXPECT_EQ(GetEthtoolByteCount(strEvil.c_str(), &nRx, &nTx), -1);
    EXPECT_FALSE(qktest::Exists("qktest-pwned"));
    (void)std::remove("qktest-pwned");
    EXPECT_EQ(qktest::ReadAll(Path("args")), strEvil + "\n");

    const std::string str32(32, 'a');
    const std::string str33(33, 'a');
    // Here -1 comes from the script's empty answer, not from a refusal, so acceptance has to be
    // read from the recorded argument.
    EXPECT_EQ(GetEthtoolByteCount(str32.c_str(), &nRx, &nTx), -1);
    std::string strArg = qktest::ReadAll(Path("args"));
    ASSERT_FALSE(strArg.empty());
    strArg.pop_back();
    EXPECT_EQ(strArg, str32) << "32 characters are accepted";
    EXPECT_EQ(Printed(ERROR, [&] { GetEthtoolByteCount(str33.c_str(), &nRx, &nTx); }), "[ERROR:] unkown device\n");
    EXPECT_EQ(Printed(ERROR, [&] { GetEthtoolByteCount(nullptr, &nRx, &nTx); }),
              "[ERROR:] Input device string is null.\n");
}

TEST_F(CNetQueryTest, BandwidthStopsAtTheFirstFailingName)
{
    StandIn("ethtool", R"(case "$2" in
  lo|eth9) echo " rx_bytes_phy: 10"; echo " tx_bytes_phy: 20";;
esac)");
    std::vector<uint64_t> vRx;
    std::vector<uint64_t> vTx;
    std::vector<std::string> vMacs;
    // eth9 has counters in the script, so a single entry in the lists shows that the loop ended at
    // missing0 and did not merely skip it. What lo delivered stays in the vectors.
    EXPECT_EQ(GetRdmaBandwidth({"lo", "missing0", "eth9"}, vRx, vTx, vMacs), -1);
    ASSERT_EQ(vMacs.size(), 1u);
    EXPECT_EQ(vMacs[0], "00:00:00:00:00:00");
    EXPECT_EQ(vRx, std::vector<uint64_t>{10});
    EXPECT_EQ(vTx, std::vector<uint64_t>{20});
    EXPECT_EQ(GetRdmaBandwidth({}, vRx, vTx, vMacs), 0);
}

TEST_F(CNetQueryTest, RdmaLinkTableWithinTheCallersEntries)
{
    StandIn("rdma", R"(echo '[{"ifindex":1,"ifname":"mlx5_0","port":1,"state":"ACTIVE","physical_state":"LINK_UP","netdev":"ens1f0","netdev_index":4},{"ifindex":2,"ifname":"a-name-longer-than-its-thirty-six-byte-field","port":2,"state":"DOWN","physical_state":"DISABLED_FOR_LONG","netdev":"ens1f1","netdev_index":5},{"ifindex":3,"ifname":"mlx5_2","port":1}]')");
    // Three links for two entries: the third is dropped and the call still succeeds. Long strings
    // are cut to leave room for the terminator, at 35 characters in ifname and 11 in
    // physical_state.
    T_RDMA_LINK_INFO ast[2] = {};
    uint32_t nCount = 0;
    EXPECT_EQ(GetRdmaLinkTable(ast, 2, &nCount), 0);
    ASSERT_EQ(nCount, 2u);
    EXPECT_STREQ(ast[0].ifname, "mlx5_0");
    EXPECT_STREQ(ast[0].netdev, "ens1f0");
    EXPECT_EQ(int32_t{ast[0].netdev_index}, 4);
    EXPECT_STREQ(ast[0].physical_state, "LINK_UP");
    EXPECT_EQ(std::string(ast[1].ifname), std::string("a-name-longer-than-its-thirty-six-byte-field").substr(0, 35));
    EXPECT_STREQ(ast[1].physical_state, "DISABLED_FO");

    NoCommands();
    T_RDMA_LINK_INFO stOne{};
    // A missing program is no error here: the result is 0, the count left at 2 by the previous
    // call is reset, and the message is printed even with the log off.
    std::string strOut = Printed(LOG_OFF, [&] { EXPECT_EQ(GetRdmaLinkTable(&stOne, 1, &nCount), 0); });
    EXPECT_EQ(strOut, "popen rdma link -j error\n");
    EXPECT_EQ(nCount, 0u);
}

TEST_F(CNetQueryTest, ProgramOutputIsBoundedAndMissingProgramsSaySo)
{
    std::string strOut;
    int nStatus = -5;
    // The return value tells whether the program could be run, nStatus holds its exit code. 100000
    // bytes exceed the 65536 a Linux pipe holds by default, so a reader that stopped at 1000 and
    // only waited, with the pipe still open, would hang.
    EXPECT_EQ(RunProgramOutput({"sh", "-c", "yes | head -c 100000; exit 3"}, strOut, 1000, &nStatus), 0);
    EXPECT_EQ(strOut.size(), 1000u);
    EXPECT_EQ(nStatus, 3);
    EXPECT_EQ(RunProgramOutput({"qk-no-such-program"}, strOut, 10, &nStatus), -ENOENT);
    EXPECT_EQ(RunProgramOutput({}, strOut, 10, &nStatus), -EINVAL);
}

} // namespace
