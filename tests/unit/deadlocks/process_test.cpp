/*
 * Feeds ring buffer documents to ProcessBuffer and looks at what comes out: the outcome's
 * counters, records on the queue, handles passed to the retriever and digests queued. Harness
 * wires fakes into the parameters with a fixed tick, so ages and timestamps are exact. A pass
 * takes the last sequence and the previous total as input and reports the values for the next one,
 * which a caller must carry over. Further tests cover handle validation, the SQL built from
 * handles, and ProcessDeadlock called directly.
 */
#include "deadlocks/process.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/hash.h"
#include "digest/mssql.h"
#include "unit/deadlocks/ring_buffer.h"

namespace zi::deadlocks {
namespace {

using testing::Frame;
using testing::GraphEvent;
using testing::RingBuffer;

constexpr int64_t kTick = 1700000000;  // 2023-11-14T22:13:20Z

// Answers from texts and records each handle list, so a test can see both what was asked and
// whether a call was made at all.
class FakeRetriever : public SqlTextRetriever {
 public:
  std::map<std::string, std::string> texts;
  std::vector<std::vector<std::string>> calls;
  std::optional<base::Error> fail;
  base::Result<void> Retrieve(const std::vector<std::string>& handles,
                              std::vector<std::string>& out) override {
    calls.push_back(handles);
    // Sized before the lookup so that entry i belongs to handle i even where no text is found.
    // ProcessBuffer matches texts to frames by position, so a shorter list would shift them.
    out.assign(handles.size(), "");
    for (size_t i = 0; i < handles.size(); i++) {
      if (!IsValidSqlHandle(handles[i])) continue;
      auto it = texts.find(handles[i]);
      if (it != texts.end()) out[i] = it->second;
    }
    // Checked last, so a failing call is still recorded.
    if (fail) return std::unexpected(*fail);
    return {};
  }
};

class FakeDigestor : public QueryDigestor {
 public:
  std::vector<api::Query> queued;
  void QueueQueryDigest(api::Query q) override { queued.push_back(std::move(q)); }
};

// Computes expected digests with the default settings, so the tests follow the digest code instead
// of repeating its output format.
std::string DigestText(std::string_view text) {
  std::string buf(text);
  return std::string(digest::Digest(buf, digest::DefaultSettings()).digest);
}

// params points at the other members of this object, so a Harness must stay where it was built and
// not be copied.
struct Harness {
  FakeRetriever retriever;
  FakeDigestor digestor;
  base::Chan<api::Deadlock> queue;
  PassParams params;
  // A full queue drops records, so a test that hands on more than the default capacity has to ask
  // for more room.
  explicit Harness(size_t capacity = kDeadlockQueueSize) : queue(capacity) {
    params.digestor = &digestor;
    params.deadlock_queue = &queue;
    params.retriever = &retriever;
    params.host = 42;
    params.product_name = "SQL Server";
    params.product_version = "15.0.4123.1";
    params.tick = base::Time(std::chrono::seconds(kTick));
  }
  std::vector<api::Deadlock> Drain() {
    std::vector<api::Deadlock> out;
    while (auto d = queue.TryRecv()) out.push_back(std::move(*d));
    return out;
  }
};

// Record details are stored compressed. A failed unpacking is reported here and yields an empty
// string, so the caller can still search the result.
std::string Details(const api::Deadlock& d) {
  auto xml = Gunzip(d.details.value_or(""), 1 << 20);
  EXPECT_TRUE(xml.has_value());
  return xml.value_or("");
}

TEST(ProcessBufferTest, EventSelectionRules) {
  const std::string ts = "2023-11-14T22:13:20.123Z";  // the tick
  struct Case {
    std::string name;
    std::vector<GraphEvent> events;
    int64_t prev_total;
    uint64_t last_sequence;
    std::vector<uint64_t> handed_sequences;
    uint64_t want_last;
  };
  // The age limit is counted from the tick: 22:13:20 less 600 s is 22:03:20, which is still
  // accepted, while 22:03:19 is 601 s old and skipped. 00:03:19 at +02:00 is that same 22:03:19 in
  // UTC. An event skipped for its age does not advance the last sequence, so that row ends at 0. A
  // timestamp that cannot be read does not cost the event.
  const std::vector<Case> cases = {
      {"new events are handed on", {{ts, 5}, {ts, 6}}, 1, 4, {5, 6}, 6},
      {"sequence not above the last is skipped", {{ts, 4}, {ts, 5}, {ts, 7}}, 1, 5, {7}, 7},
      {"older than 600 s is skipped",
       {{"2023-11-14T22:03:19Z", 8}, {"2023-11-14T22:03:20Z", 9}},
       1,
       0,
       {9},
       9},
      {"offset timestamps count", {{"2023-11-15T00:03:19+02:00", 8}}, 1, 0, {}, 0},
      {"unparsable timestamp keeps the tick", {{"yesterday", 3}}, 1, 0, {3}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.params.prev_total_events_processed = c.prev_total;
    h.params.last_sequence = c.last_sequence;
    // The total of 10 has to differ from the previous total of 1, since equal totals end the pass
    // before events are considered.
    auto r = ProcessBuffer(h.params, RingBuffer(10, c.events), DataEncoding::kText);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.outcome.total_events_processed, 10);
    EXPECT_EQ(r.outcome.last_sequence, c.want_last);
    EXPECT_EQ(r.outcome.handed_on, c.handed_sequences.size());
    auto got = h.Drain();
    ASSERT_EQ(got.size(), c.handed_sequences.size());
    for (const auto& d : got) {
      EXPECT_EQ(d.host, 42u);
      EXPECT_EQ(d.host_type, "mssql");
      EXPECT_EQ(d.database_name, "SQL Server");
      EXPECT_EQ(d.database_version, "15.0.4123.1");
    }
  }
}

TEST(ProcessBufferTest, IdAndTimestampOfARecord) {
  Harness h;
  GraphEvent ev{"2023-11-14T22:13:00.5Z", 7};
  ev.victims = {"process1a", "process2b"};
  auto r = ProcessBuffer(h.params, RingBuffer(3, {ev}), DataEncoding::kText);
  ASSERT_FALSE(r.error);
  auto got = h.Drain();
  ASSERT_EQ(got.size(), 1u);
  // The id hashes the timestamp as written, followed by the victim ids with no separator. It
  // depends on the document alone, so reading the same deadlock again gives the same id.
  EXPECT_EQ(got[0].id, base::BigEndian64(base::Md5("2023-11-14T22:13:00.5Zprocess1aprocess2b")));
  // 22:13:00.5 lies 19.5 s before the tick; dropping the half second gives 22:13:00, which is the
  // tick less 20.
  EXPECT_EQ(got[0].ts, static_cast<uint32_t>(kTick - 20));

  Harness h2;
  GraphEvent bad{"not a time", 7};
  ASSERT_FALSE(ProcessBuffer(h2.params, RingBuffer(3, {bad}), DataEncoding::kText).error);
  got = h2.Drain();
  ASSERT_EQ(got.size(), 1u);
  // Without a readable time the record takes the tick.
  EXPECT_EQ(got[0].ts, static_cast<uint32_t>(kTick));
}

TEST(ProcessBufferTest, SameTotalDoesNothing) {
  Harness h;
  // Equal totals mean that no event arrived since the last pass. The event below has a new
  // sequence and a handle, so a pass that read on would show up in the queue and in the retriever.
  h.params.prev_total_events_processed = 10;
  GraphEvent ev{"2023-11-14T22:13:20Z", 50};
  ev.frames = {{"0x0200", "SELECT 1"}};
  auto r = ProcessBuffer(h.params, RingBuffer(10, {ev}), DataEncoding::kText);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.outcome.handed_on, 0u);
  EXPECT_EQ(r.outcome.total_events_processed, 10);
  EXPECT_TRUE(h.retriever.calls.empty());
  EXPECT_TRUE(h.Drain().empty());
}

TEST(ProcessBufferTest, FramesAndInputbufBecomeDigests) {
  Harness h;
  // The parameter list in front of the statement is removed before use; the expected sample and
  // digest start at UPDATE.
  h.retriever.texts["0x0200AA"] = "(@p1 int)UPDATE t SET a = @p1";
  h.retriever.texts["0x0200BB"] = "SELECT name FROM sys.objects WHERE id = 12";
  GraphEvent ev{"2023-11-14T22:13:20Z", 1};
  // The frames cover a handle with a stored text, a handle without one, no handle, and another
  // stored text. Where nothing is fetched, the text in the graph is used, with outer blanks
  // trimmed.
  ev.frames = {{"0x0200AA", "UPDATE t SET a = 5"},
               {"0x0200CC", "  DELETE FROM t WHERE a = 'secret'  "},
               {"", "unknown"},
               {"0x0200BB", "SELECT name FROM sys.objects WHERE id = 12"}};
  ev.inputbuf = "\n  UPDATE t SET a = 5 WHERE b = 'private'\n";
  auto r = ProcessBuffer(h.params, RingBuffer(1, {ev}), DataEncoding::kText);
  ASSERT_FALSE(r.error) << r.error->message();
  ASSERT_EQ(h.retriever.calls.size(), 1u);
  // One call carries the handles of the whole event. The empty handle is passed along too, which
  // keeps positions equal to frame numbers.
  EXPECT_EQ(h.retriever.calls[0],
            (std::vector<std::string>{"0x0200AA", "0x0200CC", "", "0x0200BB"}));
  auto got = h.Drain();
  ASSERT_EQ(got.size(), 1u);
  const std::string update = DigestText("UPDATE t SET a = @p1");
  const std::string del = DigestText("DELETE FROM t WHERE a = 'secret'");
  const std::string select = DigestText("SELECT name FROM sys.objects WHERE id = 12");
  ASSERT_TRUE(got[0].queries);
  // A query id of 0 marks a frame whose text came from the graph and not from the server.
  EXPECT_EQ(*got[0].queries,
            (std::vector<uint64_t>{base::QueryId(update), 0, 0, base::QueryId(select)}));
  ASSERT_TRUE(got[0].samples);
  ASSERT_EQ(got[0].samples->size(), 4u);
  EXPECT_EQ((*got[0].samples)[0].text, "UPDATE t SET a = @p1");
  EXPECT_EQ((*got[0].samples)[1].text, "DELETE FROM t WHERE a = 'secret'");
  EXPECT_EQ((*got[0].samples)[2].text, "unknown");

  const std::string xml = Details(got[0]);
  EXPECT_NE(xml.find(">" + update + "</frame>"), std::string::npos) << xml;
  EXPECT_NE(xml.find(">" + del + "</frame>"), std::string::npos) << xml;
  EXPECT_NE(
      xml.find("<inputbuf>" + DigestText("UPDATE t SET a = 5 WHERE b = 'private'") + "</inputbuf>"),
      std::string::npos)
      << xml;
  // Frame and input buffer texts are replaced by digests in the stored graph, so literals must not
  // remain there. The second sample above still holds its literal, which is why sampling can be
  // turned off separately.
  EXPECT_EQ(xml.find("secret"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("private"), std::string::npos) << xml;
  // Replacing the texts must leave the rest of the graph intact, such as the victim entry.
  EXPECT_NE(xml.find("<victimProcess id=\"process1\">"), std::string::npos) << xml;

  // Only statements with a fetched text publish a digest.
  ASSERT_EQ(h.digestor.queued.size(), 2u);
  // Digests are queued in frame order, so the update comes before the select.
  EXPECT_EQ(h.digestor.queued[0].id, base::QueryId(update));
  EXPECT_EQ(h.digestor.queued[0].digest, update);
  EXPECT_EQ(h.digestor.queued[0].type, "update");
}

TEST(ProcessBufferTest, DisableSamplingKeepsQueriesOnly) {
  Harness h;
  h.params.disable_sampling = true;
  h.retriever.texts["0x01"] = "SELECT 1";
  GraphEvent ev{"2023-11-14T22:13:20Z", 1};
  ev.frames = {{"0x01", "x"}};
  ASSERT_FALSE(ProcessBuffer(h.params, RingBuffer(1, {ev}), DataEncoding::kText).error);
  auto got = h.Drain();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].queries);
  EXPECT_EQ(got[0].queries->size(), 1u);
  // The samples are absent altogether, not an empty list.
  EXPECT_FALSE(got[0].samples);
}

