// The agent's option catalogue: every option the agent accepts, with its
// kind, default, usage text, hidden and sensitive marks.
//
// Options are registered in three groups, in this order: the SQL Server
// agent's own options, the common agent options, the query-agent options (the
// registry's own options come first of all, from Config::Init). The groups are
// parsed as one set, so an option of any group can come from any source.
//
// Each group's variables live in one struct; the start-up sequence owns one
// AgentOptions for the life of the process and hands the parts to the
// subsystems that read them. Options marked "without effect" are accepted so
// that existing command lines and files keep working, but nothing reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "config/config.h"
#include "config/values.h"

namespace zi::config {

// The agent's record.
inline constexpr std::string_view kAgentName = "zi-zadez-ovurevo";
inline constexpr std::string_view kAgentVersion = "1.9.124";
inline constexpr std::string_view kAgentSynopsis = "Kestrova's MS SQL Server agent.\n";
inline constexpr std::string_view kAgentConfigFiles =
    "/etc/kestrova/zi-zadez-ovurevo.conf,/etc/kestrova/global.conf";
inline constexpr std::string_view kAgentEnvPrefix = "KX";
// The agent's metrics name; its self-metric component and the binding usage
// text derive from it.
inline constexpr std::string_view kAgentMetricsName = "kx-mssql-metrics";
// The service API's base URL.
inline constexpr std::string_view kDefaultAPIURI = "https://api.kestrova.com/api";

// Digest flag sets chosen by trigger-flags.
inline constexpr int64_t kTriggerCollapseColumns = 672;
inline constexpr int64_t kTriggerCollapseTables = 1048576;
inline constexpr int64_t kTriggerBoth = 1049248;

// Fills the agent's record: Name, Version, Synopsis, ConfigFile, EnvPrefix
// (ParameterStorePrefix stays empty) and the given build description.
void SetAgentRecord(Config& cfg, std::string build_version);

struct MssqlAgentOptions {
  StringChoose enable_offhost{{{"false", 0}, {"query-cache", 0}}, "false"};
  StringChoose enable_cloudwatch{{{"auto", 0}, {"false", 0}, {"true", 0}}, "auto"};
  StringChoose monitor_os_buffer_descriptors{{{"auto", 0}, {"true", 0}, {"false", 0}}, "auto"};
  int truncate_digests_length = 0;
  StringSlice digest_flag_triggers;
  StringChoose trigger_flags{{{"collapse-columns", kTriggerCollapseColumns},
                              {"collapse-tables", kTriggerCollapseTables},
                              {"both", kTriggerBoth}},
                             "collapse-columns"};
  int get_vars_secs = 1;
  int get_processlist_secs = 1;
  int get_deadlocks_secs = 0;
  int deadlocks_session_memory = 2048;  // KB
};

struct CommonOptions {
  std::string credentials_file;
  bool aggr_bin_proto = true;
  int sample_batch_size = 0;                                 // without effect
  base::Duration fault_duration = std::chrono::seconds(15);  // without effect
  base::Duration fault_interlude = std::chrono::minutes(2);  // without effect
  double robust_rate = 1;
  base::Duration robust_timeout = std::chrono::seconds(5);
  StringSlice aggr_uri{"{RUNDIR}/ve-raduravizo/ipc.gob", "127.0.0.1:8034"};
  std::string binding;
  std::string proxy_uri;  // sensitive
  std::string api_uri{kDefaultAPIURI};
  bool override_os_certs = false;
  bool skip_certs = false;
  std::string api_token;  // sensitive
  int query_obfuscation = 0;
  int max_digest_length = 2048;
  std::string log_dir = "/var/log/kestrova/";
  std::string log_type = "file";
  int64_t log_max_size = 50;  // MB
  int log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  std::string lock_dir = "/var/lock/kestrova";
  std::string pid_dir = "/var/run";  // without effect
  std::string run_dir = "/var/run/kestrova";
  base::Duration event_resend_period = std::chrono::hours(1);
  int max_query_slots = 20000;
  std::string strip_columns_regexp;
  std::string strip_columns_regexp_insert;
  std::string strip_columns_regexp_select;
  std::string strip_columns_regexp_update;
  std::string digest_protect_regexp;
  int top_table_limit = 50;   // without effect
  int top_schema_limit = 50;  // without effect
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  bool disable_sampling_text = false;
  std::string security_gateway;
  std::string query_comment_pattern;
  std::string sample_text_whitelist;
  StringSlice host_tags;
  std::string tags_sync_mode = "merge";
};

struct QueryAgentOptions {
  bool license = false;
  bool help_secret = false;
  int log_level = 4;
  bool disable_tagging = false;  // without effect
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  uint64_t host_id = 0;
  bool digest_metrics = true;  // without effect
  bool digest_hex_in_object_names = true;
  StringSlice digest_stopwords;
  int max_sample_slots = 7500;
  TagDelimiters tag_delimiters{"= "};
  int max_tag_slots = 1000000;
  StringSlice tag_denylist{"uuid"};  // also tag-blacklist
  StringSlice tag_allowlist;
  bool enable_query_tags = true;
  bool dry_run = false;
  double max_avg_digest_rate = 10;          // without effect
  bool enable_cardinality_metrics = false;  // without effect
  int max_cardinality_slots = 0;            // without effect
  double sample_interval = 360;             // seconds
  double sample_min_family_time = 1;        // seconds
  int sample_rate_limit = 120;
  int max_sample_length = 4096;
  int max_important_sample_length = 16384;
  std::string query_log;  // without effect
};

struct AgentOptions {
  MssqlAgentOptions mssql;
  CommonOptions common;
  QueryAgentOptions query;
};

// The three groups. Each adds its hidden names, then registers its options
// bound to `opts`, which must outlive `cfg`.
void RegisterMssqlAgentOptions(Config& cfg, MssqlAgentOptions& opts);
void RegisterCommonOptions(Config& cfg, CommonOptions& opts);
void RegisterQueryAgentOptions(Config& cfg, QueryAgentOptions& opts);

// The usage texts that are built rather than written out.
std::string BindingUsage(std::string_view metrics_name);
std::string QueryObfuscationUsage();
std::string LogLevelUsage();

}  // namespace zi::config
