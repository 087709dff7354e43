/*
 * Runs init_options and parse_cmdline over argument lists and checks the return code, the exact
 * text on standard output and the values left in the parameter record. A fixture fills a fresh
 * record with the defaults before each test, and its Parse helper turns a list of strings into an
 * argv and captures what is printed. One table-driven test covers results and messages. The single
 * tests after it look into the record itself, down to the raw byte offsets of some fields.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "UtilTestSupport.h"
#include "logger_options.h"

namespace {

struct T_PARSE_OUTCOME
{
    int nRet;
    std::string strOut;
};

// The defaults must be in place before parsing, so a test sees the defaults plus whatever its
// arguments changed. A failed assertion in SetUp keeps the test body from running.
class CParseCmdline : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(init_options(m_pParam.get()), 0); }

    // Taking the arguments by value gives this call its own writable strings, which outlive the
    // argv pointers into them.
    T_PARSE_OUTCOME Parse(std::vector<std::string> vecArgs)
    {
        std::vector<char*> vecArgv;
        for (std::string& str : vecArgs)
            vecArgv.push_back(str.data());
        // An argv ends with a null pointer that argc does not count, so the size passed below is
        // that of vecArgs, not of vecArgv.
        vecArgv.push_back(nullptr);
        int nRet = 0;
        const std::string strOut = qktest::CaptureStdout(
            [&] { nRet = parse_cmdline(m_pParam.get(), static_cast<int>(vecArgs.size()), vecArgv.data()); });
        return {nRet, strOut};
    }

    T_LOGGER_PARAM& Param() { return *m_pParam; }

private:
    // The record spans more than half a megabyte (a test below reads past byte 592000), so it
    // lives on the heap and not in the fixture.
    std::unique_ptr<T_LOGGER_PARAM> m_pParam = std::make_unique<T_LOGGER_PARAM>();
};

// Packed fields cannot bind to references; read them by value.
template <class T>
T Val(T v) { return v; }

// The search for the terminator stops at nCap, so a field filled to its last byte is not read past
// its end.
std::string Text(const char* pc, size_t nCap) { return std::string(pc, strnlen(pc, nCap)); }

// These two strings must stay above kaCmdlineCases: objects in one source file are constructed
// from top to bottom, and the table concatenates them.
const std::string kstrVersion = "version: qklogger 3.3.1_sp2\n";
const std::string kstrUnknown = "unknown command,exit \n";

struct T_CMDLINE_CASE
{
    const char* pcName;
    std::vector<std::string> vecArgs;
    int nRet;
    std::string strOut;
};

// Return 0 means the arguments were accepted, 1 that a version was printed, -1 that they were
// refused. Length limits are tested on both sides: 16 characters pass for --dump and 17 do not,
// 255 pass for --dict and 256 do not. A value that is no number gets the "unknown command" line
// first, while a number out of range, such as --vemcuenable 2, gets only its own error.
const T_CMDLINE_CASE kaCmdlineCases[] = {
    {"NoArguments", {"qklogger"}, 0, ""},
    {"Version", {"qklogger", "--version"}, 1, kstrVersion},
    {"VersionWinsOverHelp", {"qklogger", "--help", "--version"}, 1, kstrVersion},
    {"VersionBuild", {"qklogger", "--version-build"}, 1,
     kstrVersion + "build:   qklogger: sw_v3_3 c807b15 2025-04-02 06:51:06 +0000\n"
                   "common: sw_v3_3 f280117 2025-04-02 18:04:49 +0800\n"
                   "Build: 20250402_181305 On: x86_64 CentOS Linux 7 (Core) Release\n"},
    {"StrayWord", {"qklogger", "start"}, -1, kstrUnknown + "[ERROR] a word that is no option: start\n"},
    {"StrayWordAfterSeparator", {"qklogger", "--", "start"}, -1,
     kstrUnknown + "[ERROR] a word that is no option: start\n"},
    {"DevidNotInteger", {"qklogger", "-d", "two"}, -1,
     kstrUnknown + "[ERROR] -d takes a whole number from -2147483648 to 2147483647, not two\n"},
    {"DieidEmpty", {"qklogger", "--dieid="}, -1,
     kstrUnknown + "[ERROR] --dieid takes a whole number from -2147483648 to 2147483647, not \"\"\n"},
    {"VemcuNotInteger", {"qklogger", "--vemcuenable", "1x"}, -1,
     kstrUnknown + "[ERROR] --vemcuenable takes a whole number from -2147483648 to 2147483647, not 1x\n"},
    {"UnknownOption", {"qklogger", "--verbose"}, -1, kstrUnknown + "[ERROR] unknown option --verbose\n"},
    {"UnknownShortOption", {"qklogger", "-x"}, -1, kstrUnknown + "[ERROR] unknown option -x\n"},
    {"DumpWithoutValue", {"qklogger", "--dump"}, -1, kstrUnknown + "[ERROR] --dump needs a value\n"},
    {"DumpNameOf16", {"qklogger", "--dump", std::string(16, 'm')}, 0, ""},
    {"DumpNameOf17", {"qklogger", "--dump", std::string(17, 'm')}, -1, " mcu name length greater than 16 \n"},
    {"DictOf255", {"qklogger", "--dict", std::string(255, 'd')}, 0, ""},
    {"DictOf256", {"qklogger", "--dict", std::string(256, 'd')}, -1,
     "translate dictionary file length greater than 255 \n"},
    {"OutfileOf256", {"qklogger", "--outfile", std::string(256, 'o')}, -1,
     " save file name length greater than 255 \n"},
    {"DevAndDieWithoutDump", {"qklogger", "-d", "3", "-i", "1"}, 0, ""},
    {"VemcuDisabled", {"qklogger", "--vemcuenable", "0"}, 0, ""},
    {"VemcuEnabled", {"qklogger", "--vemcuenable", "1"}, 0, ""},
    {"VemcuTwo", {"qklogger", "--vemcuenable", "2"}, -1, "[ERROR] --vemcuenable takes 0 or 1, not 2\n"},
    {"VemcuNegative", {"qklogger", "--vemcuenable", "-1"}, -1, "[ERROR] --vemcuenable takes 0 or 1, not -1\n"},
};

// GoogleTest finds this by the argument's namespace, so it has to stay beside the type.
void PrintTo(const T_CMDLINE_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base next to the one from CParseCmdline.
class CCmdlineCases : public CParseCmdline, public ::testing::WithParamInterface<T_CMDLINE_CASE>
{
};

} // namespace

TEST_P(CCmdlineCases, ResultAndOutput)
{
    const T_PARSE_OUTCOME oOut = Parse(GetParam().vecArgs);
    EXPECT_EQ(oOut.nRet, GetParam().nRet);
    EXPECT_EQ(oOut.strOut, GetParam().strOut);
}
INSTANTIATE_TEST_SUITE_P(Options, CCmdlineCases, ::testing::ValuesIn(kaCmdlineCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(InitOptions, DefaultsAndNullRecord)
{
    auto pParam = std::make_unique<T_LOGGER_PARAM>();
    // Filling the record with a nonzero pattern first exposes any checked field that init_options
    // leaves alone, since zeroed memory would pass for a default of 0.
    std::memset(pParam.get(), 0x5A, sizeof(*pParam));
    ASSERT_EQ(init_options(pParam.get()), 0);
    EXPECT_EQ(Val(pParam->nFileType), 1);
    EXPECT_EQ(Val(pParam->nVemcuEnable), 1);
    EXPECT_EQ(Val(pParam->tDevParam.nLogLevel), 6);
    EXPECT_EQ(Val(pParam->tDevParam.nHotplug), 0);
    EXPECT_EQ(Val(pParam->nDevId), 0);
    EXPECT_EQ(pParam->szDumpMcu[0], '\0');
    EXPECT_EQ(pParam->tDevParam.aucTail[787], 0);

    int nRet = 0;
    EXPECT_EQ(qktest::CaptureStdout([&] { nRet = init_options(nullptr); }), "argv is null \n");
    EXPECT_EQ(nRet, -1);
}

TEST_F(CParseCmdline, NoArgumentsKeepsDefaults)
{
    ASSERT_EQ(Parse({"qklogger"}).nRet, 0);
    EXPECT_EQ(Val(Param().nDevId), 0);
    EXPECT_EQ(Val(Param().nDieId), 0);
    EXPECT_EQ(Val(Param().nFileType), 1);
    EXPECT_EQ(Val(Param().nVemcuEnable), 1);
    EXPECT_EQ(Val(Param().nSnAsPathname), 0);
    EXPECT_EQ(Param().szDictFile[0], '\0');
    EXPECT_EQ(Param().szDumpMcu[0], '\0');
}

TEST_F(CParseCmdline, EmptyArgumentVectorIsNoArguments)
{
    // With argc 0 even argv[0] is null, so the parser has to manage without a program name.
    char* apcNone[] = {nullptr};
    EXPECT_EQ(parse_cmdline(&Param(), 0, apcNone), 0);
}

TEST_F(CParseCmdline, ValuesReachTheRecord)
{
    ASSERT_EQ(Parse({"qklogger", "--dump", "cmcu", "--outfile", "cmcu.log", "-d", "2", "--dieid=1",
                     "--vemcuenable", "0", "--dict", "/opt/dict.txt"})
                  .nRet,
              0);
    EXPECT_EQ(Text(Param().szDumpMcu, sizeof(Param().szDumpMcu)), "cmcu");
    EXPECT_EQ(Text(Param().szOutFile, sizeof(Param().szOutFile)), "cmcu.log");
    EXPECT_EQ(Text(Param().szDictFile, sizeof(Param().szDictFile)), "/opt/dict.txt");
    EXPECT_EQ(Val(Param().nDevId), 2);
    EXPECT_EQ(Val(Param().nDieId), 1);
    EXPECT_EQ(Val(Param().nVemcuEnable), 0);
    // The path given with --dict goes to szDictFile only; this other field stays empty.
    EXPECT_EQ(Param().tDevParam.szDecodeFile[0], '\0');
}

TEST_F(CParseCmdline, LongestAcceptedTextsStayTerminated)
{
    ASSERT_EQ(Parse({"qklogger", "--dump", std::string(16, 'm'), "--outfile", std::string(255, 'o')}).nRet, 0);
    EXPECT_EQ(Text(Param().szDumpMcu, sizeof(Param().szDumpMcu)), std::string(16, 'm'));
    // Index 16 is the byte right after 16 characters, so the field needs room for 17; likewise
    // szOutFile needs 256.
    EXPECT_EQ(Param().szDumpMcu[16], '\0');
    EXPECT_EQ(Param().szOutFile[255], '\0');
}

// Unlike the names above, a card type that is too long is cut, not refused: of 40 characters the
// 26 letters and "01234" remain.
TEST_F(CParseCmdline, CardTypeKeepsFirst31Characters)
{
    const std::string strLong = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";   // 40
    ASSERT_EQ(Parse({"qklogger", "--cardtype", strLong}).nRet, 0);
    EXPECT_EQ(Text(Param().tDevParam.szCardType, 32), strLong.substr(0, 31));
    EXPECT_EQ(Param().tDevParam.szCardType[31], '\0');
}

TEST_F(CParseCmdline, HotplugForcesSerialNumberDirectories)
{
    ASSERT_EQ(Parse({"qklogger", "--hotplug"}).nRet, 0);
    EXPECT_EQ(Val(Param().tDevParam.nHotplug), 1);
    EXPECT_EQ(Val(Param().nSnAsPathname), 1);
}

// The link runs one way: --hotplug turns on serial number paths, but this option leaves hotplug
// off.
TEST_F(CParseCmdline, SerialNumberOptionAlone)
{
    ASSERT_EQ(Parse({"qklogger", "--sn_as_pathname"}).nRet, 0);
    EXPECT_EQ(Val(Param().tDevParam.nHotplug), 0);
    EXPECT_EQ(Val(Param().nSnAsPathname), 1);
}

TEST_F(CParseCmdline, HelpTextCarriesTheProgramPathAsTyped)
{
    const T_PARSE_OUTCOME oOut = Parse({"./bin/qklogger", "-h"});
    EXPECT_EQ(oOut.nRet, 1);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // help begins with this text.
    EXPECT_EQ(oOut.strOut.rfind("--help                       print help information\n"
                                "                             example: [./bin/qklogger --help ]\n",
                                0),
              0u);
    EXPECT_NE(oOut.strOut.find("example: [./bin/qklogger --dump cmcu --outfile cmcu.log ]\n"), std::string::npos);
    const std::string strEnd = "example: [./bin/qklogger --hotplug ]\n\n";
    // Without this check a shorter output would wrap the unsigned subtraction below, and substr
    // would throw.
    ASSERT_GE(oOut.strOut.size(), strEnd.size());
    EXPECT_EQ(oOut.strOut.substr(oOut.strOut.size() - strEnd.size()), strEnd);
}

// Adding, resizing or reordering fields ahead of these offsets breaks this test even when every
// access by name still works.
TEST_F(CParseCmdline, LibraryReadsCardTypeAndHotplugAtTheirOffsets)
{
    ASSERT_EQ(Parse({"qklogger", "--cardtype", "QK1M", "--hotplug"}).nRet, 0);
    const auto* pucBytes = reinterpret_cast<const unsigned char*>(&Param());
    // Five bytes are compared so that the terminator after the four letters is checked too.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pucBytes + 329834), 5), std::string("QK1M\0", 5));
    // The integers are expected low byte first, so 1 reads as 1, 0, 0, 0.
    EXPECT_EQ(std::vector<unsigned char>(pucBytes + 592307, pucBytes + 592311),
              (std::vector<unsigned char>{1, 0, 0, 0}));
    EXPECT_EQ(std::vector<unsigned char>(pucBytes, pucBytes + 4), (std::vector<unsigned char>{6, 0, 0, 0}));
}
