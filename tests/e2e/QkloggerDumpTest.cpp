/*
 * Runs qklogger --dump against a simulated host and checks the report, the exit status and the
 * file left in the working directory. The fixture first fills a card's CMCU ring with a known
 * pattern through the driver, so a dump is right when its deciphered file equals that pattern. The
 * failure tests check the exact messages and that the working directory stays empty. A derived
 * fixture adds a second die with another pattern, which shows whose ring a dump came from.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "QkloggerHostSupport.h"
#include "SimTestFixture.h"
#include "SimTestData.h"
#include "driver/CardMemory.h"
#include "driver/LogRing.h"
#include "driver/RequestCodes.h"

namespace fs = std::filesystem;
using qktools::sim::T_SIM_HOST_DESC;

namespace {

const std::string kstrQklogger = qktest::QkloggerPath();
// 1 MiB; the report prints it in decimal, as 1048576 Bytes.
constexpr uint32_t knRing = 0x100000;
// Report() spells this address out in its text, so the two must change together.
constexpr uint64_t kulCmcuRing = 0x812400000;

using T_RUN = qktest::CChildResult;
using qktest::RunIn;

using qktools::sim::Pattern;
using qktools::sim::ReadFile;

// The text expected for a dump of device 0, die 0; those numbers are fixed here, so a run on
// another die can't be compared with it. strMcu is the name as typed on the command line, upper or
// lower case.
std::string Report(const std::string& strMcu, uint32_t nSize, const std::string& strFile)
{
    return "Dump DDR memory to file \ndevice id            : 0\ndie                  : 0 \nmcu name             : " + strMcu
           + " \ndump address         : 0x812400000 \ndump size            : " + std::to_string(nSize)
           + " Bytes\nSave log fileName    : " + strFile + " \n";
}

/// A KW100-family host, a working directory for qklogger and a configuration naming a log key.
class CQkloggerDump : public qktest::CKeyedLogHost
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100", 1); }

    void SetUp() override
    {
        // The base sets up the host first; the ring is then written into die 0 of it.
        CKeyedLogHost::SetUp();
        m_vRing = Pattern(knRing, 11);
        ASSERT_EQ(qktools::qktools_write_mem(kulCmcuRing, m_vRing.data(), static_cast<int>(knRing), DieIndex(0)), 0);
    }

    T_RUN Qklogger(std::vector<std::string> vecArgs)
    {
        // The program's path goes in front as argv[0], so callers pass just the options.
        vecArgs.insert(vecArgs.begin(), kstrQklogger);
        return RunIn(m_strWork, vecArgs,
                     {"QKTOOLS_SIM=" + Dir(), "QKLOG_CFG_NAME=" + Dir() + "/qklog.json", "PATH=/usr/bin:/bin"});
    }

    std::vector<uint8_t> m_vRing;
};

TEST_F(CQkloggerDump, DefaultFileInTheWorkingDirectoryDeciphersToTheRing)
{
    const T_RUN tRun = Qklogger({"--dump", "cmcu", "-d", "0", "-i", "0"});
    EXPECT_EQ(tRun.nStatus, 0);
    EXPECT_EQ(tRun.strOut, Report("cmcu", knRing, "log_dev_0_die_0_cmcu.bin"));
    // The file is exactly as long as the ring, so enciphering adds no header or padding.
    ASSERT_EQ(fs::file_size(m_strWork + "/log_dev_0_die_0_cmcu.bin"), knRing);
    EXPECT_EQ(Deciphered("log_dev_0_die_0_cmcu.bin"), m_vRing);
    EXPECT_FALSE(fs::exists(Dir() + "/logs")) << "a dump collects nothing";
}

TEST_F(CQkloggerDump, HalfSizeRingAndOutfileGivenName)
{
    const auto stFamily = qktools::LogRingFamily(Die(0).eFamily);
    const uint8_t ucCtrl = 0x02;
    // Sets the second byte of the last 32 bytes of the status area. With it at 0x02 the dump is
    // expected to cover 524288 bytes, half of the 1048576 in the ring.
    ASSERT_EQ(Sim().WriteCard(Die(0), stFamily.nStatusAddr + stFamily.nStatusSize - 32 + 1, &ucCtrl, 1), 0);
    // Neither -d nor -i is given, yet the report must show device 0 and die 0: those are the
    // defaults. The upper-case name finds the same core and is echoed as typed.
    const T_RUN tRun = Qklogger({"--dump", "CMCU", "--outfile", "cmcu.log"});
    EXPECT_EQ(tRun.nStatus, 0);
    EXPECT_EQ(tRun.strOut, Report("CMCU", knRing / 2, "cmcu.log"));
    ASSERT_EQ(fs::file_size(m_strWork + "/cmcu.log"), knRing / 2);
    // The half that is kept is the first one, from the start of the ring.
    EXPECT_EQ(Deciphered("cmcu.log"), std::vector<uint8_t>(m_vRing.begin(), m_vRing.begin() + knRing / 2));
}

TEST_F(CQkloggerDump, HotplugWithDumpIsOneDirectRun)
{
    // Under a supervisor the run would be started again and again; a direct run ends.
    const T_RUN tRun = Qklogger({"--hotplug", "--dump", "cmcu"});
    EXPECT_EQ(tRun.nStatus, 0);
    // Report and file are those of a plain dump, so --hotplug leaves no trace in the result.
    EXPECT_EQ(tRun.strOut, Report("cmcu", knRing, "log_dev_0_die_0_cmcu.bin"));
    EXPECT_EQ(Deciphered("log_dev_0_die_0_cmcu.bin"), m_vRing);
}

TEST_F(CQkloggerDump, FailuresEndWithStatusOneAndNoFile)
{
    const std::string strStart = "[ERROR] start logger error. \n";
    struct T_CASE
    {
        const char* pcName;
        std::vector<std::string> vecArgs;
        bool bDmaFault;
        std::string strOut;
    };
    // The first three cases fail while looking up the core, before any report is printed. The read
    // fault comes later, so its output is the full report followed by the error line. That case
    // stands last because nothing in the loop takes its faults back.
    const T_CASE kaCases[] = {
        {"CoreNameForm", {"--dump", "lmcu_0"}, false,
         "The mcu name not found\nmcu names of this die (any case): SMCU, CMCU, LMCU0, LMCU1, LMCU2, LMCU3, LMCU4, LMCU5, LMCU6, LMCU7, ODSP0, ODSP1, ODSP2, ODSP3, ODSP4, ODSP5, ODSP6, ODSP7, VDMCU0, VDMCU1, VDMCU2, VEMCU0, VEMCU1, VEMCU2, VEMCU3, VDSP0, VDSP1, VDSP2, VDSP3\n"
         "mcu  : lmcu_0 is not find in die(0) dev(0)  \n" + strStart},
        {"NoSuchDie", {"--dump", "cmcu", "-i", "4"}, false,
         "The device not found \nmcu  : cmcu is not find in die(4) dev(0)  \n" + strStart},
        {"NoSuchDevice", {"--dump", "cmcu", "-d", "7"}, false,
         "The device 7 not found \nmcu  : cmcu is not find in die(0) dev(7)  \n" + strStart},
        {"DmaReadFault", {"--dump", "cmcu"}, true, Report("cmcu", knRing, "log_dev_0_die_0_cmcu.bin") + strStart},
    };
    for (const T_CASE& t : kaCases)
    {
        // Each of the three DMA requests is made to fail with EIO, so the ring can't be read
        // whichever of them comes first.
        if (t.bDmaFault)
            for (const uint32_t nCode : {qktools::QK_IOC_DMA_ALLOC, qktools::QK_IOC_DMA_START, qktools::QK_IOC_DMA_TRANS})
                Fault("errno", nCode, EIO);
        const T_RUN tRun = Qklogger(t.vecArgs);
        EXPECT_EQ(tRun.nStatus, 1) << t.pcName;
        EXPECT_EQ(tRun.strOut, t.strOut) << t.pcName;
        // In the read fault case the report has already named a file, yet none may be left behind.
        EXPECT_TRUE(fs::is_empty(m_strWork)) << t.pcName;
    }
}

// A dump file that cannot be made or written keeps the tool's lines on standard output and says the
// cause on standard error.
TEST_F(CQkloggerDump, WriteFailuresSayTheirCause)
{
    // The two rows fail at different steps: /dev/full opens normally and refuses the write, while
    // a path in a directory that does not exist fails at the open.
    const struct
    {
        std::string strFile;
        const char* pcLine;
        const char* pcWhy;
    } kaCases[] = {
        {"/dev/full", "write data failed.", "No space left on device"},
        {m_strWork + "/absent/cmcu.bin", "open  failed.", "No such file or directory"},
    };
    for (const auto& t : kaCases)
    {
        SCOPED_TRACE(t.strFile);
        // Launched here rather than through Qklogger() because standard error must be kept apart,
        // to be compared on its own.
        qktest::T_CHILD_RUN stLaunch;
        stLaunch.vArgv = {kstrQklogger, "--dump", "cmcu", "--outfile", t.strFile};
        stLaunch.ovEnv = {"QKTOOLS_SIM=" + Dir(), "QKLOG_CFG_NAME=" + Dir() + "/qklog.json", "PATH=/usr/bin:/bin"};
        stLaunch.strDir = m_strWork;
        stLaunch.eStderr = qktest::EStderr::Apart;
        const T_RUN tRun = qktest::RunProgram(stLaunch);
        EXPECT_EQ(tRun.nStatus, 1);
        EXPECT_EQ(tRun.strErr, "[ERROR] dump file [" + t.strFile + "] not written: " + t.pcWhy + "\n");
        const std::string strLine = "log fileName    : " + t.strFile + " " + t.pcLine + "\n";
        EXPECT_NE(tRun.strOut.find(strLine), std::string::npos) << tRun.strOut;
        // For the second row this also shows that the absent directory was not created.
        EXPECT_TRUE(fs::is_empty(m_strWork));
    }
}


/// A KW100-family card of two dies, each CMCU ring of its own pattern.
class CQkloggerDumpTwoDies : public CQkloggerDump
{
protected:
    T_SIM_HOST_DESC Desc() const override
    {
        T_SIM_HOST_DESC oDesc = *T_SIM_HOST_DESC::Preset("kw100", 1);
        // The host then has dies 0 and 1 on its one card, so die 2 is the first number it lacks.
        oDesc.vCards[0].nDies = 2;
        return oDesc;
    }

    void SetUp() override
    {
        CQkloggerDump::SetUp();
        // Differs from the pattern in die 0, so a dump of the wrong die can't pass for the right
        // one.
        const std::vector<uint8_t> vDie1 = Pattern(knRing, 12);
        ASSERT_EQ(qktools::qktools_write_mem(kulCmcuRing, vDie1.data(), static_cast<int>(knRing), DieIndex(1)), 0);
    }
};

// A device or die number is the one given, whole: one the host does not have is refused with that
// number before anything is read, never taken for another die's by its low bits.
TEST_F(CQkloggerDumpTwoDies, NumbersTheHostLacksAreRefusedAsGiven)
{
    const std::string strStart = "[ERROR] start logger error. \n";
    // Builds the expected refusal. A missing device is named in the first line, a missing die just
    // in the second: for -i 257 that is "The device not found", then "die(257) dev(0)".
    const auto Refused = [&](const std::string& strDev, const std::string& strDie, bool bDevice) {
        return (bDevice ? "The device " + strDev + " not found \n" : std::string("The device not found \n"))
               + "mcu  : cmcu is not find in die(" + strDie + ") dev(" + strDev + ")  \n" + strStart;
    };
    struct T_CASE
    {
        const char* pcOption;
        const char* pcValue;
    };
    // Many values would name a real die or device if cut to their low bits: 256 and 512 give 0 in
    // 8 bits, 257 and -255 give 1, and 65536 and 131072 give 0 in 16 bits. Others, such as -1, 2
    // and 255, are simply out of range.
    const T_CASE kaCases[] = {
        {"-i", "256"},   {"-i", "257"},     {"-i", "-255"}, {"-i", "-2147483648"}, {"-i", "2147483647"},
        {"-i", "-1"},    {"-i", "2"},       {"-i", "255"},  {"-d", "65536"},       {"-d", "-65536"},
        {"-d", "-1"},    {"-d", "65535"},   {"-d", "1"},    {"-d", "-2147483648"}, {"-d", "16777216"},
        {"--dieid", "512"}, {"--devid", "131072"},
    };
    for (const T_CASE& t : kaCases)
    {
        SCOPED_TRACE(std::string(t.pcOption) + " " + t.pcValue);
        // The second character settles the short options; in "--devid" it is a dash, so the long
        // form is compared whole.
        const bool bDevice = t.pcOption[1] == 'd' || std::string(t.pcOption) == "--devid";
        const std::string strDev = bDevice ? t.pcValue : "0";
        const std::string strDie = bDevice ? "0" : t.pcValue;
        // Counted afresh before each run, so that the comparison below covers the reads of this
        // run alone.
        const uint32_t nReads = static_cast<uint32_t>(Sent(qktools::QK_IOC_DMA_START).size());
        const T_RUN tRun = Qklogger({"--dump", "cmcu", t.pcOption, t.pcValue});
        EXPECT_EQ(tRun.nStatus, 1);
        EXPECT_EQ(tRun.strOut, Refused(strDev, strDie, bDevice));
        EXPECT_TRUE(fs::is_empty(m_strWork));
        EXPECT_EQ(Sent(qktools::QK_IOC_DMA_START).size(), nReads) << "a ring was read";
    }
    // The numbers the host has still dump their own die.
    const T_RUN tRun = Qklogger({"--dump", "cmcu", "-i", "1"});
    EXPECT_EQ(tRun.nStatus, 0) << tRun.strOut;
    // Pattern 12 was written to die 1 alone, so this fails if die 0 was dumped under die 1's file
    // name.
    EXPECT_EQ(Deciphered("log_dev_0_die_1_cmcu.bin"), Pattern(knRing, 12));
}

} // namespace
