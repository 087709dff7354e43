/*
 * Decodes a ring journal produced by the qksim program and checks the resulting text. The suite
 * set-up runs qksim in child processes to create a host, write 16384 bytes for one core and read
 * them back. The journal is kept in a static member for the whole suite, while the process-wide
 * dictionary is loaded and cleared around each test. The tests check that dictionary, sample
 * lines, the full sequence of records and a start inside a record.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "DecodeTestUtil.h"
#include "SimTraceDict.h"
#include "TempDir.h"

using qkloggertest::CDecodeProbe;
using qktest::RunQksim;
using qktools::sim::SimTraceIds;
using qktools::sim::T_SIM_TRACE_ID;

namespace {

constexpr uint32_t kCore = 3;
constexpr int kOutSize = 1 << 20;

/// A host made by `qksim create`; core 0 of die 0 writes four ring pages through `qksim run`, and
/// the test decodes what `qksim journal` shows, with the dictionary `qksim create` wrote. The
/// firmware's content is a pure function of die, core and record number, hence the exact lines.
class CDecodeSimRingTest : public ::testing::Test
{
protected:
    // Runs once for each suite that uses the fixture, so also for the derived CDecodeSimLinesTest,
    // which makes its own directory and refills the same static members.
    static void SetUpTestSuite()
    {
        s_strDir = qktest::MakeTempDir("qkdict_");
        ASSERT_FALSE(s_strDir.empty());
        const std::string strHost = s_strDir + "/host";
        ASSERT_EQ(RunQksim({"create", strHost}).nStatus, 0);
        ASSERT_EQ(RunQksim({"run", strHost, "--bytes", "16384", "--die", "0", "--cores", "0"}).nStatus, 0);
        const qktest::CChildResult stJournal = RunQksim({"journal", strHost, "--die", "0", "--core", "0"});
        ASSERT_EQ(stJournal.nStatus, 0);
        ASSERT_EQ(stJournal.strOut.size(), 16384u);
        s_strJournal = stJournal.strOut;
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        std::filesystem::remove_all(s_strDir, ec);
    }
    void SetUp() override
    {
        CDictInfoOper::GetInstance()->Init();
        ASSERT_TRUE(CDictInfoOper::GetInstance()->ParseDict(DictPath().c_str()));
    }
    void TearDown() override { CDictInfoOper::GetInstance()->ClearDictInfo(); }

    static std::string DictPath() { return qktools::sim::TraceDictPath(s_strDir + "/host"); }

    /// The journal from byte nFrom on, decoded as a collector decodes a ring read at that position.
    static std::string Decode(size_t nFrom = 0)
    {
        CDecodeProbe oTask;
        std::vector<char> vecOut(kOutSize + 4);
        std::string strText;
        // DecodeBuf takes nothing from eight bytes or fewer, so such a tail ends the loop. The
        // difference is unsigned: nFrom must not pass the journal's size.
        while (s_strJournal.size() - nFrom > 8)
        {
            // The page offset is taken from the whole journal, so a block-end tag skips to the
            // true end of its page: at byte 4100 the offset is 4.
            const int nRet = oTask.DecodeBuf(kCore, s_strJournal.data() + nFrom,
                                             static_cast<int>(s_strJournal.size() - nFrom), vecOut.data(), kOutSize,
                                             static_cast<int>(nFrom % LOG_RING_PAGE_SIZE), static_cast<int>(nFrom));
            if (nRet <= 0)
                break;
            strText += vecOut.data();
            nFrom += static_cast<size_t>(nRet);
        }
        return strText;
    }

    static std::vector<std::string> Lines(const std::string& strText)
    {
        std::vector<std::string> vec;
        std::istringstream oIn(strText);
        for (std::string str; std::getline(oIn, str);)
            vec.push_back(str);
        return vec;
    }

    static inline std::string s_strDir;
    static inline std::string s_strJournal;
};

TEST_F(CDecodeSimRingTest, DictionaryLoadsEveryLineAndLeavesOutTheUnknownId)
{
    std::ifstream oIn(DictPath());
    size_t nLines = 0;
    for (std::string str; std::getline(oIn, str);)
        ++nLines;
    // ParseDict skips a line it cannot read and still returns true, so comparing the counts is
    // what reveals it.
    EXPECT_EQ(CDictInfoOper::GetInstance()->Size(), nLines) << "a line was skipped";
    size_t nInDict = 0;
    for (const T_SIM_TRACE_ID& st : SimTraceIds())
    {
        const T_DICT_INFO* pInfo = CDictInfoOper::GetInstance()->GetDictInfo(st.nId);
        ASSERT_EQ(pInfo != nullptr, st.bInDict) << std::hex << st.nId;
        if (pInfo)
        {
            EXPECT_STREQ(pInfo->szDictText, st.pcText);
        }
        nInDict += st.bInDict ? 1 : 0;
    }
    EXPECT_EQ(nLines, nInDict);
}

struct T_LINES_CASE
{
    const char* pcName;
    std::string strLines;   // consecutive whole lines of the decoded journal
};

// A line starts with the head byte, level, head word and core code. The head word is the record
// number times 0x100, so 0x00000700 is record 7. Its memory dump is 47 bytes in rows of 16, 16 and
// 15.
const T_LINES_CASE kaLines[] = {
    {"Point", "[000][ warn ] 0x00000000:000003:0x4d197e6f 0xa706dd2f\n"},
    {"String", "[000][ err  ] 0x00000100:000003:core 0 record 1: clock irq irq\n"},
    {"Memory",
     "[000][ info ] 0x00000700:000003:\n"
     "11 0a ab 7e 5d 26 ad c0 1e 5c 67 60 44 5c b7 78 \n"
     "7b ce 9c cb 6e 76 6e a0 7b 63 0c b4 3f a9 47 c9 \n"
     "30 3f 6c a0 63 2c 59 7d 2b 99 3f 64 71 9e 21 \n"},
    {"IntHex", "[000][ debug] 0x00000200:000003:65537:dma channel -869 done, status 0x97c\n"},
    {"Text", "[000][ debug] 0x00004f00:000003:65538:task vpu0 started\n"},
    {"LongLongUnsigned", "[000][ info ] 0x00001d00:000003:65539:timestamp 232630888405 ns, queue depth 2154\n"},
    {"UnsignedUpperHexChar", "[000][ err  ] 0x00001900:000003:65540:irq 1272 vector 0xda9 pending K\n"},
    {"LongLongHexSigned", "[000][ debug] 0x00002e00:000003:65541:ddr region base 0xb301719e6f size -190221940264\n"},
    {"TextFloatInt", "[000][ debug] 0x00000600:000003:65542:clock encode at 108.044998 MHz, drift 1411 ppm\n"},
    {"UpperLongLongHexTextLong",
     "[000][ debug] 0x00001600:000003:65543:fence 0x87271a2cf3 signalled by encode after 2160 us\n"},
    {"NoArguments", "[000][ info ] 0x00003000:000003:65544:heartbeat\n"},
    {"UnknownIdAsHex", "[000][ warn ] 0x00000d00:000003:[trace_id]:131071[ 5400000075020000 ]\n"},
    {"BlockEndSkipsToTheNextPage",   // record 119 ends the first page, 120 begins the second
     "[000][ warn ] 0x00007700:000003:core 0 record 119: mailbox mailbox ddr fence\n"
     "[000][ info ] 0x00007800:000003:\n"},
};

class CDecodeSimLinesTest : public CDecodeSimRingTest, public ::testing::WithParamInterface<T_LINES_CASE>
{
};

TEST_P(CDecodeSimLinesTest, JournalDecodesToTheLines)
{
    // The added newline lets a search that begins with one also find the journal's first line, so
    // a match can only start at the beginning of a line.
    const std::string strText = "\n" + Decode();
    EXPECT_NE(strText.find("\n" + GetParam().strLines), std::string::npos) << strText;
}

INSTANTIATE_TEST_SUITE_P(Records, CDecodeSimLinesTest, ::testing::ValuesIn(kaLines),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// Arguments that did not match their dictionary text would print the hex form: only the id that
// the dictionary lacks may, and every record of the four pages shows up once, in order.
TEST_F(CDecodeSimRingTest, EveryRecordDecodesAndOnlyTheMissingIdStaysHex)
{
    // Group 1 is the head word, group 3 the id of a record printed by its text, group 4 that of
    // one left as hex. The last part is optional because point, string and memory records carry no
    // id.
    const std::regex oRecord(R"(^\[000\]\[.{6}\] 0x([0-9a-f]{8}):000003:(([0-9]+):|\[trace_id\]:([0-9]+)\[)?)");
    uint32_t nNext = 0;
    std::map<uint32_t, int> mapText;
    std::map<uint32_t, int> mapHex;
    for (const std::string& str : Lines(Decode()))
    {
        std::smatch oMatch;
        if (!std::regex_search(str, oMatch, oRecord))
        {
            // Rows of a memory dump have no prefix and are passed over, but an unknown message
            // must not hide among them.
            EXPECT_EQ(str.find("unknown"), std::string::npos) << str;
            continue;
        }
        EXPECT_EQ(std::stoul(oMatch[1], nullptr, 16), nNext * 0x100) << str;
        // Counting goes on from the record found, so one lost record is reported once and not for
        // all that follow.
        nNext = static_cast<uint32_t>(std::stoul(oMatch[1], nullptr, 16) / 0x100) + 1;
        if (oMatch[3].matched)
            ++mapText[static_cast<uint32_t>(std::stoul(oMatch[3]))];
        if (oMatch[4].matched)
            ++mapHex[static_cast<uint32_t>(std::stoul(oMatch[4]))];
    }
    EXPECT_EQ(nNext, 493u);   // records in the four pages
    for (const T_SIM_TRACE_ID& st : SimTraceIds())
    {
        EXPECT_GT((st.bInDict ? mapText : mapHex)[st.nId], 0) << std::hex << st.nId << " never decoded";
        EXPECT_EQ((st.bInDict ? mapHex : mapText)[st.nId], 0) << std::hex << st.nId;
    }
}

TEST_F(CDecodeSimRingTest, ReadFromInsideARecordDumpsUnknownBytesAndResumesAtTheNextRecord)
{
    const std::string strWhole = Decode();
    const std::string strRest = strWhole.substr(strWhole.find('\n') + 1);
    // The first record is a point of 16 bytes, so starting at byte 4 leaves 12: the head word 0
    // and the two values, low byte first, 0x4d197e6f as 6f 7e 19 4d. With no record mark among
    // them they are dumped, and decoding resumes at the next record.
    EXPECT_EQ(Decode(4), "unknown message[12]:\n"
                         "00 00 00 00 6f 7e 19 4d 2f dd 06 a7                             ....o~.M/... \n" +
                             strRest);
}

} // namespace
