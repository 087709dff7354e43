#include "SimConfig.h"

#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cstdlib>

#include "driver/RequestCodes.h"

namespace qktools::sim {

namespace {

using rapidjson::Value;

std::optional<uint64_t> Number(const Value& v)
{
    if (v.IsUint64())
        return v.GetUint64();
    if (v.IsInt64())
        return static_cast<uint64_t>(v.GetInt64());
    if (v.IsString())
        return ParseNumber(v.GetString());
    return std::nullopt;
}

uint64_t GetU64(const Value& o, const char* pcKey, uint64_t nDefault)
{
    if (!o.IsObject())
        return nDefault;
    const auto it = o.FindMember(pcKey);
    if (it == o.MemberEnd())
        return nDefault;
    return Number(it->value).value_or(nDefault);
}

int64_t GetI64(const Value& o, const char* pcKey, int64_t nDefault)
{
    const auto it = o.FindMember(pcKey);
    if (it == o.MemberEnd())
        return nDefault;
    if (it->value.IsInt64())
        return it->value.GetInt64();
    if (const auto on = Number(it->value))
        return static_cast<int64_t>(*on);
    return nDefault;
}

std::string GetStr(const Value& o, const char* pcKey, const char* pcDefault)
{
    const auto it = o.FindMember(pcKey);
    return (it != o.MemberEnd() && it->value.IsString()) ? std::string(it->value.GetString()) : pcDefault;
}

std::optional<uint32_t> GetOpt(const Value& o, const char* pcKey)
{
    const auto it = o.FindMember(pcKey);
    if (it == o.MemberEnd())
        return std::nullopt;
    if (const auto on = Number(it->value))
        return static_cast<uint32_t>(*on);
    return std::nullopt;
}

} // namespace

std::optional<uint64_t> ParseNumber(const std::string& str)
{
    if (str.empty())
        return std::nullopt;
    char* pcEnd = nullptr;
    errno = 0;
    const bool bNeg = str[0] == '-';
    const unsigned long long n = bNeg ? static_cast<unsigned long long>(std::strtoll(str.c_str(), &pcEnd, 0))
                                      : std::strtoull(str.c_str(), &pcEnd, 0);
    if (errno != 0 || !pcEnd || *pcEnd != '\0')
        return std::nullopt;
    return static_cast<uint64_t>(n);
}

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
    m_nCapability = GetU64(m_oDoc, "capability", 0);
    if (const auto it = m_oDoc.FindMember("driver_version");
        it != m_oDoc.MemberEnd() && it->value.IsArray() && it->value.Size() == 3)
    {
        for (unsigned i = 0; i < 3; ++i)
            m_anVersion[i] = static_cast<uint32_t>(Number(it->value[i]).value_or(0));
    }
    if (const auto it = m_oDoc.FindMember("cards"); it != m_oDoc.MemberEnd() && it->value.IsArray())
    {
        for (const Value& oCard : it->value.GetArray())
        {
            if (!oCard.IsObject())
            {
                strError = "host.json: a card is not an object";
                return false;
            }
            T_SIM_CARD st;
            st.nDevId = static_cast<uint32_t>(GetU64(oCard, "dev_id", m_vCards.size()));
            st.nBoardType = static_cast<int>(GetU64(oCard, "board_type", QK_BOARD_KX100));
            st.strCardType = GetStr(oCard, "card_type", "");
            st.strSerial = GetStr(oCard, "serial", "");
            st.nDies = static_cast<uint32_t>(GetU64(oCard, "dies", 1));
            st.nPciFunctions = static_cast<uint32_t>(GetU64(oCard, "pci_functions", 1));
            st.nVfs = static_cast<uint32_t>(GetU64(oCard, "vfs", 0));
            st.nCardStatus = static_cast<uint32_t>(GetU64(oCard, "card_status", 0));
            st.nWorkMode = static_cast<uint32_t>(GetU64(oCard, "work_mode", 0));
            st.nSriovNum = static_cast<uint32_t>(GetU64(oCard, "sriov_num", st.nVfs));
            if (st.nDies == 0 || st.nDies > 4 || st.nDevId > 0xFFFF)
            {
                strError =
                    "host.json: card " + std::to_string(m_vCards.size()) + " needs 1..4 dies and a dev_id below 65536";
                return false;
            }
            for (uint32_t d = 0; d < st.nDies; ++d)
            {
                T_SIM_DIE stDie;
                stDie.nSeq = static_cast<uint32_t>(m_vDies.size());
                stDie.nCard = static_cast<uint32_t>(m_vCards.size());
                stDie.nDevId = st.nDevId;
                stDie.nDieId = d;
                stDie.nDieIndex = MakeDieWord(st.nDevId, d, stDie.nSeq);
                stDie.nBoardType = st.nBoardType;
                m_vDies.push_back(stDie);
            }
            m_vCards.push_back(std::move(st));
        }
    }
    if (const auto it = m_oDoc.FindMember("faults"); it != m_oDoc.MemberEnd() && it->value.IsArray())
    {
        for (const Value& oRule : it->value.GetArray())
        {
            if (!oRule.IsObject())
                continue;
            T_SIM_FAULT st;
            st.nId = static_cast<uint32_t>(GetU64(oRule, "id", 0));
            st.strKind = GetStr(oRule, "kind", "errno");
            st.nCode = static_cast<uint32_t>(GetU64(oRule, "code", 0));
            st.strPath = GetStr(oRule, "path", "");
            st.nErrno = static_cast<int>(GetI64(oRule, "errno", 0));
            st.strWhen = GetStr(oRule, "when", "always");
            st.nEvery = static_cast<uint32_t>(GetU64(oRule, "n", 1));
            st.nAfter = static_cast<uint32_t>(GetU64(oRule, "after", 0));
            st.nValue = GetI64(oRule, "value", 0);
            st.nOffset = static_cast<uint32_t>(GetU64(oRule, "offset", 0));
            if (const auto itR = oRule.FindMember("replace"); itR != oRule.MemberEnd() && itR->value.IsBool())
                st.bReplace = itR->value.GetBool();
            if (const auto itL = oRule.FindMember("late"); itL != oRule.MemberEnd() && itL->value.IsBool())
                st.bLate = itL->value.GetBool();
            st.onDieIndex = GetOpt(oRule, "die_index");
            st.onCmd = GetOpt(oRule, "cmd");
            st.onFlag = GetOpt(oRule, "flag");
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

uint32_t CSimConfig::AddFault(const T_SIM_FAULT& stFault)
{
    auto& oAlloc = m_oDoc.GetAllocator();
    const uint32_t nId = static_cast<uint32_t>(GetU64(m_oDoc, "next_fault_id", 1));
    if (m_oDoc.HasMember("next_fault_id"))
        m_oDoc["next_fault_id"].SetUint(nId + 1);
    else
        m_oDoc.AddMember("next_fault_id", nId + 1, oAlloc);
    if (!m_oDoc.HasMember("faults") || !m_oDoc["faults"].IsArray())
    {
        m_oDoc.RemoveMember("faults");
        m_oDoc.AddMember("faults", Value(rapidjson::kArrayType), oAlloc);
    }
    Value o(rapidjson::kObjectType);
    auto Str = [&](const std::string& s) {
        return Value(s.c_str(), static_cast<rapidjson::SizeType>(s.size()), oAlloc);
    };
    char acCode[16];
    std::snprintf(acCode, sizeof acCode, "0x%X", stFault.nCode);
    o.AddMember("id", nId, oAlloc);
    o.AddMember("kind", Str(stFault.strKind), oAlloc);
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
        stFault.strKind == "sharemem_length" || stFault.strKind == "delay")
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
    m_oDoc["faults"].PushBack(o, oAlloc);
    std::string strIgnored;
    Refresh(strIgnored);
    return nId;
}

void CSimConfig::ClearFaults()
{
    if (m_oDoc.HasMember("faults"))
        m_oDoc["faults"].SetArray();
    std::string strIgnored;
    Refresh(strIgnored);
}

} // namespace qktools::sim
