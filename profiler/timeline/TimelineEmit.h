#pragma once

#include <rapidjson/document.h>

#include <string>

/// The one exit of every timeline event. By the options: a datagram on the loopback channel
/// (--udp), an entry of the in-process message queue (--msgq), or by default the event array of
/// TimeLineMonitor that each pass reports (none with --ui), and with --json also ProfilerCase's
/// result array. Called from any collector thread.
/// @return the send's or the queue's result; 0 on the default path.
int EmitTimelineEvent(const rapidjson::Value& oEvent);

/// The compact text of a value (keys in insertion order); empty when it cannot be written.
std::string JsonToText(const rapidjson::Value& oValue);
/// The indented text (four blanks a level); empty when it cannot be written.
std::string JsonToPrettyText(const rapidjson::Value& oValue);