TEST(ProcessBufferTest, RetrieverErrorFallsBackToGraphText) {
  Harness h;
  h.retriever.fail = base::Error("connection reset");
  GraphEvent ev{"2023-11-14T22:13:20Z", 1};
  ev.frames = {{"0x01", "SELECT 2"}};
  auto r = ProcessBuffer(h.params, RingBuffer(1, {ev}), DataEncoding::kText);
  ASSERT_FALSE(r.error);
  auto got = h.Drain();
  ASSERT_EQ(got.size(), 1u);
  // A failed lookup does not fail the pass. The frame is treated like one without a fetched text:
  // its id is 0 and its digest comes from the graph.
  EXPECT_EQ(*got[0].queries, std::vector<uint64_t>{0});
  EXPECT_NE(Details(got[0]).find(DigestText("SELECT 2")), std::string::npos);
}

// Turns UTF-8 into UTF-16 with the low byte first and compresses it. It decodes sequences of one
// and two bytes, so test text must stay below U+0800.
std::string Utf16LeGzip(std::string_view utf8) {
  std::string wide;
  for (size_t i = 0; i < utf8.size(); i++) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = c;
    if (c >= 0xC0 && c < 0xE0 && i + 1 < utf8.size()) {
      // Joins five bits of the lead byte with six of the next, and steps over that byte. For é the
      // bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9, which is written as E9 00.
      cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F);
    }
    wide += static_cast<char>(cp & 0xFF);
    wide += static_cast<char>(cp >> 8);
  }
  return *api::Gzip(wide, -1);
}

