/*
 * Drives the library's translate mode through its public calls, once for each row of a table of
 * inputs, and checks the return codes, the banner on stdout and the decoded file. A row gives the
 * kind of input, its bytes and the text expected, and an empty expectation marks a run that must
 * fail. The one test body puts the input and a trace dictionary in the fixture's directory, then
 * runs init, translate, prompt and start in that order. It ends by checking that no collecting
 * state was set up and that loop, stop and deinit still return 0.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "UtilTestSupport.h"
#include "AppTestFixture.h"
#include "DecodeTestUtil.h"
#include "logger_facade.h"
#include "threads/thread_manage.h"

namespace fs = std::filesystem;
using qkloggertest::Chunk;
using qkloggertest::CRing;
using qkloggertest::LinePrefix;

namespace {

const std::string kstrRule = "-----------------------------------------------\n";
const std::string kstrInfo = LinePrefix(" info ");

enum class EInput
{
    File,
    Missing,
    Directory,
};

struct T_TRANSLATE_CASE
{
    const char* pcName;
    int nType;             // 1 binary, 0 text
    EInput eInput;
    std::string strIn;     // the file's content
    std::string strOut;    // the decoded file; empty: none is expected
};
// gtest finds this through the argument's namespace; without it a failing row would be shown as
// raw bytes.
void PrintTo(const T_TRANSLATE_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

const std::string kstrChunks = Chunk(7, 0, CRing().Rec(2, LOG_MSG_STRING, "one").Trace(2, 100, CRing::U32(5)).Str()) +
                               Chunk(7, 28, CRing().Rec(2, LOG_MSG_STRING, "two").Str());
const std::string kstrTraceMark = kstrInfo.substr(0, kstrInfo.size() - 1) + ":[trace_id]:";

// Both trace rows use id 100 of the dictionary the test writes. In the text row 2a000000 is the
// argument's bytes, lowest first, so it is 0x2a and %d prints value=42; the plain line has no
// trace tag and comes through unchanged.
const T_TRANSLATE_CASE kaTranslate[] = {
    {"ChunkHeadsAndRecords", 1, EInput::File, kstrChunks,
     kstrInfo + "one\n" + kstrInfo + "100:value=5 ok\n" + kstrInfo + "two\n"},
    {"TextLog", 0, EInput::File, "plain line\n" + kstrTraceMark + "100[ 2a000000 ]\n",
     "plain line\n" + kstrInfo + "100:value=42 ok\n"},
    {"MissingInput", 1, EInput::Missing, "", ""},
    {"InputIsADirectory", 1, EInput::Directory, "", ""},
};

/// The translate run as a user of the library drives it: init, translate, prompt, start.
class CTranslateMode : public qkloggertest::CMixedHostApp, public ::testing::WithParamInterface<T_TRANSLATE_CASE>
{
protected:
    std::string In() const { return Dir() + "/in.bin"; }
    std::string Decoded() const { return Dir() + "/decode_in.bin"; }

    /// The banner of a translation of in.bin.
    static std::string Banner(const char* pcType, bool bDone)
    {
        const std::string strResult = bDone ? "Translate file   : in.bin succeeded \nOutput file      : decode_in.bin \n"
                                            : "Translate file   : in.bin failed \n";
        return kstrRule + "Translate file      \nOrigin file      : in.bin \nFile Type        : " + pcType + " \n" +
               strResult + kstrRule;
    }
};

} // namespace

TEST_P(CTranslateMode, WritesTheDecodedFileAndCollectsNothing)
{
    const T_TRANSLATE_CASE& t = GetParam();
    if (t.eInput == EInput::File)
        std::ofstream(In(), std::ios::binary) << t.strIn;
    else if (t.eInput == EInput::Directory)
        fs::create_directory(In());
    const std::string strDict = Dir() + "/trace.dict";
    std::ofstream(strDict) << "100 11 value=%d ok\n";

    T_LOGGER_PARAM tParam{};
    ASSERT_EQ(logger_init(&tParam), 0);
    // Returns 0 for a missing file or a directory too: the failure shows only in logger_start's
    // result and banner.
    ASSERT_EQ(logger_translate(strDict.c_str(), In().c_str(), t.nType), 0);
    ASSERT_EQ(logger_setprompt(1), 0);
    // Starts at 1, which is neither expected result, so a start that never assigned it cannot
    // pass.
    int nStart = 1;
    const std::string strOut = qktest::CaptureStdout([&] { nStart = logger_start(); });

    const bool bDone = !t.strOut.empty();
    EXPECT_EQ(nStart, bDone ? 0 : -1) << "a failed translation is no started run";
    EXPECT_EQ(strOut, Banner(t.nType == 1 ? "BIN" : "TXT", bDone));
    if (bDone)
    {
        EXPECT_EQ(qktest::ReadAll(Decoded()), t.strOut);
    }
    else if (t.eInput == EInput::Missing)
    {
        EXPECT_FALSE(fs::exists(Decoded()));
    }
    // Nothing was collected: no list, no day tree, no thread.
    EXPECT_EQ(m_pApp->GetDieNum(), 0);
    EXPECT_EQ(m_pApp->GetCoreNum(), 0);
    EXPECT_FALSE(fs::exists(m_strBase));
    EXPECT_EQ(CThreadManage::GetInstance()->GetThreadPool(), nullptr);
    EXPECT_EQ(logger_loop(), 0);
    EXPECT_EQ(logger_stop(), 0);
    EXPECT_EQ(logger_deinit(), 0);
}
INSTANTIATE_TEST_SUITE_P(App, CTranslateMode, ::testing::ValuesIn(kaTranslate),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });
