// qksim: creates, shows and arms simulated hosts (QKTOOLS_SIM=<dir> points the tools at one).

#include <cxxopts.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <optional>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "SimFirmware.h"
#include "SimHost.h"
#include "SimHostEdit.h"
#include "SimMcuLog.h"
#include "SimMcuLogRun.h"
#include "SimPerfCounters.h"
#include "SimRequest.h"
#include "SimTraceFirmware.h"
#include "driver/BoardFamily.h"
#include "program/CheckedStdout.h"

using namespace qktools::sim;

namespace {

const char* kpcUsage =
    "usage: qksim create DIR [--preset kx100|kw100|kw100-4die|mixed] [--cards N] [--capability WORD]\n"
    "                        [CARD FLAGS] [--driver-version X.Y.Z] [--interface current|second|oldest]\n"
    "       qksim plug DIR [--preset kx100|kw100] [CARD FLAGS]\n"
    "       qksim unplug DIR [--dev ID]\n"
    "       qksim set DIR [--card N] [--card-status N] [--vf-enable LIST|none] [--clocks HZ,HZ,...]\n"
    "                     [--unsupported CMD,...|none] [--stuck-reg ADDR[=VALUE]|none]...\n"
    "                     [--die D] [--ai-load PCT] [--ai-msg-rate N] [--dsp-load PCT,...] [--msg-rate N,...]\n"
    "                     [--reply-rate N,...] [--odsp-bitmap B] [--step-ms MS] [--fw-clock-ns NS|none]\n"
    "                     [--vf-only 0|1]\n"
    "       qksim show DIR\n"
    "       qksim fault DIR --kind KIND [--code REQ] [--errno E] [--when once|always|every] [-n N]\n"
    "                       [--after K] [--late] [--value V] [--offset O] [--replace]\n"
    "                       [--path /dev/NODE] [--die WORD] [--cmd C] [--flag F]\n"
    "       qksim fault DIR --clear\n"
    "       qksim run DIR [--rate BYTES_PER_S] [--seconds S] [--bytes N] [--die N] [--cores LIST] [--outrun]\n"
    "                     [--no-journal]\n"
    "       qksim ring DIR [--die N] [--cores LIST] [--ring512] [--pos P]\n"
    "       qksim journal DIR --die N --core C\n"
    "       qksim mem DIR --die N --addr A --bytes N      (the die's card memory, raw on standard output)\n"
    "       qksim trace DIR [--die N] [--cores LIST] [--period-ms MS] [--seconds S] [--periods N]\n"
    "                       [--burst BYTES --burst-after K] [--skip-sn-after K] [--pcie N] [--rate BYTES_PER_S]\n"
    "       qksim trace-journal DIR --die N --core C      (cores 24-28: the timeline trace records)\n"
    "kinds: errno node_missing node_unopenable reply_flag errcode field sharemem_length delay (--value microseconds)\n"
    "       read_length (--value bytes a read of a die's node hands back at most)\n"
    "card flags: --card-type T --serial S --dies N --pci-functions N --vfs N --card-status N\n"
    "            --work-mode NAME|INDEX (applied to every card of the preset)\n";

std::optional<uint32_t> OptNumber(const cxxopts::ParseResult& oArgs, const char* pcKey);

/// The host of strDir, or null after saying which of its files is wrong and why.
std::shared_ptr<CSimHost> AttachOrSay(const std::string& strDir)
{
    std::string strWhy;
    auto pHost = CSimHost::Attach(strDir, &strWhy);
    if (!pHost)
        std::fprintf(stderr, "qksim: %s is no simulated host (%s)\n", strDir.c_str(), strWhy.c_str());
    return pHost;
}

/// Whether a file of the host was cut while this run had it mapped, said when it was: whatever the
/// run read or wrote there since was only zeros of its own.
bool SayIfLost(CSimHost& oHost)
{
    std::string strWhy;
    if (!oHost.Lost(strWhy))
        return false;
    if (oHost.FirstToSayLost())
        std::fprintf(stderr, "qksim: simulated host %s lost: %s\n", oHost.Dir().c_str(), strWhy.c_str());
    return true;
}

/// A count of the command line within what a card or a host can have.
uint32_t Bounded(uint64_t n, const char* pcOption, uint32_t nMin, uint32_t nMax)
{
    if (n < nMin || n > nMax)
        throw std::invalid_argument(std::string("--") + pcOption + " takes " + std::to_string(nMin) + " to " +
                                    std::to_string(nMax));
    return static_cast<uint32_t>(n);
}

/// Card flags given on the command line, over a preset's card.
void ApplyCardFlags(const cxxopts::ParseResult& oArgs, T_SIM_CARD_DESC& stCard)
{
    if (oArgs.count("card-type"))
        stCard.strCardType = oArgs["card-type"].as<std::string>();
    if (oArgs.count("serial"))
    {
        stCard.strSerial = oArgs["serial"].as<std::string>();
        if (stCard.strSerial.empty())
            throw std::invalid_argument("--serial takes a serial number, not an empty text");
    }
    if (oArgs.count("dies"))
        stCard.nDies = Bounded(oArgs["dies"].as<uint32_t>(), "dies", 1, qktools::QK_MAX_DIE);
    if (oArgs.count("pci-functions"))
        stCard.nPciFunctions = Bounded(ParseNumber(oArgs["pci-functions"].as<std::string>()).value_or(~0ULL),
                                       "pci-functions", 0, QK_SIM_MAX_FUNCTIONS);
    if (oArgs.count("vfs"))
        stCard.nVfs = Bounded(oArgs["vfs"].as<uint32_t>(), "vfs", 0, QK_SIM_MAX_VFS);
    if (std::max<uint32_t>(stCard.nPciFunctions, 1) + stCard.nVfs > QK_SIM_MAX_FUNCTIONS)
        throw std::invalid_argument("--pci-functions and --vfs together take at most " +
                                    std::to_string(QK_SIM_MAX_FUNCTIONS) + " functions of one card");
    stCard.nCardStatus = OptNumber(oArgs, "card-status").value_or(stCard.nCardStatus);
    if (oArgs.count("work-mode") && ParseNumber(oArgs["work-mode"].as<std::string>()))
        stCard.nWorkMode = OptNumber(oArgs, "work-mode").value_or(0);
}

/// A work mode given by name is written as text into cards nFirst to nFirst + nCount - 1.
int SetWorkModeName(CSimHost& oHost, const cxxopts::ParseResult& oArgs, size_t nFirst, size_t nCount)
{
    if (!oArgs.count("work-mode") || ParseNumber(oArgs["work-mode"].as<std::string>()))
        return 0;
    rapidjson::StringBuffer oBuf;
    rapidjson::Writer<rapidjson::StringBuffer> oWriter(oBuf);
    oWriter.String(oArgs["work-mode"].as<std::string>().c_str());
    for (size_t i = nFirst; i < nFirst + nCount; ++i)
        if (const int nRet = SetCardJson(oHost, i, "work_mode", oBuf.GetString()); nRet != 0)
            return nRet;
    return 0;
}

int Create(const std::string& strDir, const cxxopts::ParseResult& oArgs)
{
    const std::string strPreset = oArgs["preset"].as<std::string>();
    auto oDesc = T_SIM_HOST_DESC::Preset(strPreset, Bounded(oArgs["cards"].as<uint32_t>(), "cards", 0, QK_SIM_MAX_CARDS));
    if (!oDesc)
    {
        std::fprintf(stderr, "qksim: unknown preset %s\n", strPreset.c_str());
        return 2;
    }
    const auto onCap = ParseNumber(oArgs["capability"].as<std::string>());
    if (!onCap)
    {
        std::fprintf(stderr, "qksim: bad capability word\n");
        return 2;
    }
    if (oDesc->vCards.size() > QK_SIM_MAX_CARDS)
    {
        std::fprintf(stderr, "qksim: preset %s makes %zu cards of --cards, more than the %u a host has room for\n",
                     strPreset.c_str(), oDesc->vCards.size(), QK_SIM_MAX_CARDS);
        return 2;
    }
    oDesc->nCapability = *onCap;
    for (T_SIM_CARD_DESC& stCard : oDesc->vCards)
        ApplyCardFlags(oArgs, stCard);
    if (oArgs.count("driver-version"))
    {
        const std::string str = oArgs["driver-version"].as<std::string>();
        if (std::sscanf(str.c_str(), "%u.%u.%u", &oDesc->anVersion[0], &oDesc->anVersion[1], &oDesc->anVersion[2]) != 3)
            throw std::invalid_argument("--driver-version takes X.Y.Z");
    }
    if (oArgs.count("interface"))
    {
        const std::string str = oArgs["interface"].as<std::string>();
        if (str != "current" && str != "second" && str != "oldest")
            throw std::invalid_argument("--interface takes current, second or oldest");
    }
    // A host made anew over an old one loses its cards, fault rules and die memory: whoever typed the
    // command may have meant another directory.
    std::error_code ec;
    const bool bReplaced = std::filesystem::exists(strDir + "/host.json", ec);
    std::string strError;
    if (CSimHost::Create(strDir, *oDesc, strError) != 0)
    {
        std::fprintf(stderr, "qksim: %s\n", strError.c_str());
        return 1;
    }
    auto pHost = CSimHost::Attach(strDir);
    if (!pHost || SetWorkModeName(*pHost, oArgs, 0, oDesc->vCards.size()) != 0 ||
        (oArgs.count("interface") && SetHostValue(*pHost, "driver_interface", oArgs["interface"].as<std::string>()) != 0))
    {
        std::fprintf(stderr, "qksim: cannot update %s/host.json\n", strDir.c_str());
        return 1;
    }
    if (bReplaced)
        std::fprintf(stderr,
                     "qksim: %s held a simulated host: it is replaced, its cards, fault rules and die memory are "
                     "gone\n",
                     strDir.c_str());
    std::printf("created %s: %zu card(s)\n", strDir.c_str(), oDesc->vCards.size());
    return 0;
}

int Plug(const std::string& strDir, const cxxopts::ParseResult& oArgs)
{
    auto pHost = AttachOrSay(strDir);
    if (!pHost)
        return 1;
    const auto oDesc = T_SIM_HOST_DESC::Preset(oArgs["preset"].as<std::string>(), 1);
    if (!oDesc || oDesc->vCards.empty())
    {
        std::fprintf(stderr, "qksim: unknown preset %s\n", oArgs["preset"].as<std::string>().c_str());
        return 1;
    }
    T_SIM_CARD_DESC stCard = oDesc->vCards.front();
    ApplyCardFlags(oArgs, stCard);
    uint32_t nDevId = 0;
    if (PlugCard(*pHost, stCard, &nDevId) != 0 ||
        SetWorkModeName(*pHost, oArgs, pHost->Config()->Cards().size() - 1, 1) != 0)
    {
        std::fprintf(stderr, "qksim: cannot plug a card into %s\n", strDir.c_str());
        return 1;
    }
    std::printf("plugged card dev %u, card change count %u\n", nDevId, pHost->CardChangeCount());
    return 0;
}

int Unplug(const std::string& strDir, const cxxopts::ParseResult& oArgs)
{
    auto pHost = AttachOrSay(strDir);
    if (!pHost)
        return 1;
    if (pHost->Config()->Cards().empty())
    {
        std::fprintf(stderr, "qksim: %s is no simulated host with cards\n", strDir.c_str());
        return 1;
    }
    const uint32_t nDevId = OptNumber(oArgs, "dev").value_or(pHost->Config()->Cards().back().nDevId);
    if (const int nRet = UnplugCard(*pHost, nDevId); nRet != 0)
    {
        std::fprintf(stderr, "qksim: cannot unplug dev %u: %s\n", nDevId, std::strerror(-nRet));
        return 1;
    }
    std::printf("unplugged card dev %u, card change count %u\n", nDevId, pHost->CardChangeCount());
    return 0;
}

/// A list of numbers "1,3,0x15"; "none" is the empty list.
std::vector<uint64_t> NumberList(const std::string& str, const char* pcOption)
{
    std::vector<uint64_t> v;
    if (str == "none")
        return v;
    size_t nAt = 0;
    while (nAt <= str.size())
    {
        const size_t nEnd = std::min(str.find(',', nAt), str.size());
        const auto on = ParseNumber(str.substr(nAt, nEnd - nAt));
        if (!on)
            throw std::invalid_argument(std::string("bad number list for --") + pcOption);
        v.push_back(*on);
        nAt = nEnd + 1;
    }
    return v;
}

std::string JsonNumbers(const std::vector<uint64_t>& v)
{
    std::string str = "[";
    for (size_t i = 0; i < v.size(); ++i)
        str += (i ? "," : "") + std::to_string(v[i]);
    return str + "]";
}

/// A percentage with decimals as parts per million.
std::string PpmText(const std::string& str, const char* pcOption)
{
    size_t nUsed = 0;
    double d = -1;
    try
    {
        d = std::stod(str, &nUsed);
    }
    catch (const std::exception&)
    {
        nUsed = 0;
    }
    if (nUsed != str.size() || !(d >= 0 && d <= 1000))
        throw std::invalid_argument(std::string("--") + pcOption + " takes a percentage 0-1000");
    return std::to_string(static_cast<uint64_t>(d * 10000 + 0.5));
}

std::string PpmList(const std::string& str, const char* pcOption)
{
    std::string strJson = "[";
    for (size_t nAt = 0; nAt <= str.size();)
    {
        const size_t nEnd = std::min(str.find(',', nAt), str.size());
        strJson += (strJson.size() > 1 ? "," : "") + PpmText(str.substr(nAt, nEnd - nAt), pcOption);
        nAt = nEnd + 1;
    }
    return strJson + "]";
}

/// The die firmware's loads and message rates (qksim set --ai-load and the like) as a JSON object; empty
/// when none is given.
std::string PerfObject(const cxxopts::ParseResult& oArgs)
{
    std::string str;
    const auto Add = [&](const char* pcKey, const std::string& strValue) {
        str += (str.empty() ? "{" : ",") + std::string("\"") + pcKey + "\":" + strValue;
    };
    if (oArgs.count("ai-load"))
        Add("ai_load", PpmText(oArgs["ai-load"].as<std::string>(), "ai-load"));
    if (oArgs.count("dsp-load"))
        Add("dsp_load", PpmList(oArgs["dsp-load"].as<std::string>(), "dsp-load"));
    if (const auto on = OptNumber(oArgs, "ai-msg-rate"))
        Add("ai_msg_rate", std::to_string(*on));
    if (oArgs.count("msg-rate"))
        Add("host_dsp_rate", JsonNumbers(NumberList(oArgs["msg-rate"].as<std::string>(), "msg-rate")));
    if (oArgs.count("reply-rate"))
        Add("dsp_host_rate", JsonNumbers(NumberList(oArgs["reply-rate"].as<std::string>(), "reply-rate")));
    if (const auto on = OptNumber(oArgs, "odsp-bitmap"))
        Add("odsp_bitmap", std::to_string(*on & 0xFF));
    if (const auto on = OptNumber(oArgs, "step-ms"))
        Add("step_ms", std::to_string(*on));
    return str.empty() ? str : str + "}";
}

/// Firmware and card settings of one card of an existing host, as tests vary them.
int Set(const std::string& strDir, const cxxopts::ParseResult& oArgs)
{
    auto pHost = AttachOrSay(strDir);
    if (!pHost)
        return 1;
    const uint32_t nCard = OptNumber(oArgs, "card").value_or(0);
    if (nCard >= pHost->Config()->Cards().size())
    {
        std::fprintf(stderr, "qksim: %s has no card %u\n", strDir.c_str(), nCard);
        return 1;
    }
    int nRet = 0;
    if (const auto on = OptNumber(oArgs, "card-status"))
        nRet = nRet ? nRet : SetCardNumber(*pHost, nCard, "card_status", *on);
    if (oArgs.count("vf-enable"))
    {
        uint64_t nBits = 0;
        for (const uint64_t nVf : NumberList(oArgs["vf-enable"].as<std::string>(), "vf-enable"))
        {
            if (nVf < 1 || nVf > 7)
                throw std::invalid_argument("--vf-enable takes VFs 1 to 7");
            nBits |= 1ULL << nVf;
        }
        nRet = nRet ? nRet : SetCardNumber(*pHost, nCard, "vf_enable", nBits);
    }
    if (oArgs.count("unsupported"))
        nRet = nRet ? nRet
                    : SetCardJson(*pHost, nCard, "fw_unsupported",
                                  JsonNumbers(NumberList(oArgs["unsupported"].as<std::string>(), "unsupported")));
    if (oArgs.count("stuck-reg"))
    {
        std::string strJson = "[";
        for (const std::string& str : oArgs["stuck-reg"].as<std::vector<std::string>>())
        {
            if (str == "none")
                continue;
            const size_t nEq = str.find('=');
            const auto onAddr = ParseNumber(str.substr(0, nEq));
            const auto onValue = nEq == std::string::npos ? std::optional<uint64_t>(1) : ParseNumber(str.substr(nEq + 1));
            if (!onAddr || !onValue)
                throw std::invalid_argument("--stuck-reg takes ADDR or ADDR=VALUE");
            strJson += (strJson.size() > 1 ? "," : "") + std::string("{\"addr\":") + std::to_string(*onAddr) +
                       ",\"value\":" + std::to_string(*onValue) + "}";
        }
        nRet = nRet ? nRet : SetCardJson(*pHost, nCard, "stuck_registers", strJson + "]");
    }
    if (oArgs.count("clocks"))
    {
        const std::vector<uint64_t> vClocks = NumberList(oArgs["clocks"].as<std::string>(), "clocks");
        const auto pCfg = pHost->Config();
        for (const T_SIM_DIE& stDie : pCfg->Dies())
            if (stDie.nCard == nCard && nRet == 0)
                nRet = SetDieClocks(*pHost, stDie, vClocks);
    }
    if (const std::string strPerf = PerfObject(oArgs); !strPerf.empty() && nRet == 0)
    {
        const auto onDie = OptNumber(oArgs, "die");
        nRet = SetPerfSettings(*pHost, nCard, onDie ? static_cast<int64_t>(*onDie) : -1, strPerf);
    }
    if (const auto on = OptNumber(oArgs, "vf-only"); on && nRet == 0)
        nRet = SetCardJson(*pHost, nCard, "vf_only", *on ? "true" : "false");
    if (oArgs.count("fw-clock-ns") && nRet == 0)
        nRet = oArgs["fw-clock-ns"].as<std::string>() == "none"
                   ? SetCardJson(*pHost, nCard, "fw_clock_ns", "null")
                   : SetCardNumber(*pHost, nCard, "fw_clock_ns",
                                   ParseNumber(oArgs["fw-clock-ns"].as<std::string>()).value_or(0));
    if (nRet != 0)
    {
        std::fprintf(stderr, "qksim: cannot change card %u of %s: %s\n", nCard, strDir.c_str(), std::strerror(-nRet));
        return 1;
    }
    return 0;
}

int Show(const std::string& strDir)
{
    auto pHost = AttachOrSay(strDir);
    if (!pHost)
        return 1;
    const auto pCfg = pHost->Config();
    const uint32_t* pnVer = pCfg->DriverVersion();
    std::printf("host %s\n", strDir.c_str());
    std::printf("driver version %u.%u.%u  capability 0x%llx  card change count %u\n", pnVer[0], pnVer[1], pnVer[2],
                static_cast<unsigned long long>(pCfg->Capability()), pHost->CardChangeCount());
    // "dev" is the driver's number (unplug --dev), "number" the one the tools show and -d selects.
    std::vector<qktools::EBoardFamily> vFamily;
    for (const T_SIM_CARD& st : pCfg->Cards())
        vFamily.push_back(st.eFamily);
    const std::vector<uint32_t> vNumber = qktools::CardNumbers(vFamily);
    std::printf("%-4s %-6s %-6s %-10s %-12s %-5s %-4s %-7s %-9s\n", "dev", "number", "board", "type", "serial", "dies",
                "vfs", "status", "work_mode");
    for (size_t i = 0; i < pCfg->Cards().size(); ++i)
    {
        const T_SIM_CARD& st = pCfg->Cards()[i];
        std::printf("%-4u %-6u %-6d %-10s %-12s %-5u %-4u %-7u %-9u\n", st.nDevId, vNumber[i],
                    static_cast<int>(BoardTypeOf(st.eFamily)), st.strCardType.c_str(), st.strSerial.c_str(), st.nDies,
                    st.nVfs, st.nCardStatus, st.nWorkMode);
    }
    for (const T_SIM_DIE& st : pCfg->Dies())
        std::printf("die %u: dev %u die %u die_index 0x%08x number %u\n", st.nSeq, st.nDevId, st.nDieId, st.nDieIndex,
                    st.nCard < vNumber.size() ? vNumber[st.nCard] : 0);
    for (const T_SIM_FAULT& st : pCfg->Faults())
        std::printf("fault %u: %s code 0x%X errno %d when %s n %u after %u value %lld\n", st.nId, st.strKind.c_str(),
                    st.nCode, st.nErrno, st.strWhen.c_str(), st.nEvery, st.nAfter, static_cast<long long>(st.nValue));
    return 0;
}

std::optional<uint32_t> OptNumber(const cxxopts::ParseResult& oArgs, const char* pcKey)
{
    if (!oArgs.count(pcKey))
        return std::nullopt;
    const auto on = ParseNumber(oArgs[pcKey].as<std::string>());
    if (!on)
        throw std::invalid_argument(std::string("bad number for --") + pcKey);
    return static_cast<uint32_t>(*on);
}

int Fault(const std::string& strDir, const cxxopts::ParseResult& oArgs)
{
    auto pHost = AttachOrSay(strDir);
    if (!pHost)
        return 1;
    if (oArgs.count("clear"))
        return pHost->ClearFaults() == 0 ? 0 : 1;
    T_SIM_FAULT st;
    st.strKind = oArgs["kind"].as<std::string>();
    static const char* const kapcKinds[] = {"errno", "node_missing",    "node_unopenable", "reply_flag", "errcode",
                                            "field", "sharemem_length", "delay",           "read_length"};
    if (std::find(std::begin(kapcKinds), std::end(kapcKinds), st.strKind) == std::end(kapcKinds))
    {
        std::fprintf(stderr, "qksim: unknown fault kind %s\n%s", st.strKind.c_str(), kpcUsage);
        return 2;
    }
    st.nCode = OptNumber(oArgs, "code").value_or(0);
    st.nErrno = static_cast<int>(OptNumber(oArgs, "errno").value_or(0));
    st.strWhen = oArgs["when"].as<std::string>();
    if (st.strWhen != "once" && st.strWhen != "always" && st.strWhen != "every")
    {
        std::fprintf(stderr, "qksim: --when takes once, always or every\n");
        return 2;
    }
    st.nEvery = OptNumber(oArgs, "n").value_or(1);
    st.nAfter = OptNumber(oArgs, "after").value_or(0);
    if (oArgs.count("value"))
        st.nValue = static_cast<int64_t>(std::stoll(oArgs["value"].as<std::string>(), nullptr, 0));
    if (oArgs.count("offset"))
    {
        const auto on = ParseNumber(oArgs["offset"].as<std::string>());
        if (!on || *on > UINT32_MAX)
            throw std::invalid_argument("bad number for --offset");
        st.nOffset = static_cast<uint32_t>(*on);
    }
    // A word written past the request's block would land in the caller's other memory. SIZE_MAX: no
    // block known, no bound.
    const size_t nBlock =
        st.nCode != 0 && st.strKind == "field" ? FixedBlockSize(st.nCode).value_or(SIZE_MAX) : SIZE_MAX;
    if (nBlock < sizeof(int32_t) || st.nOffset > nBlock - sizeof(int32_t))
    {
        std::fprintf(stderr, "qksim: --offset %u lies outside the %zu-byte block of request 0x%X\n", st.nOffset,
                     nBlock, st.nCode);
        return 2;
    }
    st.bReplace = oArgs.count("replace") != 0;
    st.bLate = oArgs.count("late") != 0;
    if (oArgs.count("path"))
        st.strPath = oArgs["path"].as<std::string>();
    st.onDieIndex = OptNumber(oArgs, "die");
    st.onCmd = OptNumber(oArgs, "cmd");
    st.onFlag = OptNumber(oArgs, "flag");
    const uint32_t nId = pHost->AddFault(st);
    if (nId == 0)
    {
        std::fprintf(stderr, "qksim: cannot update %s/host.json\n", strDir.c_str());
        return 1;
    }
    std::printf("fault %u armed\n", nId);
    return 0;
}

volatile std::sig_atomic_t g_bStop = 0;
extern "C" void OnStopSignal(int) { g_bStop = 1; }

T_SIM_CORE_SET CoreSet(const cxxopts::ParseResult& oArgs)
{
    T_SIM_CORE_SET st;
    st.onDie = OptNumber(oArgs, "die");
    if (oArgs.count("cores"))
    {
        const auto ov = ParseCoreList(oArgs["cores"].as<std::string>());
        if (!ov)
            throw std::invalid_argument("bad core list for --cores");
        st.vCores = *ov;
    }
    return st;
}

/// The die numbered nSeq, or null after saying which numbers the host has.
std::optional<T_SIM_DIE> FindDieOrSay(CSimHost& oHost, uint32_t nSeq)
{
    const auto pCfg = oHost.Config();
    const auto& vDies = pCfg->Dies();
    const auto itDie = std::find_if(vDies.begin(), vDies.end(), [&](const T_SIM_DIE& st) { return st.nSeq == nSeq; });
    if (itDie != vDies.end())
        return *itDie;
    if (vDies.empty())
        std::fprintf(stderr, "qksim: no die %u: the host has no dies\n", nSeq);
    else
        std::fprintf(stderr, "qksim: no die %u: the host has dies 0 to %zu\n", nSeq, vDies.size() - 1);
    return std::nullopt;
}


int Run(const std::string& strDir, const cxxopts::ParseResult& oArgs)
{
    auto pHost = AttachOrSay(strDir);
    if (!pHost)
        return 1;
    T_SIM_RUN st;
    st.stCores = CoreSet(oArgs);
    st.dRate = oArgs["rate"].as<double>();
    st.dSeconds = oArgs["seconds"].as<double>();
    if (oArgs.count("bytes"))
        st.nBytes = ParseNumber(oArgs["bytes"].as<std::string>()).value_or(0);
    st.stHow.bOutrun = oArgs.count("outrun") != 0;
    st.stHow.bJournal = oArgs.count("no-journal") == 0;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    if (const int nRet = RunMcuLogs(*pHost, st, &g_bStop); nRet != 0)
    {
        if (!SayIfLost(*pHost))
            std::fprintf(stderr, "qksim: firmware log write failed: %s\n", std::strerror(-nRet));
        return 1;
    }
    return 0;
}

int Ring(const std::string& strDir, const cxxopts::ParseResult& oArgs)
{
    auto pHost = AttachOrSay(strDir);
    if (!pHost)
        return 1;
    const uint32_t nPos = OptNumber(oArgs, "pos").value_or(0);
    const T_SIM_CORE_SET stSet = CoreSet(oArgs);
    if (const int nRet = ResetRings(*pHost, stSet, oArgs.count("ring512") != 0, nPos); nRet != 0)
    {
        std::fprintf(stderr, "qksim: %s\n", std::strerror(-nRet));
        return 1;
    }
    // Without a choice every ring goes, under a collector that may be running.
    if (!stSet.onDie && stSet.vCores.empty())
        std::fprintf(stderr, "qksim: every ring of every die was reset: log data no collector had read is gone "
                             "(--die and --cores choose the rings)\n");
    return 0;
}

int Journal(const std::string& strDir, const cxxopts::ParseResult& oArgs)
{
    auto pHost = AttachOrSay(strDir);
    if (!pHost)
        return 1;
    const auto onDie = OptNumber(oArgs, "die");
    const auto onCore = OptNumber(oArgs, "core");
    if (!onDie || !onCore)
    {
        std::fprintf(stderr, "qksim: journal needs --die and --core\n");
        return 2;
    }
    const auto oDie = FindDieOrSay(*pHost, *onDie);
    if (!oDie)
        return 2;
    if (*onCore >= CoreCount(*oDie))
    {
        std::fprintf(stderr, "qksim: die %u has cores 0 to %u, not %u\n", *onDie, CoreCount(*oDie) - 1, *onCore);
        return 2;
    }
    std::vector<uint8_t> v;
    if (const int nRet = ReadCoreJournal(*pHost, *onDie, *onCore, v); nRet != 0)
    {
        std::fprintf(stderr, "qksim: %s\n", std::strerror(-nRet));
        return 1;
    }
    if (v.empty())
        return 0;
    return std::fwrite(v.data(), 1, v.size(), stdout) == v.size() && std::fflush(stdout) == 0 ? 0 : 1;
}

// What a transfer into the card left there, as the card holds it.
int Mem(const std::string& strDir, const cxxopts::ParseResult& oArgs)
{
    auto pHost = AttachOrSay(strDir);
    if (!pHost)
        return 1;
    const auto onDie = OptNumber(oArgs, "die");
    const auto Number = [&](const char* pcKey) {
        return oArgs.count(pcKey) ? ParseNumber(oArgs[pcKey].as<std::string>()) : std::nullopt;
    };
    const std::optional<uint64_t> onAddr = Number("addr");
    // One read into memory: a window large enough for any transfer a test makes, small enough to hold.
    constexpr uint64_t kMaxBytes = 256ULL << 20;
    const uint64_t nBytes = Number("bytes").value_or(kMaxBytes + 1);
    if (!onDie || !onAddr || nBytes > kMaxBytes)
    {
        std::fprintf(stderr, "qksim: mem needs --die, --addr and --bytes (at most %llu)\n",
                     static_cast<unsigned long long>(kMaxBytes));
        return 2;
    }
    const auto oDie = FindDieOrSay(*pHost, *onDie);
    if (!oDie)
        return 1;
    std::vector<uint8_t> v(static_cast<size_t>(nBytes));
    if (const int nRet = pHost->ReadCard(*oDie, *onAddr, v.data(), v.size()); nRet != 0)
    {
        std::fprintf(stderr, "qksim: %s\n", std::strerror(-nRet));
        return 1;
    }
    return std::fwrite(v.data(), 1, v.size(), stdout) == v.size() && std::fflush(stdout) == 0 ? 0 : 1;
}

int Trace(const std::string& strDir, const cxxopts::ParseResult& oArgs)
{
    auto pHost = AttachOrSay(strDir);
    if (!pHost)
        return 1;
    T_SIM_TRACE_RUN st;
    st.onDie = OptNumber(oArgs, "die");
    if (oArgs.count("cores"))
    {
        const auto ov = ParseCoreList(oArgs["cores"].as<std::string>());
        if (!ov || std::any_of(ov->begin(), ov->end(), [](uint32_t n) { return n < 24 || n > 28; }))
            throw std::invalid_argument("--cores takes traced cores 24 to 28");
        st.vCores = *ov;
    }
    st.dPeriodMs = oArgs.count("period-ms") ? OptNumber(oArgs, "period-ms").value_or(100) : 100;
    st.dSeconds = oArgs["seconds"].as<double>();
    st.nPeriods = OptNumber(oArgs, "periods").value_or(0);
    st.nBurstBytes = OptNumber(oArgs, "burst").value_or(0);
    st.nBurstAfter = OptNumber(oArgs, "burst-after").value_or(st.nBurstBytes ? 1 : 0);
    st.nSkipAfter = OptNumber(oArgs, "skip-sn-after").value_or(0);
    st.nPcieUnits = OptNumber(oArgs, "pcie").value_or(0);
    st.dRate = oArgs.count("rate") ? oArgs["rate"].as<double>() : 0;   // filler beside the records
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    if (const int nRet = RunTraceWorkload(*pHost, st, &g_bStop); nRet != 0)
    {
        if (!SayIfLost(*pHost))
            std::fprintf(stderr, "qksim: trace write failed: %s\n", std::strerror(-nRet));
        return 1;
    }
    return 0;
}

int TraceJournal(const std::string& strDir, const cxxopts::ParseResult& oArgs)
{
    auto pHost = AttachOrSay(strDir);
    if (!pHost)
        return 1;
    const auto onDie = OptNumber(oArgs, "die");
    const auto onCore = OptNumber(oArgs, "core");
    if (!onDie || !onCore || *onCore < 24 || *onCore > 28)
    {
        std::fprintf(stderr, "qksim: trace-journal needs --die and --core 24-28\n");
        return 2;
    }
    std::vector<uint8_t> v;
    ReadTraceJournal(*pHost, *onDie, *onCore, v);
    return v.empty() || (std::fwrite(v.data(), 1, v.size(), stdout) == v.size() && std::fflush(stdout) == 0) ? 0 : 1;
}

/// Runs the command vPos[0] on the host vPos[1].
int Command(const std::vector<std::string>& vPos, const cxxopts::ParseResult& oArgs);

int QksimMain(int argc, char** argv)
{
    try
    {
        cxxopts::Options oOptions("qksim", "simulated driver and card host");
        oOptions.add_options()("preset", "card preset", cxxopts::value<std::string>()->default_value("kx100"))(
            "cards", "number of cards", cxxopts::value<uint32_t>()->default_value("1"))(
            "dies", "dies per card (1..4)", cxxopts::value<uint32_t>())("vfs", "virtual functions per card",
                                                                       cxxopts::value<uint32_t>())(
            "capability", "driver capability word", cxxopts::value<std::string>()->default_value("0"))(
            "kind", "fault kind", cxxopts::value<std::string>()->default_value("errno"))(
            "code", "request code", cxxopts::value<std::string>())("errno", "errno", cxxopts::value<std::string>())(
            "when", "once, always or every", cxxopts::value<std::string>()->default_value("always"))(
            "n", "every n-th match", cxxopts::value<std::string>())("after", "matches let through first",
                                                                    cxxopts::value<std::string>())(
            "value", "value of the fault", cxxopts::value<std::string>())("offset", "field offset",
                                                                          cxxopts::value<std::string>())(
            "replace", "answer only the field")("late", "fail the request after the driver answered")("path", "node path", cxxopts::value<std::string>())(
            "die", "die word (fault) or die number (run, ring, journal)", cxxopts::value<std::string>())("cmd", "smi command", cxxopts::value<std::string>())(
            "flag", "pcie fetch flag", cxxopts::value<std::string>())("clear", "remove every fault rule")(
            "rate", "log (run) or filler trace (trace) bytes per second and core", cxxopts::value<double>()->default_value("65536"))(
            "seconds", "run time, 0 until stopped", cxxopts::value<double>()->default_value("0"))(
            "bytes", "log bytes per core, once", cxxopts::value<std::string>())(
            "cores", "core list, e.g. 0,2,5-7", cxxopts::value<std::string>())(
            "core", "core number", cxxopts::value<std::string>())(
            "addr", "card address", cxxopts::value<std::string>())(
            "outrun", "write past what the host has not read")("no-journal", "keep no journal")(
            "ring512", "512 KiB rings")("pos", "ring position", cxxopts::value<std::string>())(
            "card-type", "card type", cxxopts::value<std::string>())("serial", "serial number",
                                                                     cxxopts::value<std::string>())(
            "pci-functions", "physical functions", cxxopts::value<std::string>())(
            "card-status", "card status", cxxopts::value<std::string>())(
            "work-mode", "work mode name or index", cxxopts::value<std::string>())(
            "driver-version", "driver version X.Y.Z", cxxopts::value<std::string>())(
            "interface", "current, second or oldest", cxxopts::value<std::string>())(
            "dev", "dev_id of the card to unplug", cxxopts::value<std::string>())(
            "card", "card position in host.json", cxxopts::value<std::string>())(
            "vf-enable", "enabled VFs, e.g. 1,3", cxxopts::value<std::string>())(
            "clocks", "clock values in Hz, slot by slot", cxxopts::value<std::string>())(
            "unsupported", "commands the firmware declines", cxxopts::value<std::string>())(
            "stuck-reg", "a register that always reads VALUE (default 1)", cxxopts::value<std::vector<std::string>>())(
            "ai-load", "AI load in percent", cxxopts::value<std::string>())(
            "ai-msg-rate", "DSP to AI messages per second", cxxopts::value<std::string>())(
            "dsp-load", "DSP loads in percent, DSP 0 first", cxxopts::value<std::string>())(
            "msg-rate", "host to DSP messages per second, DSP 0 first", cxxopts::value<std::string>())(
            "reply-rate", "DSP to host messages per second, DSP 0 first", cxxopts::value<std::string>())(
            "odsp-bitmap", "ODSPs present", cxxopts::value<std::string>())(
            "step-ms", "length of a load step", cxxopts::value<std::string>())(
            "vf-only", "the host sees only the card's VFs (1) or every function (0)", cxxopts::value<std::string>())(
            "fw-clock-ns", "firmware clock frozen at NS, or none", cxxopts::value<std::string>())(
            "period-ms", "trace workload period", cxxopts::value<std::string>())(
            "periods", "trace workload periods, 0 until stopped", cxxopts::value<std::string>())(
            "burst", "bytes a traced core writes at once", cxxopts::value<std::string>())(
            "burst-after", "period after which the burst is written", cxxopts::value<std::string>())(
            "skip-sn-after", "period after which the CMCU skips a sequence number", cxxopts::value<std::string>())(
            "pcie", "PCIe DMA, message and application records per period", cxxopts::value<std::string>())(
            "positional", "", cxxopts::value<std::vector<std::string>>())("h,help", "help");
        oOptions.parse_positional({"positional"});
        const auto oArgs = oOptions.parse(argc, argv);
        const std::vector<std::string> vPos =
            oArgs.count("positional") ? oArgs["positional"].as<std::vector<std::string>>() : std::vector<std::string>();
        if (oArgs.count("help") || vPos.size() != 2)
        {
            std::fputs(kpcUsage, oArgs.count("help") ? stdout : stderr);
            return oArgs.count("help") ? 0 : 2;
        }
        const int nStatus = Command(vPos, oArgs);
        // A host whose file was cut during the command answered it with zeros.
        if (FileCutCount() != 0)
            if (const auto pHost = CSimHost::AttachKnown(vPos[1]); pHost && SayIfLost(*pHost))
                return 1;
        return nStatus;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "qksim: %s\n%s", e.what(), kpcUsage);
        return 2;
    }
}