TEST(ProcessBufferTest, CompressedUtf16MatchesText) {
  GraphEvent ev{"2023-11-14T22:13:20Z", 9};
  ev.frames = {{"0x01", "SELECT 'café'"}};
  const std::string xml = RingBuffer(4, {ev});
  Harness a, b;
  ASSERT_FALSE(ProcessBuffer(a.params, xml, DataEncoding::kText).error);
  auto r = ProcessBuffer(b.params, Utf16LeGzip(xml), DataEncoding::kGzipUtf16Le);
  ASSERT_FALSE(r.error) << r.error->message();
  auto x = a.Drain(), y = b.Drain();
  ASSERT_EQ(x.size(), 1u);
  ASSERT_EQ(y.size(), 1u);
  // The graphs are compared after unpacking, since the two encodings should differ in transport
  // and not in the resulting record.
  EXPECT_EQ(Details(x[0]), Details(y[0]));
  EXPECT_EQ(x[0].id, y[0].id);
  EXPECT_EQ((*y[0].samples)[0].text, "SELECT 'café'");
}

TEST(ProcessBufferTest, HostileBuffersEndThePass) {
  GraphEvent good{"2023-11-14T22:13:20Z", 1};
  const std::string valid = RingBuffer(2, {good});
  // One byte over the limit, so the case sits right at the boundary.
  const std::string huge(kMaxAttributeBytes + 1, 'A');
  GraphEvent big{"2023-11-14T22:13:20Z", 2};
  big.frames = {{"0x01", "x"}};
  // The valid event comes before the oversized one. As nothing may be handed on in this case, an
  // event must not be published before the whole document has been read.
  std::string with_huge = RingBuffer(2, {good, big});
  // 16 is the length of procname="adhoc" with its quotes: 9 + 7.
  with_huge.replace(with_huge.find("procname=\"adhoc\""), 16, "procname=\"" + huge + "\"");
  struct Case {
    std::string name;
    std::string data;
    DataEncoding encoding;
    std::string want;  // part of the error
  };
  // In the mismatched case, 19 is the length of the closing tag </RingBufferTarget>, which is
  // replaced by tags that do not fit. Two further rows hold well-formed XML with numbers that have
  // trailing characters, so a parser that stopped at the first non-digit would wrongly accept
  // them.
  const std::vector<Case> cases = {
      {"truncated document", valid.substr(0, valid.size() - 30), DataEncoding::kText,
       "error decoding token"},
      {"mismatched tag", valid.substr(0, valid.size() - 19) + "</event></Ring>",
       DataEncoding::kText, "error decoding token"},
      {"huge attribute", with_huge, DataEncoding::kText, "attribute procname of frame"},
      {"entity declarations", "<!DOCTYPE r [<!ENTITY a \"b\">]>" + valid, DataEncoding::kText,
       "document type"},
      {"bad total", "<RingBufferTarget totalEventsProcessed=\"1; DROP\"/>", DataEncoding::kText,
       "invalid totalEventsProcessed"},
      {"bad sequence",
       "<RingBufferTarget totalEventsProcessed=\"3\"><event timestamp=\"x\"><action "
       "name=\"event_sequence\"><value>12a</value></action></event></RingBufferTarget>",
       DataEncoding::kText, "invalid event_sequence"},
      {"not gzip", valid, DataEncoding::kGzipUtf16Le, "compressed ring buffer"},
      {"gzip cut short", Utf16LeGzip(valid).substr(0, 40), DataEncoding::kGzipUtf16Le,
       "compressed ring buffer"},
      {"no ring buffer", "<other/>", DataEncoding::kText, "no RingBufferTarget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto r = ProcessBuffer(h.params, c.data, c.encoding);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->message().find(c.want), std::string::npos) << r.error->message();
    EXPECT_EQ(r.outcome.handed_on, 0u);
    // The last sequence stays at its starting value, so a failed pass does not skip events for the
    // next one.
    EXPECT_EQ(r.outcome.last_sequence, 0u);
    EXPECT_TRUE(h.Drain().empty());
    EXPECT_TRUE(h.retriever.calls.empty());
  }
}

TEST(ProcessBufferTest, PassBoundLeavesTheRestForLater) {
  std::vector<GraphEvent> events;
  // Three more than one pass takes, so that a remainder is left.
  for (uint64_t i = 1; i <= kMaxEventsPerPass + 3; i++) {
    events.push_back({"2023-11-14T22:13:20Z", i});
  }
  Harness h(kMaxEventsPerPass + 3);
  h.params.prev_total_events_processed = 5;
  auto r = ProcessBuffer(h.params, RingBuffer(2000, events), DataEncoding::kText);
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.outcome.more);
  EXPECT_EQ(r.outcome.handed_on, kMaxEventsPerPass);
  EXPECT_EQ(r.outcome.last_sequence, kMaxEventsPerPass);
  // Had the new total of 2000 been reported, the next pass would see equal totals and do nothing,
  // and the three remaining events would be lost.
  EXPECT_EQ(r.outcome.total_events_processed, 5);  // read again next time
  EXPECT_EQ(h.queue.Len(), kMaxEventsPerPass);

  Harness next(kMaxEventsPerPass + 3);
  // The sequence reached by the first pass is what separates the remaining events from those
  // already handed on, since the buffer itself is the same.
  next.params.last_sequence = r.outcome.last_sequence;
  auto r2 = ProcessBuffer(next.params, RingBuffer(2000, events), DataEncoding::kText);
  ASSERT_FALSE(r2.error);
  EXPECT_FALSE(r2.outcome.more);
  EXPECT_EQ(r2.outcome.handed_on, 3u);
  EXPECT_EQ(r2.outcome.last_sequence, kMaxEventsPerPass + 3);
}

