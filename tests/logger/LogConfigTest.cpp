/*
 * Checks how a JSON configuration file turns into a T_LOG_CONFIG record and then into the values
 * CLoggerApp hands out. Some tests call InitLogConfig, LoadJsonFile or LoadLogKeyFile directly,
 * while those on CAppConfig name the file in QKLOG_CFG_NAME and go through InitConfig, which adds
 * the messages and the decision whether the start may go on. The parameterised suites take their
 * input and expected outcome from tables of named rows. Expected defaults are written out as
 * literals in several places, so a changed default has to be changed in the tables, in
 * ExpectDefaults and in the LoadJsonFile tests alike.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "LoggerTestUtil.h"
#include "config/config_json.h"
#include "config/log_key.h"
#include "log/Log4CxxManager.h"
#include "log/LogManager.h"
#include "tools_logger.h"

using qktest::CaptureStdout;
using qkloggertest::CEnvGuard;

namespace {

// Has to stay above kaCfgCases: globals of one source file are initialised in the order of their
// definition, and the table copies this string while it is built.
const std::string kstrBase = "/var/log/qklog/fwlog";

// The value goes in as raw JSON, so a text must pass through Quoted first: Obj("save_day", "3")
// gives {"save_day":3}, and passing "\"7\"" gives a text instead of a number.
std::string Obj(const std::string& strKey, const std::string& strJsonValue)
{
    return "{\"" + strKey + "\":" + strJsonValue + "}";
}
// Nothing is escaped, so the argument must hold no quote or backslash.
std::string Quoted(const std::string& str) { return "\"" + str + "\""; }

// One input with the values of all six fields, not just the one the row is about, so a key that
// disturbs its neighbours is noticed too.
struct T_CFG_CASE
{
    // Becomes the last part of the test name, where GoogleTest takes only letters, digits and
    // underscores and needs each name to be unique in the suite.
    const char* pcName;
    std::string strJson;
    int32_t nSaveDay;
    int32_t nThreadNum;
    int32_t nFileSize;
    int32_t nBakCnt;
    std::string strBasePath;
    std::string strDict;
    // Texts of megabytes are made when their case runs: every test of the program copies the table.
    std::string (*pfnJson)() = nullptr;
};

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// T_CFG_CASE. Without it a failing row would be shown as a dump of its bytes.
void PrintTo(const T_CFG_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

// After the text come save_day, thread_num, each_logfile_size, logfile_bak_cnt, base path and
// dictionary. A whole number that fits 32 bits moves to the nearest bound: size 1000 becomes
// 204800, 300000000 becomes 209715200, count 101 becomes 100. One that does not fit gives the
// default: 4294967297 has low bits of 1, yet the count stays 10. A save_day that is a text, null
// or 2.5 ends at the lower bound 1, not at 7. An empty or non-text base path leaves the record's
// path empty; the default for it comes later, in InitConfig.
const T_CFG_CASE kaCfgCases[] = {
    {"EmptyObject", "{}", 7, 1, 20971520, 10, kstrBase, ""},
    {"NotJson", "{\"save_day\": ", 7, 1, 20971520, 10, kstrBase, ""},
    {"TopLevelArray", "[{\"save_day\": 3}]", 7, 1, 20971520, 10, kstrBase, ""},
    {"UnknownKeyIgnored", "{\"other\": 1, \"save_day\": 2}", 2, 1, 20971520, 10, kstrBase, ""},
    {"AllKeys",
     "{\"save_day\":3,\"thread_num\":4,\"each_logfile_size\":1048576,\"logfile_bak_cnt\":5,"
     "\"log_base_path\":\"/data/fw\",\"dict_file\":\"/opt/dict.txt\"}",
     3, 4, 1048576, 5, "/data/fw", "/opt/dict.txt"},
    {"SizeBelowFloor", Obj("each_logfile_size", "1000"), 7, 1, 204800, 10, kstrBase, ""},
    {"SizeAtFloor", Obj("each_logfile_size", "204800"), 7, 1, 204800, 10, kstrBase, ""},
    {"SizeAtCeiling", Obj("each_logfile_size", "209715200"), 7, 1, 209715200, 10, kstrBase, ""},
    {"SizeAboveCeiling", Obj("each_logfile_size", "300000000"), 7, 1, 209715200, 10, kstrBase, ""},
    // Beyond 32 bits: neither the low bits nor a bound, the default.
    {"SizeBeyond32Bits", Obj("each_logfile_size", "4294967296"), 7, 1, 20971520, 10, kstrBase, ""},
    {"SizeOf1e30", Obj("each_logfile_size", "1e30"), 7, 1, 20971520, 10, kstrBase, ""},
    {"BakCountBeyond32Bits", Obj("logfile_bak_cnt", "4294967297"), 7, 1, 20971520, 10, kstrBase, ""},
    {"SaveDayBeyond31Bits", Obj("save_day", "2147483648"), 7, 1, 20971520, 10, kstrBase, ""},
    {"SaveDayNegativeBeyond32Bits", Obj("save_day", "-2147483649"), 7, 1, 20971520, 10, kstrBase, ""},
    {"SaveDayWholeAsFraction", Obj("save_day", "3.0"), 3, 1, 20971520, 10, kstrBase, ""},
    {"BakCountZero", Obj("logfile_bak_cnt", "0"), 7, 1, 20971520, 1, kstrBase, ""},
    {"BakCount100", Obj("logfile_bak_cnt", "100"), 7, 1, 20971520, 100, kstrBase, ""},
    {"BakCount101", Obj("logfile_bak_cnt", "101"), 7, 1, 20971520, 100, kstrBase, ""},
    {"SaveDayNegative", Obj("save_day", "-3"), 1, 1, 20971520, 10, kstrBase, ""},
    {"SaveDayAsText", Obj("save_day", "\"7\""), 1, 1, 20971520, 10, kstrBase, ""},
    {"SaveDayFraction", Obj("save_day", "2.5"), 1, 1, 20971520, 10, kstrBase, ""},
    {"SaveDayNull", Obj("save_day", "null"), 1, 1, 20971520, 10, kstrBase, ""},
    {"ThreadNumZero", Obj("thread_num", "0"), 7, 1, 20971520, 10, kstrBase, ""},
    {"ThreadNumEight", Obj("thread_num", "8"), 7, 8, 20971520, 10, kstrBase, ""},
    {"BasePathOf255", Obj("log_base_path", Quoted(std::string(255, 'p'))), 7, 1, 20971520, 10,
     std::string(255, 'p'), ""},
    {"BasePathOf256Ignored", Obj("log_base_path", Quoted(std::string(256, 'p'))), 7, 1, 20971520, 10, kstrBase, ""},
    {"BasePathEmptyTaken", Obj("log_base_path", "\"\""), 7, 1, 20971520, 10, "", ""},
    {"BasePathNotText", Obj("log_base_path", "5"), 7, 1, 20971520, 10, "", ""},
    {"DictOf256Ignored", Obj("dict_file", Quoted(std::string(256, 'd'))), 7, 1, 20971520, 10, kstrBase, ""},
    {"DictNotText", Obj("dict_file", "[\"a\"]"), 7, 1, 20971520, 10, kstrBase, ""},
};

// CTempDirTest is already a fixture, so only the parameter interface is added; TestWithParam would
// bring in a second ::testing::Test base.
class CConfigCases : public qkloggertest::CTempDirTest, public ::testing::WithParamInterface<T_CFG_CASE>
{
};

} // namespace

// Even NotJson and TopLevelArray must return 1 with loaded set, so neither tells whether a single
// key was taken from the file.
TEST_P(CConfigCases, ValuesAfterBounds)
{
    const T_CFG_CASE& t = GetParam();
    // A row's generator, when set, takes precedence over strJson.
    const std::string strPath = Write("qklog.json", t.pfnJson ? t.pfnJson() : t.strJson);
    T_LOG_CONFIG tCfg;
    ASSERT_EQ(InitLogConfig(tCfg, strPath.c_str()), 1);
    EXPECT_TRUE(tCfg.loaded);
    EXPECT_EQ(tCfg.save_day, t.nSaveDay);
    EXPECT_EQ(tCfg.thread_num, t.nThreadNum);
    EXPECT_EQ(tCfg.each_logfile_size, t.nFileSize);
    EXPECT_EQ(tCfg.logfile_bak_cnt, t.nBakCnt);
    // strnlen stops at 256 bytes, so a field without a terminating zero fails the comparison, as
    // no expected text is longer than 255.
    EXPECT_EQ(std::string(tCfg.log_base_path, strnlen(tCfg.log_base_path, 256)), t.strBasePath);
    EXPECT_EQ(std::string(tCfg.dict_file, strnlen(tCfg.dict_file, 256)), t.strDict);
    // No row has a log_key_file key, which must leave the state at LOG_KEY_NONE whatever happens
    // to the other keys.
    EXPECT_EQ(tCfg.log_key_state, LOG_KEY_NONE);
}
// The names read like Keys/CConfigCases.ValuesAfterBounds/SizeAtFloor, so one row can be run
// through the test filter.
INSTANTIATE_TEST_SUITE_P(Keys, CConfigCases, ::testing::ValuesIn(kaCfgCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// A refused path is a different outcome from a file that cannot be read: -1 and loaded false,
// against 1 and loaded true in the next test.
TEST(LoadJsonFile, RefusedPathsLeaveTheRecordUnloaded)
{
    for (const std::string& strPath : {std::string(), std::string(1024, 'c')})
    {
        T_LOG_CONFIG tCfg;
        EXPECT_EQ(InitLogConfig(tCfg, strPath.c_str()), -1) << strPath.size();
        EXPECT_FALSE(tCfg.loaded);
        // 0 and not the 1 of a loaded record: a refusal fills in no defaults.
        EXPECT_EQ(tCfg.thread_num, 0);
    }
    T_LOG_CONFIG tCfg;
    EXPECT_EQ(InitLogConfig(tCfg, nullptr), -1);
}

// Calls LoadJsonFile without InitLogConfig to show that a value already in the record outlives a
// file that gives no key. The fields the test does not touch end at their defaults.
TEST(LoadJsonFile, UnreadableFileCountsAsEmptyObject)
{
    T_LOG_CONFIG tCfg;
    tCfg.thread_num = 5;   // no key: the value it has stays, within bounds
    ASSERT_EQ(LoadJsonFile(tCfg, "/nonexistent/qklog.json"), 1);
    EXPECT_TRUE(tCfg.loaded);
    EXPECT_EQ(tCfg.thread_num, 5);
    EXPECT_EQ(tCfg.save_day, 7);
    EXPECT_STREQ(tCfg.log_base_path, "/var/log/qklog/fwlog");
}

// A pipe would block the open and a device never ends: both count as files that cannot be read.
TEST(LoadJsonFile, PipeOrDeviceCountsAsEmptyObject)
{
    // mkfifo fails when the path exists, so the process id keeps test programs running at the same
    // time apart.
    const std::string strPipe = ::testing::TempDir() + "qklog_cfg_pipe_" + std::to_string(::getpid());
    ASSERT_EQ(::mkfifo(strPipe.c_str(), 0600), 0);
    for (const std::string& strPath : {strPipe, std::string("/dev/zero")})
    {
        T_LOG_CONFIG tCfg;
        ASSERT_EQ(InitLogConfig(tCfg, strPath.c_str()), 1) << strPath;
        EXPECT_TRUE(tCfg.loaded);
        EXPECT_EQ(tCfg.thread_num, 1);
        EXPECT_STREQ(tCfg.log_base_path, "/var/log/qklog/fwlog");
    }
    ::unlink(strPipe.c_str());
}

namespace {

// GoogleTest builds a new fixture for each test, so the application starts fresh every time;
// inside one test it is kept across several InitConfig calls.
class CAppConfig : public qkloggertest::CTempDirTest
{
protected:
    CLoggerApp m_oApp;
};

// Fits only an application with no file loaded: the thread number is then 0, while a loaded empty
// object gives 1 in the record.
void ExpectDefaults(const CLoggerApp& oApp)
{
    EXPECT_EQ(oApp.GetSaveDay(), 7);
    EXPECT_EQ(oApp.GetCfgThreadNum(), 0);
    EXPECT_EQ(oApp.GetEachLogfileSize(), 20971520);
    EXPECT_EQ(oApp.GetLogfileBakCnt(), 10);
    EXPECT_STREQ(oApp.GetLogBasePath(), "/var/log/qklog/fwlog");
    EXPECT_STREQ(oApp.GetDictFile(), "");
    EXPECT_EQ(oApp.GetLogKeyState(), LOG_KEY_NONE);
}

} // namespace

TEST_F(CAppConfig, WithoutVariableDefaultsAndNoThreadNumber)
{
    CEnvGuard oEnv("QKLOG_CFG_NAME", nullptr);
    EXPECT_EQ(m_oApp.InitConfig(), 0);
    ExpectDefaults(m_oApp);
    EXPECT_FALSE(m_oApp.IsCfgLoaded());
    // An empty name is no error, whereas a name whose file is absent gives -1, as the next test
    // shows.
    EXPECT_EQ(m_oApp.ReadConfigFile(""), 0);
}

// ReadConfigFile reports the absent file with -1, but InitConfig turns that into a warning and
// returns 0, so a start goes on with the defaults.
TEST_F(CAppConfig, MissingFileKeepsDefaultsAndSaysSo)
{
    CEnvGuard oEnv("QKLOG_CFG_NAME", Path("absent.json").c_str());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(m_oApp.InitConfig(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[WARNING] configuration file [" + Path("absent.json") + "] (QKLOG_CFG_NAME) not found: the defaults are used\n");
    ExpectDefaults(m_oApp);
    EXPECT_FALSE(m_oApp.IsCfgLoaded());
    EXPECT_EQ(m_oApp.ReadConfigFile(Path("absent.json").c_str()), -1);
}

// Loads a file and then reads again without one, on the same application, to show that nothing of
// the first read is left: the thread number goes from 2 back to 0.
TEST_F(CAppConfig, LoadedFileReplacesValues)
{
    const std::string strPath =
        Write("qklog.json", "{\"save_day\":3,\"thread_num\":2,\"log_base_path\":\"/data/fw\",\"dict_file\":\"d.txt\"}");
    {
        CEnvGuard oEnv("QKLOG_CFG_NAME", strPath.c_str());
        ASSERT_EQ(m_oApp.InitConfig(), 0);
    }
    EXPECT_TRUE(m_oApp.IsCfgLoaded());
    EXPECT_EQ(m_oApp.GetCfgFileName(), strPath);
    EXPECT_EQ(m_oApp.GetSaveDay(), 3);
    EXPECT_EQ(m_oApp.GetCfgThreadNum(), 2);
    EXPECT_STREQ(m_oApp.GetLogBasePath(), "/data/fw");
    EXPECT_STREQ(m_oApp.GetDictFile(), "d.txt");

    CEnvGuard oEnv("QKLOG_CFG_NAME", nullptr);   // a later read starts from the defaults
    ASSERT_EQ(m_oApp.InitConfig(), 0);
    ExpectDefaults(m_oApp);
}

// The file exists and is valid, so the length of its name is the only ground for refusal. Unlike
// an absent file this returns -1, and save_day stays 7 instead of 3.
TEST_F(CAppConfig, PathOf1024OrMoreIsRefusedAndSaid)
{
    Write("qklog.json", "{\"save_day\":3}");
    std::string strPath = Dir();
    // Each "/." names the same directory again. The loop ends at 1030 or 1031 characters, and the
    // 11 of "/qklog.json" make it 1041 or 1042, well past the limit. The message shows the first
    // 256 and gives the full length.
    while (strPath.size() < 1030)
        strPath += "/.";
    strPath += "/qklog.json";   // the same file, named too long
    CEnvGuard oEnv("QKLOG_CFG_NAME", strPath.c_str());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(m_oApp.InitConfig(), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ERROR] configuration file [" + strPath.substr(0, 256) + "... (cut: " + std::to_string(strPath.size())
                  + " characters)] (QKLOG_CFG_NAME) refused: its path has 1024 characters or more\n");
    ExpectDefaults(m_oApp);
    EXPECT_FALSE(m_oApp.IsCfgLoaded());
}

namespace {

struct T_BOUND_CASE
{
    const char* pcName;
    // A plain function pointer, so the lambdas in the table must capture nothing. The text is
    // built only when its row runs.
    std::string (*pfnJson)();
    const char* pcRefusal;   // null: loaded
};

void PrintTo(const T_BOUND_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

/// An object of save_day 3, blank-padded to nBytes.
std::string PaddedTo(size_t nBytes)
{
    // The object takes 14 bytes and nBytes must not be smaller, or the unsigned subtraction wraps
    // round. Blanks after the closing brace are valid JSON and leave the value as it is.
    const std::string strObj = "{\"save_day\":3}";
    return strObj + std::string(nBytes - strObj.size(), ' ');
}

/// save_day 3 beside a value nested so that the whole text is nDepth levels deep.
std::string NestedTo(int nDepth)
{
    // The outer object is the first level, so a depth of 16 needs 15 arrays. The innermost holds
    // the text "[{", whose brackets a correct count skips; counting them would make it 18 and
    // refuse the row.
    const size_t n = static_cast<size_t>(nDepth - 1);
    return "{\"save_day\":3,\"deep\":" + std::string(n, '[') + "\"[{\"" + std::string(n, ']') + "}";
}

// The first four rows sit on each limit and one step past it. BracketsInTextsDoNotCount puts 40
// brackets after an escaped quote, still inside the text, and ends a second text with an escaped
// backslash, whose closing quote is a real one. The last two rows fix the order of the tests:
// 500000 brackets pass the size limit and are refused for depth although they are not valid JSON
// either, while two million brackets are refused for size before depth is looked at.
const T_BOUND_CASE kaBoundCases[] = {
    {"OneMebibyte", [] { return PaddedTo(1 << 20); }, nullptr},
    {"OneByteMore", [] { return PaddedTo((1 << 20) + 1); }, "is larger than 1048576 bytes"},
    {"SixteenLevels", [] { return NestedTo(16); }, nullptr},
    {"SeventeenLevels", [] { return NestedTo(17); }, "is nested more than 16 levels deep"},
    {"BracketsInTextsDoNotCount",
     [] { return "{\"save_day\":3,\"t\":\"\\\"" + std::string(40, '[') + "\",\"u\":\"\\\\\"}"; }, nullptr},
    // Nesting deeper than any thread's stack is refused before a parse, not a crash.
    {"HalfMillionUnclosed", [] { return std::string(500000, '['); }, "is nested more than 16 levels deep"},
    {"MillionDeepBesideAKey",
     [] { return "{\"save_day\": 3, \"deep\": " + std::string(1000000, '[') + std::string(1000000, ']') + "}"; },
     "is larger than 1048576 bytes"},
};

// Builds on CAppConfig because the bounds are judged by what InitConfig returns and prints.
class CConfigBounds : public CAppConfig, public ::testing::WithParamInterface<T_BOUND_CASE>
{
};

} // namespace

// Parsing costs many times a file's size: a configuration far beyond what the format needs is
// refused, named with the reason, and ends the start.
TEST_P(CConfigBounds, RefusedBeyondTheBounds)
{
    const T_BOUND_CASE& t = GetParam();
    const std::string strPath = Write("qklog.json", t.pfnJson());
    CEnvGuard oEnv("QKLOG_CFG_NAME", strPath.c_str());
    ::testing::internal::CaptureStderr();
    // The capture ends before the branch because both outcomes check the text: an accepted file
    // must print nothing at all.
    const int nRet = m_oApp.InitConfig();
    const std::string strErr = ::testing::internal::GetCapturedStderr();
    if (!t.pcRefusal)
    {
        EXPECT_EQ(nRet, 0);
        EXPECT_EQ(strErr, "");
        EXPECT_TRUE(m_oApp.IsCfgLoaded());
        // 3 and not the default 7 proves that the file was parsed, not merely let through.
        EXPECT_EQ(m_oApp.GetSaveDay(), 3);
        return;
    }
    EXPECT_EQ(nRet, -1);
    EXPECT_EQ(strErr, "[ERROR] configuration file [" + strPath + "] (QKLOG_CFG_NAME) refused: it " + t.pcRefusal + "\n");
    EXPECT_FALSE(m_oApp.IsCfgLoaded());
    ExpectDefaults(m_oApp);
}
INSTANTIATE_TEST_SUITE_P(Files, CConfigBounds, ::testing::ValuesIn(kaBoundCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// The defaults stand for a text key that is empty, no text or too long; whoever wrote it is told.
TEST_F(CAppConfig, TextKeyNotTakenIsSaid)
{
    struct T_CASE
    {
        std::string strJson;
        std::string strNote;   // empty: nothing said
    };
    // A text of 255 characters and an absent key are accepted without a word; 256 characters, an
    // empty text or another JSON type each bring one warning. For dict_file the note appears
    // although its default is itself an empty text.
    const T_CASE kaCases[] = {
        {Obj("log_base_path", "\"\""), "log_base_path is empty: the default is used"},
        {Obj("log_base_path", "5"), "log_base_path is not a text: the default is used"},
        {Obj("log_base_path", Quoted(std::string(256, 'p'))), "log_base_path is longer than 255 characters: the default is used"},
        {Obj("dict_file", "null"), "dict_file is not a text: the default is used"},
        {Obj("dict_file", "\"\""), "dict_file is empty: the default is used"},
        {Obj("log_base_path", Quoted(std::string(255, 'p'))), ""},
        {"{}", ""},
    };
    for (const T_CASE& t : kaCases)
    {
        // Cut to 40 characters, enough to show the key and the start of its value without printing
        // the long paths.
        SCOPED_TRACE(t.strJson.substr(0, 40));
        const std::string strPath = Write("qklog.json", t.strJson);
        CEnvGuard oEnv("QKLOG_CFG_NAME", strPath.c_str());
        ::testing::internal::CaptureStderr();
        // One application serves all rows, so a note kept from an earlier row would turn up in the
        // next comparison, which covers the whole of stderr.
        EXPECT_EQ(m_oApp.InitConfig(), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  t.strNote.empty() ? "" : "[WARNING] configuration file [" + strPath + "]: " + t.strNote + "\n");
        EXPECT_TRUE(m_oApp.IsCfgLoaded());
    }
}

namespace {

// The same key as text and, below, as bytes; both have to change together, along with the digits
// searched for in KeyIsNeverWrittenToTheLogs. All sixteen bytes differ, so one stored in the wrong
// place shows.
const char kacKeyHex[] = "00112233445566778899aabbccddeeff";
constexpr uint8_t kaucKey[LOG_KEY_LEN] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// What the test puts at the key path; for Missing it creates nothing.
enum class EKeyFile { Text, Missing, Directory, Fifo };

struct T_KEY_CASE
{
    const char* pcName;
    EKeyFile eFile;
    // Written only for EKeyFile::Text.
    std::string strText;
    // Also decides which key bytes StateAndKey expects.
    int nState;
    std::string strWhy;   // why an unusable file was refused
};

void PrintTo(const T_KEY_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

// Blanks and line ends around the digits are dropped, but one between them counts: 16 digits, a
// blank and 16 more are reported as 33 characters, not as a bad digit. Oversized would be a good
// key once trimmed, yet its 232 bytes are refused first, so the 127-byte limit applies to the raw
// file. The reason for Missing is the system's own error text.
const T_KEY_CASE kaKeyCases[] = {
    {"LowerCase", EKeyFile::Text, kacKeyHex, LOG_KEY_LOADED, ""},
    {"UpperCaseWithNewline", EKeyFile::Text, "00112233445566778899AABBCCDDEEFF\n", LOG_KEY_LOADED, ""},
    {"SurroundingBlanks", EKeyFile::Text, " \t00112233445566778899aabbccddeeff\r\n\n", LOG_KEY_LOADED, ""},
    {"ThirtyOneDigits", EKeyFile::Text, std::string(kacKeyHex, 31), LOG_KEY_UNUSABLE,
     "it holds 31 characters where 32 hexadecimal digits are needed"},
    {"ThirtyThreeDigits", EKeyFile::Text, std::string(kacKeyHex) + "0", LOG_KEY_UNUSABLE,
     "it holds 33 characters where 32 hexadecimal digits are needed"},
    {"NotHex", EKeyFile::Text, "00112233445566778899aabbccddeefg", LOG_KEY_UNUSABLE,
     "it holds a character that is not a hexadecimal digit"},
    {"InnerBlank", EKeyFile::Text, "0011223344556677 8899aabbccddeeff", LOG_KEY_UNUSABLE,
     "it holds 33 characters where 32 hexadecimal digits are needed"},
    {"Empty", EKeyFile::Text, "", LOG_KEY_UNUSABLE, "it is empty"},
    {"OnlyBlanks", EKeyFile::Text, " \n\t\n", LOG_KEY_UNUSABLE, "it is empty"},
    {"Oversized", EKeyFile::Text, std::string(kacKeyHex) + std::string(200, ' '), LOG_KEY_UNUSABLE,
     "it is longer than 127 bytes: a key is 32 hexadecimal digits"},
    {"Missing", EKeyFile::Missing, "", LOG_KEY_UNUSABLE, "No such file or directory"},
    {"Directory", EKeyFile::Directory, "", LOG_KEY_UNUSABLE, "it is a directory"},
    {"Fifo", EKeyFile::Fifo, "", LOG_KEY_UNUSABLE, "it is not a regular file"},
};

class CKeyCases : public qkloggertest::CTempDirTest, public ::testing::WithParamInterface<T_KEY_CASE>
{
};

} // namespace

// InitLogConfig returns 1 for an unusable key file as well; the trouble shows only in
// log_key_state and log_key_why, which the caller has to look at.
TEST_P(CKeyCases, StateAndKey)
{
    const T_KEY_CASE& t = GetParam();
    const std::string strKey = Path("log.key");
    if (t.eFile == EKeyFile::Text)
    {
        Write("log.key", t.strText);
        // Sets the mode outright so that the result does not depend on the umask of whoever runs
        // the tests.
        ASSERT_EQ(::chmod(strKey.c_str(), 0600), 0);
    }
    if (t.eFile == EKeyFile::Directory)
    {
        ASSERT_EQ(::mkdir(strKey.c_str(), 0700), 0);
    }
    if (t.eFile == EKeyFile::Fifo)
    {
        // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang
        // the test instead of failing it.
        ASSERT_EQ(::mkfifo(strKey.c_str(), 0600), 0);
    }
    const std::string strCfg = Write("qklog.json", Obj("log_key_file", Quoted(strKey)));

    T_LOG_CONFIG tCfg;
    ASSERT_EQ(InitLogConfig(tCfg, strCfg.c_str()), 1);
    EXPECT_EQ(tCfg.log_key_state, t.nState);
    EXPECT_EQ(tCfg.log_key_why, t.strWhy);
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(tCfg.notes.empty()) << tCfg.notes.front();
    EXPECT_EQ(std::string(tCfg.log_key_file), strKey);
    const uint8_t aucZero[LOG_KEY_LEN] = {};
    // After a refusal no part of the key may remain: NotHex goes wrong only at its last digit,
    // after fifteen good bytes.
    EXPECT_EQ(std::memcmp(tCfg.log_key, t.nState == LOG_KEY_LOADED ? kaucKey : aucZero, LOG_KEY_LEN), 0);
}
INSTANTIATE_TEST_SUITE_P(KeyFile, CKeyCases, ::testing::ValuesIn(kaKeyCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// Only a configuration without the key means the built-in key: any value that names no usable file
// (an empty text or no text at all included) is an unusable key file, never replaced in silence.
TEST_F(CAppConfig, KeyFileAbsentMeansBuiltInKeyAndAnyOtherValueAFile)
{
    T_LOG_CONFIG tNone;
    ASSERT_EQ(InitLogConfig(tNone, Write("qklog.json", "{}").c_str()), 1);
    EXPECT_EQ(tNone.log_key_state, LOG_KEY_NONE);
    // The first of each pair is raw JSON, so "12" is a number and "\"\"" an empty text. The last
    // one is a single character over the limit of 255.
    const std::pair<std::string, std::string> kaUnusable[] = {
        {"\"\"", "it is named by an empty text"},
        {"12", "it is named by a value that is no text"},
        {"null", "it is named by a value that is no text"},
        {"[\"/k\"]", "it is named by a value that is no text"},
        {Quoted(std::string(256, 'k')), "its path is longer than 255 characters"},
    };
    for (const auto& [strValue, strWhy] : kaUnusable)
    {
        T_LOG_CONFIG tCfg;
        // The file is overwritten each round, but the record is new, so no state or reason carries
        // over.
        ASSERT_EQ(InitLogConfig(tCfg, Write("qklog.json", Obj("log_key_file", strValue)).c_str()), 1);
        EXPECT_EQ(tCfg.log_key_state, LOG_KEY_UNUSABLE) << strValue;
        EXPECT_EQ(tCfg.log_key_why, strWhy) << strValue;
    }
}

// A file that gives no key at all (one bad number, a text that is not JSON) is said: its author
// would otherwise find the logs under the default base.
TEST_F(CAppConfig, AFileNotUsedIsSaid)
{
    // 1e309 is beyond the range of a double and makes the whole text invalid, so the good
    // log_base_path beside it is lost too. Compare 1e30 in kaCfgCases, which a double can hold:
    // there only that one key falls back. "[1, 2]" is valid JSON but has no keys to offer.
    const std::pair<std::string, std::string> kaCases[] = {
        {"{\"save_day\": 1e309, \"log_base_path\": \"/tmp/x\"}", "it is not valid JSON"},
        {"{\"save_day\": 3", "it is not valid JSON"},
        {"[1, 2]", "it is not a JSON object"},
        {"", "it is empty"},
    };
    for (const auto& [strText, strWhy] : kaCases)
    {
        const std::string strCfg = Write("qklog.json", strText);
        CEnvGuard oEnv("QKLOG_CFG_NAME", strCfg.c_str());
        ::testing::internal::CaptureStderr();
        // The file is given up, not the start: the result is 0, in contrast to a file over the
        // size or depth limit.
        EXPECT_EQ(m_oApp.InitConfig(), 0) << strText;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "[WARNING] configuration file [" + strCfg + "]: not used (" + strWhy + "): every key takes its default\n")
            << strText;
        EXPECT_STREQ(m_oApp.GetLogBasePath(), "/var/log/qklog/fwlog");
    }
}

// The one key without a fallback: where a bad log_base_path costs a warning, a bad key file makes
// InitConfig return -1.
TEST_F(CAppConfig, UnusableKeyFileFailsTheConfiguration)
{
    const std::string strKey = Write("log.key", std::string(kacKeyHex, 30));
    const std::string strCfg = Write("qklog.json", Obj("log_key_file", Quoted(strKey)));
    CEnvGuard oEnv("QKLOG_CFG_NAME", strCfg.c_str());
    int nRet = 0;
    ::testing::internal::CaptureStderr();
    // Both streams are captured around one call, since stdout gets the general message and stderr
    // the exact reason, here the count of 30.
    const std::string strOut = CaptureStdout([&] { nRet = m_oApp.InitConfig(); });
    EXPECT_EQ(nRet, -1);
    EXPECT_EQ(strOut, "[ERROR] log key file [" + strKey +
                          "] cannot be used: a readable file of 32 hexadecimal digits is needed.\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[ERROR] log key file [" + strKey + "] cannot be used: it holds 30 characters where 32 hexadecimal "
              "digits are needed\n");
    // The state can still be read after the failure, so a caller can tell this cause from the
    // others.
    EXPECT_EQ(m_oApp.GetLogKeyState(), LOG_KEY_UNUSABLE);
}

TEST_F(CAppConfig, KeyIsNeverWrittenToTheLogs)
{
    const std::string strKey = Write("log.key", kacKeyHex);
    const std::string strCfg = Write("qklog.json", Obj("log_key_file", Quoted(strKey)));
    CEnvGuard oEnv("QKLOG_CFG_NAME", strCfg.c_str());
    qktools::CBrelinLog4Cxx* pLog = qktools::CLog4CxxManager::GetInstance()->GetDefaultLogger();
    ASSERT_NE(pLog, nullptr);
    // The lowest level lets the most messages through, which is what gives the search for key
    // digits its worth.
    pLog->SetLevel(qktools::TRACE);
    int nRet = -1;
    const std::string strOut = CaptureStdout([&] { nRet = m_oApp.InitConfig(); });
    // The logger belongs to the manager's shared instance and outlives this test, so its level is
    // set again before any check.
    pLog->SetLevel(6);
    EXPECT_EQ(nRet, 0);
    // Guards the two searches below, which would also succeed on an empty capture.
    EXPECT_NE(strOut.find("LoadJsonFile end"), std::string::npos) << "messages were not captured";
    // These digits are bytes 8 to 11 of the key, so a dump of the whole key or of any stretch
    // covering them is found, in lower or upper case.
    EXPECT_EQ(strOut.find("8899aabb"), std::string::npos);
    EXPECT_EQ(strOut.find("8899AABB"), std::string::npos);
    EXPECT_EQ(m_oApp.GetLogKeyState(), LOG_KEY_LOADED);
    // Shows that the key really was read, so its absence from the output is not due to a failed
    // load.
    EXPECT_EQ(std::memcmp(m_oApp.GetLogKey(), kaucKey, LOG_KEY_LEN), 0);
    EXPECT_EQ(m_oApp.GetLogKeyFile(), strKey);
}

// Results are negative errno values. A null or empty name counts as a bad argument, and so does a
// directory, which gives -EINVAL and not -EISDIR; only the absent file has a code of its own here.
TEST(LoadLogKeyFile, ErrorCodes)
{
    uint8_t aucKey[LOG_KEY_LEN];
    EXPECT_EQ(LoadLogKeyFile(nullptr, aucKey), -EINVAL);
    EXPECT_EQ(LoadLogKeyFile("", aucKey), -EINVAL);
    EXPECT_EQ(LoadLogKeyFile("/nonexistent/log.key", aucKey), -ENOENT);
    EXPECT_EQ(LoadLogKeyFile("/", aucKey), -EINVAL);
}
