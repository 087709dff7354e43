// qksim: creates, shows and arms simulated hosts (QKTOOLS_SIM=<dir> points the tools at one).

#include <cxxopts.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <optional>
#include <exception>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "QksimValues.h"
#include "SimFirmware.h"
#include "SimHost.h"
#include "SimHostEdit.h"
#include "SimHostFiles.h"
#include "SimMcuLog.h"
#include "SimMcuLogRun.h"
#include "SimPerfCounters.h"
#include "SimRequest.h"
#include "SimTraceFirmware.h"
#include "driver/BoardFamily.h"
#include "driver/LogRing.h"
#include "program/CheckedStdout.h"
#include "program/StopSignals.h"

using namespace qktools::sim;

namespace {

// Goes to standard output for --help and to standard error after a usage mistake. A new option has
// to be entered here, in QksimMain's option table and in the list VerbOptions gives for its verb.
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

/// The longest argument taken, as the tools take it: a longer one is a slip of a script, never a name.
constexpr size_t kMaxArgBytes = 4096;

// An option that was not given yields no value, which callers can tell from a given 0. The options
// are declared as text, so parsing and range checks happen in Number rather than in the command
// line parser.
std::optional<uint64_t> OptNumber(const cxxopts::ParseResult& oArgs, const char* pcKey, uint64_t nMin, uint64_t nMax)
{
    if (!oArgs.count(pcKey))
        return std::nullopt;
    return Number(pcKey, oArgs[pcKey].as<std::string>(), nMin, nMax);
}

std::optional<uint32_t> OptWord(const cxxopts::ParseResult& oArgs, const char* pcKey, uint32_t nMin = 0,
                                uint32_t nMax = UINT32_MAX)
{
    const auto on = OptNumber(oArgs, pcKey, nMin, nMax);
    // The cast loses nothing, because nMax cannot exceed 32 bits.
    return on ? std::optional<uint32_t>(static_cast<uint32_t>(*on)) : std::nullopt;
}

/// The host of strDir, or null after saying which of its files is wrong and why.
std::shared_ptr<CSimHost> AttachOrSay(const std::string& strDir)
{
    std::string strWhy;
    auto pHost = CSimHost::Attach(strDir, &strWhy);
    if (!pHost)
        std::fprintf(stderr, "qksim: %s is no simulated host (%s)\n", Esc(strDir).c_str(), Esc(strWhy).c_str());
    return pHost;
}

/// Whether a file of the host was cut while this run had it mapped, said when it was: whatever the
/// run read or wrote there since was only zeros of its own.
bool SayIfLost(CSimHost& oHost)
{
    std::string strWhy;
    if (!oHost.Lost(strWhy))
        return false;
    // The message depends on FirstToSayLost, but the result does not: Run or Trace may already
    // have spoken when QksimMain asks again, and each of them still has to learn that the host is
    // lost.
    if (oHost.FirstToSayLost())
        std::fprintf(stderr, "qksim: simulated host %s lost: %s\n", Esc(oHost.Dir()).c_str(), Esc(strWhy).c_str());
    return true;
}

/// Card flags given on the command line, over a preset's card.
void ApplyCardFlags(const cxxopts::ParseResult& oArgs, T_SIM_CARD_DESC& stCard)
{
    // Both text flags are measured here because they go into the inventory's text fields. Lengths
    // are counted in bytes, so a name with multi-byte characters reaches the limit with fewer
    // letters.
    if (oArgs.count("card-type"))
    {
        stCard.strCardType = oArgs["card-type"].as<std::string>();
        // An empty one would be the family's name, taken in silence.
        if (stCard.strCardType.empty())
            throw CRefusal("--card-type takes a card type, not an empty text");
        if (stCard.strCardType.size() > kInventoryTextBytes)
            Refuse("card-type", "at most " + std::to_string(kInventoryTextBytes) + " bytes", stCard.strCardType);
    }
    if (oArgs.count("serial"))
    {
        stCard.strSerial = oArgs["serial"].as<std::string>();
        if (stCard.strSerial.empty())
            throw CRefusal("--serial takes a serial number, not an empty text");
        if (stCard.strSerial.size() > kInventoryTextBytes)
            Refuse("serial", "at most " + std::to_string(kInventoryTextBytes) + " bytes", stCard.strSerial);
    }
    // A flag left out keeps the preset's value, so several flags can be combined with any preset
    // and change nothing else. On create the same flags go over each card of the host in turn.
    stCard.nDies = OptWord(oArgs, "dies", 1, qktools::QK_MAX_DIE).value_or(stCard.nDies);
    stCard.nPciFunctions = OptWord(oArgs, "pci-functions", 0, QK_SIM_MAX_FUNCTIONS).value_or(stCard.nPciFunctions);
    stCard.nVfs = OptWord(oArgs, "vfs", 0, QK_SIM_MAX_VFS).value_or(stCard.nVfs);
    // The sum is taken after the merge, so a given flag is also checked against the preset's other
    // value. A card with 0 physical functions counts as having one: --pci-functions 0 with --vfs 3
    // takes 4 functions.
    if (std::max<uint32_t>(stCard.nPciFunctions, 1) + stCard.nVfs > QK_SIM_MAX_FUNCTIONS)
        throw CRefusal("--pci-functions and --vfs together take at most " + std::to_string(QK_SIM_MAX_FUNCTIONS) +
                       " functions of one card");
    stCard.nCardStatus = OptWord(oArgs, "card-status").value_or(stCard.nCardStatus);
    if (oArgs.count("work-mode"))
    {
        const std::string str = oArgs["work-mode"].as<std::string>();
        // A mode given as a number is stored in the description and becomes part of the card when
        // it is made. A name is checked here but leaves nWorkMode alone, since SetWorkModeName
        // writes it as text once the card exists.
        CheckWorkMode(str, stCard);
        if (const auto on = Unsigned(str))
            stCard.nWorkMode = static_cast<uint32_t>(*on);
    }
}

/// A work mode given by name is written as text into cards nFirst to nFirst + nCount - 1.
int SetWorkModeName(CSimHost& oHost, const cxxopts::ParseResult& oArgs, size_t nFirst, size_t nCount)
{
    // The same test as in ApplyCardFlags, with the opposite outcome, so a work mode is handled by
    // exactly one of the two. If one of the tests changes, the other has to follow.
    if (!oArgs.count("work-mode") || Unsigned(oArgs["work-mode"].as<std::string>()))
        return 0;
    rapidjson::StringBuffer oBuf;
    // The writer adds the quotes and escapes what needs it, so the name arrives in host.json as
    // one valid JSON string whatever characters it holds.
    rapidjson::Writer<rapidjson::StringBuffer> oWriter(oBuf);
    oWriter.String(oArgs["work-mode"].as<std::string>().c_str());
    for (size_t i = nFirst; i < nFirst + nCount; ++i)
        if (const int nRet = SetCardJson(oHost, i, "work_mode", oBuf.GetString()); nRet != 0)
            return nRet;
    return 0;
}

// The options are all parsed and checked before CSimHost::Create writes, so a refused flag leaves
// the directory as it was. A work mode name and the interface are edits of a host that exists, and
// therefore come after it. A status of 2 means the request was wrong, 1 that carrying it out
// failed.
int Create(const std::string& strDir, const cxxopts::ParseResult& oArgs)
{
    const std::string strPreset = oArgs["preset"].as<std::string>();
    auto oDesc = T_SIM_HOST_DESC::Preset(
        strPreset, static_cast<uint32_t>(Number("cards", oArgs["cards"].as<std::string>(), 0, QK_SIM_MAX_CARDS)));
    if (!oDesc)
    {
        std::fprintf(stderr, "qksim: unknown preset %s\n", Esc(strPreset).c_str());
        return 2;
    }
    const uint64_t nCap = Number("capability", oArgs["capability"].as<std::string>(), 0, UINT64_MAX);
    // The bound on --cards is not enough by itself, because the number of cards made is up to the
    // preset. The finished list is counted again before anything is built from it.
    if (oDesc->vCards.size() > QK_SIM_MAX_CARDS)
    {
        std::fprintf(stderr, "qksim: preset %s makes %zu cards of --cards, more than the %u a host has room for\n",
                     Esc(strPreset).c_str(), oDesc->vCards.size(), QK_SIM_MAX_CARDS);
        return 2;
    }
    oDesc->nCapability = nCap;
    for (T_SIM_CARD_DESC& stCard : oDesc->vCards)
        ApplyCardFlags(oArgs, stCard);
    if (oArgs.count("driver-version"))
    {
        const std::string str = oArgs["driver-version"].as<std::string>();
        size_t nAt = 0;
        for (size_t i = 0; i < oDesc->anVersion.size(); ++i)
        {
            const size_t nEnd = i + 1 < oDesc->anVersion.size() ? str.find('.', nAt) : str.size();
            // A missing part is an empty one, refused as any part that is not a number.
            const std::string strPart = nEnd == std::string::npos ? std::string() : str.substr(nAt, nEnd - nAt);
            // Decimal digits only: a version part with a leading zero is no octal number.
            uint64_t n = 0;
            const char* pcEnd = strPart.data() + strPart.size();
            const auto [pcAt, ec] = std::from_chars(strPart.data(), pcEnd, n, 10);
            // A number too long for 64 bits shows up in ec, and one that fits 64 bits but not 32
            // in the last comparison. The digit test also keeps out signs and blanks.
            if (strPart.empty() || strPart.find_first_not_of("0123456789") != std::string::npos || ec != std::errc()
                || pcAt != pcEnd || n > UINT32_MAX)
                Refuse("driver-version", "X.Y.Z of numbers 0 to 4294967295", str);
            oDesc->anVersion[i] = static_cast<uint32_t>(n);
            nAt = nEnd + 1;
        }
    }
    if (oArgs.count("interface"))
    {
        // Checked now but written only after the host has been made, so that a misspelt name is
        // refused while the directory is still untouched.
        const std::string str = oArgs["interface"].as<std::string>();
        if (str != "current" && str != "second" && str != "oldest")
            Refuse("interface", "current, second or oldest", str);
    }
    // Whatever else the directory holds is someone's: refused before anything is written.
    if (const std::string strWhy = HostPlaceProblem(strDir); !strWhy.empty())
    {
        std::fprintf(stderr, "qksim: no host is made in %s: %s\n", Shown(strDir).c_str(), Esc(strWhy).c_str());
        return 2;
    }
    // A host made anew over an old one loses its cards, fault rules and die memory: whoever typed the
    // command may have meant another directory.
    std::error_code ec;
    // Has to be asked before Create runs, because afterwards a new host.json could not be told
    // from an old one. The error code overload makes a failed lookup count as no earlier host
    // instead of throwing.
    const bool bReplaced = std::filesystem::exists(strDir + "/host.json", ec);
    std::string strError;
    if (CSimHost::Create(strDir, *oDesc, strError) != 0)
    {
        std::fprintf(stderr, "qksim: %s\n", Esc(strError).c_str());
        return 1;
    }
    auto pHost = CSimHost::Attach(strDir);
    // The tests run from left to right and stop at the first failure: without a host there is
    // nothing to edit, and the interface is set only after the work mode went through.
    if (!pHost || SetWorkModeName(*pHost, oArgs, 0, oDesc->vCards.size()) != 0 ||
        (oArgs.count("interface") && SetHostValue(*pHost, "driver_interface", oArgs["interface"].as<std::string>()) != 0))
    {
        std::fprintf(stderr, "qksim: cannot update %s/host.json\n", Esc(strDir).c_str());
        return 1;
    }
    // Said after the host has been made, so the loss of the old one is not reported for a command
    // that failed. It goes to standard error and leaves the one-line result on standard output
    // unchanged.
    if (bReplaced)
        std::fprintf(stderr,
                     "qksim: %s held a simulated host: it is replaced, its cards, fault rules and die memory are "
                     "gone\n",
                     Esc(strDir).c_str());
    std::printf("created %s: %zu card(s)\n", Esc(strDir).c_str(), oDesc->vCards.size());
    return 0;
}

int Plug(const std::string& strDir, const cxxopts::ParseResult& oArgs)
{
    auto pHost = AttachOrSay(strDir);
    if (!pHost)
        return 1;
    // The preset is asked for one card and its first card is the pattern. Where a preset describes
    // several cards, the others are ignored.
    const auto oDesc = T_SIM_HOST_DESC::Preset(oArgs["preset"].as<std::string>(), 1);
    if (!oDesc || oDesc->vCards.empty())
    {
        std::fprintf(stderr, "qksim: unknown preset %s\n", Esc(oArgs["preset"].as<std::string>()).c_str());
        return 2;
    }
    T_SIM_CARD_DESC stCard = oDesc->vCards.front();
    ApplyCardFlags(oArgs, stCard);
    uint32_t nDevId = 0;
    // PlugCard has to come first: Config() is fetched again behind the || and its last card is
    // taken as the new one. This relies on a plugged card being appended to the list.
    if (PlugCard(*pHost, stCard, &nDevId) != 0 ||
        SetWorkModeName(*pHost, oArgs, pHost->Config()->Cards().size() - 1, 1) != 0)
    {
        std::fprintf(stderr, "qksim: cannot plug a card into %s\n", Esc(strDir).c_str());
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
    // Has to stay ahead of the default for --dev below, which takes the last card and would be
    // undefined on an empty list.
    if (pHost->Config()->Cards().empty())
    {
        std::fprintf(stderr, "qksim: %s is no simulated host with cards\n", Esc(strDir).c_str());
        return 1;
    }
    const auto& vCards = pHost->Config()->Cards();
    // --dev is the driver's number and not a position. Once dev 0 of three cards is gone, the
    // remaining ones are still dev 1 and dev 2. Without the option the last card of the list goes.
    const uint32_t nDevId = OptWord(oArgs, "dev").value_or(vCards.back().nDevId);
    if (std::none_of(vCards.begin(), vCards.end(), [&](const T_SIM_CARD& st) { return st.nDevId == nDevId; }))
    {
        // The driver's numbers of the cards there are, as qksim show gives them (dev).
        std::string strDevs;
        // Builds "0, 1 and 3" from three cards. The test for the first entry comes first, so a
        // single card gets neither a comma nor an "and".
        for (size_t i = 0; i < vCards.size(); ++i)
            strDevs += (i == 0 ? "" : i + 1 == vCards.size() ? " and " : ", ") + std::to_string(vCards[i].nDevId);
        throw CRefusal("no card dev " + std::to_string(nDevId) + ": the host has " +
                       (vCards.size() == 1 ? "card dev " : "cards dev ") + strDevs);
    }
    if (const int nRet = UnplugCard(*pHost, nDevId); nRet != 0)
    {
        std::fprintf(stderr, "qksim: cannot unplug dev %u: %s\n", nDevId, std::strerror(-nRet));
        return 1;
    }
    std::printf("unplugged card dev %u, card change count %u\n", nDevId, pHost->CardChangeCount());
    return 0;
}

// {3,7} becomes [3,7]. An empty list becomes [] and not an empty text, so it can still be stored
// as a value.
std::string JsonNumbers(const std::vector<uint64_t>& v)
{
    std::string str = "[";
    for (size_t i = 0; i < v.size(); ++i)
        str += (i ? "," : "") + std::to_string(v[i]);
    return str + "]";
}

/// A load in percent (decimals taken) as parts per million: beyond 100 % no unit is busy.
uint64_t LoadPpm(const std::string& strOption, const std::string& str, const std::string& strRange)
{
    // Half a unit is added before the cast, because the cast cuts off: a product that lands just
    // below a whole number in floating point would otherwise lose one ppm. 12.5 gives 125000.
    return static_cast<uint64_t>(Decimal(strOption, str, 0, true, 100, strRange) * 10000 + 0.5);
}

std::string PpmList(const std::string& str, const char* pcOption)
{
    std::string strJson = "[";
    // "10,25.5" becomes [100000,255000]. The loop runs while nAt is at most the length, so the
    // empty part after a trailing comma, or an empty text, still reaches LoadPpm and is judged
    // there rather than dropped unseen.
    for (size_t nAt = 0; nAt <= str.size();)
    {
        const size_t nEnd = std::min(str.find(',', nAt), str.size());
        const uint64_t n = LoadPpm(pcOption, str.substr(nAt, nEnd - nAt), "a list of percentages 0 to 100");
        strJson += (strJson.size() > 1 ? "," : "") + std::to_string(n);
        nAt = nEnd + 1;
    }
    return strJson + "]";
}

/// The die firmware's loads and message rates (qksim set --ai-load and the like) as a JSON object; empty
/// when none is given.
std::string PerfObject(const cxxopts::ParseResult& oArgs)
{
    std::string str;
    // The first entry opens the object and later ones are joined by commas. The closing brace is
    // added at the end only if something was entered, so an empty result tells Set that there is
    // nothing to store.
    const auto Add = [&](const char* pcKey, const std::string& strValue) {
        str += (str.empty() ? "{" : ",") + std::string("\"") + pcKey + "\":" + strValue;
    };
    if (oArgs.count("ai-load"))
        Add("ai_load", std::to_string(LoadPpm("ai-load", oArgs["ai-load"].as<std::string>(), "a percentage 0 to 100")));
    if (oArgs.count("dsp-load"))
        Add("dsp_load", PpmList(oArgs["dsp-load"].as<std::string>(), "dsp-load"));
    if (const auto on = OptWord(oArgs, "ai-msg-rate"))
        Add("ai_msg_rate", std::to_string(*on));
    // The keys name the direction: --msg-rate counts messages from the host to each DSP, and
    // --reply-rate those coming back.
    if (oArgs.count("msg-rate"))
        Add("host_dsp_rate", JsonNumbers(NumberList(oArgs["msg-rate"].as<std::string>(), "msg-rate", 0, UINT32_MAX)));
    if (oArgs.count("reply-rate"))
        Add("dsp_host_rate",
            JsonNumbers(NumberList(oArgs["reply-rate"].as<std::string>(), "reply-rate", 0, UINT32_MAX)));
    // One bit per ODSP of the die's eight.
    if (const auto on = OptWord(oArgs, "odsp-bitmap", 0, 0xFF))
        Add("odsp_bitmap", std::to_string(*on));
    // A step of no time would have the loads change infinitely often; a day is the longest a test waits.
    if (const auto on = OptWord(oArgs, "step-ms", 1, 86400000))
        Add("step_ms", std::to_string(*on));
    return str.empty() ? str : str + "}";
}

/// The card --card names, refused with the cards the host has.
uint32_t CardOption(CSimHost& oHost, const cxxopts::ParseResult& oArgs)
{
    const size_t nCards = oHost.Config()->Cards().size();
    // The option takes the full 64-bit range on purpose: a number too large then reaches the
    // refusal below, which names the cards the host really has. The default of 0 is checked as
    // well, so a host without cards is refused here too.
    const uint64_t nCard = OptNumber(oArgs, "card", 0, UINT64_MAX).value_or(0);
    if (nCard >= nCards)
        throw CRefusal("no card " + std::to_string(nCard) + ": the host has " +
                       (nCards == 0   ? std::string("no cards")
                        : nCards == 1 ? std::string("card 0 only")
                                      : "cards 0 to " + std::to_string(nCards - 1)));
    return static_cast<uint32_t>(nCard);
}

/// Firmware and card settings of one card of an existing host, as tests vary them. Every value is
/// taken before the first is written: a refusal changes nothing.
int Set(const std::string& strDir, const cxxopts::ParseResult& oArgs)
{
    auto pHost = AttachOrSay(strDir);
    if (!pHost)
        return 1;
    const uint32_t nCard = CardOption(*pHost, oArgs);
    // Each option adds one edit, and they run at the end in this order. The edits refer to pHost
    // and nCard, which live as long as this function, but must hold copies of anything declared
    // inside an if block, since that is gone by the time they run.
    std::vector<std::function<int()>> vEdits;
    if (const auto on = OptWord(oArgs, "card-status"))
        vEdits.push_back([&, n = *on] { return SetCardNumber(*pHost, nCard, "card_status", n); });
    if (oArgs.count("vf-enable"))
    {
        // Only the card's own VFs: others would be stored as bits no function answers to.
        const uint32_t nVfs = pHost->Config()->Cards()[nCard].nVfs;
        const std::string strRange = nVfs == 0 ? "none (card " + std::to_string(nCard) + " has no VFs)"
                                               : "a list of VFs " + RangeText(1, nVfs) + " of card " +
                                                     std::to_string(nCard) + " (or none)";
        uint64_t nBits = 0;
        // VF n sets bit n, so "1,3" gives binary 1010, which is 10. The list starts at 1, so bit
        // 0, the PF's, stays clear. Repeating a VF changes nothing.
        for (const uint64_t nVf : NumberList(oArgs["vf-enable"].as<std::string>(), "vf-enable", 1, nVfs, strRange))
            nBits |= 1ULL << nVf;
        vEdits.push_back([&, nBits] { return SetCardNumber(*pHost, nCard, "vf_enable", nBits); });
    }
    if (oArgs.count("unsupported"))
    {
        const std::string strJson = JsonNumbers(NumberList(oArgs["unsupported"].as<std::string>(), "unsupported", 0, 0xFF));
        vEdits.push_back([&, strJson] { return SetCardJson(*pHost, nCard, "fw_unsupported", strJson); });
    }
    if (oArgs.count("stuck-reg"))
    {
        std::string strJson = "[";
        // All uses of the option go into one array that replaces the stored one. --stuck-reg 16=5
        // with --stuck-reg 32 stores address 16 with value 5 and address 32 with value 1. A "none"
        // adds no entry, so given alone it leaves an empty list.
        for (const std::string& str : oArgs["stuck-reg"].as<std::vector<std::string>>())
        {
            if (str == "none")
                continue;
            const size_t nEq = str.find('=');
            const auto onAddr = Unsigned(str.substr(0, nEq));
            // Without an equals sign the value is 1. With one, the text behind it must be a
            // number, so "16=" is handed on as an empty value and not taken for the default.
            const auto onValue = nEq == std::string::npos ? std::optional<uint64_t>(1) : Unsigned(str.substr(nEq + 1));
            if (!onAddr || !onValue || *onAddr > UINT32_MAX || *onValue > UINT32_MAX)
                Refuse("stuck-reg", "ADDR or ADDR=VALUE of 0 to 4294967295, or none", str);
            strJson += (strJson.size() > 1 ? "," : "") + std::string("{\"addr\":") + std::to_string(*onAddr) +
                       ",\"value\":" + std::to_string(*onValue) + "}";
        }
        vEdits.push_back([&, strJson = strJson + "]"] { return SetCardJson(*pHost, nCard, "stuck_registers", strJson); });
    }
    if (oArgs.count("clocks"))
    {
        // A slot of 0 Hz is a unit the card reports no clock for; a list of nothing but those (or
        // none) would take every clock away in silence.
        const std::string strRange = "a list of clocks 0 to 4294967295 Hz, at least one above 0";
        const std::vector<uint64_t> vClocks =
            NumberList(oArgs["clocks"].as<std::string>(), "clocks", 0, UINT32_MAX, strRange);
        // A list with no entries passes this test as well, so it is refused together with one of
        // zeros only.
        if (std::all_of(vClocks.begin(), vClocks.end(), [](uint64_t n) { return n == 0; }))
            Refuse("clocks", strRange, oArgs["clocks"].as<std::string>());
        // The configuration is held in a variable for the length of the loop, so the dies being
        // walked stay alive. The edits keep their own copy of the die, because they run after pCfg
        // is gone.
        const auto pCfg = pHost->Config();
        for (const T_SIM_DIE& stDie : pCfg->Dies())
        {
            if (stDie.nCard != nCard)
                continue;
            // Clocks are stored per die, so the list is measured against the slots of each die of
            // the card. A list that is too long for one die is refused before any die has been
            // changed.
            if (const size_t nSlots = DieClocks(*pHost, stDie).size(); vClocks.size() > nSlots)
                Refuse("clocks", "at most " + std::to_string(nSlots) + " clocks for this card",
                       oArgs["clocks"].as<std::string>());
            vEdits.push_back([&, stDie, vClocks] { return SetDieClocks(*pHost, stDie, vClocks); });
        }
    }
    if (const std::string strPerf = PerfObject(oArgs); !strPerf.empty())
    {
        // --die is the die's number in the card, as the firmware numbers them.
        const uint32_t nDies = pHost->Config()->Cards()[nCard].nDies;
        const auto onDie = OptNumber(oArgs, "die", 0, UINT64_MAX);
        if (onDie && *onDie >= nDies)
            throw CRefusal("no die " + std::to_string(*onDie) + " in card " + std::to_string(nCard) + ": it has " +
                           (nDies == 1 ? std::string("die 0 only") : "dies 0 to " + std::to_string(nDies - 1)));
        // -1 stands for no die chosen, and a real die number cannot be negative.
        const int64_t nDie = onDie ? static_cast<int64_t>(*onDie) : -1;
        vEdits.push_back([&, nDie, strPerf] { return SetPerfSettings(*pHost, nCard, nDie, strPerf); });
    }
    if (const auto on = OptWord(oArgs, "vf-only", 0, 1))
        vEdits.push_back([&, b = *on != 0] { return SetCardJson(*pHost, nCard, "vf_only", b ? "true" : "false"); });
    if (oArgs.count("fw-clock-ns"))
    {
        const std::string str = oArgs["fw-clock-ns"].as<std::string>();
        // A clock frozen at 0 is a valid setting, so ending the freeze needs a word of its own. It
        // is stored as null.
        if (str == "none")
            vEdits.push_back([&] { return SetCardJson(*pHost, nCard, "fw_clock_ns", "null"); });
        else
        {
            const auto on = Unsigned(str);
            if (!on)
                Refuse("fw-clock-ns", "0 or more nanoseconds, or none", str);
            vEdits.push_back([&, n = *on] { return SetCardNumber(*pHost, nCard, "fw_clock_ns", n); });
        }
    }
    // From here on the host changes. The edits run in the order they were queued, and the first
    // one that fails ends the command, so later ones are not tried.
    for (const auto& fnEdit : vEdits)
    {
        if (const int nRet = fnEdit(); nRet != 0)
        {
            std::fprintf(stderr, "qksim: cannot change card %u of %s: %s\n", nCard, Esc(strDir).c_str(), std::strerror(-nRet));
            return 1;
        }
    }
    return 0;
}

int Show(const std::string& strDir)
{
    auto pHost = AttachOrSay(strDir);
    if (!pHost)
        return 1;
    // One configuration is used for the whole output, so cards, dies and faults belong to the same
    // state even if the host is changed meanwhile. The card change count comes from the host
    // itself and not from this copy.
    const auto pCfg = pHost->Config();
    const uint32_t* pnVer = pCfg->DriverVersion();
    std::printf("host %s\n", Esc(strDir).c_str());
    std::printf("driver version %u.%u.%u  capability 0x%llx  card change count %u\n", pnVer[0], pnVer[1], pnVer[2],
                static_cast<unsigned long long>(pCfg->Capability()), pHost->CardChangeCount());
    // "dev" is the driver's number (unplug --dev), "number" the one the tools show and -d selects.
    std::vector<qktools::EBoardFamily> vFamily;
    for (const T_SIM_CARD& st : pCfg->Cards())
        vFamily.push_back(st.eFamily);
    // The numbers come from the families in card order, so vNumber has the same positions as
    // Cards() and is read with the same index.
    const std::vector<uint32_t> vNumber = qktools::CardNumbers(vFamily);
    std::printf("%-4s %-6s %-6s %-10s %-12s %-5s %-4s %-7s %-9s\n", "dev", "number", "board", "type", "serial", "dies",
                "vfs", "status", "work_mode");
    for (size_t i = 0; i < pCfg->Cards().size(); ++i)
    {
        const T_SIM_CARD& st = pCfg->Cards()[i];
        std::printf("%-4u %-6u %-6d %-10s %-12s %-5u %-4u %-7u %-9u\n", st.nDevId, vNumber[i],
                    static_cast<int>(BoardTypeOf(st.eFamily)), Esc(st.strCardType).c_str(), Esc(st.strSerial).c_str(), st.nDies,
                    st.nVfs, st.nCardStatus, st.nWorkMode);
    }
    // A die finds its card's number through nCard, the position of the card. The bound guards
    // against a position outside the list, for which 0 is printed.
    for (const T_SIM_DIE& st : pCfg->Dies())
        std::printf("die %u: dev %u die %u die_index 0x%08x number %u\n", st.nSeq, st.nDevId, st.nDieId, st.nDieIndex,
                    st.nCard < vNumber.size() ? vNumber[st.nCard] : 0);
    for (const T_SIM_FAULT& st : pCfg->Faults())
        std::printf("fault %u: %s code 0x%X errno %d when %s n %u after %u value %lld\n", st.nId, Esc(st.strKind).c_str(),
                    st.nCode, st.nErrno, st.strWhen.c_str(), st.nEvery, st.nAfter, static_cast<long long>(st.nValue));
    return 0;
}

/// The --value of a rule of strKind, within what that kind can carry.
int64_t FaultValue(const std::string& strKind, const std::string& str)
{
    if (strKind == "delay")
        return SignedNumber("value", str, 0, QK_SIM_DELAY_MAX_US);   // microseconds, at most 10 min
    if (strKind == "reply_flag")
        return SignedNumber("value", str, 0, 0xFF);                  // the reply head's flag byte
    if (strKind == "read_length")
        return SignedNumber("value", str, 0, INT32_MAX);             // bytes a read hands back
    // The range reaches from the signed minimum to the unsigned maximum, so a word can be typed as
    // -1 or as 4294967295, which are the same 32 bits.
    if (strKind == "field")
        return SignedNumber("value", str, INT32_MIN, UINT32_MAX);    // a 32-bit word, either sign
    return SignedNumber("value", str, INT32_MIN, INT32_MAX);         // a status or a length word
}

int Fault(const std::string& strDir, const cxxopts::ParseResult& oArgs)
{
    auto pHost = AttachOrSay(strDir);
    if (!pHost)
        return 1;
    // Clearing comes before anything else is read, so other options of the verb have no effect
    // beside --clear.
    if (oArgs.count("clear"))
        return pHost->ClearFaults() == 0 ? 0 : 1;
    T_SIM_FAULT st;
    st.strKind = oArgs["kind"].as<std::string>();
    static const char* const kapcKinds[] = {"errno", "node_missing",    "node_unopenable", "reply_flag", "errcode",
                                            "field", "sharemem_length", "delay",           "read_length"};
    // The kind has to be known first, because the range of --value, the bound on --offset and the
    // check of --die all depend on it.
    if (std::find(std::begin(kapcKinds), std::end(kapcKinds), st.strKind) == std::end(kapcKinds))
    {
        std::fprintf(stderr, "qksim: unknown fault kind %s\n%s", Esc(st.strKind).c_str(), kpcUsage);
        return 2;
    }
    // A code of 0 stands for no request named: the block check below is then skipped, and the
    // message about --die leaves the request out.
    st.nCode = OptWord(oArgs, "code").value_or(0);
    // 1 to 4095 is the range in which the Linux kernel returns errors. 0 cannot be typed and means
    // that no errno was given.
    st.nErrno = static_cast<int>(OptWord(oArgs, "errno", 1, 4095).value_or(0));
    st.strWhen = oArgs["when"].as<std::string>();
    if (st.strWhen != "once" && st.strWhen != "always" && st.strWhen != "every")
    {
        std::fprintf(stderr, "qksim: --when takes once, always or every, not %s\n", Shown(st.strWhen).c_str());
        return 2;
    }
    // Every 0th match would divide by zero in whichever program meets the rule.
    st.nEvery = OptWord(oArgs, "n", 1).value_or(1);
    st.nAfter = OptWord(oArgs, "after").value_or(0);
    if (oArgs.count("value"))
        st.nValue = FaultValue(st.strKind, oArgs["value"].as<std::string>());
    st.nOffset = OptWord(oArgs, "offset").value_or(0);
    // A word written past the request's block would land in the caller's other memory. SIZE_MAX: no
    // block known, no bound.
    const size_t nBlock =
        st.nCode != 0 && st.strKind == "field" ? FixedBlockSize(st.nCode).value_or(SIZE_MAX) : SIZE_MAX;
    // The word is four bytes long, so a block of 16 bytes takes offsets 0 to 12. The first test
    // has to stay in front: for a block smaller than four bytes the subtraction would wrap to a
    // huge number and let the offset pass.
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
    st.onDieIndex = OptWord(oArgs, "die");
    // A rule whose die word no request of its code carries would be armed and never fire.
    if (st.onDieIndex && !FaultMeetsDieWord(st.strKind, st.nCode))
    {
        char acCode[32] = "";
        if (st.nCode != 0)
            std::snprintf(acCode, sizeof acCode, " on request 0x%X", st.nCode);
        std::fprintf(stderr,
                     "qksim: --die never matches a rule of kind %s%s: no such request carries a die word (--die takes the pcie "
                     "fetches 0xA119, the management messages 0xA116, the per-core accesses 0xA152, the share-memory "
                     "reads, the DDR test and the node reads of a die)\n",
                     st.strKind.c_str(), acCode);
        return 2;
    }
    st.onCmd = OptWord(oArgs, "cmd", 0, 0xFF);
    st.onFlag = OptWord(oArgs, "flag");
    // 0 is the failure value of AddFault, so it cannot be the number of an armed rule.
    const uint32_t nId = pHost->AddFault(st);
    if (nId == 0)
    {
        std::fprintf(stderr, "qksim: cannot update %s/host.json\n", Esc(strDir).c_str());
        return 1;
    }
    std::printf("fault %u armed\n", nId);
    return 0;
}

// Set by the stop hook and polled by the loops of run and trace, which get its address. volatile
// makes each poll read it again, and the type is one that a signal handler may write while other
// code reads it.
volatile std::sig_atomic_t g_bStop = 0;

/// run and trace stop through the programs' own stop piece: every signal that would end the tool is
/// first a stop, seen by the loop at its next step, so that a ring and its journal are never left
/// between two writes; the loop's end then ends the tool as that signal would (a plain stop aside).
void TakeStopSignals()
{
    qktools::SetStopBound("qksim: ", 1, nullptr);
    (void)qktools::InstallStopSignals();
    qktools::SetStopHook([](int) { g_bStop = 1; });
}

/// The die --die names (its position in the host), refused with the dies the host has; none
/// without --die.
std::optional<T_SIM_DIE> DieOption(CSimHost& oHost, const cxxopts::ParseResult& oArgs)
{
    // Takes the full 64-bit range for the same reason as CardOption: the refusal below can then
    // say which dies there are. No value means that the option was not given, and the caller
    // decides what that stands for.
    const auto onSeq = OptNumber(oArgs, "die", 0, UINT64_MAX);
    if (!onSeq)
        return std::nullopt;
    const auto pCfg = oHost.Config();
    const auto& vDies = pCfg->Dies();
    // The match is by nSeq, the position in the whole host, whereas set --die counts within one
    // card. The die is returned as a copy and so outlives the configuration held here.
    for (const T_SIM_DIE& st : vDies)
        if (st.nSeq == *onSeq)
            return st;
    throw CRefusal("no die " + std::to_string(*onSeq) + ": the host has " +
                   (vDies.empty()       ? std::string("no dies")
                    : vDies.size() == 1 ? std::string("die 0 only")
                                        : "dies 0 to " + std::to_string(vDies.size() - 1)));
}

/// The die and cores of run and ring: cores the die (without --die, every die) lacks are refused.
T_SIM_CORE_SET CoreSet(CSimHost& oHost, const cxxopts::ParseResult& oArgs)
{
    T_SIM_CORE_SET st;
    const auto oDie = DieOption(oHost, oArgs);
    if (oDie)
        st.onDie = oDie->nSeq;
    if (oArgs.count("cores"))
    {
        // With a die chosen its own core count is the limit. Without one the largest count of any
        // die is, so a core that just some of the dies have is accepted. If one die had 8 cores
        // and another 16, cores 0 to 15 would pass.
        uint32_t nCores = oDie ? CoreCount(*oDie) : 0;
        if (!oDie)
            for (const T_SIM_DIE& stDie : oHost.Config()->Dies())
                nCores = std::max(nCores, CoreCount(stDie));
        const std::string str = oArgs["cores"].as<std::string>();
        const auto ov = ParseCoreList(str);
        // The order matters: ov may be dereferenced only after it was found to hold a list. A host
        // without dies has a count of 0, and then any list is refused.
        if (!ov || nCores == 0 || std::any_of(ov->begin(), ov->end(), [&](uint32_t n) { return n >= nCores; }))
            Refuse("cores", "a list of cores 0 to " + std::to_string(nCores == 0 ? 0 : nCores - 1) + " (as 0,2,5-7)",
                   str);
        st.vCores = *ov;
    }
    return st;
}

// Durations and rates beyond these would overflow the clocks they are counted on.
constexpr double kMaxSeconds = 1e9;
constexpr double kMaxRate = 1e12;

double SecondsOption(const cxxopts::ParseResult& oArgs)
{
    // 0 is returned when the option is missing and cannot be typed, so callers may take 0 as
    // running until stopped.
    return oArgs.count("seconds") ? Decimal("seconds", oArgs["seconds"].as<std::string>(), 0, false, kMaxSeconds,
                                            "more than 0 and at most 1000000000 seconds")
                                  : 0;
}

int Run(const std::string& strDir, const cxxopts::ParseResult& oArgs)
{
    auto pHost = AttachOrSay(strDir);
    if (!pHost)
        return 1;
    T_SIM_RUN st;
    // Die and cores are settled before the signals are taken over, so a refused list ends the
    // command the ordinary way.
    st.stCores = CoreSet(*pHost, oArgs);
    if (oArgs.count("rate"))
        st.dRate = Decimal("rate", oArgs["rate"].as<std::string>(), 0, false, kMaxRate,
                           "more than 0 and at most 1000000000000 bytes per second");
    st.dSeconds = SecondsOption(oArgs);
    // The least amount that can be typed is 1, which leaves 0 free to mean that no number of bytes
    // was set.
    st.nBytes = OptNumber(oArgs, "bytes", 1, UINT64_MAX).value_or(0);
    st.stHow.bOutrun = oArgs.count("outrun") != 0;
    st.stHow.bJournal = oArgs.count("no-journal") == 0;
    // Only the loop that follows looks at g_bStop. Taking the signals earlier would let a stop go
    // unnoticed while options are still being read.
    TakeStopSignals();
    if (const int nRet = RunMcuLogs(*pHost, st, &g_bStop); nRet != 0)
    {
        // A cut file explains the failure better than the error number it led to, so the number is
        // printed only when the host was not lost.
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
    // Position and cores are both read before ResetRings, so a mistake in either leaves the rings
    // as they are.
    const uint32_t nPos = OptWord(oArgs, "pos").value_or(0);
    const T_SIM_CORE_SET stSet = CoreSet(*pHost, oArgs);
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
    const auto oDie = DieOption(*pHost, oArgs);
    const auto onCore = OptNumber(oArgs, "core", 0, UINT64_MAX);
    // The shared option table cannot make an option mandatory for one verb, so the two are asked
    // for here.
    if (!oDie || !onCore)
    {
        std::fprintf(stderr, "qksim: journal needs --die and --core\n");
        return 2;
    }
    // The core is checked against this die's own count, since dies may differ. After that the cast
    // to 32 bits below cannot lose anything.
    if (*onCore >= CoreCount(*oDie))
    {
        std::fprintf(stderr, "qksim: die %u has cores 0 to %u, not %llu\n", oDie->nSeq, CoreCount(*oDie) - 1,
                     static_cast<unsigned long long>(*onCore));
        return 2;
    }
    std::vector<uint8_t> v;
    if (const int nRet = ReadCoreJournal(*pHost, oDie->nSeq, static_cast<uint32_t>(*onCore), v); nRet != 0)
    {
        std::fprintf(stderr, "qksim: %s\n", std::strerror(-nRet));
        return 1;
    }
    // A core that has written nothing is no error: the command succeeds with no output.
    if (v.empty())
        return 0;
    // The bytes go out raw, with no text around them. Both results count, because output is
    // buffered: a full disk may show up only when the buffer is flushed.
    return std::fwrite(v.data(), 1, v.size(), stdout) == v.size() && std::fflush(stdout) == 0 ? 0 : 1;
}

// What a transfer into the card left there, as the card holds it.
int Mem(const std::string& strDir, const cxxopts::ParseResult& oArgs)
{
    auto pHost = AttachOrSay(strDir);
    if (!pHost)
        return 1;
    // One read into memory: a window large enough for any transfer a test makes, small enough to hold.
    constexpr uint64_t kMaxBytes = 256ULL << 20;
    const auto oDie = DieOption(*pHost, oArgs);
    // The address is held below the end of the card's memory, so the subtraction further down
    // leaves at least 1.
    const auto onAddr = OptNumber(oArgs, "addr", 0, QK_SIM_CARD_SPACE - 1);
    const auto onBytes = OptNumber(oArgs, "bytes", 1, kMaxBytes);
    if (!oDie || !onAddr || !onBytes)
    {
        std::fprintf(stderr, "qksim: mem needs --die, --addr and --bytes (at most %llu)\n",
                     static_cast<unsigned long long>(kMaxBytes));
        return 2;
    }
    // Written as a subtraction so that no sum of address and length can overflow. For the last
    // address of the card one byte passes and two are refused.
    if (*onBytes > QK_SIM_CARD_SPACE - *onAddr)
        throw CRefusal("--addr " + Shown(oArgs["addr"].as<std::string>()) + " and --bytes " +
                       Shown(oArgs["bytes"].as<std::string>()) + " reach past the die's card memory, addresses 0 to " +
                       std::to_string(QK_SIM_CARD_SPACE - 1));
    // The whole range is read before the first byte is written, so a failed read leaves standard
    // output empty instead of cut short.
    std::vector<uint8_t> v(static_cast<size_t>(*onBytes));
    if (const int nRet = pHost->ReadCard(*oDie, *onAddr, v.data(), v.size()); nRet != 0)
    {
        std::fprintf(stderr, "qksim: %s\n", std::strerror(-nRet));
        return 1;
    }
    return std::fwrite(v.data(), 1, v.size(), stdout) == v.size() && std::fflush(stdout) == 0 ? 0 : 1;
}

/// The traced cores' numbers.
constexpr uint32_t kFirstTraced = 24;
// trace and trace-journal refuse cores outside these two bounds, whereas run, ring and journal go
// by the core count of the die.
constexpr uint32_t kLastTraced = 28;

int Trace(const std::string& strDir, const cxxopts::ParseResult& oArgs)
{
    auto pHost = AttachOrSay(strDir);
    if (!pHost)
        return 1;
    T_SIM_TRACE_RUN st;
    // Without --die the field stays unset, which the workload takes as every die.
    if (const auto oDie = DieOption(*pHost, oArgs))
        st.onDie = oDie->nSeq;
    if (oArgs.count("cores"))
    {
        const std::string str = oArgs["cores"].as<std::string>();
        const auto ov = ParseCoreList(str);
        // Lists come from the same parser that run and ring use, but the bounds are the traced
        // cores and do not depend on the die. Without --cores the list stays empty, which stands
        // for all five.
        if (!ov || std::any_of(ov->begin(), ov->end(), [](uint32_t n) { return n < kFirstTraced || n > kLastTraced; }))
            Refuse("cores", "a list of traced cores 24 to 28", str);
        st.vCores = *ov;
    }
    st.dPeriodMs = static_cast<double>(OptWord(oArgs, "period-ms", 1, 86400000).value_or(100));
    st.dSeconds = SecondsOption(oArgs);
    // 0 may be typed here and means the same as leaving the option out: no limit on the periods.
    st.nPeriods = OptNumber(oArgs, "periods", 0, UINT32_MAX).value_or(0);
    // A burst is one write of the traced core: at most its whole ring.
    st.nBurstBytes = OptNumber(oArgs, "burst", 0, qktools::QK_LOG_RING_1M).value_or(0);
    // A burst without --burst-after comes after the first period. Without a burst the value stays
    // 0 unless it was given.
    st.nBurstAfter = OptNumber(oArgs, "burst-after", 0, UINT32_MAX).value_or(st.nBurstBytes ? 1 : 0);
    st.nSkipAfter = OptNumber(oArgs, "skip-sn-after", 0, UINT32_MAX).value_or(0);
    st.nPcieUnits = OptWord(oArgs, "pcie", 0, 1U << 20).value_or(0);
    // Unlike the rate of run, 0 is accepted: it is the default and means no filler beside the
    // scripted records.
    if (oArgs.count("rate"))   // filler beside the records
        st.dRate = Decimal("rate", oArgs["rate"].as<std::string>(), 0, true, kMaxRate,
                           "0 to 1000000000000 bytes per second");
    TakeStopSignals();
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
    const auto oDie = DieOption(*pHost, oArgs);
    // The bounds are part of the option, so a core outside them is refused with the range, and the
    // message below is left for the case that an option is missing.
    const auto onCore = OptWord(oArgs, "core", kFirstTraced, kLastTraced);
    if (!oDie || !onCore)
    {
        std::fprintf(stderr, "qksim: trace-journal needs --die and --core 24-28\n");
        return 2;
    }
    std::vector<uint8_t> v;
    ReadTraceJournal(*pHost, oDie->nSeq, *onCore, v);
    // No records is a success without output. Otherwise the write and the flush must both succeed,
    // as in Journal.
    return v.empty() || (std::fwrite(v.data(), 1, v.size(), stdout) == v.size() && std::fflush(stdout) == 0) ? 0 : 1;
}

/// Runs the command vPos[0] on the host vPos[1].
int Command(const std::vector<std::string>& vPos, const cxxopts::ParseResult& oArgs);



/// An argument longer than any name or value qksim takes, said with the option it belongs to.
std::optional<std::string> LongArgument(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        const size_t nLen = std::strlen(argv[i]);
        if (nLen <= kMaxArgBytes)
            continue;
        // 64 bytes are enough to recognise an option's name, so a huge argument is not copied in
        // full just to be refused.
        const std::string strWord(argv[i], std::min<size_t>(nLen, 64));
        std::string strWhat = "argument " + std::to_string(i);
        // Names the option the text belongs to. For --serial=TEXT it is the part before the equals
        // sign, and for --serial TEXT the word before it, provided that word starts with a dash
        // and is not too long itself. Anything else is called by its position, such as "argument
        // 3".
        if (strWord.rfind("--", 0) == 0 && strWord.find('=') != std::string::npos)
            strWhat = strWord.substr(0, strWord.find('='));
        else if (i > 1 && argv[i - 1][0] == '-' && std::strlen(argv[i - 1]) <= kMaxArgBytes)
            strWhat = argv[i - 1];
        return Esc(strWhat) + " takes at most " + std::to_string(kMaxArgBytes) + " bytes, not " + std::to_string(nLen);
    }
    return std::nullopt;
}

int QksimMain(int argc, char** argv)
{
    // Runs ahead of the parser, whose error messages quote the words they were given.
    if (const auto ostr = LongArgument(argc, argv))
    {
        std::fprintf(stderr, "qksim: %s\n", ostr->c_str());
        return 2;
    }
    try
    {
        cxxopts::Options oOptions("qksim", "simulated driver and card host");
        // One table serves all verbs, so a name like "die" has to fit several meanings. Values are
        // declared as text to keep range checks and wording in qksim's own helpers. Just preset,
        // cards, capability, kind and when have a default: any other value must be asked for with
        // count() before it is read, or the parser throws.
        oOptions.add_options()("preset", "card preset", cxxopts::value<std::string>()->default_value("kx100"))(
            "cards", "number of cards", cxxopts::value<std::string>()->default_value("1"))(
            "dies", "dies per card (1..4)", cxxopts::value<std::string>())("vfs", "virtual functions per card",
                                                                          cxxopts::value<std::string>())(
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
            "rate", "log (run) or filler trace (trace) bytes per second and core", cxxopts::value<std::string>())(
            "seconds", "run time (without it: until stopped)", cxxopts::value<std::string>())(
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
        // Words without a dash are gathered in one list, from which the command and the directory
        // are taken by position.
        oOptions.parse_positional({"positional"});
        const auto oArgs = oOptions.parse(argc, argv);
        const std::vector<std::string> vPos =
            oArgs.count("positional") ? oArgs["positional"].as<std::vector<std::string>>() : std::vector<std::string>();
        // Help is answered before the words are counted, so --help works without a command or
        // directory.
        if (oArgs.count("help"))
        {
            std::fputs(kpcUsage, stdout);
            return 0;
        }
        if (vPos.size() != 2)
        {
            // What is wrong first, then how it is said.
            if (vPos.empty())
                std::fputs("qksim: no command given\n", stderr);
            else if (vPos.size() == 1 && VerbOptions(vPos[0]))
                std::fprintf(stderr, "qksim: %s needs a host directory\n", Esc(vPos[0]).c_str());
            else if (vPos.size() == 1)
                std::fprintf(stderr, "qksim: unknown command %s\n", Esc(vPos[0]).c_str());
            else
                std::fprintf(stderr, "qksim: a stray argument %s: a command takes one host directory\n",
                             Shown(vPos[2]).c_str());
            std::fputs(kpcUsage, stderr);
            return 2;
        }
        // Each verb takes its own options: one meant for another verb (run --core for --cores)
        // would be read by no one, and the command would do something else than asked.
        if (const auto* pOptions = VerbOptions(vPos[0]))
            for (const cxxopts::KeyValue& oKv : oArgs.arguments())
                if (oKv.key() != "positional" && std::find(pOptions->begin(), pOptions->end(), oKv.key()) == pOptions->end())
                    throw CRefusal(vPos[0] + " takes no " + (oKv.key().size() == 1 ? "-" : "--") + Esc(oKv.key()) + " (" +
                                   OptionsText(*pOptions) + ")");
        // An empty name would put the host's files at the top of the file system.
        if (vPos[1].empty())
        {
            std::fprintf(stderr, "qksim: an empty name names no host directory\n");
            return 2;
        }
        // The status is kept back until the host has been looked at again. A command can end with
        // 0 although a file was cut under it, and the loss then turns that into 1.
        const int nStatus = Command(vPos, oArgs);
        // A host whose file was cut during the command answered it with zeros.
        if (FileCutCount() != 0)
            if (const auto pHost = CSimHost::AttachKnown(vPos[1]); pHost && SayIfLost(*pHost))
                return 1;
        return nStatus;
    }
    catch (const CRefusal& e)
    {
        // Comes ahead of the general handler, so a refusal prints its one sentence without the
        // usage text. The text goes out as it is: code that throws a CRefusal has to pass typed
        // words through Esc or Shown first.
        std::fprintf(stderr, "qksim: %s\n", e.what());
        return 2;
    }
    catch (const std::exception& e)
    {
        // Catches what the parser throws, such as an unknown option, and also any other standard
        // exception from a command. Both end with status 2 and the usage text.
        std::fprintf(stderr, "qksim: %s\n%s", Esc(e.what()).c_str(), kpcUsage);   // the parser quotes the words given
        return 2;
    }
}

// The names are compared exactly, with no abbreviations. Each command returns the exit status
// itself: 0 when done, 1 when it failed, 2 when the request was wrong. A new verb needs a branch
// here as well as a list in VerbOptions, without which its options would go unchecked.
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
    // Reached when two words were given but the first is no known verb. A single unknown word is
    // already turned away in QksimMain.
    std::fprintf(stderr, "qksim: unknown command %s\n%s", Esc(vPos[0]).c_str(), kpcUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Set up before anything is printed, so that it covers the output of every command.
    qktools::WatchStdout("qksim: ");
    const int nStatus = QksimMain(argc, argv);
    // Output that failed to arrive makes the status 1 even if the command itself reported 0 or 2.
    // EndStatus has the last word, because after a stop signal the tool is to end as that signal
    // would have ended it.
    return qktools::EndStatus(qktools::StdoutFailed() ? 1 : nStatus);
}
