/*
 * Tests the helpers for the AWS query protocol: reading XML answers into a tree, form-encoding
 * request parameters, and converting ISO-8601 times both ways. They are free functions without
 * shared state, so the tests need no fixture and run in any order.
 */
#include "aws/query.h"

#include <gtest/gtest.h>

namespace zi::aws {
namespace {

using std::chrono::seconds;

TEST(ParseXml, BuildsTheElementTree) {
  auto root = ParseXml(
      "<?xml version=\"1.0\"?>\n"
      "<ListMetricsResponse xmlns=\"http://monitoring.amazonaws.com/doc/2010-08-01/\">\n"
      "  <ListMetricsResult><Metrics>\n"
      "    <member><MetricName>CPU &amp; more</MetricName></member>\n"
      "    <member><MetricName><![CDATA[a<b]]></MetricName></member>\n"
      "  </Metrics><NextToken></NextToken></ListMetricsResult>\n"
      "</ListMetricsResponse>");
  ASSERT_TRUE(root.has_value()) << root.error().message();
  EXPECT_EQ(root->name, "ListMetricsResponse");
  const XmlNode* metrics = root->Find({"ListMetricsResult", "Metrics"});
  ASSERT_NE(metrics, nullptr);
  auto members = metrics->Children("member");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0]->ChildText("MetricName"), "CPU & more");
  EXPECT_EQ(members[1]->ChildText("MetricName"), "a<b");
  // An element that is present but empty gives an empty string, a missing one gives nullopt, and
  // callers can tell the two apart.
  EXPECT_EQ(root->Find({"ListMetricsResult"})->ChildText("NextToken"), "");
  EXPECT_EQ(root->Find({"ListMetricsResult"})->ChildText("Missing"), std::nullopt);
  // The path is followed step by step, so it ends at the unknown name even though Metrics exists
  // one level up.
  EXPECT_EQ(root->Find({"ListMetricsResult", "Nope", "Metrics"}), nullptr);
}

TEST(ParseXml, Errors) {
  std::string deep;
  // The 70 tags are properly closed, so only the depth limit of 64 can reject this text.
  for (int i = 0; i < 70; ++i) deep += "<a>";
  for (int i = 0; i < 70; ++i) deep += "</a>";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"unclosed", "<a><b></a>", "XML answer is not well-formed: mismatched tag at line 1"},
      {"not xml", "{\"json\": true}",
       "XML answer is not well-formed: not well-formed (invalid token) at line 1"},
      {"empty", "", "XML answer is not well-formed: no element found at line 1"},
      {"too deep", deep, "XML answer nests deeper than 64 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseXml(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kProtocol);
  }
}

// A space becomes %20 and not a plus sign, the characters ~_-. stay as they are, and the pairs
// keep the order they were given in.
TEST(FormEncode, EncodesEveryReservedByte) {
  EXPECT_EQ(FormEncode({{"Action", "ListMetrics"},
                        {"Dimensions.member.1.Name", "DBInstanceIdentifier"},
                        {"Dimensions.member.1.Value", "db 1/a+b&c=d~_-."}}),
            "Action=ListMetrics&Dimensions.member.1.Name=DBInstanceIdentifier&"
            "Dimensions.member.1.Value=db%201%2Fa%2Bb%26c%3Dd~_-.");
  EXPECT_EQ(FormEncode({}), "");
}

TEST(Iso8601, FormatAndParse) {
  // The offset of 86400 + 3723 seconds is one day, 1 h, 2 min and 3 s. The 999 ms are cut off, not
  // rounded up to second 04.
  const base::Time t0 = base::Time(seconds(1577836800));  // 2020-01-01T00:00:00Z
  EXPECT_EQ(FormatIso8601(t0 + seconds(86400 + 3723) + std::chrono::milliseconds(999)),
            "2020-01-02T01:02:03Z");
  struct Case {
    const char* text;
    base::Time want;
  };
  // The zone offset is subtracted: 02:00 at +02:00 and 23:30 at -00:30 are both midnight UTC, the
  // latter on the next day. The leap day lies 31 + 28 = 59 days after January 1.
  const Case good[] = {
      {"2020-01-01T00:00:00Z", t0},
      {"2020-01-01T00:00:00.250Z", t0 + std::chrono::milliseconds(250)},
      {"2020-01-01T02:00:00+02:00", t0},
      {"2019-12-31T23:30:00-00:30", t0},
      {"2020-02-29T00:00:00z", t0 + seconds(59 * 86400)},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text);
    auto r = ParseIso8601(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  // A zone is required, a decimal point needs digits after it, fields have a fixed width, and the
  // day is checked against the year: February 29 fails in 2019 but passes in 2020 above.
  for (const char* bad : {"", "2020-01-01", "2020-01-01T00:00:00", "2020-13-01T00:00:00Z",
                          "2019-02-29T00:00:00Z", "2020-01-01T24:00:00Z", "2020-01-01T00:00:00.Z",
                          "2020-01-01T00:00:00Zjunk", "2020-1-01T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    auto r = ParseIso8601(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid ISO-8601 time \"" + std::string(bad) + "\"");
  }
}

}  // namespace
}  // namespace zi::aws
