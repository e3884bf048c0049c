#include "aws/cwnames.h"

#include <gtest/gtest.h>

namespace zi::aws {
namespace {

TEST(CwToKXMetricName, ConvertsNamespaceAndName) {
  struct Case {
    const char* prefix;
    const char* ns;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"aws", "AWS/RDS", "CPUUtilization", "aws.aws_rds.cpu_utilization"},
      {"aws", "AWS/RDS", "ReadIOPS", "aws.aws_rds.read_iops"},
      {"aws", "AWS/RDS", "FreeStorageSpace", "aws.aws_rds.free_storage_space"},
      {"aws", "AWS/RDS", "DBLoadCPU", "aws.aws_rds.db_load_cpu"},
      // An acronym followed by a final 's' stays one word.
      {"aws", "", "IDs", "aws.ids"},
      {"aws", "", "DeviceIDs", "aws.device_ids"},
      // ... but an 's' inside a word does not.
      {"aws", "", "IOsomething", "aws.i_osomething"},
      // IOsPS at the end is one word.
      {"aws.aws_rds_os.diskio", "", "readIOsPS", "aws.aws_rds_os.diskio.read_iosps"},
      {"aws.aws_rds_os.diskio", "", "writeIOsPS", "aws.aws_rds_os.diskio.write_iosps"},
      // ... elsewhere it is not special.
      {"aws", "", "ReadIOsPSx", "aws.read_i_os_p_sx"},
      // Punctuation runs become one '_', none at the start or the end.
      {"aws", "", "EBSIOBalance%", "aws.ebsio_balance"},
      {"aws", "", "--Free  Space--", "aws.free_space"},
      {"aws", "", "a/-b", "aws.a_b"},
      {"aws", "", "Free_Space", "aws.free_space"},
      // Digits count as lower case.
      {"aws", "", "Read2Bytes", "aws.read2_bytes"},
      {"aws", "", "x86Count", "aws.x86_count"},
      {"aws.aws_rds_os.cpu", "", "user", "aws.aws_rds_os.cpu.user"},
      {"aws.aws_rds_os.filesys", "", "usedPercent", "aws.aws_rds_os.filesys.used_percent"},
      // Non-ASCII bytes are punctuation.
      {"aws", "", "caf\xc3\xa9Time", "aws.caf_time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ns) + " " + c.name);
    EXPECT_EQ(CwToKXMetricName(c.prefix, c.ns, c.name), c.want);
  }
}

}  // namespace
}  // namespace zi::aws
