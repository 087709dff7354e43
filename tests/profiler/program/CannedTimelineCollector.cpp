// A collector of the test-only program: emits the events of a JSON array file once, from its own
// thread, before it gives its start signal, so that the emission paths (event array, JSON files,
// UDP, message queue) run end to end without a card producing traces.

#include "CannedTimelineCollector.h"

#include <rapidjson/document.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "ConditionVariable.h"
#include "TimeLineMonitor.h"
#include "TimelineEmit.h"

void AddCannedTimelineCollector(const std::string& strEventsPath)
{
    T_TIMELINE_COLLECTOR tCollector;
    tCollector.strName = "canned";
    tCollector.fnStart = [strEventsPath] {
        return StartTimelineThread([strEventsPath](std::shared_ptr<CConditionVariable> pSignal) {
            std::ifstream oIn(strEventsPath, std::ios::binary);
            const std::string strText((std::istreambuf_iterator<char>(oIn)), std::istreambuf_iterator<char>());
            rapidjson::Document oDoc;
            oDoc.Parse(strText.c_str());
            if (!oDoc.HasParseError() && oDoc.IsArray())
                for (const rapidjson::Value& oEvent : oDoc.GetArray())
                    EmitTimelineEvent(oEvent);
            pSignal->Notify();
        });
    };
    // First, so that its events do not wait for, nor depend on, the card collectors' starts.
    TimeLineMonitor::GetInstance()->AddCollector(std::move(tCollector), true);
}
