// Every option of `qksim fault`, armed through the tool as a user arms it, and what the library then
// meets on its next requests: the rule acts on the request, die, command or node it names and on
// no other.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "SimTestFixture.h"
#include "device/SMI.h"
#include "driver/BandwidthGetters.h"
#include "driver/CategoryRequests.h"
#include "driver/DeviceInfo.h"
#include "driver/DeviceQuery.h"
#include "driver/DriverNode.h"
#include "driver/DriverProperty.h"
#include "driver/FieldText.h"
#include "driver/QueryRecords.h"
#include "driver/RequestCodes.h"
#include "driver/SmiCommands.h"
#include "driver/SmiTransport.h"

using namespace qktools;
using namespace qktools::sim;

namespace {

// Gives the tool its codes and die words, and Message() its flag text. Digits are upper case
// without padding, so 3 becomes "0x3" and 0x84 becomes "0x84", as the expected strings spell them.
std::string Hex(uint64_t n)
{
    // Room for the longest result: "0x", sixteen digits and the terminator make 19 bytes.
    char ac[24];
    std::snprintf(ac, sizeof ac, "0x%llX", static_cast<unsigned long long>(n));
    return ac;
}

// Must stay above kaCases: both are set at run time, in order of definition within the file, and
// the table copies these strings.
const std::string kstrCap = Hex(QK_IOC_DEVICE_CAPABILITY);
const std::string kstrPcie = Hex(QK_IOC_PCIE_FETCH);
// 300 ms, used both as the rule's value and as the least time the delayed read may take.
constexpr uint64_t knDelayUs = 300000;

/// Two KW100 cards (dies 0 and 1 on card 0, 2 and 3 on card 1), capability word 0x5A.
class CFaultOptionTest : public CSimFixture
{
protected:
    // The capability word differs from the 0xEE fill of Cap(), so byte 9 of the record shows
    // whether the driver wrote it: 5a if so, ee if not.
    T_SIM_HOST_DESC Desc() const override
    {
        T_SIM_HOST_DESC st = *T_SIM_HOST_DESC::Preset("kw100", 2);
        st.nCapability = 0x5A;
        return st;
    }

    // The property object is a singleton that outlives the test, so one left ready would carry
    // over into the next case. It is shut down before the base fixture's own teardown.
    void TearDown() override
    {
        if (CDriverProperty::GetInstance()->m_bReady)
            CDriverProperty::GetInstance()->UnInit();
        CSimFixture::TearDown();
    }

public:
    /// `qksim fault DIR ARGS`, DIE<n> standing for the word of die n; the id of the rule it armed.
    uint32_t Arm(const std::vector<std::string>& vArgs)
    {
        std::vector<std::string> v = {"fault", Dir()};
        for (std::string str : vArgs)
        {
            // rfind with position 0 is a prefix test. "DIE1" is cut to "1" and replaced by the hex
            // form of DieIndex(1); other arguments pass unchanged. Digits must follow the prefix,
            // or stoul throws.
            if (str.rfind("DIE", 0) == 0)
                str = Hex(DieIndex(static_cast<uint32_t>(std::stoul(str.substr(3)))));
            v.push_back(str);
        }
        const qktest::CChildResult st = qktest::RunQksim(v);
        EXPECT_EQ(st.nStatus, 0) << st.strOut;
        unsigned nId = 0;
        // Clearing arms no rule, so there is no id to read and 0 is returned.
        if (vArgs != std::vector<std::string>{"--clear"})
        {
            // EXPECT, since ASSERT cannot be used in a function that returns a value. If the line
            // does not parse, nId stays 0, which the callers' checks against 0 catch.
            EXPECT_EQ(std::sscanf(st.strOut.c_str(), "fault %u armed", &nId), 1) << st.strOut;
        }
        return nId;
    }

