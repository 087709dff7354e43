#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "LoggerTestUtil.h"
#include "db/db_dict_info.h"
#include "logger_signal.h"

namespace {

/// The variables of a record as "type:length:text" items joined by '|'.
std::string VarsText(const T_DICT_INFO& tInfo)
{
    std::string str;
    for (const T_DICT_VAR& tVar : tInfo.vecVar)
    {
        if (!str.empty())
            str += '|';
        str += std::to_string(tVar.nVarType) + ":" + std::to_string(tVar.nVarLen) + ":"
               + std::string(DictVarText(tInfo, tVar));
    }
    return str;
}

class CDictTest : public qkloggertest::CTempDirTest
{
protected:
    void SetUp() override
    {
        qkloggertest::CTempDirTest::SetUp();
        m_oDict.Init();
    }
    void TearDown() override
    {
        m_oDict.DeInit();
        qkloggertest::CTempDirTest::TearDown();
    }
    bool Load(const std::string& strText) { return m_oDict.ParseDict(Write("dict.txt", strText).c_str()); }
    size_t Count() { return m_oDict.Size(); }

    CDictInfoOper m_oDict;
};

struct T_DICT_LINE_CASE
{
    const char* pcName;
    std::string strLine;   // one line of the file, its newline added by the test
    bool bAccepted;
    uint32_t nId;
    std::string strText;
    std::string strVars;
};

const std::string kstrText1024(1024, 'a');
const std::string kstrText1025(1025, 'a');

const T_DICT_LINE_CASE kaDictLines[] = {
    {"PlainText", "12 5 hello", true, 12, "hello", "9:0:hello"},
    {"IntAndTail", "7 11 value=%d ok", true, 7, "value=%d ok", "0:4:value=|9:0: ok"},
    {"LongHexStringTail", "8 9 a%llxb%sc", true, 8, "a%llxb%sc", "5:8:a|8:0:b|9:0:c"},
    {"PercentPercentLiteral", "9 6 50%% x", true, 9, "50%% x", "9:0:50%% x"},
    {"WidthIsLiteral", "3 4 %08x", true, 3, "%08x", "9:0:%08x"},
    {"TrailingPercentDropped", "5 3 ab%", true, 5, "ab%", "9:0:ab"},
    {"TrailingLongDropped", "5 5 ab%ll", true, 5, "ab%ll", "9:0:ab"},
    {"HexId", "0x10 3 abc", true, 16, "abc", "9:0:abc"},
    {"BinaryLength", "6 0b11 abc", true, 6, "abc", "9:0:abc"},
    {"OtherIdTextIsZero", "abc 2 hi", true, 0, "hi", "9:0:hi"},
    {"LeadingSpaceSkipped", "  \t21 2 hi", true, 21, "hi", "9:0:hi"},
    {"TabEscape", "4 4 a\\tb", true, 4, "a \tb", "9:0:a \tb"},
    {"SecondBackslashEscapes", "4 3 \\\\n", true, 4, "  \n", "9:0:  \n"},
    {"OtherEscapeKept", "4 2 \\q", true, 4, " q", "9:0: q"},
    {"AllConversions", "1 27 %d%x%X%u%c%lld%llX%llu%f%s!", true, 1, "%d%x%X%u%c%lld%llX%llu%f%s!",
     "0:4:|1:4:|1:4:|2:4:|3:4:|4:8:|5:8:|6:8:|7:8:|8:0:|9:0:!"},
    {"LongForms", "1 13 %ld%lx%lX%lu.", true, 1, "%ld%lx%lX%lu.", "0:4:|1:4:|1:4:|2:4:|9:0:."},
    {"NotConversions", "1 11 %lc%lf%ls%q", true, 1, "%lc%lf%ls%q", "9:0:%lc%lf%ls%q"},
    {"ConversionLast", "2 4 n=%u", true, 2, "n=%u", "2:4:n="},
    {"LongestToken", "0x0000000000000000000000000000c 1 z", true, 12, "z", "9:0:z"},
    {"TextOf1024", "77 1024 " + kstrText1024, true, 77, kstrText1024, "9:0:" + kstrText1024},
    {"LengthTooLarge", "12 6 hello", false, 0, "", ""},
    {"LengthTooSmall", "12 4 hello", false, 0, "", ""},
    {"TwoBlanks", "12  5 hello", false, 0, "", ""},
    {"DeclaredZero", "12 0 ", false, 0, "", ""},
    {"IdOnly", "12", false, 0, "", ""},
    {"IdAndBlank", "12 ", false, 0, "", ""},
    {"IdAndLength", "12 5", false, 0, "", ""},
    {"BlankLine", "", false, 0, "", ""},
    {"TokenOf32", "0x00000000000000000000000000000c 1 z", false, 0, "", ""},
    {"TextOf1025", "77 1025 " + kstrText1025, false, 0, "", ""},
    {"NegativeLength", "7 -1 x", false, 0, "", ""},
};

void PrintTo(const T_DICT_LINE_CASE& tCase, std::ostream* pOut)
{
    *pOut << tCase.pcName;
}

class CDictLineTest : public CDictTest, public ::testing::WithParamInterface<T_DICT_LINE_CASE>
{
};

} // namespace

