// Ring-buffer documents in the form the server's xml_deadlock_report events
// take in a ring_buffer target, for the deadlock tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zi::deadlocks::testing {

struct Frame {
  std::string sqlhandle;  // empty: no attribute
  std::string text;
};

struct GraphEvent {
  std::string timestamp;
  uint64_t sequence = 0;
  // With no frames the event still has its executionStack element, only with nothing in it.
  std::vector<Frame> frames;
  std::string inputbuf = "SELECT 1";
  // Each id becomes a victimProcess entry, but the process list has process1 alone, so any other
  // id names a victim without a process. An empty list gives an empty victim-list.
  std::vector<std::string> victims = {"process1"};
};

// Works for element text and for attribute values in double quotes; an apostrophe or a
// greater-than sign is copied as it is. Each input character is looked at once, so the ampersand
// of an entity just added is not escaped again.
inline std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '"') {
      out += "&quot;";
    } else {
      out += c;
    }
  }
  return out;
}

inline std::string EventXml(const GraphEvent& e) {
  std::string x = "<event name=\"xml_deadlock_report\" package=\"sqlserver\" timestamp=\"" +
                  Escape(e.timestamp) +
                  "\"><data name=\"xml_report\"><type name=\"xml\" package=\"package0\"/>"
                  "<value><deadlock><victim-list>";
  for (const auto& v : e.victims) x += "<victimProcess id=\"" + Escape(v) + "\"/>";
  x += "</victim-list><process-list><process id=\"process1\" taskpriority=\"0\" "
       "waitresource=\"KEY: 5:72057594043760640 (8194443284a0)\" spid=\"55\">"
       "<executionStack>";
  for (const auto& f : e.frames) {
    x += "<frame procname=\"adhoc\" line=\"1\"";
    if (!f.sqlhandle.empty()) x += " sqlhandle=\"" + Escape(f.sqlhandle) + "\"";
    x += ">" + Escape(f.text) + "</frame>";
  }
  x += "</executionStack><inputbuf>" + Escape(e.inputbuf) +
       "</inputbuf></process></process-list><resource-list><keylock hobtid=\"72057594043760640\" "
       "dbid=\"5\" objectname=\"shop.dbo.t\" indexname=\"PK_t\" mode=\"X\"><owner-list><owner "
       "id=\"process1\" mode=\"X\"/></owner-list></keylock></resource-list></deadlock></value>"
       "</data><action name=\"event_sequence\" package=\"package0\"><type name=\"uint64\" "
       "package=\"package0\"/><value>" +
       std::to_string(e.sequence) + "</value></action></event>";
  return x;
}

// `total` and the length of `events` are written independently, so a test can report more
// processed events than the buffer still holds: a total of 3 with no events gives
// totalEventsProcessed 3 and eventCount 0.
inline std::string RingBuffer(int64_t total, const std::vector<GraphEvent>& events) {
  std::string x = "<RingBufferTarget truncated=\"0\" processingTime=\"0\" totalEventsProcessed=\"" +
                  std::to_string(total) + "\" eventCount=\"" + std::to_string(events.size()) +
                  "\" droppedCount=\"0\" memoryUsed=\"2048\">";
  for (const auto& e : events) x += EventXml(e);
  return x + "</RingBufferTarget>";
}

}  // namespace zi::deadlocks::testing