    /// The capability read: its result, then bytes 8 to 13 of the record (sent as 0xEE but for dev_id).
    std::string Cap()
    {
        T_DEVICE_CAPABILITY st;
        // The fill makes untouched bytes visible: "0:005aeeeeeeee" means result 0, bytes 8 and 9
        // written, bytes 10 to 13 left as sent.
        std::memset(&st, 0xEE, sizeof st);
        st.dev_id = 0;
        const int nRet = qktools_get_device_capability(&st);
        uint8_t ab[sizeof st];
        std::memcpy(ab, &st, sizeof st);
        std::string str = std::to_string(nRet) + ":";
        for (size_t i = 8; i < 14; ++i)
        {
            char ac[4];
            std::snprintf(ac, sizeof ac, "%02x", ab[i]);
            str += ac;
        }
        return str;
    }
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict on "text" + std::string.
    std::string Caps(int n)
    {
        std::string str;
        // stoi stops at the colon, so "-5:eeeeeeeeeeee" counts as -5. The results stand in call
        // order, which is how the cases on --when and --after see the request a rule acts on.
        for (int i = 0; i < n; ++i)
            str.append(i ? " " : "").append(std::to_string(std::stoi(Cap())));
        return str;
    }
    int Number() { return qktools_get_device_number(); }
    // Takes the die's sequence number on the host and turns it into the die word the library
    // expects. Only the result is returned, as the bandwidth itself is of no interest here.
    int Ddr(uint32_t nSeq)
    {
        qktools_ddr_bandwidth_t st{};
        return qktools_get_ddr_bandwidth(static_cast<int>(DieIndex(nSeq)), &st, 0);
    }
    int PcieBw(uint32_t nSeq)
    {
        qktools_pcie_bw_monitor_t st{};
        return qktools_get_pcie_bw_monitor(static_cast<int>(DieIndex(nSeq)), &st);
    }
    // A good read returns its length, so a rule's value shows directly in place of it: 60 without
    // a rule, -7 with one.
    int ShareMem(uint32_t nSeq)
    {
        uint8_t ab[64] = {};
        return qktools_read_device_sharedmem_once(ab, sizeof ab, DieIndex(nSeq));
    }
    /// One management message of command nCmd to die nSeq: the reply's flag and the driver's status.
    std::string Message(uint8_t nCmd, uint32_t nSeq)
    {
        const T_SMI_CMD_REQ stHead{0, 4, QK_SMI_FLAG_REQUEST, nCmd, 0};
        // The header is followed by four zero bytes, the same 4 that stands in its second field.
        uint8_t abIn[sizeof stHead + 4] = {};
        std::memcpy(abIn, &stHead, sizeof stHead);
        // Zeroed, so that a call which writes no reply shows flag 0x0 and not stack content.
        uint8_t abOut[256] = {};
        T_SMI_IOCTL_TRANS_DATA st{};
        st.die_index = DieIndex(nSeq);
        st.input_buf = {sizeof abIn, reinterpret_cast<uintptr_t>(abIn)};
        st.output_buf = {sizeof abOut, reinterpret_cast<uintptr_t>(abOut)};
        const int nRet = qktools_ioctl_fetch_once(&st);
        T_SMI_CMD_REQ stReply;
        std::memcpy(&stReply, abOut, sizeof stReply);
        // Three separate outcomes: "0/0x3/-71" is a call that succeeded, a reply with flag 3 and a
        // driver status of -71. Keeping them apart shows that a rule on one leaves the other two
        // alone.
        return std::to_string(nRet) + "/" + Hex(stReply.flag) + "/" + std::to_string(st.errcode);
    }
    /// The cards the device-information read finds, and the serial of the first.
    std::string Cards()
    {
        std::vector<qktools_dev_info_t> v(8);
        int nCount = 0;
        qktools_base_info_t stBase{};
        const int nRet = qktools_get_device_info(v.data(), &nCount, static_cast<int>(v.size()), nullptr, &stBase);
        std::string str = std::to_string(nRet);
        // The serial is read only when at least one card was found; otherwise the result stands
        // alone.
        if (nRet > 0)
            str.append(" ").append(FieldText(v[0].unid));
        return str;
    }
    /// Bytes the counter read on die nSeq's channel node hands back.
    long NodeRead(uint32_t nSeq)
    {
        CSMI o;
        o.Init();
        const T_SIM_DIE& st = Die(nSeq);
        // The object must know its die before a category is set, and the category must be set
        // before the read.
        o.SetDevInfo(st.nDevId, st.nDieId, st.nDieIndex);
        std::vector<uint8_t> v(QK_MC_READ_SIZE);
        // -1 stands for a category that could not be set. Otherwise the read's own return value is
        // passed on, so a rule's 300 shows up in place of the full QK_MC_READ_SIZE.
        const long nRet = o.SetCategory(QK_CATEGORY_CORE_ACCESS, 0) ? o.Read(v.data(), static_cast<int>(v.size())) : -1;
        o.Release();
        return nRet;
    }
    std::string Open()
    {
        // A descriptor that was opened is closed at once, so repeated calls leave none behind. A
        // failure is shown as its number, such as "-2".
        const int nFd = qktools_open();
        if (nFd >= 0)
            qktools_close(nFd);
        return nFd >= 0 ? "open" : std::to_string(nFd);
    }