TEST_P(CDictLineTest, DefinesWhatTheLineSays)
{
    const T_DICT_LINE_CASE& tCase = GetParam();
    ASSERT_TRUE(Load(tCase.strLine + "\n"));
    if (!tCase.bAccepted)
    {
        EXPECT_EQ(Count(), 0u);
        return;
    }
    ASSERT_EQ(Count(), 1u);
    const T_DICT_INFO* pInfo = m_oDict.GetDictInfo(tCase.nId);
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->nDictLen, static_cast<int32_t>(tCase.strText.size()));
    EXPECT_EQ(std::string(pInfo->szDictText), tCase.strText);
    EXPECT_EQ(VarsText(*pInfo), tCase.strVars);
    EXPECT_EQ(pInfo->nVarNum, static_cast<int32_t>(pInfo->vecVar.size()));
}

INSTANTIATE_TEST_SUITE_P(Lines, CDictLineTest, ::testing::ValuesIn(kaDictLines),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CDictTest, FirstDefinitionOfAnIdWins)
{
    ASSERT_TRUE(Load("3 5 first\n3 6 second\n4 5 other\n"));
    EXPECT_EQ(Count(), 2u);
    ASSERT_NE(m_oDict.GetDictInfo(3), nullptr);
    EXPECT_STREQ(m_oDict.GetDictInfo(3)->szDictText, "first");
    T_DICT_INFO tAgain;
    tAgain.nID = 4;
    EXPECT_FALSE(m_oDict.AddDictInfo(&tAgain));
}

TEST_F(CDictTest, IdsAreUnsigned)
{
    ASSERT_TRUE(Load("0xFFFFFFFF 2 hi\n"));
    ASSERT_NE(m_oDict.GetDictInfo(0xFFFFFFFFu), nullptr);
    EXPECT_STREQ(m_oDict.GetDictInfo(0xFFFFFFFFu)->szDictText, "hi");
}

TEST_F(CDictTest, BadLinesAreSkippedAndTheRestLoads)
{
    ASSERT_TRUE(Load("1 2 ok\n\nnonsense\n2 9 short\n3 2 ok\n"));
    EXPECT_EQ(Count(), 2u);
    EXPECT_TRUE(m_oDict.IsExist(1));
    EXPECT_TRUE(m_oDict.IsExist(3));
}

TEST_F(CDictTest, LastLineWithoutNewlineLosesItsLastCharacter)
{
    ASSERT_TRUE(Load("1 2 ok\n2 5 hellox"));
    ASSERT_NE(m_oDict.GetDictInfo(2), nullptr);
    EXPECT_STREQ(m_oDict.GetDictInfo(2)->szDictText, "hello");
}

