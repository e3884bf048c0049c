// Metric names for CloudWatch and enhanced-monitoring values: CloudWatch
// spells names in CamelCase with namespaces like "AWS/RDS"; the aggregator
// wants dot-separated lower-case components with '_' between words.
#pragma once

#include <string>
#include <string_view>

namespace zi::aws {

// prefix + "." + converted namespace (left out when empty) + "." + converted
// name. Each part is converted byte by byte: an upper-case letter is lowered
// and, at a word boundary (after a lower-case letter or digit, or at the last
// capital of an acronym followed by a lower-case letter other than a final
// 's'), preceded by '_'; lower-case letters and digits are kept; every run of
// other bytes becomes one '_' (none at the start, none at the end). The
// suffix "IOsPS" counts as one word ("ReadIOsPS" -> "read_iosps").
//
//   ("aws", "AWS/RDS", "CPUUtilization") -> "aws.aws_rds.cpu_utilization"
//   ("aws", "AWS/RDS", "ReadIOPS")       -> "aws.aws_rds.read_iops"
std::string CwToKXMetricName(std::string_view prefix, std::string_view ns, std::string_view name);

}  // namespace zi::aws