int Command(const std::vector<std::string>& vPos, const cxxopts::ParseResult& oArgs)
{
    if (vPos[0] == "create")
        return Create(vPos[1], oArgs);
    if (vPos[0] == "show")
        return Show(vPos[1]);
    if (vPos[0] == "fault")
        return Fault(vPos[1], oArgs);
    if (vPos[0] == "run")
        return Run(vPos[1], oArgs);
    if (vPos[0] == "ring")
        return Ring(vPos[1], oArgs);
    if (vPos[0] == "journal")
        return Journal(vPos[1], oArgs);
    if (vPos[0] == "mem")
        return Mem(vPos[1], oArgs);
    if (vPos[0] == "trace")
        return Trace(vPos[1], oArgs);
    if (vPos[0] == "trace-journal")
        return TraceJournal(vPos[1], oArgs);
    if (vPos[0] == "plug")
        return Plug(vPos[1], oArgs);
    if (vPos[0] == "unplug")
        return Unplug(vPos[1], oArgs);
    if (vPos[0] == "set")
        return Set(vPos[1], oArgs);
    std::fprintf(stderr, "qksim: unknown command %s\n%s", vPos[0].c_str(), kpcUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    qktools::WatchStdout("qksim: ");
    const int nStatus = QksimMain(argc, argv);
    return qktools::StdoutFailed() ? 1 : nStatus;
}