namespace {

struct T_LAST_LINE_CASE
{
    const char* pcName;
    std::string strLast;   // the file's last line, as it stands (newline or not)
    const char* pcText;    // what id 2 defines, or null: no record
};

void PrintTo(const T_LAST_LINE_CASE& tCase, std::ostream* pOut)
{
    *pOut << tCase.pcName;
}

const T_LAST_LINE_CASE kaLastLines[] = {
    {"Plain", "2 5 hellox", "hello"},
    {"LeadingBlanks", "  2 5 hellox", "hello"},
    {"LeadingTab", "\t2 5 hellox", "hello"},
    {"FinalBlank", " 2 5 hello ", "hello"},
    {"FinalBackslashGoesBeforeEscapes", " 2 5 hello\\", "hello"},
    {"EscapeBeforeTheFinalCharacter", " 2 7 hello\\nx", "hello \n"},
    {"WithNewline", "  2 5 hello\n", "hello"},
    {"LeadingBlanksWithoutTheCharacterToLose", "  2 5 hello", nullptr},
    {"OneCharacter", "2", nullptr},
    {"BlanksOnly", "   ", nullptr},
};

class CLastLineTest : public CDictTest, public ::testing::WithParamInterface<T_LAST_LINE_CASE>
{
};

} // namespace

// The last character of a line is its newline, or the last character of a last line without one,
// wherever the line begins.
TEST_P(CLastLineTest, LosesItsLastCharacter)
{
    const T_LAST_LINE_CASE& tCase = GetParam();
    ASSERT_TRUE(Load("1 2 ok\n" + tCase.strLast));
    EXPECT_TRUE(m_oDict.IsExist(1));
    const T_DICT_INFO* pInfo = m_oDict.GetDictInfo(2);
    if (tCase.pcText == nullptr)
    {
        EXPECT_EQ(pInfo, nullptr) << pInfo->szDictText;
        EXPECT_EQ(Count(), 1u);
        return;
    }
    ASSERT_NE(pInfo, nullptr);
    EXPECT_STREQ(pInfo->szDictText, tCase.pcText);
    EXPECT_EQ(Count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Dict, CLastLineTest, ::testing::ValuesIn(kaLastLines),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CDictTest, OverlongLineIsSkippedWhole)
{
    // The line reader takes 4,095 characters at a time; what follows them must not become a record.
    const std::string strHead = "1 5000 ";
    const std::string strLong = strHead + std::string(4095 - strHead.size(), 'a') + "77 2 ok";
    ASSERT_TRUE(Load(strLong + "\n5 2 hi\n"));
    EXPECT_EQ(m_oDict.GetDictInfo(1), nullptr);
    EXPECT_EQ(m_oDict.GetDictInfo(77), nullptr);
    ASSERT_NE(m_oDict.GetDictInfo(5), nullptr);
    EXPECT_EQ(Count(), 1u);
}

TEST_F(CDictTest, LongLiteralsInALongLineNeverOverrun)
{
    // Texts of 1,025 to 4,000 characters, with and without conversions: each line is refused.
    for (const size_t nLen : {1025u, 2048u, 4000u})
    {
        std::string strText(nLen, 'x');
        strText.replace(nLen / 2, 2, "%d");
        ASSERT_TRUE(Load("9 " + std::to_string(nLen) + " " + strText + "\n10 2 ok\n"));
        EXPECT_FALSE(m_oDict.IsExist(9)) << nLen;
        EXPECT_TRUE(m_oDict.IsExist(10)) << nLen;
    }
}

// A NUL is no text: its line is skipped, and only it.
TEST_F(CDictTest, LineWithANulIsSkippedAlone)
{
    ASSERT_TRUE(Load(std::string("1 3 o\0k\n2 2 ok\n", 15)));
    EXPECT_FALSE(m_oDict.IsExist(1));
    EXPECT_TRUE(m_oDict.IsExist(2));
}

namespace {

/// A dictionary whose storage runs out after a number of blocks.
class CShortOfMemoryDict : public CDictInfoOper
{
public:
    explicit CShortOfMemoryDict(int nBlocks) : m_nBlocks(nBlocks) {}

protected:
    std::unique_ptr<char[]> NewBlock(size_t nBytes) override
    {
        if (m_nBlocks-- <= 0)
            throw std::bad_alloc();
        return CDictInfoOper::NewBlock(nBytes);
    }

private:
    int m_nBlocks;
};

} // namespace

// Memory that runs out half-way leaves no dictionary at all, and says why: a part of one would
// decode some records and leave the others as bare ids without a word.
TEST_F(CDictTest, DictionaryThatDoesNotFitIsNotLoadedInPart)
{
    std::string strText;
    for (int n = 1; n <= 1500; ++n)   // 1,000 characters each: more than one block of storage
        strText += std::to_string(n) + " 1000 " + std::string(998, 'x') + "%d\n";
    const std::string strPath = Write("big.txt", strText);
    CShortOfMemoryDict oDict(1);
    oDict.Init();
    EXPECT_FALSE(oDict.ParseDict(strPath.c_str()));
    EXPECT_TRUE(oDict.IsOutOfMemory());
    EXPECT_EQ(oDict.GetLastError(), "cannot be loaded whole: out of memory");
    EXPECT_EQ(oDict.Size(), 0u);
    EXPECT_EQ(oDict.GetDictInfo(1), nullptr);

    CShortOfMemoryDict oEnough(64);
    oEnough.Init();
    EXPECT_TRUE(oEnough.ParseDict(strPath.c_str()));
    EXPECT_EQ(oEnough.Size(), 1500u);
}

namespace {

/// A dictionary that notes the threads its storage is taken from.
class CThreadNotingDict : public CDictInfoOper
{
public:
    size_t Threads()
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_setThreads.size();
    }
    size_t Blocks()
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_nBlocks;
    }

protected:
    std::unique_ptr<char[]> NewBlock(size_t nBytes) override
    {
        {
            std::lock_guard<std::mutex> lk(m_mtx);
            m_setThreads.insert(std::this_thread::get_id());
            ++m_nBlocks;
        }
        return CDictInfoOper::NewBlock(nBytes);
    }

private:
    std::mutex m_mtx;
    std::set<std::thread::id> m_setThreads;
    size_t m_nBlocks = 0;
};

