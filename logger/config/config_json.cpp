#include "config/config_json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/jsoncodec.h"
#include "config/log_key.h"
#include "driver/FieldText.h"
#include "log/QktoolsJson.h"
#include "logger_log.h"

namespace {

std::string MemberText(qktools::CQktoolsJson& oJson, const char* pcKey)
{
    const qktools::CQktoolsJson& oValue = oJson[pcKey];
    return std::string(oValue.GetString(), oValue.GetStringLength());
}

/// A named key file must give a key: an unusable one is never replaced by the built-in key
/// without the caller knowing.
void LoadLogKey(T_LOG_CONFIG& tCfg, qktools::CQktoolsJson& oJson)
{
    tCfg.log_key_state = LOG_KEY_NONE;
    std::memset(tCfg.log_key_file, 0, sizeof(tCfg.log_key_file));
    if (!oJson.HasMember("log_key_file"))
        return;
    const std::string strPath = MemberText(oJson, "log_key_file");
    const bool bText = oJson["log_key_file"].IsString();
    const bool bTaken = qktools::TakeFieldText(tCfg.log_key_file, strPath);
    std::string strWarning;
    if (!bText)
        tCfg.log_key_why = "it is named by a value that is no text";
    else if (strPath.empty())
        tCfg.log_key_why = "it is named by an empty text";
    else if (!bTaken)
        tCfg.log_key_why = "its path is longer than " + std::to_string(sizeof(tCfg.log_key_file) - 1) + " characters";
    if (!bText || strPath.empty() || !bTaken || LoadLogKeyFile(tCfg.log_key_file, tCfg.log_key, &tCfg.log_key_why, &strWarning) != 0)
    {
        if (!bTaken)   // kept cut, for the report only
            qktools::SetFieldCText(tCfg.log_key_file, strPath);
        tCfg.log_key_state = LOG_KEY_UNUSABLE;
        LOGGER_LOG(qktools::ERROR, " log key file [%s] is not usable", tCfg.log_key_file);
        return;
    }
    tCfg.log_key_state = LOG_KEY_LOADED;
    if (!strWarning.empty())
        tCfg.notes.push_back("log_key_file [" + std::string(tCfg.log_key_file) + "]: " + strWarning);
}

/// A text key given in the file. An empty text or a value that is no text empties the field, which
/// then means the default; a text too long for it leaves the field as it is. Either way the
/// default stands where the file's author asked for something else, so it is noted.
template <size_t N>
void TakeTextKey(T_LOG_CONFIG& tCfg, qktools::CQktoolsJson& oJson, const char* pcKey, char (&acField)[N])
{
    if (!oJson.HasMember(pcKey))
        return;
    const bool bText = oJson[pcKey].IsString();
    const std::string strText = MemberText(oJson, pcKey);
    std::string strWhy;
    if (!qktools::TakeFieldText(acField, strText))
        strWhy = "is longer than " + std::to_string(N - 1) + " characters";
    else if (!bText)
        strWhy = "is not a text";
    else if (strText.empty())
        strWhy = "is empty";
    if (!strWhy.empty())
        tCfg.notes.push_back(std::string(pcKey) + " " + strWhy + ": the default is used");
}

struct T_NUMBER_KEY
{
    const char* pcKey;
    int32_t* pnField;
    int32_t nMin;
    int32_t nMax;
};

std::string NumberText(double d)
{
    char acText[32] = {};
    std::snprintf(acText, sizeof(acText), "%.15g", d);
    return acText;
}

/// A number key given in the file. One beyond 32 bits keeps the default: taking its lower bound,
/// or its low bits, would turn a wish for much into very little. A value that is no whole number
/// reads as 0 and takes the lower bound; one outside the bounds takes the nearest. Each is noted.
void TakeNumberKey(T_LOG_CONFIG& tCfg, qktools::CQktoolsJson& oJson, const T_NUMBER_KEY& tKey)
{
    if (!oJson.HasMember(tKey.pcKey))
        return;
    const qktools::CQktoolsJson& oValue = oJson[tKey.pcKey];
    const std::string strKey = tKey.pcKey;
    const double d = oValue.GetNumber();
    const bool bWhole = oValue.IsNumber() && std::isfinite(d) && std::floor(d) == d;
    if (bWhole && (d < INT32_MIN || d > INT32_MAX))
    {
        tCfg.notes.push_back(strKey + " " + NumberText(d) + " is out of range: the default is used");
        return;
    }
    const int32_t nValue = bWhole ? static_cast<int32_t>(d) : 0;
    *tKey.pnField = std::clamp(nValue, tKey.nMin, tKey.nMax);
    const std::string strUsed = ": " + std::to_string(*tKey.pnField) + " is used";
    if (!oValue.IsNumber())
        tCfg.notes.push_back(strKey + " is not a number" + strUsed);
    else if (!bWhole)
        tCfg.notes.push_back(strKey + " " + NumberText(d) + " is not a whole number" + strUsed);
    else if (nValue < tKey.nMin)
        tCfg.notes.push_back(strKey + " " + std::to_string(nValue) + " is below " + std::to_string(tKey.nMin) + strUsed);
    else if (nValue > tKey.nMax)
        tCfg.notes.push_back(strKey + " " + std::to_string(nValue) + " is above " + std::to_string(tKey.nMax) + strUsed);
}

} // namespace

T_LOG_CONFIG::~T_LOG_CONFIG()
{
    ::explicit_bzero(log_key, sizeof(log_key));
}

