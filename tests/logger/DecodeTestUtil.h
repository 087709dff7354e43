#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "db/db_dict_info.h"
#include "packet/task_decode.h"
#include "driver/TraceRecord.h"

namespace qkloggertest {

/// Ring bytes built record by record, each record padded to a multiple of 4 as an MCU writes it.
class CRing
{
public:
    /// A record whose head declares nBodyLen (the body's own size unless given).
    CRing& Rec(int nLevel, int nType, const std::string& strBody, int nBodyLen = -1, uint8_t ucHead = 1,
               uint32_t nHeadWord = 0x12345678)
    {
        const T_LOG_MESSAGE tMsg =
            MakeLogMessage(ucHead, nLevel, nType, nBodyLen < 0 ? static_cast<int>(strBody.size()) : nBodyLen, nHeadWord);
        m_str.append(reinterpret_cast<const char*>(&tMsg), sizeof tMsg);
        m_str += strBody;
        while (m_str.size() % 4 != 0)
            m_str += '\0';
        return *this;
    }
    CRing& Trace(int nLevel, uint32_t nTraceId, const std::string& strArgs)
    {
        return Rec(nLevel, LOG_MSG_TRACE_ID, U32(nTraceId) + strArgs);
    }
    CRing& Tag() { return Raw(U32(LOG_BLOCKEND_NOLOG_TAG)); }
    CRing& Raw(const std::string& str)
    {
        m_str += str;
        return *this;
    }
    /// Fills with cFill up to nSize bytes.
    CRing& FillTo(size_t nSize, char cFill)
    {
        if (m_str.size() < nSize)
            m_str.append(nSize - m_str.size(), cFill);
        return *this;
    }
    const std::string& Str() const { return m_str; }

    static std::string U32(uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); }
    static std::string U64(uint64_t n) { return std::string(reinterpret_cast<const char*>(&n), 8); }
    static std::string F32(float f)
    {
        std::string str(8, '\0');
        std::memcpy(str.data(), &f, sizeof f);
        return str;
    }
    /// A %s argument: length byte, text, padding to the next multiple of 4.
    static std::string Str(const std::string& strText, int nLenByte = -1)
    {
        std::string str(1, static_cast<char>(nLenByte < 0 ? strText.size() : nLenByte));
        str += strText;
        while (str.size() % 4 != 0)
            str += '\0';
        return str;
    }

private:
    std::string m_str;
};

/// A plain chunk head of a translated binary log (the translator reads heads unenciphered).
inline std::string Head(uint32_t nCoreCode, uint32_t nOffset, uint32_t nDataLen,
                        uint32_t nTag = LOG_BLOCKEND_NOLOG_TAG)
{
    return CRing::U32(nTag) + CRing::U32(nCoreCode) + CRing::U32(nOffset) + CRing::U32(nDataLen);
}

/// A plain chunk head followed by its payload.
inline std::string Chunk(uint32_t nCoreCode, uint32_t nOffset, const std::string& strPayload)
{
    return Head(nCoreCode, nOffset, static_cast<uint32_t>(strPayload.size())) + strPayload;
}

/// The record decoder with nothing to run.
class CDecodeProbe : public CDecodeTask
{
public:
    CDecodeProbe() : CDecodeTask(0, nullptr, nullptr) {}
    void Run() override {}
};

/// Replaces the process-wide dictionary, which the decoder reads, by the texts given.
/// @return false when a text was refused.
inline bool LoadDictTexts(std::initializer_list<std::pair<uint32_t, std::string>> lstTexts)
{
    CDictInfoOper* pDict = CDictInfoOper::GetInstance();
    pDict->ClearDictInfo();
    bool bAll = true;
    for (const auto& [nId, strText] : lstTexts)
    {
        const std::string strLine = std::to_string(nId) + " " + std::to_string(strText.size()) + " " + strText;
        T_DICT_INFO tInfo;
        bAll = pDict->ParseDictByBuf(strLine.c_str(), &tInfo) && pDict->AddDictInfo(&tInfo) && bAll;
    }
    return bAll;
}

/// Prefix of a decoded line of head byte 1, head word 0x12345678 and core code 7.
inline std::string LinePrefix(const char* pcLevel)
{
    return std::string("[001][") + pcLevel + "] 0x12345678:000007:";
}

} // namespace qkloggertest