/// A large dictionary file and the texts it defines by id.
struct T_LARGE_DICT
{
    std::string strText;
    std::map<uint32_t, std::string> mapExpect;

    void Add(uint32_t nId, const std::string& strRecord)
    {
        strText += std::to_string(nId) + " " + std::to_string(strRecord.size()) + " " + strRecord + "\n";
        mapExpect[nId] = strRecord;
    }
};

/// Lines of every kind and length: a long text, an overlong line, a rejected one, an id defined far
/// before, wherever the stretches meet.
T_LARGE_DICT MixedLines()
{
    T_LARGE_DICT t;
    for (uint32_t n = 1; t.strText.size() < 12U << 20; ++n)
    {
        if (n % 13 == 0)
            t.strText += std::to_string(n) + " 5000 " + std::string(5000, 'z') + "\n";   // overlong: skipped
        else if (n % 11 == 5)
            t.strText += "x" + std::to_string(n) + "\n";   // no record
        else if (n % 7 == 3 && t.mapExpect.count(n - 6000) != 0)
            t.strText += std::to_string(n - 6000) + " 5 later\n";   // defined some MiB before
        else
            t.Add(n, "rec " + std::to_string(n) + " %d " + std::string(n * 37 % 1000, 'a'));
    }
    // The last part's last line, indented and without a newline, loses its last character too.
    t.strText += "  99999999 4 %d xy";
    t.mapExpect[99999999] = "%d x";
    return t;
}

