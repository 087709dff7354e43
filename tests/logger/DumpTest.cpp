/*
 * Runs the logger's dump mode against a simulated card host and checks the request, the ring
 * lookup, the console text and the enciphered file. CDumpTest gives each test a config file and
 * the shared application instance; derived fixtures choose the board preset through Desc().
 * Whole-path tests go through RunDump, which initialises the application, sets the request and
 * calls Start, while lookup tests call QueryAddrFormMap themselves after SetPcieInfo. Because the
 * application is shared between tests, TearDown de-initialises it, and config changes, ring
 * contents and control bytes are put in place before RunDump.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "LoggerTestUtil.h"
#include "SimTestFixture.h"
#include "SimTestData.h"
#include "device/DeviceFileManage.h"
#include "driver/CardMemory.h"
#include "driver/RequestCodes.h"
#include "log/Aes.h"
#include "log/Log4CxxManager.h"
#include "packet/task_cipher_key.h"
#include "tools_logger.h"

namespace fs = std::filesystem;
using qktools::sim::CSimFixture;
using qktools::sim::T_SIM_HOST_DESC;

namespace {

using qktools::sim::Pattern;
using qktools::sim::ReadFile;

// Works on the whole file in one call, so the plain text has the file's length. The check is an
// EXPECT because a gtest ASSERT cannot be used in a function that returns a value; after a failed
// decryption the buffer is still returned.
std::vector<uint8_t> Decipher(const std::vector<uint8_t>& vFile, const uint8_t* pucKey)
{
    std::vector<uint8_t> vPlain(vFile.size());
    EXPECT_EQ(qktools::AesDecrypt(pucKey, 16, vFile.data(), vPlain.data(), static_cast<int>(vFile.size())), 0);
    return vPlain;
}

// Builds the expected console text, which tests compare byte for byte, including the spaces before
// the line ends. The mcu name goes in as the request typed it, not as the map spells it, and the
// size is the ring's in bytes.
std::string Report(int nDev, int nDie, const std::string& strMcu, const char* pcAddr, uint32_t nSize,
                   const std::string& strFile)
{
    return "Dump DDR memory to file \ndevice id            : " + std::to_string(nDev)
           + "\ndie                  : " + std::to_string(nDie) + " \nmcu name             : " + strMcu
           + " \ndump address         : " + pcAddr + " \ndump size            : " + std::to_string(nSize)
           + " Bytes\nSave log fileName    : " + strFile + " \n";
}

/// A simulated host of one preset and the application initialised on it, its lists not built.
class CDumpTest : public CSimFixture
{
protected:
    void SetUp() override
    {
        CSimFixture::SetUp();
        Quiet();
        m_strCfg = Dir() + "/qklog.json";
        WriteConfig("");
        // The variable names the file and not its contents, so a test may call WriteConfig again
        // at any point before InitApp.
        m_pCfgEnv = std::make_unique<qkloggertest::CEnvGuard>("QKLOG_CFG_NAME", m_strCfg.c_str());
        m_pApp = CLoggerApp::GetInstance();
    }

    void TearDown() override
    {
        // Covers tests that never initialised the application as well as those that did; the
        // instance outlives the fixture, so an initialised state would otherwise carry over into
        // the next test.
        if (m_pApp->IsInit())
            m_pApp->DeInit();
        Quiet();
        qktools::CDeviceFileManage::GetInstance()->UnInit();
        // Released here and not left to the fixture's destructor, so that the guard is gone before
        // the base fixture tears down.
        m_pCfgEnv.reset();
        CSimFixture::TearDown();
    }

    static void Quiet() { qktools::CLog4CxxManager::GetInstance()->GetDefaultLogger()->SetLevel(qktools::LOG_OFF); }

    // Takes raw JSON members without a leading comma, which is added when the text is not empty.
    // Each call truncates the file, so members of an earlier call are lost, and the temporary
    // stream closes at the end of the statement, so the file is complete on return.
    void WriteConfig(const std::string& strMembers)
    {
        std::ofstream(m_strCfg) << "{\"log_base_path\": \"" << Dir() << "/logs\"" << (strMembers.empty() ? "" : ", ")
                                << strMembers << "}";
    }

    // A failed ASSERT leaves this helper but not its caller, so a test carries on after a failed
    // Init with the failure recorded.
    void InitApp()
    {
        T_LOGGER_PARAM tParam{};
        ASSERT_EQ(m_pApp->Init(&tParam), 0);
        ASSERT_TRUE(m_pApp->IsInit());
    }

    /// Init, the dump request, Start: the worker run's order. Standard output is kept.
    int RunDump(const char* pcMcu, int nDev, int nDie, const std::string& strFile)
    {
        InitApp();
        EXPECT_EQ(m_pApp->SetDumpFile(pcMcu, strFile.c_str(), nDev, nDie), 0);
        ::testing::internal::CaptureStdout();
        const int nRet = m_pApp->Start();
        // Text still in stdio's buffer is pushed out while the capture is in place, so that it is
        // counted in m_strOut.
        std::fflush(stdout);
        m_strOut = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(m_pApp->Loop(), 0);   // returns at once in dump mode
        return nRet;
    }

    /// Sets or clears the half-size bit of a core's control byte in the die's log status block.
    void SetHalfRing(uint32_t nSeq, int nRow, uint8_t ucCtrl)
    {
        const auto stFamily = qktools::LogRingFamily(Die(nSeq).eFamily);
        // The byte's address is the status block's base plus the family's offset for that row. The
        // whole byte is written, so the other seven bits take the values in ucCtrl too.
        const uint64_t ulAt = stFamily.nStatusAddr + qktools::LogCtrlAt(stFamily, static_cast<uint32_t>(nRow));
        ASSERT_EQ(Sim().WriteCard(Die(nSeq), ulAt, &ucCtrl, 1), 0);
    }

    std::string m_strCfg;
    // Standard output of the latest RunDump; a second run in the same test replaces it.
    std::string m_strOut;
    // Points at the shared instance, which the fixture does not own and must not delete.
    CLoggerApp* m_pApp = nullptr;
    std::unique_ptr<qkloggertest::CEnvGuard> m_pCfgEnv;
};

class CKW100DumpTest : public CDumpTest
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kw100", 1); }
};

class CKX100DumpTest : public CDumpTest
{
protected:
    // Two cards, so that requests for device 1 have something to find.
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset("kx100", 2); }
};

// ---- the request ----

TEST(DumpRequest, NameFollowsTheRequestAndAnEmptyMcuLeavesDumpModeOff)
{
    struct T_CASE
    {
        const char* pcMcu;
        const char* pcFile;
        int nDev, nDie;
        bool bSet;
        const char* pcExpect;
    };
    // A null and an empty file name are treated alike: the name is built from device, die and mcu,
    // so device 3, die 1 and "vdsp3" give log_dev_3_die_1_vdsp3.bin. A null or empty mcu still
    // returns 0, but no request is set, even though a file name was given.
    const T_CASE kaCases[] = {
        {"CmCu", nullptr, 0, 0, true, "log_dev_0_die_0_CmCu.bin"},     // the name keeps the case as typed
        {"vdsp3", "", 3, 1, true, "log_dev_3_die_1_vdsp3.bin"},
        {"cmcu", "out/cmcu.log", 2, 1, true, "out/cmcu.log"},          // used unchanged
        {"", "x.bin", 1, 1, false, ""},
        {nullptr, "x.bin", 1, 1, false, ""},
    };
    for (const T_CASE& t : kaCases)
    {
        // The object first takes a complete request, so the rows without an mcu prove that the
        // second call clears the old one: device 9 and die 9 must read back as 0 and old.bin as an
        // empty name.
        CDdrLogDump oDump;
        (void)oDump.SetDumpFile("smcu", "old.bin", 9, 9);
        EXPECT_EQ(oDump.SetDumpFile(t.pcMcu, t.pcFile, t.nDev, t.nDie), 0);
        EXPECT_EQ(oDump.IsSet(), t.bSet) << t.pcExpect;
        EXPECT_STREQ(oDump.GetFile(), t.pcExpect);
        EXPECT_EQ(oDump.GetDevId(), t.bSet ? static_cast<uint32_t>(t.nDev) : 0u);
        EXPECT_EQ(oDump.GetDieId(), t.bSet ? static_cast<uint32_t>(t.nDie) : 0u);
    }
}

TEST(DumpRequest, MapsFollowTheCoreColumns)
{
    for (const qktools::EBoardFamily eFamily : {qktools::EBoardFamily::KW100, qktools::EBoardFamily::KX100})
    {
        const auto spanMap = DumpMapOf(eFamily);
        const auto spanCores = CoreColumnsOf(eFamily);
        ASSERT_EQ(spanMap.size(), spanCores.size());
        for (size_t r = 0; r < spanMap.size(); ++r)
        {
            // Rings lie 1 MiB apart in row order, whatever size each ring is set to. With the
            // KW100 base of 0x812300000, row 28 is at 0x812300000 + 0x1C00000 = 0x813F00000.
            EXPECT_EQ(spanMap[r].ulAddr, qktools::LogRingFamily(eFamily).nRingAddr + r * 0x100000) << r;
            // The map's name is the core's type in upper case, with the instance unless the type has one core.
            std::string strType = spanCores[r].pcType;
            // The cast to unsigned char matters because toupper is undefined for negative values
            // other than EOF.
            for (char& c : strType)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const bool bSingle = strType == "SMCU" || strType == "CMCU" || strType == "PMCU";
            EXPECT_EQ(spanMap[r].szName, bSingle ? strType : strType + std::to_string(spanCores[r].nInstance)) << r;
        }
    }
}

// ---- the lookup ----

struct T_LOOKUP_CASE
{
    const char* pcName;
    const char* pcPreset;
    uint32_t nCards;
    const char* pcMcu;
    int nDev, nDie;
    int nExpect;
    uint64_t ulAddr;
    // On an unknown name this is the number of rows in the map, 29 for KW100 and 17 for KX100, one
    // past the last valid row. When the device or die is not found it is -7, the value the test
    // seeds, meaning the lookup left it alone.
    int nRow;
    const char* pcOut;
};

// A macro and not a constant, so that the compiler can join it to the neighbouring string
// literals. The names stand in row order: VDSP3 is the last of 29 and has row 28.
#define KW100_NAMES "mcu names of this die (any case): SMCU, CMCU, LMCU0, LMCU1, LMCU2, LMCU3, LMCU4, LMCU5, LMCU6, LMCU7, ODSP0, ODSP1, ODSP2, ODSP3, ODSP4, ODSP5, ODSP6, ODSP7, VDMCU0, VDMCU1, VDMCU2, VEMCU0, VEMCU1, VEMCU2, VEMCU3, VDSP0, VDSP1, VDSP2, VDSP3\n"
#define KX100_NAMES "mcu names of this die (any case): SMCU, CMCU, OMCU0, OMCU1, GMCU0, GMCU1, GMCU2, GMCU3, VEMCU0, VEMCU1, VEMCU2, VEMCU3, ODSP0, ODSP1, VDSP0, VDSP1, PMCU\n"
const T_LOOKUP_CASE kaLookups[] = {
    {"KW100Cmcu", "kw100", 1, "cmcu", 0, 0, 0, 0x812400000, 1, ""},
    {"KW100AnyCase", "kw100", 1, "CmCu", 0, 0, 0, 0x812400000, 1, ""},
    {"KW100Lmcu0", "kw100", 1, "LMCU0", 0, 0, 0, 0x812500000, 2, ""},
    {"KW100LastRowSecondDie", "kw100", 1, "vdsp3", 0, 1, 0, 0x813F00000, 28, ""},
    {"KW100CoreNameForm", "kw100", 1, "lmcu_0", 0, 0, -2, 0, 29, "The mcu name not found\n" KW100_NAMES},
    {"KW100PrefixIsNoMatch", "kw100", 1, "LMCU", 0, 0, -2, 0, 29, "The mcu name not found\n" KW100_NAMES},
    {"KW100NoSuchDie", "kw100", 1, "cmcu", 0, 5, -1, 0, -7, "The device not found \n"},
    {"KW100NoSuchDevice", "kw100", 1, "cmcu", 3, 0, -1, 0, -7, "The device 3 not found \n"},
    {"KX100Omcu1", "kx100", 2, "OMCU1", 0, 0, 0, 0x1032300000, 3, ""},
    {"KX100SecondCard", "kx100", 2, "pmcu", 1, 0, 0, 0x1033000000, 16, ""},
    {"KX100NoLmcu", "kx100", 2, "LMCU0", 0, 0, -2, 0, 17, "The mcu name not found\n" KX100_NAMES},
    {"KX100NoSuchDevice", "kx100", 2, "smcu", 2, 0, -1, 0, -7, "The device 2 not found \n"},
};

// gtest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const T_LOOKUP_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

class CDumpLookupTest : public CDumpTest, public ::testing::WithParamInterface<T_LOOKUP_CASE>
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset(GetParam().pcPreset, GetParam().nCards); }
};

TEST_P(CDumpLookupTest, FindsTheRingOfTheNamedMcu)
{
    const T_LOOKUP_CASE& t = GetParam();
    InitApp();
    ASSERT_EQ(m_pApp->SetPcieInfo(), 0);
    // The key holds the die in its low 8 bits and the device in the 16 bits above: device 1, die 0
    // gives 0x100, and device 0, die 5 gives 5.
    int32_t nKey = (t.nDie & 0xFF) | ((t.nDev & 0xFFFF) << 8);
    uint64_t ulAddr = 0;
    int32_t nRow = -7;
    uint32_t nSize = 0;
    ::testing::internal::CaptureStdout();
    const int nRet = m_pApp->QueryAddrFormMap(&nKey, t.pcMcu, &ulAddr, &nRow, &nSize);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), t.pcOut);
    EXPECT_EQ(nRet, t.nExpect);
    EXPECT_EQ(ulAddr, t.ulAddr);
    EXPECT_EQ(nRow, t.nRow);
    // Seeded with 0, yet a full MiB is expected in every row, the failing ones included, so a
    // nonzero size is no sign that the lookup succeeded.
    EXPECT_EQ(nSize, qktools::QK_LOG_RING_1M);
    // Once the die is found the key is its die_index; before, the key stays as it was.
    const uint32_t nSeq = std::string(t.pcPreset) == "kw100" ? static_cast<uint32_t>(t.nDie) : static_cast<uint32_t>(t.nDev);
    // An unknown mcu name (-2) comes after the die was found, so the key has already been
    // rewritten by then; with -1 it must be unchanged.
    EXPECT_EQ(nKey, t.nExpect == -1 ? ((t.nDie & 0xFF) | (t.nDev << 8)) : static_cast<int32_t>(DieIndex(nSeq)));
}

INSTANTIATE_TEST_SUITE_P(Lookup, CDumpLookupTest, ::testing::ValuesIn(kaLookups),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CKW100DumpTest, ControlBitTwoHalvesTheSizeAndNoOtherBitDoes)
{
    InitApp();
    ASSERT_EQ(m_pApp->SetPcieInfo(), 0);
    // 0xFD sets every bit except 0x02 and must leave the ring whole, while 0xFF adds that bit and
    // halves it. Together they show that no other bit matters, alone or combined.
    const struct
    {
        uint8_t ucCtrl;
        uint32_t nSize;
    } kaCases[] = {{0x00, qktools::QK_LOG_RING_1M}, {0x02, qktools::QK_LOG_RING_512K}, {0xFD, qktools::QK_LOG_RING_1M},
                   {0xFF, qktools::QK_LOG_RING_512K}, {0x01, qktools::QK_LOG_RING_1M}};
    for (const auto& t : kaCases)
    {
        SetHalfRing(1, 28, t.ucCtrl);   // die 1, the last row: the control byte is the block's byte 492
        SetHalfRing(1, 27, 0x02);       // the neighbour's bit must not count
        // Set afresh on each pass because a successful lookup overwrites the key with the
        // die_index; 1 stands for device 0, die 1.
        int32_t nKey = 1;
        uint64_t ulAddr = 0;
        int32_t nRow = 0;
        uint32_t nSize = 0;
        EXPECT_EQ(m_pApp->QueryAddrFormMap(&nKey, "VDSP3", &ulAddr, &nRow, &nSize), 0);
        EXPECT_EQ(nSize, t.nSize) << static_cast<int>(t.ucCtrl);
    }
}

TEST_F(CKX100DumpTest, UnreadableStatusBlockLeavesTheSizeUnknown)
{
    InitApp();
    ASSERT_EQ(m_pApp->SetPcieInfo(), 0);
    SetHalfRing(0, 1, 0x02);
    Fault("errno", qktools::QK_IOC_LOG_STATUS, EIO);
    int32_t nKey = 0;
    uint64_t ulAddr = 0;
    int32_t nRow = 0;
    uint32_t nSize = 0;
    // The control bit says half a MiB, but with the status request failing the size comes back as
    // the full MiB. The return code is therefore what tells a caller not to rely on nSize; the
    // address is still filled in, as it comes from the row alone.
    EXPECT_EQ(m_pApp->QueryAddrFormMap(&nKey, "cmcu", &ulAddr, &nRow, &nSize), LOG_DUMP_NO_STATUS);
    EXPECT_EQ(nSize, qktools::QK_LOG_RING_1M);
    EXPECT_EQ(ulAddr, 0x1032100000u);
}

// The ring is half a MiB: a dump of a guessed MiB would file the next ring's bytes as this one's.
TEST_F(CKX100DumpTest, UnreadableStatusBlockWritesNoDump)
{
    SetHalfRing(0, 1, 0x02);
    Fault("errno", qktools::QK_IOC_LOG_STATUS, EIO);
    const std::string strFile = Dir() + "/cmcu.bin";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunDump("cmcu", 0, 0, strFile), LOG_DUMP_NO_STATUS);
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    // The refusal comes before the dump report is printed, so standard output stays empty and the
    // reason goes to standard error.
    EXPECT_EQ(m_strOut, "");
    EXPECT_NE(strErr.find("log status of die(0) dev(0) unreadable: the ring's size is unknown, no dump file written.\n"),
              std::string::npos) << strErr;
    EXPECT_FALSE(fs::exists(strFile));
}

// ---- the dump file ----

struct T_DUMP_CASE
{
    const char* pcName;
    const char* pcPreset;
    const char* pcMcu;
    int nDev, nDie;
    // Given separately from the mcu name, so the test works out where to place the data without
    // using the lookup it is checking.
    int nRow;
    bool bHalf;
    // The address as the report prints it, in lower-case hex: row 23 on KW100 is 0x812300000 + 23
    // * 0x100000 = 0x813a00000.
    const char* pcAddr;
};

const T_DUMP_CASE kaDumps[] = {
    {"KW100Cmcu", "kw100", "cmcu", 0, 0, 1, false, "0x812400000"},
    {"KW100HalfRingSecondDie", "kw100", "Vemcu2", 0, 1, 23, true, "0x813a00000"},
    {"KX100Pmcu", "kx100", "PMCU", 0, 0, 16, false, "0x1033000000"},
    {"KX100HalfRing", "kx100", "odsp1", 0, 0, 13, true, "0x1032d00000"},
};

void PrintTo(const T_DUMP_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

class CDumpFileTest : public CDumpTest, public ::testing::WithParamInterface<T_DUMP_CASE>
{
protected:
    T_SIM_HOST_DESC Desc() const override { return *T_SIM_HOST_DESC::Preset(GetParam().pcPreset, 1); }
};

TEST_P(CDumpFileTest, FileIsTheRingEncipheredUnderTheLogKey)
{
    const T_DUMP_CASE& t = GetParam();
    // With one card on the host, the die number is also the sequence number that Die() and
    // DieIndex() take.
    const uint32_t nSeq = static_cast<uint32_t>(t.nDie);
    const uint32_t nSize = t.bHalf ? qktools::QK_LOG_RING_512K : qktools::QK_LOG_RING_1M;
    const uint64_t ulRing = qktools::LogRingFamily(Die(nSeq).eFamily).nRingAddr + static_cast<uint64_t>(t.nRow) * 0x100000;
    // The whole MiB holds data, so a dump that reads past the ring's size shows in the file's length.
    const std::vector<uint8_t> vRing = Pattern(qktools::QK_LOG_RING_1M, static_cast<uint32_t>(t.nRow));
    ASSERT_EQ(qktools::qktools_write_mem(ulRing, vRing.data(), static_cast<int>(vRing.size()), DieIndex(nSeq)), 0);
    SetHalfRing(nSeq, t.nRow, t.bHalf ? 0x02 : 0x00);

    const std::string strFile = Dir() + "/" + t.pcName + ".bin";
    ASSERT_EQ(RunDump(t.pcMcu, t.nDev, t.nDie, strFile), 0);
    EXPECT_EQ(m_strOut, Report(t.nDev, t.nDie, t.pcMcu, t.pcAddr, nSize, strFile));

    const std::vector<uint8_t> vFile = ReadFile(strFile);
    // The size must be settled first: the comparison below runs over the file's length, so a short
    // file would match the start of the ring and pass. For a half ring it covers the first 512 KiB
    // of the pattern.
    ASSERT_EQ(vFile.size(), nSize);
    const std::vector<uint8_t> vPlain = Decipher(vFile, GetLogCipherKey());
    EXPECT_TRUE(std::equal(vPlain.begin(), vPlain.end(), vRing.begin()));
    EXPECT_EQ(qktools::CLog4CxxManager::GetInstance()->GetLogger(0), qktools::CLog4CxxManager::GetInstance()->GetDefaultLogger())
        << "a dump creates no per-core logger";
}

INSTANTIATE_TEST_SUITE_P(Dump, CDumpFileTest, ::testing::ValuesIn(kaDumps),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CKW100DumpTest, ConfiguredLogKeyEnciphersTheDump)
{
    const std::string strKeyFile = Dir() + "/log.key";
    std::ofstream(strKeyFile) << "00112233445566778899aabbccddeeff\n";
    // Replaces the file written by SetUp and has to come before RunDump, whose Init follows. The
    // key file holds the 16 key bytes as 32 hex digits and a newline, the same bytes as aucKey
    // below.
    WriteConfig("\"log_key_file\": \"" + strKeyFile + "\"");
    const std::vector<uint8_t> vRing = Pattern(qktools::QK_LOG_RING_1M, 5);
    // 0x812300000 is row 0 of the KW100 map, the SMCU ring on die 0.
    ASSERT_EQ(qktools::qktools_write_mem(0x812300000, vRing.data(), static_cast<int>(vRing.size()), DieIndex(0)), 0);
    const std::string strFile = Dir() + "/smcu.bin";
    ASSERT_EQ(RunDump("smcu", 0, 0, strFile), 0);
    const uint8_t aucKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(Decipher(ReadFile(strFile), aucKey), vRing);
}

TEST_F(CKW100DumpTest, FailedDmaReadLeavesNoFileAndAnEarlierDumpUntouched)
{
    // All three DMA requests are made to fail, so the read cannot succeed whichever of them it
    // issues first. The faults stay in force for both runs below.
    for (const uint32_t nCode : {qktools::QK_IOC_DMA_ALLOC, qktools::QK_IOC_DMA_START, qktools::QK_IOC_DMA_TRANS})
        Fault("errno", nCode, EIO);
    const std::string strNew = Dir() + "/new.bin";
    EXPECT_LT(RunDump("cmcu", 0, 0, strNew), 0);
    EXPECT_FALSE(fs::exists(strNew));
    // The report is printed before the ring is read, so it appears in full even though no file
    // follows.
    EXPECT_EQ(m_strOut, Report(0, 0, "cmcu", "0x812400000", qktools::QK_LOG_RING_1M, strNew));
    // RunDump initialises the application each time, so the first run has to be closed before the
    // second.
    m_pApp->DeInit();

    const std::string strOld = Dir() + "/old.bin";
    std::ofstream(strOld) << "an earlier dump";
    // The target must not be truncated or removed before the data has been read, or the earlier
    // dump would be lost to a failed run.
    EXPECT_LT(RunDump("cmcu", 0, 0, strOld), 0);
    const std::vector<uint8_t> vOld = ReadFile(strOld);
    EXPECT_EQ(std::string(vOld.begin(), vOld.end()), "an earlier dump");
}

TEST_F(CKW100DumpTest, LookupFailureNamesTheRequestAndWritesNothing)
{
    const std::string strFile = Dir() + "/none.bin";
    EXPECT_EQ(RunDump("lmcu_0", 0, 1, strFile), -2);
    // The lookup prints its own message with the valid names, then the dump adds a line with the
    // request as typed. No report comes out, because there is no address to show.
    EXPECT_EQ(m_strOut, "The mcu name not found\n" KW100_NAMES "mcu  : lmcu_0 is not find in die(1) dev(0)  \n");
    EXPECT_FALSE(fs::exists(strFile));
}

TEST_F(CKW100DumpTest, FileThatCannotBeOpenedFails)
{
    const std::string strFile = Dir() + "/no/such/dir/cmcu.bin";
    EXPECT_EQ(RunDump("cmcu", 0, 0, strFile), -1);
    // The report precedes the attempt to open the file, so the failure line is appended to it.
    EXPECT_EQ(m_strOut, Report(0, 0, "cmcu", "0x812400000", qktools::QK_LOG_RING_1M, strFile) + "log fileName    : "
                            + strFile + " open  failed.\n");
}

TEST_F(CKW100DumpTest, FullDeviceIsAFailedWrite)
{
    // On Linux /dev/full can be opened but writes to it fail with ENOSPC, which puts the failure
    // in the write step. Both failures return -1, so the message is what tells this one from a
    // failed open.
    EXPECT_EQ(RunDump("cmcu", 0, 0, "/dev/full"), -1);
    EXPECT_NE(m_strOut.find("log fileName    : /dev/full write data failed.\n"), std::string::npos) << m_strOut;
}

TEST_F(CKW100DumpTest, LinkUnderTheNameIsReplacedNotFollowed)
{
    const std::string strVictim = Dir() + "/victim";
    std::ofstream(strVictim) << "not the dump's";
    const std::string strFile = Dir() + "/cmcu.bin";
    // The dump's target name starts out as a link to another file; writing through it would
    // overwrite that file.
    fs::create_symlink(strVictim, strFile);

    ASSERT_EQ(RunDump("cmcu", 0, 0, strFile), 0);
    const std::vector<uint8_t> vVictim = ReadFile(strVictim);
    EXPECT_EQ(std::string(vVictim.begin(), vVictim.end()), "not the dump's");
    // Needed beside the size check, because file_size follows links and would also report a full
    // MiB had the dump gone through to the victim.
    EXPECT_FALSE(fs::is_symlink(strFile));
    EXPECT_EQ(fs::file_size(strFile), qktools::QK_LOG_RING_1M);
}

} // namespace
