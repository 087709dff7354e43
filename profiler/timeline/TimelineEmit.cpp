/*
 * Serialises timeline events and hands each to the sink the option flags select. The UDP flag is
 * tested first, then the queue flag, and either one returns at once, so an event sent by datagram
 * is neither queued nor stored. With neither flag set, the UI and JSON flags decide independently
 * which arrays receive it.
 */
#include "TimelineEmit.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <exception>
#include <mutex>

#include "TimeLineMonitor.h"
#include "log/LogManager.h"
#include "profiler_app.h"
#include "profiler_case.h"

using namespace qktools;

namespace {
std::mutex g_mtxEmit;   // serialises the UDP and queue paths; taken before the monitor or queue mutex
} // namespace

std::string JsonToText(const rapidjson::Value& oValue)
{
    try
    {
        rapidjson::StringBuffer oBuf;
        rapidjson::Writer<rapidjson::StringBuffer> oWriter(oBuf);
        // The writer refuses a NaN or infinite number, for instance; the partial text in the
        // buffer is then discarded.
        if (!oValue.Accept(oWriter))
            return {};
        return std::string(oBuf.GetString(), oBuf.GetSize());
    }
    catch (const std::exception&)
    {
        return {};
    }
}

std::string JsonToPrettyText(const rapidjson::Value& oValue)
{
    try
    {
        rapidjson::StringBuffer oBuf;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> oWriter(oBuf);
        oWriter.SetIndent(' ', 4);
        if (!oValue.Accept(oWriter))
            return {};
        return std::string(oBuf.GetString(), oBuf.GetSize());
    }
    catch (const std::exception&)
    {
        return {};
    }
}

int EmitTimelineEvent(const rapidjson::Value& oEvent)
{
    ProfilerApp* pApp = ProfilerApp::GetInstance();
    TimeLineMonitor* pMonitor = TimeLineMonitor::GetInstance();
    if (pApp->GetOptionFlag(OPT_UDP))
    {
        std::lock_guard<std::mutex> lk(g_mtxEmit);
        return pMonitor->UdpSend(JsonToText(oEvent));
    }
    if (pApp->GetOptionFlag(OPT_MSGQ))
    {
        // Held across both conversion and queueing, so concurrent collectors' entries go in one at
        // a time; PutMessage drops on a full queue instead of waiting under this lock.
        std::lock_guard<std::mutex> lk(g_mtxEmit);
        const std::string strText = JsonToText(oEvent);
        LOG_LINE(WARN, " (json)  %s", strText.c_str());
        return pMonitor->PutMessage(strText);
    }
    // No emit lock here: SendToJson takes the monitor mutex itself. With UI set and JSON clear,
    // the event is stored nowhere and the result is still 0.
    if (!pApp->GetOptionFlag(OPT_UI))
        pMonitor->SendToJson(oEvent);
    if (pApp->GetOptionFlag(OPT_JSON))
        ProfilerCase::GetInstance()->SendJson(oEvent);
    return 0;
}