/// Lines of one length, as many as a multiple of 1..8: every stretch begins exactly at a line.
T_LARGE_DICT LinesOfOneLength()
{
    T_LARGE_DICT t;
    constexpr size_t knLine = 128;
    for (uint32_t n = 1; n <= 840 * 100; ++n)
    {
        // "<id> <3 digits> <text>\n": the text takes what the id leaves of the line.
        const size_t nText = knLine - std::to_string(n).size() - 6;
        t.Add(n, "%d " + std::string(nText - 3, 'b'));
    }
    return t;
}

struct T_LARGE_DICT_CASE
{
    const char* pcName;
    T_LARGE_DICT (*pfnMake)();
};

const T_LARGE_DICT_CASE kaLargeDicts[] = {{"MixedLines", MixedLines}, {"LinesOfOneLength", LinesOfOneLength}};

class CLargeDictTest : public qkloggertest::CTempDirTest, public ::testing::WithParamInterface<T_LARGE_DICT_CASE>
{
};

} // namespace

// A large file is read by several threads, each the lines that begin in its stretch of the file:
// no line is lost where the stretches meet, and of two definitions of an id in different stretches
// the first still wins.
TEST_P(CLargeDictTest, FileReadSideBySideIsTheFileReadLineByLine)
{
    const T_LARGE_DICT t = GetParam().pfnMake();
    const std::string strPath = Write("big.txt", t.strText);
    CThreadNotingDict oDict;
    oDict.Init();
    ASSERT_TRUE(oDict.ParseDict(strPath.c_str())) << oDict.GetLastError();
    if (std::thread::hardware_concurrency() > 1)
    {
        EXPECT_GT(oDict.Threads(), 1u) << "read by one thread only";
    }
    EXPECT_EQ(oDict.Size(), t.mapExpect.size());
    size_t nWrong = 0;
    for (const auto& [nId, pInfo] : oDict.GetDictMap())
    {
        const auto it = t.mapExpect.find(nId);
        if ((it == t.mapExpect.end() || it->second != pInfo->szDictText || pInfo->nVarNum != 2) && ++nWrong <= 4)
            ADD_FAILURE() << "id " << nId << ": " << pInfo->szDictText;
    }
    EXPECT_EQ(nWrong, 0u) << "records not as the file defines them";
}
INSTANTIATE_TEST_SUITE_P(Dict, CLargeDictTest, ::testing::ValuesIn(kaLargeDicts),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

struct T_REPEATED_IDS_CASE
{
    const char* pcName;
    uint32_t nIds;   // ids 0 .. nIds - 1, cycled
};

void PrintTo(const T_REPEATED_IDS_CASE& tCase, std::ostream* pOut)
{
    *pOut << tCase.pcName;
}

const T_REPEATED_IDS_CASE kaRepeatedIds[] = {{"OneIdRepeated", 1}, {"TenIdsCycled", 10}};

class CRepeatedIdsTest : public qkloggertest::CTempDirTest, public ::testing::WithParamInterface<T_REPEATED_IDS_CASE>
{
};

} // namespace

// Later definitions are rejected as the file is read, in every part: a file of a few ids defined
// again and again takes the storage of those few records, and the first definition still wins.
TEST_P(CRepeatedIdsTest, StorageFollowsTheRecordsKept)
{
    const uint32_t nIds = GetParam().nIds;
    const std::string strTail(35, '.');
    std::string strText;
    for (uint32_t n = 0; strText.size() < 9U << 20; ++n)   // read in two parts or more
        strText += std::to_string(n % nIds) + " 40 " + (n < nIds ? "first" : "later") + strTail + "\n";
    const std::string strPath = Write("repeated.txt", strText);
    CThreadNotingDict oDict;
    oDict.Init();
    ASSERT_TRUE(oDict.ParseDict(strPath.c_str())) << oDict.GetLastError();
    if (std::thread::hardware_concurrency() > 1)
    {
        EXPECT_GT(oDict.Threads(), 1u) << "read by one thread only";
    }
    EXPECT_EQ(oDict.Size(), nIds);
    for (uint32_t nId = 0; nId < nIds; ++nId)
    {
        ASSERT_NE(oDict.GetDictInfo(nId), nullptr) << nId;
        EXPECT_EQ(oDict.GetDictInfo(nId)->szDictText, "first" + strTail) << nId;
    }
    // Each part keeps a block of records and one of texts; kept, the 210,000 lines would take 18.
    EXPECT_LE(oDict.Blocks(), 2 * oDict.Threads());
}