TEST(SqlHandleTest, OnlyHexHandlesReachTheStatement) {
  const std::string max_ok = "0x" + std::string(kMaxSqlHandleHexDigits, 'a');
  // Two digits are added instead of one, so the count stays even and length is the sole reason for
  // refusal.
  const std::string too_long = "0x" + std::string(kMaxSqlHandleHexDigits + 2, 'a');
  struct Case {
    std::string handle;
    bool valid;
  };
  // Two hex digits make one byte, so 0x123 is refused for its odd count. A bare 0x, a missing
  // prefix and a trailing blank are refused too.
  const std::vector<Case> cases = {
      {"0x0200000012AbCdEf", true},
      {max_ok, true},
      {too_long, false},
      {"0x", false},
      {"0x123", false},
      {"", false},
      {"0200", false},
      {"0x00),(1,0x00)) AS h(seq, sqlhandle); DROP TABLE t; --", false},
      {"0x0g", false},
      {"0x00 ", false},
      {"1x00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    EXPECT_EQ(IsValidSqlHandle(c.handle), c.valid);
  }
  // Handles are written into the statement as literals, which is why they are validated first. The
  // numbers are positions in the input: dropping entries 1 and 2 leaves 0 and 3, so each row can
  // still be matched to its frame.
  EXPECT_EQ(RetrieveSql({"0x01", "0x00); DROP TABLE t; --", "", "0xAB02"}),
            "SELECT COALESCE(s.text, N'') FROM (VALUES (0,0x01),(3,0xAB02)) AS h(seq, sqlhandle) "
            "OUTER APPLY sys.dm_exec_sql_text(h.sqlhandle) AS s ORDER BY h.seq");
  // With no valid handle left there is no statement, as a VALUES list without rows would not be
  // valid SQL.
  EXPECT_EQ(RetrieveSql({"DROP TABLE t"}), "");
}

TEST(ProcessDeadlockTest, OffsetPastTheTextsFails) {
  api::Deadlock d;
  d.details = "<deadlock><frame sqlhandle=\"0x01\">x</frame><frame>y</frame></deadlock>";
  // One text is given at offset 0 but the graph has two frames, so the second frame needs index 1,
  // past the end. This is an error, not a silent empty text. The details are plain XML here, while
  // queued records hold them compressed.
  auto r = ProcessDeadlock(nullptr, digest::DefaultSettings(), {"SELECT 1"}, 0, false, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deadlocks: invalid sql text offset");
}

TEST(ProductNameTest, Editions) {
  EXPECT_EQ(ProductName(1), "SQL Server");
  EXPECT_EQ(ProductName(4), "SQL Server");
  EXPECT_EQ(ProductName(5), "Azure SQL Database");
  // An edition outside the known ones gives an empty name, not an error.
  EXPECT_EQ(ProductName(6), "");
}

}  // namespace
}  // namespace zi::deadlocks

