/*
 * Pins down how CQktoolsJson behaves when it is read, built, copied, moved and saved, mostly by
 * comparing the compact text of ToString. Typed getters answer a wrong kind with a neutral value
 * such as 0 or an empty string, while member iteration throws. Operator [] on a fitting or null
 * value adds what it doesn't find, so even a read can change the document. Copy construction
 * shares the document, whereas assignment to an object that already has one copies deeply. The
 * file tests check that a failed save leaves no partial text under the name.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <string>

#include "FileSizeLimit.h"
#include "TempDir.h"
#include "log/QktoolsJson.h"
#include "log/TextException.h"

using namespace qktools;

namespace {
CQktoolsJson Parsed(const char* pcText)
{
    CQktoolsJson oJson;
    // This expectation is not fatal: after bad text the test is marked as failed but goes on with
    // the object as the failed parse left it.
    EXPECT_TRUE(oJson.Parse(pcText)) << pcText;
    return oJson;
}
} // namespace

TEST(QktoolsJson, MemberReadAndTypedNeutralValues)
{
    CQktoolsJson oJson;
    ASSERT_TRUE(oJson.Parse(R"({"a":1})"));
    CQktoolsJson& oA = oJson["a"];
    EXPECT_EQ(oA.GetInt(), 1);
    EXPECT_EQ(oA.GetUint(), 1u);
    // The value is a number, so the text is empty, neither null nor "1".
    EXPECT_STREQ(oA.GetString(), "");
    // HasMember only looks; it does not add the member as the operator below does.
    EXPECT_FALSE(oJson.HasMember("b"));
    oJson["b"];   // appends b with a null value
    EXPECT_TRUE(oJson.HasMember("b"));
    EXPECT_STREQ(oJson.ToString(), R"({"a":1,"b":null})");
}

struct T_NUMBER_CASE
{
    const char* pcName;
    const char* pcText;
    int nInt;
    unsigned nUint;
    int64_t nInt64;
    uint64_t nUint64;
    double dDouble;
};

// Where a getter can't represent the value, the table expects 0 and not a cut number. 3000000000
// is above the int maximum of 2147483647 but below 4294967295, so only GetInt gives 0 among the
// integer getters. GetDouble gives 0 for integers, and 1e2 counts as a floating-point number, so
// the integer getters give 0 although its value is whole.
const T_NUMBER_CASE kaNumbers[] = {
    {"Small", "[5]", 5, 5, 5, 5, 0.0},
    {"MinusOne", "[-1]", -1, 0, -1, 0, 0.0},
    {"AboveInt", "[3000000000]", 0, 3000000000u, 3000000000, 3000000000u, 0.0},
    {"AboveInt64", "[18446744073709551615]", 0, 0, 0, UINT64_MAX, 0.0},
    {"Fraction", "[1.5]", 0, 0, 0, 0, 1.5},
    {"Exponent", "[1e2]", 0, 0, 0, 0, 100.0},
    {"Text", R"(["7"])", 0, 0, 0, 0, 0.0},
    {"Null", "[null]", 0, 0, 0, 0, 0.0},
};

class CJsonNumberTest : public ::testing::TestWithParam<T_NUMBER_CASE>
{
};

TEST_P(CJsonNumberTest, GettersFollowRepresentability)
{
    CQktoolsJson oJson = Parsed(GetParam().pcText);
    // The suffix selects the index overload; a plain 0 can also convert to a null pointer and make
    // the call ambiguous.
    CQktoolsJson& oNum = oJson[0u];
    EXPECT_EQ(oNum.GetInt(), GetParam().nInt);
    EXPECT_EQ(oNum.GetUint(), GetParam().nUint);
    EXPECT_EQ(oNum.GetInt64(), GetParam().nInt64);
    EXPECT_EQ(oNum.GetUint64(), GetParam().nUint64);
    EXPECT_EQ(oNum.GetDouble(), GetParam().dDouble);
    EXPECT_FALSE(oNum.GetBool());
}

// pcName becomes part of the test name, so each must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Numbers, CJsonNumberTest, ::testing::ValuesIn(kaNumbers),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

TEST(QktoolsJson, FailedParseLeavesNullRoot)
{
    CQktoolsJson oJson = Parsed(R"({"a":1})");
    // A failed parse also drops the earlier content: the old member is gone and the root is null.
    EXPECT_FALSE(oJson.Parse("{"));
    EXPECT_TRUE(oJson.IsEmpty());
    EXPECT_STREQ(oJson.ToString(), "null");
    EXPECT_FALSE(oJson.Parse(""));
    EXPECT_FALSE(oJson.Parse(nullptr));
}

// Outside text may nest deeper than a thread's stack allows a recursive parser.
TEST(QktoolsJson, MillionDeepNestingParsesWithoutRecursion)
{
    CQktoolsJson oJson;
    // These brackets never close, so the failure path meets the depth as well.
    EXPECT_FALSE(oJson.Parse(std::string(2000000, '[').c_str()));
    EXPECT_TRUE(oJson.IsEmpty());
    // The outermost array holds one element, the next array. Destroying this document at the end
    // of the test has to cope with the depth too.
    ASSERT_TRUE(oJson.Parse((std::string(1000000, '[') + std::string(1000000, ']')).c_str()));
    EXPECT_EQ(oJson.Size(), 1u);
}

TEST(QktoolsJson, EmptinessAndSize)
{
    CQktoolsJson oNone;
    EXPECT_TRUE(oNone.IsEmpty());
    EXPECT_EQ(oNone.Size(), 0u);
    // Without a document the text is empty; a document with a null root gives "null" instead.
    EXPECT_STREQ(oNone.ToString(), "");
    // IsEmpty treats the two kinds differently: an object without members is not empty, an array
    // without elements is. Size counts array elements, so the object with one member below gives
    // 0.
    EXPECT_FALSE(Parsed("{}").IsEmpty());
    EXPECT_TRUE(Parsed("[]").IsEmpty());
    EXPECT_EQ(Parsed("[1,2,3]").Size(), 3u);
    EXPECT_EQ(Parsed(R"({"a":1})").Size(), 0u);

    CQktoolsJson oNull;
    oNull.CreateDocument();
    EXPECT_EQ(oNull.Size(), 0u);   // a null value becomes an empty array
    EXPECT_STREQ(oNull.ToString(), "[]");
}

TEST(QktoolsJson, IndexBeyondEndAppendsOneNull)
{
    CQktoolsJson oJson = Parsed("[]");
    // The gap is not filled: index 5 on an empty array appends one null, which becomes element 0.
    // The reference is bound to that element, so setting it changes the array.
    CQktoolsJson& oChild = oJson[5u];
    EXPECT_TRUE(oChild.IsEmpty());
    EXPECT_EQ(oJson.Size(), 1u);
    oChild.SetInt(9);
    EXPECT_STREQ(oJson.ToString(), "[9]");
    oJson[0xFFFFFFFFu];   // -1 as a signed index: appended as well
    EXPECT_EQ(oJson.Size(), 2u);
}

TEST(QktoolsJson, AccessOnWrongKindGivesChildWithoutValue)
{
    CQktoolsJson oArray = Parsed("[1]");
    EXPECT_FALSE(oArray.HasMember("a"));
    // An array has no members, so the access yields a child without a value and leaves the array
    // unchanged. The same holds for an index on an object below.
    CQktoolsJson& oChild = oArray["a"];
    EXPECT_TRUE(oChild.IsEmpty());
    EXPECT_EQ(oChild.Size(), 0u);
    EXPECT_STREQ(oArray.ToString(), "[1]");
    CQktoolsJson oObject = Parsed(R"({"a":1})");
    EXPECT_TRUE(oObject[0u].IsEmpty());
    EXPECT_STREQ(oObject.ToString(), R"({"a":1})");
}

TEST(QktoolsJson, BuildFromNothing)
{
    CQktoolsJson oJson;
    oJson["name"].SetString(std::string("die0"));
    // A value that is still null takes its kind from the first use: name access made the root an
    // object, and PushBack makes this member an array.
    oJson["list"].PushBack(CQktoolsJson("x")).PushBack(CQktoolsJson("y"));
    // 2^40 is 1099511627776, beyond 32 bits, so any narrowing on the way would show in the text.
    oJson["n"].SetUint64(1ULL << 40);
    EXPECT_STREQ(oJson.ToString(), R"({"name":"die0","list":["x","y"],"n":1099511627776})");
    const auto vecNames = oJson.GetMemberNames();
    ASSERT_EQ(vecNames.size(), 3u);
    EXPECT_STREQ(vecNames[0], "name");
    EXPECT_STREQ(vecNames[2], "n");
}

TEST(QktoolsJson, CopySharesDocumentAssignmentDeepCopies)
{
    CQktoolsJson oJson = Parsed(R"({"a":1})");
    CQktoolsJson oShare(oJson);
    oShare["a"].SetInt(2);
    EXPECT_EQ(oJson["a"].GetInt(), 2);

    CQktoolsJson oOwn;
    oOwn.CreateDocument();
    oOwn = oJson;   // has a document: a deep copy, independent afterwards
    oJson["a"].SetInt(3);
    EXPECT_STREQ(oOwn.ToString(), R"({"a":2})");

    oOwn = oOwn;
    EXPECT_STREQ(oOwn.ToString(), R"({"a":2})");
}

TEST(QktoolsJson, AssignmentBetweenValueAndItsOwnMember)
{
    CQktoolsJson oJson = Parsed(R"({"a":{"b":[1,2]}})");
    // Overwriting the root drops the old tree with "a" in it, so the new value has to be secured
    // before the old one goes.
    oJson = oJson["a"];   // the source lies inside the target
    EXPECT_STREQ(oJson.ToString(), R"({"b":[1,2]})");

    CQktoolsJson oOther = Parsed(R"({"k":[]})");
    CQktoolsJson& oK = oOther["k"];
    // The source counts as it was before the assignment, with k still an empty array; otherwise
    // the value would contain itself without end.
    oK = oOther;   // the target lies inside the source
    EXPECT_STREQ(oOther.ToString(), R"({"k":{"k":[]}})");
}

TEST(QktoolsJson, PushBackOfItselfAndOfNothing)
{
    CQktoolsJson oJson = Parsed("[1]");
    // The element added is a copy of the array as it stood, [1], and not a reference back to the
    // growing array.
    oJson.PushBack(oJson);
    EXPECT_STREQ(oJson.ToString(), "[1,[1]]");
    CQktoolsJson oNone;
    CQktoolsJson oArray = Parsed("[1]");
    oJson.PushBack(oNone).PushBack(oArray["x"]);   // sources without a value add nothing
    EXPECT_STREQ(oJson.ToString(), "[1,[1]]");
    CQktoolsJson oObject = Parsed("{}");
    oObject.PushBack(oArray);   // not an array: nothing
    EXPECT_STREQ(oObject.ToString(), "{}");
}

TEST(QktoolsJson, MembersMovedFromAnotherDocumentOutliveIt)
{
    CQktoolsJson oTarget;
    {
        auto pSource = std::make_unique<CQktoolsJson>();
        ASSERT_TRUE(pSource->Parse(R"({"deep":{"text":"a long enough string to be allocated"}})"));
        // The value is moved, which leaves null in the source. The scope then destroys the source
        // document, so the member may not depend on its memory.
        oTarget.AddMember("moved", (*pSource)["deep"]);
        EXPECT_STREQ(pSource->ToString(), R"({"deep":null})");
    }
    EXPECT_STREQ(oTarget["moved"]["text"].GetString(), "a long enough string to be allocated");
}

TEST(QktoolsJson, AddMemberForms)
{
    CQktoolsJson oJson;
    CQktoolsJson oValue("v1");
    oJson.AddMember(CQktoolsJson::NameRef("ref"), oValue);
    EXPECT_TRUE(oValue.IsEmpty());   // moved out
    // Shares the document, so its text can be read at the end apart from the own string that oJson
    // holds meanwhile.
    const CQktoolsJson oView(oJson);
    CQktoolsJson oName("named");
    CQktoolsJson oValue2("v2");
    oJson.AddMember(oName, oValue2);
    oJson.AddMember("copied", oValue2);   // moved out before: its value is now null
    CQktoolsJson oRootValue("v3");
    oJson.AddMember(CQktoolsJson::NameRef("root"), &oRootValue);
    // The own string does not overwrite the root. AddMember with just a name then moves it into
    // the document as the value, after which GetString finds nothing.
    oJson.SetOwnString("own");
    oJson.AddMember(CQktoolsJson::NameRef("fromOwn"));
    EXPECT_STREQ(oJson.GetString(), "");
    EXPECT_STREQ(CQktoolsJson(oView).ToString(), R"({"ref":"v1","named":"v2","copied":null,"root":"v3","fromOwn":"own"})");

    CQktoolsJson oSelf = Parsed(R"({"x":0})");
    oSelf.AddMember("x", oSelf);   // itself: nothing
    EXPECT_STREQ(oSelf.ToString(), R"({"x":0})");
    CQktoolsJson oNumberName = Parsed("1");
    CQktoolsJson oValue4("v4");
    oSelf.AddMember(oNumberName, oValue4);   // a name must be a string
    EXPECT_STREQ(oSelf.ToString(), R"({"x":0})");
}

TEST(QktoolsJson, AddMemberToRootOfNewDocument)
{
    CQktoolsJson oJson;
    CQktoolsJson oValue("v");
    // The target has no document yet; adding the first member creates one with an object as its
    // root.
    oJson.AddMember(CQktoolsJson::NameRef("k"), &oValue);
    CQktoolsJson oName("n");
    CQktoolsJson oValue2 = Parsed("[1]");
    oJson.AddMember(&oName, &oValue2);
    EXPECT_STREQ(oJson.ToString(), R"({"k":"v","n":[1]})");
    CQktoolsJson oArray = Parsed("[]");
    CQktoolsJson oValue3("w");
    oArray.AddMember(CQktoolsJson::NameRef("k"), &oValue3);   // root not an object: nothing
    EXPECT_STREQ(oArray.ToString(), "[]");
    // A refused call does not take the value away from its source.
    EXPECT_STREQ(oValue3.GetString(), "w");
}

TEST(QktoolsJson, MoveFromLeavesSourceNull)
{
    CQktoolsJson oTarget = Parsed(R"({"a":1})");
    CQktoolsJson oSource = Parsed("[1,2]");
    oTarget["a"].MoveFrom(&oSource);
    EXPECT_STREQ(oTarget.ToString(), R"({"a":[1,2]})");
    EXPECT_STREQ(oSource.ToString(), "null");
    // Null and the object itself are ignored as sources; a real move from itself would lose the
    // content.
    oTarget.MoveFrom(nullptr).MoveFrom(&oTarget);
    EXPECT_STREQ(oTarget.ToString(), R"({"a":[1,2]})");
}

TEST(QktoolsJson, OwnStringSurvivesTheWrapperThatMadeIt)
{
    auto pOwner = std::make_unique<CQktoolsJson>();
    pOwner->SetOwnString("held inside the wrapper");
    CQktoolsJson oCopy(*pOwner);
    // The first wrapper is destroyed before the read, so the copy needs its own hold on the text
    // and not a pointer into pOwner.
    pOwner.reset();
    EXPECT_STREQ(oCopy.GetString(), "held inside the wrapper");
}

TEST(QktoolsJson, RemoveMemberMovesLastIntoPlace)
{
    CQktoolsJson oJson = Parsed(R"({"a":1,"b":2,"c":3})");
    EXPECT_TRUE(oJson.RemoveMember("a"));
    EXPECT_FALSE(oJson.RemoveMember("a"));
    // The last member, c, fills the gap left by a, so the order becomes c, b. Code that removes
    // members can't rely on their order afterwards.
    EXPECT_STREQ(oJson.ToString(), R"({"c":3,"b":2})");
    EXPECT_FALSE(Parsed("[1]").RemoveMember("a"));
}

TEST(QktoolsJson, MemberIterationThrowsWithoutObject)
{
    CQktoolsJson oNone;
    // A try block instead of EXPECT_THROW, so that the message can be compared as well; FAIL
    // covers the case that nothing is thrown.
    try
    {
        oNone.GetMemberBegin();
        FAIL() << "no exception";
    }
    catch (const CTextException& e)
    {
        EXPECT_STREQ(e.what(), "[CQktoolsJson::GetMemberBegin()] value pointer is null!");
    }
    try
    {
        oNone.GetMemberEnd();
        FAIL() << "no exception";
    }
    catch (const CTextException& e)
    {
        EXPECT_STREQ(e.what(), "[CQktoolsJson::GetMemberEnd()] value pointer is null!");
    }
    CQktoolsJson oArray = Parsed("[]");
    EXPECT_THROW(oArray.GetMemberBegin(), CTextException);
    CQktoolsJson oJson = Parsed(R"({"a":1,"b":2})");
    EXPECT_EQ(oJson.GetMemberEnd() - oJson.GetMemberBegin(), 2);
}

using CJsonFileTest = qktest::CTempDirTest;

TEST_F(CJsonFileTest, SaveAndParseFile)
{
    CQktoolsJson oJson = Parsed(R"({ "a" : [1, "two"] })");
    const char* pcText = oJson.ToString();
    const std::string strPath = Path("out.json");
    ASSERT_TRUE(oJson.SaveFile(strPath.c_str()));
    EXPECT_STREQ(pcText, R"({"a":[1,"two"]})");   // saving leaves the ToString text alone
    EXPECT_EQ(qktest::ReadAll(strPath), R"({"a":[1,"two"]})");

    CQktoolsJson oBack;
    ASSERT_TRUE(oBack.ParseFile(strPath.c_str()));
    EXPECT_STREQ(oBack["a"][1u].GetString(), "two");
}

TEST_F(CJsonFileTest, FileFailures)
{
    CQktoolsJson oJson = Parsed(R"({"a":1})");
    EXPECT_FALSE(oJson.ParseFile(Path("missing.json").c_str()));
    // The failed load also cost the object its earlier content, as a failed Parse does.
    EXPECT_FALSE(oJson.HasMember("a"));
    EXPECT_FALSE(oJson.ParseFile(""));
    EXPECT_FALSE(oJson.SaveFile(""));
    EXPECT_FALSE(oJson.SaveFile(nullptr));
    EXPECT_FALSE(oJson.SaveFile(Path("no/dir/x.json").c_str()));
    errno = 0;
    EXPECT_FALSE(oJson.SaveFile("/dev/full"));   // the write fails at the flush
    EXPECT_EQ(errno, ENOSPC);
    std::ofstream(Path("bad.json")) << "{\"a\":";
    EXPECT_FALSE(oJson.ParseFile(Path("bad.json").c_str()));
}

// A file cut short (a full disk, a size limit) is a failure, and no cut text is left behind as if
// it were a document.
TEST_F(CJsonFileTest, AFileCutShortFailsAndIsRemoved)
{
    // With quotes and brackets the text has 20004 bytes, well above the limit of 4096.
    const std::string strText = "[\"" + std::string(20000, 'x') + "\"]";
    CQktoolsJson oJson = Parsed(strText.c_str());
    const std::string strPath = Path("cut.json");
    {
        qktest::CFileSizeLimit oLimit(4096);
        errno = 0;
        EXPECT_FALSE(oJson.SaveFile(strPath.c_str()));
        EXPECT_EQ(errno, EFBIG);
    }
    EXPECT_FALSE(qktest::Exists(strPath));
    // The limit is gone and the object still holds its document, so the same save now succeeds.
    EXPECT_TRUE(oJson.SaveFile(strPath.c_str()));
}

// A process ended during the write (here by the size limit's SIGXFSZ at its default, in a child)
// leaves nothing under the name: a result file is whole or absent.
TEST_F(CJsonFileTest, AProcessEndedDuringTheWriteLeavesNoFileUnderTheName)
{
    const std::string strText = "[\"" + std::string(20000, 'x') + "\"]";
    CQktoolsJson oJson = Parsed(strText.c_str());
    const std::string strPath = Path("killed.json");
    // The signal ends the process it hits, so the save runs in a child while the parent waits and
    // then looks at the directory.
    const pid_t nPid = ::fork();
    ASSERT_GE(nPid, 0);
    if (nPid == 0)
    {
        ::signal(SIGXFSZ, SIG_DFL);
        // Soft and hard limit are both lowered, and nothing needs restoring because the child ends
        // here. It leaves through _exit, which skips exit handlers and does not flush output
        // buffers inherited from the parent.
        const rlimit tLimit{4096, 4096};
        (void)::setrlimit(RLIMIT_FSIZE, &tLimit);
        (void)oJson.SaveFile(strPath.c_str());
        ::_exit(0);
    }
    int nWait = 0;
    ASSERT_EQ(::waitpid(nPid, &nWait, 0), nPid);
    // Without this check a child that ended in another way, for instance before the write began,
    // could pass the test without having shown anything.
    ASSERT_TRUE(WIFSIGNALED(nWait) && WTERMSIG(nWait) == SIGXFSZ) << "the write was not cut by the limit";
    EXPECT_FALSE(qktest::Exists(strPath));
}

TEST_F(CJsonFileTest, WritePrettyIndentsWholeDocument)
{
    CQktoolsJson oJson = Parsed(R"({"a":{"b":1}})");
    CQktoolsJson& oA = oJson["a"];
    const std::string strPath = Path("pretty.json");
    FILE* pFile = std::fopen(strPath.c_str(), "wb");
    ASSERT_NE(pFile, nullptr);
    oA.WritePretty(pFile, 3);   // a tiny buffer still writes everything, the whole root
    std::fclose(pFile);
    // The indent is four blanks per level, and no newline follows the last brace.
    EXPECT_EQ(qktest::ReadAll(strPath), "{\n    \"a\": {\n        \"b\": 1\n    }\n}");
}