    // Counts for the rule in m_nRule, so the test body has to store the id before a case calls
    // this.
    uint64_t Fired() { return Sim().FiredCount(m_nRule); }

    // Set from Arm() in the parameterized test; 0 means that no rule was armed.
    uint32_t m_nRule = 0;
};

// One row of the table: the options to arm, the requests to make afterwards, and the text those
// requests must give. The helpers above are public because fnSee is a lambda outside the fixture
// class.
struct T_OPTION_CASE
{
    // Also becomes part of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* pcName;
    std::vector<std::string> vArgs;   // after `qksim fault DIR`
    std::function<std::string(CFaultOptionTest&)> fnSee;
    std::string strSeen;
};

// GoogleTest finds this by argument type, so it has to stay in the struct's namespace; without it
// a failure would print the row's raw bytes.
void PrintTo(const T_OPTION_CASE& t, std::ostream* pOs) { *pOs << t.pcName; }

// The calls inside the braces run from left to right, as the language guarantees for a braced
// list, so the requests of a case are made in the order written.
std::string Join(std::initializer_list<std::string> l)
{
    std::string str;
    for (const std::string& s : l)
        str += (str.empty() ? "" : " ") + s;
    return str;
}

// The capability read as the driver answers it: KW100 (0), capability 0x5A, the rest as sent.
const char* const kpcCapAnswered = "0:005aeeeeeeee";

// Cases without --errno expect 5, and those without --when expect the rule to act on each matching
// request. Field values are four bytes, lowest first: 0x11223344 at offset 10 gives 44 33 22 11 in
// bytes 10 to 13, and -2 at offset 9 gives fe ff ff ff, leaving byte 13 as ee. With --replace
// bytes 8 and 9 stay ee too, as the driver's answer is not written.
const T_OPTION_CASE kaCases[] = {
    {"CodeAndErrno", {"--kind", "errno", "--code", kstrCap, "--errno", "11"},
     [](CFaultOptionTest& t) { return Join({t.Cap(), std::to_string(t.Number())}); }, "-11:eeeeeeeeeeee 2"},
    {"WithoutCodeEveryRequest", {"--kind", "errno", "--errno", "5"},
     [](CFaultOptionTest& t) { return Join({t.Cap(), std::to_string(t.Number())}); }, "-5:eeeeeeeeeeee 0"},
    {"WhenOnce", {"--kind", "errno", "--code", kstrCap, "--when", "once"},
     [](CFaultOptionTest& t) { return t.Caps(4); }, "-5 0 0 0"},
    {"WhenAlways", {"--kind", "errno", "--code", kstrCap, "--when", "always"},
     [](CFaultOptionTest& t) { return t.Caps(3); }, "-5 -5 -5"},
    {"WhenEveryThird", {"--kind", "errno", "--code", kstrCap, "--when", "every", "-n", "3"},
     [](CFaultOptionTest& t) { return t.Caps(6); }, "0 0 -5 0 0 -5"},
    {"AfterTwo", {"--kind", "errno", "--code", kstrCap, "--after", "2"},
     [](CFaultOptionTest& t) { return t.Caps(4); }, "0 0 -5 -5"},
    {"OnceAfterOne", {"--kind", "errno", "--code", kstrCap, "--when", "once", "--after", "1"},
     [](CFaultOptionTest& t) { return t.Caps(4); }, "0 -5 0 0"},
    {"EarlyErrnoLeavesTheRecord", {"--kind", "errno", "--code", kstrCap},
     [](CFaultOptionTest& t) { return t.Cap(); }, "-5:eeeeeeeeeeee"},
    {"LateErrnoAfterTheAnswer", {"--kind", "errno", "--code", kstrCap, "--late"},
     [](CFaultOptionTest& t) { return t.Cap(); }, "-5:005aeeeeeeee"},
    {"FieldAtOffsetOverTheAnswer", {"--kind", "field", "--code", kstrCap, "--offset", "10", "--value", "0x11223344"},
     [](CFaultOptionTest& t) { return Join({t.Cap(), std::to_string(t.Number())}); }, "0:005a44332211 2"},
    {"FieldNegativeValue", {"--kind", "field", "--code", kstrCap, "--offset", "9", "--value", "-2"},
     [](CFaultOptionTest& t) { return t.Cap(); }, "0:00feffffffee"},
    {"FieldReplacesTheAnswer", {"--kind", "field", "--code", kstrCap, "--offset", "10", "--value", "0x11223344", "--replace"},
     [](CFaultOptionTest& t) { return t.Cap(); }, "0:eeee44332211"},
    // Without a code the rule meets blocks of every size: the 16-byte capability block is left alone.
    {"FieldBeyondTheBlockIsPassedOver", {"--kind", "field", "--offset", "16", "--value", "0x11223344"},
     [](CFaultOptionTest& t) { return Join({t.Cap(), std::to_string(t.Fired())}); },
     std::string(kpcCapAnswered) + " 0"},
    {"NodeMissingAtItsPath", {"--kind", "node_missing", "--path", "/dev/qkctl1_0"},
     [](CFaultOptionTest& t) { return Join({t.Cards(), t.Open()}); }, "1 QKSIM000001 open"},
    {"NodeMissingWithoutPathIsTheMainNode", {"--kind", "node_missing"},
     [](CFaultOptionTest& t) { return Join({t.Open(), std::to_string(t.Number())}); }, "-2 0"},
    {"NodeUnopenableWithErrno", {"--kind", "node_unopenable", "--errno", "13"},
     [](CFaultOptionTest& t) { return Join({t.Open(), t.Cap()}); }, "-1 -1:eeeeeeeeeeee"},
    {"NodeUnopenableAtAnotherPath", {"--kind", "node_unopenable", "--path", "/dev/qkctl1_0"},
     [](CFaultOptionTest& t) { return Join({t.Open(), t.Cap()}); }, std::string("open ") + kpcCapAnswered},
    {"ReplyFlagOfOneCommand", {"--kind", "reply_flag", "--cmd", "6", "--value", "0x84"},
     [](CFaultOptionTest& t) { return Join({t.Message(SMI_CMD_06, 0), t.Message(SMI_CMD_07, 0)}); },
     "0/0x84/0 0/0x3/0"},
    {"ReplyFlagOfOneDie", {"--kind", "reply_flag", "--die", "DIE1", "--value", "0x84"},
     [](CFaultOptionTest& t) { return Join({t.Message(SMI_CMD_06, 0), t.Message(SMI_CMD_06, 1)}); },
     "0/0x3/0 0/0x84/0"},
    {"ErrcodeOfOneCommand", {"--kind", "errcode", "--cmd", "7", "--value", "-71"},
     [](CFaultOptionTest& t) { return Join({t.Message(SMI_CMD_06, 0), t.Message(SMI_CMD_07, 0)}); },
     "0/0x3/0 0/0x3/-71"},
    {"ErrcodeOfOneDie", {"--kind", "errcode", "--die", "DIE2", "--value", "-71"},
     [](CFaultOptionTest& t) { return Join({std::to_string(t.Ddr(0)), std::to_string(t.Ddr(2))}); }, "0 -71"},
    {"ErrcodeOfOneFlag", {"--kind", "errcode", "--flag", std::to_string(PCIE_CMD_FLAG_DDR_BANDWIDTH), "--value", "-71"},
     [](CFaultOptionTest& t) { return Join({std::to_string(t.Ddr(0)), std::to_string(t.PcieBw(0))}); }, "-71 0"},
    {"ErrnoOfOnePcieFlag",
     {"--kind", "errno", "--code", kstrPcie, "--flag", std::to_string(PCIE_CMD_FLAG_DDR_BANDWIDTH), "--errno", "5"},
     [](CFaultOptionTest& t) { return Join({std::to_string(t.Ddr(0)), std::to_string(t.PcieBw(0))}); }, "-5 0"},
    {"ErrnoOfOneDie", {"--kind", "errno", "--code", kstrPcie, "--die", "DIE2", "--errno", "5"},
     [](CFaultOptionTest& t) { return Join({std::to_string(t.Ddr(0)), std::to_string(t.Ddr(2))}); }, "0 -5"},
    {"ShareMemoryLengthOfOneDie", {"--kind", "sharemem_length", "--die", "DIE1", "--value", "-7"},
     [](CFaultOptionTest& t) { return Join({std::to_string(t.ShareMem(0)), std::to_string(t.ShareMem(1))}); },
     "60 -7"},   // die 0 answers its default video channels' share memory
    {"ReadLengthOfOneDie", {"--kind", "read_length", "--die", "DIE1", "--value", "300"},
     [](CFaultOptionTest& t) { return Join({std::to_string(t.NodeRead(0)), std::to_string(t.NodeRead(1))}); },
     Join({std::to_string(QK_MC_READ_SIZE), "300"})},
    {"DelayOfOneCode", {"--kind", "delay", "--code", kstrCap, "--value", std::to_string(knDelayUs)},
     [](CFaultOptionTest& t) {
         // Requests of another code come first: the count read after them must still be 0, which
         // shows that the rule passed them over.
         const int nNumber = t.Number();
         const uint64_t nFiredBefore = t.Fired();
         // The steady clock is not moved by changes to the system time, which could otherwise fake
         // or hide the delay.
         const auto tStart = std::chrono::steady_clock::now();
         const std::string strCap = t.Cap();
         const auto nUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - tStart).count();
         // Only a lower bound is checked, so a slow machine cannot fail the case. The last count
         // must be 1: the single capability read met the rule once.
         return Join({std::to_string(nNumber), std::to_string(nFiredBefore), strCap,
                      nUs >= static_cast<int64_t>(knDelayUs) ? "slowed" : "not-slowed",
                      std::to_string(t.Fired())});
     },
     std::string("2 0 ") + kpcCapAnswered + " slowed 1"},
};