namespace zi::deadlocks {
namespace {

TEST(ProcessBufferTest, FullQueueDropsButAdvances) {
  Harness h(1);
  auto r = ProcessBuffer(h.params,
                         RingBuffer(2, {{"2023-11-14T22:13:20Z", 3}, {"2023-11-14T22:13:20Z", 4}}),
                         DataEncoding::kText);
  ASSERT_FALSE(r.error);
  // Both events count as handed on although the queue had room for one. The sequence moves past
  // the dropped event as well, so it is not offered again by a later pass.
  EXPECT_EQ(r.outcome.handed_on, 2u);
  EXPECT_EQ(r.outcome.last_sequence, 4u);
  EXPECT_EQ(h.Drain().size(), 1u);
}

}  // namespace
}  // namespace zi::deadlocks

namespace zi::deadlocks {
namespace {

TEST(ProcessBufferTest, CompressedEmptyTextIsNoData) {
  Harness h;
  // This is a valid compressed stream without content. It is reported as empty, in contrast to a
  // document without a ring buffer, which is an error.
  auto r = ProcessBuffer(h.params, *api::Gzip("", -1), DataEncoding::kGzipUtf16Le);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_TRUE(r.outcome.empty);
  EXPECT_EQ(r.outcome.handed_on, 0u);
}

TEST(ProcessBufferTest, EventWithoutAGraphIsSkipped) {
  Harness h;
  // The first event has a sequence but no graph. It is passed over without failing the buffer, and
  // the event after it is still handed on.
  const std::string xml =
      "<RingBufferTarget totalEventsProcessed=\"2\"><event timestamp=\"x\"><action "
      "name=\"event_sequence\"><value>4</value></action></event>" +
      testing::EventXml({"2023-11-14T22:13:20Z", 5}) + "</RingBufferTarget>";
  auto r = ProcessBuffer(h.params, xml, DataEncoding::kText);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.outcome.handed_on, 1u);
  EXPECT_EQ(r.outcome.last_sequence, 5u);
  EXPECT_EQ(h.Drain().size(), 1u);
}

}  // namespace
}  // namespace zi::deadlocks

namespace zi::deadlocks {
namespace {

TEST(ProcessBufferTest, GraphBytesPerPassAreBounded) {
  // Each input buffer stays 64 KiB below an eighth of the bound, which leaves room for the markup
  // around it in eight graphs.
  const size_t each = kMaxPassDetailsBytes / 8 - (64 << 10);  // eight fit, the ninth does not
  std::vector<GraphEvent> events;
  for (uint64_t i = 1; i <= 9; i++) {
    GraphEvent e{"2023-11-14T22:13:20Z", i};
    e.inputbuf = std::string(each, 'x');
    events.push_back(std::move(e));
  }
  Harness h;
  auto r = ProcessBuffer(h.params, RingBuffer(9, events), DataEncoding::kText);
  ASSERT_FALSE(r.error) << r.error->message();
  // The byte bound acts like the bound on events: the pass stops early without an error and asks
  // to be run again. The ninth event has sequence 9, above the reported 8, so the next pass can
  // pick it up.
  EXPECT_TRUE(r.outcome.more);
  EXPECT_EQ(r.outcome.handed_on, 8u);
  EXPECT_EQ(r.outcome.last_sequence, 8u);
}

}  // namespace
}  // namespace zi::deadlocks