void ApplyLogConfigBounds(T_LOG_CONFIG& tCfg)
{
    if (tCfg.save_day <= 0)
        tCfg.save_day = 1;
    if (tCfg.thread_num <= 0)
        tCfg.thread_num = 1;
    if (tCfg.each_logfile_size < LOG_CFG_LOGFILE_SIZE_MIN)
        tCfg.each_logfile_size = LOG_CFG_LOGFILE_SIZE_MIN;
    if (tCfg.each_logfile_size > LOG_CFG_LOGFILE_SIZE_MAX)
        tCfg.each_logfile_size = LOG_CFG_LOGFILE_SIZE_MAX;
    if (tCfg.logfile_bak_cnt <= 0)
        tCfg.logfile_bak_cnt = 1;
    if (tCfg.logfile_bak_cnt > LOG_CFG_LOGFILE_BAK_CNT_MAX)
        tCfg.logfile_bak_cnt = LOG_CFG_LOGFILE_BAK_CNT_MAX;
}

int InitLogConfig(T_LOG_CONFIG& tCfg, const char* pcPath)
{
    tCfg.save_day = LOG_CFG_SAVE_DAY;
    tCfg.thread_num = 0;
    tCfg.each_logfile_size = LOG_CFG_LOGFILE_SIZE;
    tCfg.logfile_bak_cnt = LOG_CFG_LOGFILE_BAK_CNT;
    std::memset(tCfg.log_base_path, 0, sizeof(tCfg.log_base_path));
    std::memset(tCfg.dict_file, 0, sizeof(tCfg.dict_file));
    tCfg.loaded = false;
    std::memset(tCfg.log_key_file, 0, sizeof(tCfg.log_key_file));
    tCfg.log_key_state = LOG_KEY_NONE;
    ::explicit_bzero(tCfg.log_key, sizeof(tCfg.log_key));
    tCfg.refusal.clear();
    tCfg.notes.clear();
    tCfg.log_key_why.clear();
    return LoadJsonFile(tCfg, pcPath);
}

int LoadJsonFile(T_LOG_CONFIG& tCfg, const char* pcPath)
{
    try
    {
        LOGGER_LOG(qktools::TRACE, " LoadJsonFile begin");
        if (!pcPath || !*pcPath)
        {
            LOGGER_LOG(qktools::ERROR, " The file no find.Please check the file name  exists. ");
            return -1;
        }
        LOGGER_LOG(qktools::INFO, " The file name = [%s]  load begin . ", pcPath);
        qktools::CQktoolsJson oJson;
        CJsonFileCodec oCodec;
        if (!oCodec.ReadJson(pcPath, std::strlen(pcPath), oJson))
        {
            tCfg.refusal = oCodec.GetRefusal();
            LOGGER_LOG(qktools::ERROR, " ReadJson error FileName = [%s]", pcPath);
            return -1;
        }
        // One bad value makes the whole file unused: its author must hear of it, not find the logs elsewhere.
        if (!oCodec.GetUnused().empty())
            tCfg.notes.push_back("not used (" + oCodec.GetUnused() + "): every key takes its default");

        tCfg.save_day = LOG_CFG_SAVE_DAY;
        tCfg.each_logfile_size = LOG_CFG_LOGFILE_SIZE;
        tCfg.logfile_bak_cnt = LOG_CFG_LOGFILE_BAK_CNT;
        qktools::TakeFieldText(tCfg.log_base_path, LOG_CFG_BASE_PATH);
        std::memset(tCfg.dict_file, 0, sizeof(tCfg.dict_file));

        // A path cut at a NUL byte would name another place than the one written (logs\u0000evil is
        // ./logs): the file is refused, naming the key, before any of its values is taken.
        for (const char* pcKey : {"log_base_path", "dict_file", "log_key_file"})
        {
            if (!oJson.HasMember(pcKey) || !oJson[pcKey].IsString())
                continue;
            if (MemberText(oJson, pcKey).find('\0') != std::string::npos)
            {
                tCfg.refusal = std::string("holds a NUL byte in the value of ") + pcKey;
                return -1;
            }
        }
        // Keys are read only from a top-level object; anything else counts as an empty one.
        const T_NUMBER_KEY aNumbers[] = {
            {"save_day", &tCfg.save_day, 1, INT32_MAX},
            {"thread_num", &tCfg.thread_num, 1, INT32_MAX},
            {"each_logfile_size", &tCfg.each_logfile_size, LOG_CFG_LOGFILE_SIZE_MIN, LOG_CFG_LOGFILE_SIZE_MAX},
            {"logfile_bak_cnt", &tCfg.logfile_bak_cnt, 1, LOG_CFG_LOGFILE_BAK_CNT_MAX}};
        for (const T_NUMBER_KEY& tNumber : aNumbers)
            TakeNumberKey(tCfg, oJson, tNumber);
        ApplyLogConfigBounds(tCfg);

        TakeTextKey(tCfg, oJson, "log_base_path", tCfg.log_base_path);
        TakeTextKey(tCfg, oJson, "dict_file", tCfg.dict_file);
        LoadLogKey(tCfg, oJson);

        tCfg.loaded = true;
        LOGGER_LOG(qktools::TRACE, " LoadJsonFile end %d", 1);
        return 1;
    }
    catch (...)
    {
        // No memory, or a value the JSON reader threw on: -1, as for a file that cannot be read.
        LOGGER_LOG(qktools::ERROR, " the function crash !");
        return -1;
    }
}