INSTANTIATE_TEST_SUITE_P(Dict, CRepeatedIdsTest, ::testing::ValuesIn(kaRepeatedIds),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

namespace {

/// What the readers of the parts after the first meet.
enum E_PART_FAULT
{
    FAULT_OUT_OF_MEMORY,     // no storage
    FAULT_READ_ERROR,        // the file cannot be read
    FAULT_FILE_GROWS,        // the file grows past the bound while it is read
    FAULT_OTHER_EXCEPTION,   // anything else thrown
};

/// A dictionary whose fault strikes on every thread but the caller's, which reads the first part.
class CLaterPartFaultDict : public CDictInfoOper
{
public:
    CLaterPartFaultDict(E_PART_FAULT eFault, std::string strPath) : m_eFault(eFault), m_strPath(std::move(strPath)) {}
    bool Struck() const { return m_bStruck; }

protected:
    std::unique_ptr<char[]> NewBlock(size_t nBytes) override
    {
        if (Later() && m_eFault == FAULT_OUT_OF_MEMORY)
        {
            m_bStruck = true;
            throw std::bad_alloc();
        }
        if (Later() && m_eFault == FAULT_OTHER_EXCEPTION)
        {
            m_bStruck = true;
            throw std::runtime_error("no block today");
        }
        return CDictInfoOper::NewBlock(nBytes);
    }
    ssize_t ReadAt(int nFd, char* pcBuf, size_t nBytes, uint64_t nAt) override
    {
        if (Later() && m_eFault == FAULT_READ_ERROR)
        {
            m_bStruck = true;
            errno = EIO;
            return -1;
        }
        // Sparse: it costs no disk.
        if (Later() && m_eFault == FAULT_FILE_GROWS && !m_bStruck.exchange(true))
        {
            EXPECT_EQ(::truncate(m_strPath.c_str(), DICT_FILE_MAX + 1), 0) << std::strerror(errno);
        }
        return CDictInfoOper::ReadAt(nFd, pcBuf, nBytes, nAt);
    }

private:
    bool Later() const { return std::this_thread::get_id() != m_idCaller; }

    const E_PART_FAULT m_eFault;
    const std::string m_strPath;
    const std::thread::id m_idCaller = std::this_thread::get_id();
    std::atomic<bool> m_bStruck{false};
};

struct T_PART_FAULT_CASE
{
    const char* pcName;
    E_PART_FAULT eFault;
    const char* pcWhy;
    bool bOutOfMemory;
};

void PrintTo(const T_PART_FAULT_CASE& tCase, std::ostream* pOut)
{
    *pOut << tCase.pcName;
}

const T_PART_FAULT_CASE kaPartFaults[] = {
    {"OutOfMemory", FAULT_OUT_OF_MEMORY, "cannot be loaded whole: out of memory", true},
    {"ReadError", FAULT_READ_ERROR, "cannot be read: Input/output error", false},
    {"FileGrowsPastTheBound", FAULT_FILE_GROWS, "is larger than 67108864 bytes", false},
    {"OtherException", FAULT_OTHER_EXCEPTION, "could not be read", false},
};

class CLaterPartFaultTest : public CDictTest, public ::testing::WithParamInterface<T_PART_FAULT_CASE>
{
};

} // namespace

// A fault in any part of a file read side by side fails the whole load, as one in the first
// does: part of a dictionary would leave some records bare ids without a word. A reader's
// exception ends its part, never the process.
TEST_P(CLaterPartFaultTest, NothingIsLoadedAndTheCauseSaid)
{
    if (std::thread::hardware_concurrency() < 2)
        GTEST_SKIP() << "one processor: the file is read in one part";
    std::string strText;
    for (uint32_t n = 1; strText.size() < (17U << 20) / 2; ++n)   // two parts of 4 MiB or more
        strText += std::to_string(n) + " 100 %d" + std::string(98, 'c') + "\n";
    const std::string strPath = Write("parts.txt", strText);
    CLaterPartFaultDict oDict(GetParam().eFault, strPath);
    oDict.Init();
    ASSERT_TRUE(oDict.ParseDict(Write("small.txt", "7 2 ok\n").c_str()));   // one part: no fault
    EXPECT_FALSE(oDict.ParseDict(strPath.c_str()));
    ASSERT_TRUE(oDict.Struck()) << "no part was read apart from the first";
    EXPECT_EQ(oDict.GetLastError(), GetParam().pcWhy);
    EXPECT_EQ(oDict.IsOutOfMemory(), GetParam().bOutOfMemory);
    EXPECT_EQ(oDict.Size(), 0u);
    EXPECT_EQ(oDict.GetDictInfo(1), nullptr) << "the first part's records were kept";
    EXPECT_EQ(oDict.GetDictInfo(7), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Dict, CLaterPartFaultTest, ::testing::ValuesIn(kaPartFaults),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST_F(CDictTest, FailedLoadKeepsTheDictionary)
{
    ASSERT_TRUE(Load("1 2 ok\n"));
    EXPECT_FALSE(m_oDict.ParseDict(Path("missing.txt").c_str()));
    EXPECT_FALSE(m_oDict.ParseDict(""));
    EXPECT_FALSE(m_oDict.ParseDict(nullptr));
    EXPECT_TRUE(m_oDict.IsExist(1));
}

namespace {

enum E_DICT_FILE
{
    DICT_AT_PATH,        // pcPath as it stands
    DICT_FIFO,           // a pipe nobody writes to: opening it for reading would block
    DICT_DIRECTORY,      // the test's directory
    DICT_OVER_BOUND,     // a sparse file one byte over the bound
};

struct T_REFUSED_DICT_CASE
{
    const char* pcName;
    E_DICT_FILE eFile;
    const char* pcPath;
    std::string strWhy;
};

void PrintTo(const T_REFUSED_DICT_CASE& tCase, std::ostream* pOs) { *pOs << tCase.pcName; }

const T_REFUSED_DICT_CASE kaRefusedDicts[] = {
    {"DeviceThatNeverEnds", DICT_AT_PATH, "/dev/zero", "is not a regular file"},
    {"Pipe", DICT_FIFO, "", "is not a regular file"},
    {"Directory", DICT_DIRECTORY, "", "is not a regular file"},
    {"LargerThanTheBound", DICT_OVER_BOUND, "", "is larger than 67108864 bytes"},
    {"Missing", DICT_AT_PATH, "/nonexistent/dict.txt", "does not exist"},
};

class CRefusedDictTest : public CDictTest, public ::testing::WithParamInterface<T_REFUSED_DICT_CASE>
{
};

} // namespace

// Only a regular file of bounded size is read: anything else is refused at once, and the
// dictionary already loaded stays.
TEST_P(CRefusedDictTest, RefusedAndTheDictionaryKept)
{
    ASSERT_TRUE(Load("1 2 ok\n"));
    std::string strPath = GetParam().pcPath;
    switch (GetParam().eFile)
    {
    case DICT_FIFO:
        strPath = Path("dict.fifo");
        ASSERT_EQ(::mkfifo(strPath.c_str(), 0600), 0);
        break;
    case DICT_DIRECTORY: strPath = Dir(); break;
    case DICT_OVER_BOUND:
        strPath = Write("big.txt", "1 2 ab\n");
        ASSERT_EQ(::truncate(strPath.c_str(), DICT_FILE_MAX + 1), 0);
        break;
    case DICT_AT_PATH: break;
    }
    EXPECT_FALSE(m_oDict.ParseDict(strPath.c_str()));
    EXPECT_EQ(m_oDict.GetLastError(), GetParam().strWhy);
    EXPECT_TRUE(m_oDict.IsExist(1));
    EXPECT_TRUE(Load("2 2 ok\n"));
    EXPECT_EQ(m_oDict.GetLastError(), "");
}

INSTANTIATE_TEST_SUITE_P(Dict, CRefusedDictTest, ::testing::ValuesIn(kaRefusedDicts),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// The stop request is process-wide and never withdrawn: it is made in a child of the test.
TEST_F(CDictTest, StopRequestEndsTheLoad)
{
    const std::string strPath = Write("dict.txt", "1 2 ok\n2 2 ok\n");
    EXPECT_EXIT(
        {
            RequestStop();
            const bool bStopped = !m_oDict.ParseDict(strPath.c_str())
                                  && m_oDict.GetLastError() == "was not read: a stop was requested";
            std::_Exit(bStopped ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CDictTest, ReloadReplacesAndEmptyMapAnswersNull)
{
    ASSERT_TRUE(Load("1 2 ok\n"));
    ASSERT_TRUE(Load("2 2 ok\n"));
    EXPECT_FALSE(m_oDict.IsExist(1));
    EXPECT_TRUE(m_oDict.IsExist(2));
    m_oDict.ClearDictInfo();
    EXPECT_EQ(m_oDict.GetDictInfo(2), nullptr);
    EXPECT_EQ(m_oDict.GetDictInfo(0), nullptr);
}

// Erasing from the open-addressed index: every id left is still found after the holes, an erased
// id stays gone when the index grows, and may be defined again.
TEST_F(CDictTest, ErasedIdsAreGoneAndTheRestStayFound)
{
    std::string strText;
    for (uint32_t n = 1; n <= 300; ++n)
        strText += std::to_string(n) + " 1 x\n";
    ASSERT_TRUE(Load(strText));
    std::set<uint32_t> setLeft;
    for (uint32_t n = 1; n <= 300; ++n)
    {
        if (n % 3 == 0)
            EXPECT_TRUE(m_oDict.DelDictInfo(n));
        else
            setLeft.insert(n);
    }
    EXPECT_TRUE(m_oDict.DelDictInfo(1000));   // absent
    EXPECT_EQ(Count(), setLeft.size());
    for (uint32_t n = 1; n <= 300; ++n)
        EXPECT_EQ(m_oDict.IsExist(n), setLeft.count(n) == 1) << n;
    T_DICT_INFO tMore;
    for (uint32_t n = 301; n <= 700; ++n)   // grows the index past the erased records
    {
        tMore.nID = static_cast<int32_t>(n);
        ASSERT_TRUE(m_oDict.AddDictInfo(&tMore));
        setLeft.insert(n);
    }
    tMore.nID = 3;
    EXPECT_TRUE(m_oDict.AddDictInfo(&tMore));
    setLeft.insert(3);
    std::set<uint32_t> setMap;
    for (const auto& [nId, pInfo] : m_oDict.GetDictMap())
    {
        setMap.insert(nId);
        EXPECT_EQ(pInfo, m_oDict.GetDictInfo(nId));
    }
    EXPECT_EQ(setMap, setLeft);
    EXPECT_EQ(Count(), setLeft.size());
}

// A run that found no card never initialises the dictionary; a named file is read all the same,
// not refused as if none was given.
TEST_F(CDictTest, UninitialisedDictionaryStillLoadsTheFile)
{
    m_oDict.DeInit();
    EXPECT_TRUE(Load("1 2 ok\n"));
    EXPECT_EQ(Count(), 1u);
    EXPECT_FALSE(m_oDict.ParseDict(""));
    EXPECT_EQ(m_oDict.GetLastError(), "is not given");
}

TEST(DictEscape, ControlCharacters)
{
    const std::string strFrom = "abfnrtvq\\";
    const std::string strTo = "\a\b\f\n\r\t\vq\\";
    for (size_t i = 0; i < strFrom.size(); ++i)
        EXPECT_EQ(EscapeToCtrlChar(strFrom[i]), strTo[i]) << strFrom[i];
}
