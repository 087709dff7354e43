/*
 * Turns host.json text into typed lists of cards, dies and fault rules, with the rapidjson
 * document kept as the master copy. Parse loads the document and hands over to Refresh, which
 * rebuilds the lists from it. Fault edits go into the document first and then through Refresh, so
 * ToJson also writes back keys the typed lists do not hold. Pointers from FindDie and
 * FindCardByDevId point into those lists and do not outlive the next Refresh. The number parsers
 * at the top stand apart from the class.
 */
#include "SimConfig.h"

#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "SimJson.h"
#include "driver/RequestCodes.h"

namespace qktools::sim {

using rapidjson::Value;

// Base 0 lets the prefix choose decimal, hexadecimal or octal. A negative number comes back as its
// 64-bit pattern: "-1" gives 0xFFFFFFFFFFFFFFFF.
std::optional<uint64_t> ParseNumber(const std::string& str)
{
    if (str.empty())
        return std::nullopt;
    char* pcEnd = nullptr;
    // The strto functions set errno on failure but do not clear it, so an old error would make a
    // good number look out of range.
    errno = 0;
    const bool bNeg = str[0] == '-';
    const unsigned long long n = bNeg ? static_cast<unsigned long long>(std::strtoll(str.c_str(), &pcEnd, 0))
                                      : std::strtoull(str.c_str(), &pcEnd, 0);
    // The end pointer must stand on the terminator: "12x" stops at the x and is refused, and a
    // value too large for 64 bits sets ERANGE.
    if (errno != 0 || !pcEnd || *pcEnd != '\0')
        return std::nullopt;
    return static_cast<uint64_t>(n);
}

std::optional<uint64_t> ParseWholeNumber(const std::string& str)
{
    // Asking for a digit first shuts out the sign and the leading blanks that strtoull would
    // accept. ParseNumber checks the rest: "08" stops at the 8, which is no octal digit, and is
    // refused.
    if (str.empty() || !std::isdigit(static_cast<unsigned char>(str[0])))
        return std::nullopt;
    return ParseNumber(str);
}

std::optional<std::vector<uint64_t>> ParseWholeNumberList(const std::string& str, bool bRanges)
{
    std::vector<uint64_t> v;
    if (str.empty())
        return std::nullopt;
    // The bound is <=, not <, so a trailing comma still yields its empty item: after "1," nAt is
    // 2, equal to the size, and the empty text fails.
    for (size_t nAt = 0; nAt <= str.size();)
    {
        const size_t nEnd = std::min(str.find(',', nAt), str.size());
        const std::string strItem = str.substr(nAt, nEnd - nAt);
        // Without bRanges a dash is not looked for, so "5-7" reaches ParseWholeNumber whole and is
        // refused there.
        const size_t nDash = bRanges ? strItem.find('-') : std::string::npos;
        const auto onFrom = ParseWholeNumber(strItem.substr(0, nDash));
        const auto onTo = nDash == std::string::npos ? onFrom : ParseWholeNumber(strItem.substr(nDash + 1));
        if (!onFrom || !onTo || *onTo < *onFrom)
            return std::nullopt;
        // A range is kept to what a list of cores or VFs can hold: no list is walked for billions.
        if (*onTo - *onFrom > 4096)
            return std::nullopt;
        // The loop ends on equality instead of n <= *onTo, because ++n would wrap to 0 after a
        // range that ends at the largest 64-bit value.
        for (uint64_t n = *onFrom;; ++n)
        {
            v.push_back(n);
            if (n == *onTo)
                break;
        }
        nAt = nEnd + 1;
    }
    return v;
}

// On a syntax error Refresh is not run, so the typed lists keep what they held before.
bool CSimConfig::Parse(const std::string& strJson, std::string& strError)
{
    m_oDoc.Parse(strJson.c_str(), strJson.size());
    if (m_oDoc.HasParseError())
    {
        strError = std::string("host.json: ") + rapidjson::GetParseError_En(m_oDoc.GetParseError()) + " at offset " +
                   std::to_string(m_oDoc.GetErrorOffset());
        return false;
    }
    return Refresh(strError);
}

// Faults are read after the cards, so when a card is refused the lists hold the cards before it,
// with their dies, and no fault rules.
bool CSimConfig::Refresh(std::string& strError)
{
    if (!m_oDoc.IsObject())
    {
        strError = "host.json: not an object";
        return false;
    }
    m_vCards.clear();
    m_vDies.clear();
    m_vFaults.clear();
    m_nCapability = JsonU64(&m_oDoc, "capability", 0);
    // Anything but a list of three leaves the version as it was, 3.6.2 at first.
    if (const Value* p = JsonMember(&m_oDoc, "driver_version"); p && p->IsArray() && p->Size() == 3)
    {
        for (unsigned i = 0; i < 3; ++i)
            m_anVersion[i] = static_cast<uint32_t>(JsonNumber((*p)[i]).value_or(0));
    }
    const Value* pCards = JsonMember(&m_oDoc, "cards");
    if (pCards && !pCards->IsArray())
    {
        strError = "host.json: cards is not a list";
        return false;
    }
    if (pCards && pCards->Size() > QK_SIM_MAX_CARDS)
    {
        strError = "host.json: " + std::to_string(pCards->Size()) + " cards, more than the " +
                   std::to_string(QK_SIM_MAX_CARDS) + " a host has room for";
        return false;
    }
    // Stands in for a missing "cards" key, which makes a valid host without cards. It is a named
    // value because both arms of the conditional must be lvalues: a rapidjson Value cannot be
    // copied.
    static const Value s_oNoCards(rapidjson::kArrayType);
    for (const Value& oCard : (pCards ? *pCards : s_oNoCards).GetArray())
    {
        const std::string strCard = "host.json: card " + std::to_string(m_vCards.size());
        if (!oCard.IsObject())
        {
            strError = strCard + " is not an object";
            return false;
        }
        // A count is read whole before it is narrowed: 2^32 must not pass as 0.
        const auto Count = [&](const char* pcKey, uint64_t nDefault, uint64_t nMin, uint64_t nMax, uint32_t& nOut) {
            const Value* pValue = JsonMember(&oCard, pcKey);
            const std::optional<uint64_t> on = pValue ? JsonNumber(*pValue) : std::optional<uint64_t>(nDefault);
            if (!on || *on < nMin || *on > nMax)
            {
                strError = strCard + " needs " + std::to_string(nMin) + ".." + std::to_string(nMax) + " " + pcKey;
                return false;
            }
            nOut = static_cast<uint32_t>(*on);
            return true;
        };
        T_SIM_CARD st;
        st.eFamily = BoardFamily(JsonU64(&oCard, "board_type", BoardTypeOf(EBoardFamily::KX100)));
        st.strCardType = JsonStr(&oCard, "card_type", "");
        st.strSerial = JsonStr(&oCard, "serial", "");
        // The chain stops at the first count that fails, so strError names that key. A card
        // without dev_id takes its position in the list as its id.
        if (!Count("dev_id", m_vCards.size(), 0, 0xFFFF, st.nDevId) || !Count("dies", 1, 1, QK_MAX_DIE, st.nDies) ||
            !Count("pci_functions", 1, 0, QK_SIM_MAX_FUNCTIONS, st.nPciFunctions) ||
            !Count("vfs", 0, 0, QK_SIM_MAX_VFS, st.nVfs))
            return false;
        // Zero pci_functions still counts as one physical function: 0 with 7 VFs makes 8 and fits,
        // while 4 with 5 makes 9 and is refused.
        if (std::max<uint32_t>(st.nPciFunctions, 1) + st.nVfs > QK_SIM_MAX_FUNCTIONS)
        {
            strError = strCard + ": " + std::to_string(std::max<uint32_t>(st.nPciFunctions, 1)) + " physical and " +
                       std::to_string(st.nVfs) + " virtual functions, more than the " +
                       std::to_string(QK_SIM_MAX_FUNCTIONS) + " of one PCI device";
            return false;
        }
        st.nCardStatus = static_cast<uint32_t>(JsonU64(&oCard, "card_status", 0));
        st.nWorkMode = static_cast<uint32_t>(JsonU64(&oCard, "work_mode", 0));
        st.nSriovNum = static_cast<uint32_t>(JsonU64(&oCard, "sriov_num", st.nVfs));
        for (uint32_t d = 0; d < st.nDies; ++d)
        {
            T_SIM_DIE stDie;
            // nSeq runs on over the whole host while nDieId restarts per card: after a first card
            // with two dies, the next card's die 0 has nSeq 2.
            stDie.nSeq = static_cast<uint32_t>(m_vDies.size());
            // The size is this card's own index only because the card is appended after its dies.
            stDie.nCard = static_cast<uint32_t>(m_vCards.size());
            stDie.nDevId = st.nDevId;
            stDie.nDieId = d;
            stDie.nDieIndex = MakeDieWord(st.nDevId, d, stDie.nSeq);
            stDie.eFamily = st.eFamily;
            m_vDies.push_back(stDie);
        }
        m_vCards.push_back(std::move(st));
    }
    if (const Value* p = JsonMember(&m_oDoc, "faults"); p && p->IsArray())
    {
        for (const Value& oRule : p->GetArray())
        {
            // Skipped here, but the entry stays in the document and is written out again by
            // ToJson.
            if (!oRule.IsObject())
                continue;
            T_SIM_FAULT st;
            st.nId = static_cast<uint32_t>(JsonU64(&oRule, "id", 0));
            st.strKind = JsonStr(&oRule, "kind", "errno");
            st.nCode = static_cast<uint32_t>(JsonU64(&oRule, "code", 0));
            st.strPath = JsonStr(&oRule, "path", "");
            st.nErrno = static_cast<int>(JsonI64(&oRule, "errno", 0));
            st.strWhen = JsonStr(&oRule, "when", "always");
            st.nEvery = static_cast<uint32_t>(JsonU64(&oRule, "n", 1));
            st.nAfter = static_cast<uint32_t>(JsonU64(&oRule, "after", 0));
            st.nValue = JsonI64(&oRule, "value", 0);
            st.nOffset = static_cast<uint32_t>(JsonU64(&oRule, "offset", 0));
            st.bReplace = JsonBool(&oRule, "replace", false);
            st.bLate = JsonBool(&oRule, "late", false);
            st.onDieIndex = JsonNum(&oRule, "die_index");
            st.onCmd = JsonNum(&oRule, "cmd");
            st.onFlag = JsonNum(&oRule, "flag");
            // A rule with "n" 0 acts as if it said 1, so it takes every match.
            if (st.nEvery == 0)
                st.nEvery = 1;
            m_vFaults.push_back(std::move(st));
        }
    }
    return true;
}

std::string CSimConfig::ToJson() const
{
    rapidjson::StringBuffer oBuf;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> oWriter(oBuf);
    oWriter.SetIndent(' ', 2);
    m_oDoc.Accept(oWriter);
    return std::string(oBuf.GetString(), oBuf.GetSize()) + "\n";
}

// The mask drops the top byte on both sides, so 0x07000102 finds a die whose word is 0x02000102.
const T_SIM_DIE* CSimConfig::FindDie(uint32_t nDieIndex) const noexcept
{
    for (const T_SIM_DIE& st : m_vDies)
        if ((st.nDieIndex & 0xFFFFFF) == (nDieIndex & 0xFFFFFF))
            return &st;
    return nullptr;
}

const T_SIM_CARD* CSimConfig::FindCardByDevId(uint32_t nDevId) const noexcept
{
    for (const T_SIM_CARD& st : m_vCards)
        if (st.nDevId == nDevId)
            return &st;
    return nullptr;
}

// The id in stFault is ignored. The next id is kept in the document, so the numbering goes on
// after a ToJson and a later Parse, and removed ids are not handed out again.
uint32_t CSimConfig::AddFault(const T_SIM_FAULT& stFault)
{
    auto& oAlloc = m_oDoc.GetAllocator();
    const uint32_t nId = static_cast<uint32_t>(JsonU64(&m_oDoc, "next_fault_id", 1));
    JsonSet(m_oDoc, "next_fault_id", Value(nId + 1), oAlloc);
    // Taken after JsonSet, because adding a member to the root can move its members and leave an
    // earlier reference dangling.
    Value& oFaults = JsonArray(m_oDoc, "faults");
    Value o(rapidjson::kObjectType);
    // Passing the allocator makes rapidjson copy the text, which must outlive stFault and the
    // local buffers.
    auto Str = [&](const std::string& s) {
        return Value(s.c_str(), static_cast<rapidjson::SizeType>(s.size()), oAlloc);
    };
    char acCode[16];
    std::snprintf(acCode, sizeof acCode, "0x%X", stFault.nCode);
    o.AddMember("id", nId, oAlloc);
    o.AddMember("kind", Str(stFault.strKind), oAlloc);
    // Fields with a zero or empty value are left out, as Refresh reads the same value back for a
    // missing key.
    if (stFault.nCode)
        o.AddMember("code", Str(acCode), oAlloc);
    if (!stFault.strPath.empty())
        o.AddMember("path", Str(stFault.strPath), oAlloc);
    if (stFault.nErrno)
        o.AddMember("errno", stFault.nErrno, oAlloc);
    if (stFault.bLate)
        o.AddMember("late", true, oAlloc);
    o.AddMember("when", Str(stFault.strWhen), oAlloc);
    if (stFault.strWhen == "every")
        o.AddMember("n", stFault.nEvery, oAlloc);
    if (stFault.nAfter)
        o.AddMember("after", stFault.nAfter, oAlloc);
    if (stFault.strKind == "reply_flag" || stFault.strKind == "errcode" || stFault.strKind == "field" ||
        stFault.strKind == "sharemem_length" || stFault.strKind == "delay" || stFault.strKind == "read_length")
        o.AddMember("value", static_cast<int64_t>(stFault.nValue), oAlloc);
    if (stFault.strKind == "field")
    {
        o.AddMember("offset", stFault.nOffset, oAlloc);
        o.AddMember("replace", stFault.bReplace, oAlloc);
    }
    if (stFault.onDieIndex)
        o.AddMember("die_index", *stFault.onDieIndex, oAlloc);
    if (stFault.onCmd)
        o.AddMember("cmd", *stFault.onCmd, oAlloc);
    if (stFault.onFlag)
        o.AddMember("flag", *stFault.onFlag, oAlloc);
    oFaults.PushBack(o, oAlloc);
    std::string strIgnored;
    Refresh(strIgnored);
    return nId;
}

void CSimConfig::ClearFaults()
{
    // Checked first because operator[] asserts on a missing key. next_fault_id is left alone, so
    // later rules do not reuse the cleared ids.
    if (m_oDoc.HasMember("faults"))
        m_oDoc["faults"].SetArray();
    std::string strIgnored;
    Refresh(strIgnored);
}

bool CSimConfig::RemoveFault(uint32_t nId)
{
    rapidjson::Value* pFaults = m_oDoc.HasMember("faults") ? &m_oDoc["faults"] : nullptr;
    if (!pFaults || !pFaults->IsArray())
        return false;
    // Erase shifts the later rules and spoils the iterator, so the method returns right after it.
    // A rule without an id reads as id 0.
    for (auto it = pFaults->Begin(); it != pFaults->End(); ++it)
        if (it->IsObject() && JsonU64(&*it, "id", 0) == nId)
        {
            pFaults->Erase(it);
            std::string strIgnored;
            Refresh(strIgnored);
            return true;
        }
    return false;
}

} // namespace qktools::sim