// Adds the parameter in a class of its own, so the plain tests below can use the same fixture
// without one.
class CFaultOptionCase : public CFaultOptionTest, public ::testing::WithParamInterface<T_OPTION_CASE>
{
};

} // namespace

TEST_P(CFaultOptionCase, ActsOnWhatItNamesOnly)
{
    const T_OPTION_CASE& t = GetParam();
    // Stored before fnSee runs, because Fired() looks the rule up by this id.
    m_nRule = Arm(t.vArgs);
    // Stops here if nothing was armed, since the comparison would then judge an undisturbed
    // driver.
    ASSERT_NE(m_nRule, 0u);
    EXPECT_EQ(t.fnSee(*this), t.strSeen);
}
INSTANTIATE_TEST_SUITE_P(Qksim, CFaultOptionCase, ::testing::ValuesIn(kaCases),
                         [](const auto& oInfo) { return std::string(oInfo.param.pcName); });

// The requests whose answer carries a die word take a rule for one die, each by its kind: the DDR
// test's error code is one of them.
TEST_F(CFaultOptionTest, DieRulesOnTheRequestsThatCarryADieWordAreTaken)
{
    // Only the arming is checked: the tool must accept a die together with each of these codes. No
    // request is sent afterwards.
    const std::string strDdrTest = Hex(QK_IOC_DDR_TEST);
    EXPECT_NE(Arm({"--kind", "errcode", "--code", strDdrTest, "--die", "DIE1", "--value", "-71"}), 0u);
    EXPECT_NE(Arm({"--kind", "errcode", "--code", kstrPcie, "--die", "DIE1", "--value", "-71"}), 0u);
}

TEST_F(CFaultOptionTest, ClearRemovesEveryRule)
{
    Arm({"--kind", "errno", "--code", kstrCap});
    Arm({"--kind", "node_missing"});
    // Shows that the missing node is in effect before the clearing. It hides the errno rule: with
    // no node to open, the read gives -1 and not -5.
    ASSERT_EQ(Join({Open(), Cap()}), "-2 -1:eeeeeeeeeeee");
    Arm({"--clear"});
    // Both rules must be gone for this text: a remaining node rule would keep Open() at -2, and a
    // remaining errno rule would turn the read's 0 into -5.
    EXPECT_EQ(Join({Open(), Cap()}), std::string("open ") + kpcCapAnswered);
}
