/*
 * Renders metrics registries to text and reads the text back with a small strict parser, so most
 * checks work on names, labels and values rather than on a fixed page. parse turns text into an
 * Exposition, which gathers problems in errors instead of stopping; the tests that use it expect
 * that list to be empty and look up samples. fill and some_process_stats supply known numbers for
 * the value checks. Histogram bounds and label escaping have tables of their own, and the last
 * test gives the text to promtool where it is installed.
 */
#include "metrics/metrics_text.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace quenby {
namespace {

using namespace std::chrono_literals;

// A reader of the text format, strict where the writer must be: every line
// is a comment or `name{label="value",...} value`, each family's HELP and TYPE
// come before its samples, and a family's samples are not split.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  std::string value;
};
struct Family {
  std::string help;
  std::string type;
  std::vector<Sample> samples;
};
// A parsed page. Samples sit under their family, so a histogram's _bucket, _sum and _count series
// share one entry, while errors holds a message for each broken rule that was found.
struct Exposition {
  std::map<std::string, Family> families;
  std::vector<std::string> errors;

  // Labels must match as a whole set: a sample with one label more or less is not found. The
  // pointer looks into families and is good only as long as the Exposition.
  const Sample* find(const std::string& name, const std::map<std::string, std::string>& labels) const {
    for (const auto& [family_name, family] : families) {
      for (const Sample& s : family.samples) {
        if (s.name == name && s.labels == labels) return &s;
      }
    }
    return nullptr;
  }
  // A missing series gives "(missing)", which equals no expected number, so the comparison fails
  // with a readable message instead of a null dereference.
  std::string value(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
    const Sample* s = find(name, labels);
    return s == nullptr ? "(missing)" : s->value;
  }
};

bool is_name_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}

// The family a sample belongs to: a histogram's series carry suffixes.
std::string family_of(const std::string& sample, const std::map<std::string, Family>& families) {
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string s(suffix);
    if (sample.size() > s.size() && sample.ends_with(s)) {
      const std::string base = sample.substr(0, sample.size() - s.size());
      const auto it = families.find(base);
      // The suffix is cut only if the base is already declared a histogram. A counter that happens
      // to end in _count keeps its full name, and a histogram whose TYPE comes too late is
      // reported as undeclared.
      if (it != families.end() && it->second.type == "histogram") return base;
    }
  }
  return sample;
}

// Reads line by line in one pass, so the order of lines is itself checked. A line with a fault
// adds an error and reading goes on, so one run can list many faults.
Exposition parse(const std::string& text) {
  Exposition out;
  std::set<std::string> closed;  // families whose samples have ended
  std::string current;
  std::size_t at = 0;
  if (text.empty() || text.back() != '\n') out.errors.push_back("text does not end with a line feed");
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      const std::string rest = line.substr(7);
      const std::size_t space = rest.find(' ');
      const std::string name = rest.substr(0, space);
      const std::string what = space == std::string::npos ? "" : rest.substr(space + 1);
      Family& family = out.families[name];
      if (!family.samples.empty()) out.errors.push_back("HELP or TYPE after samples: " + line);
      (line[2] == 'H' ? family.help : family.type) = what;
      continue;
    }
    // HELP and TYPE were taken above, so only free comments are skipped here. An empty line is not
    // skipped and fails below for want of a name.
    if (line.starts_with("#")) continue;
    Sample sample;
    std::size_t i = 0;
    while (i < line.size() && is_name_char(line[i], i == 0)) ++i;
    sample.name = line.substr(0, i);
    if (sample.name.empty()) {
      out.errors.push_back("no metric name: " + line);
      continue;
    }
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        std::size_t n = i;
        while (n < line.size() && is_name_char(line[n], n == i)) ++n;
        const std::string label = line.substr(i, n - i);
        // The length test stands before the two index reads, which would otherwise run past a line
        // that stops after the label name.
        if (label.empty() || n + 1 >= line.size() || line[n] != '=' || line[n + 1] != '"') {
          out.errors.push_back("bad label: " + line);
          break;
        }
        std::string value;
        std::size_t v = n + 2;
        for (; v < line.size() && line[v] != '"'; ++v) {
          // The escaped character is consumed here, so a backslash and a quote add a quote and do
          // not end the value. A backslash and n become a line feed; other escaped characters
          // stand for themselves.
          if (line[v] == '\\' && v + 1 < line.size()) {
            const char e = line[++v];
            value += e == 'n' ? '\n' : e;
          } else {
            value += line[v];
          }
        }
        if (v >= line.size()) {
          out.errors.push_back("unterminated label value: " + line);
          break;
        }
        if (!sample.labels.emplace(label, value).second) out.errors.push_back("repeated label: " + line);
        i = v + 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) {
        out.errors.push_back("unterminated labels: " + line);
        continue;
      }
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') {
      out.errors.push_back("no value: " + line);
      continue;
    }
    // One space parts the name from the value, and the rest of the line is the value. A timestamp
    // after it, as in "5 1700", would stop strtod at the second space and count as not a number.
    sample.value = line.substr(i + 1);
    char* parsed_end = nullptr;
    std::strtod(sample.value.c_str(), &parsed_end);
    if (sample.value.empty() || *parsed_end != '\0') out.errors.push_back("value is not a number: " + line);

    const std::string family_name = family_of(sample.name, out.families);
    const auto family = out.families.find(family_name);
    if (family == out.families.end() || family->second.help.empty() || family->second.type.empty()) {
      out.errors.push_back("sample before its HELP and TYPE: " + line);
      continue;
    }
    // A change of family closes the one before. Samples of A, then B, then A again are a split,
    // because A was closed when B began.
    if (family_name != current) {
      if (closed.contains(family_name)) out.errors.push_back("family split: " + line);
      if (!current.empty()) closed.insert(current);
      current = family_name;
    }
    family->second.samples.push_back(sample);
  }
  return out;
}

// Fixed figures whose printed form is known. 1.7e9 must come out as 1700000000, not in exponent
// form, and 1.25 must keep its fraction.
ProcessStats some_process_stats() {
  ProcessStats p;
  p.start_time_seconds = 1.7e9;
  p.cpu_seconds = 1.25;
  p.resident_memory_bytes = 12345678;
  p.virtual_memory_bytes = 98765432;
  p.open_fds = 17;
  p.max_fds = 1024;
  return p;
}

// Fills a registry with distinct values, so that a value shown under the
// wrong name or label shows up as a mismatch.
void fill(Metrics& m) {
  // Offsets make the number tell the position: send counter i shows 100 + i and refusal status i
  // shows 200 + i, so the expected table below follows the order of send_requests and of
  // kRefusalStatuses.
  for (std::size_t i = 0; i < kSendAnswers; ++i) m.send_requests[i].add(100 + i);
  for (std::size_t i = 0; i < kRefusalStatuses.size(); ++i) m.refusal(kRefusalStatuses[i])->add(200 + i);
  m.cors_preflights.add(7);
  m.wallet_queue_depth.add(3);
  m.wallet_last_success.set(std::chrono::system_clock::time_point{} + 1700000000s);
  m.rate_limit_entries.set(42);
  m.connections(HttpProtocol::Http1).add(5);
  m.connections(HttpProtocol::Http2).add(6);
  m.tls_handshake(TlsVersion::Tls12, false).add(11);
  m.tls_handshake(TlsVersion::Tls12, true).add(12);
  m.tls_handshake(TlsVersion::Tls13, false).add(13);
  m.tls_handshake(TlsVersion::Tls13, true).add(14);
  m.tls_handshake_failures.add(9);
  m.connections_over_address_limit.add(16);
  m.connection_task_failures.add(17);
  m.log_lines_dropped.add(15);
  m.state_store_failures.add(16);
  for (double seconds : {0.2, 0.5, 0.7, 3.0, 25.0, 60.0, 200.0}) m.wallet_run_duration.observe(seconds);
}

TEST(MetricsText, EveryLineParsesAndEveryFamilyIsDeclaredFirst) {
  Metrics m(120s, "0.1.0");
  fill(m);
  const Exposition e = parse(metrics_text(m, some_process_stats()));
  EXPECT_EQ(e.errors, std::vector<std::string>{});
  for (const auto& [name, family] : e.families) {
    EXPECT_FALSE(family.samples.empty()) << name;
    EXPECT_TRUE(family.type == "counter" || family.type == "gauge" || family.type == "histogram") << name;
    if (family.type == "counter") {
      EXPECT_TRUE(name.ends_with("_total")) << name;
    }
  }
}

TEST(MetricsText, ShowsEachValueUnderItsNameAndLabels) {
  Metrics m(120s, "0.1.0");
  fill(m);
  const Exposition e = parse(metrics_text(m, some_process_stats()));
  struct Expected {
    std::string name;
    std::map<std::string, std::string> labels;
    std::string value;
  };
  // Values are compared as text, so the number format is checked as well: no decimals on whole
  // numbers, and 289.4, the sum of the seven runs, without rounding noise.
  const std::vector<Expected> expected = {
      {"quenby_send_requests_total", {{"outcome", "sent"}}, "100"},
      {"quenby_send_requests_total", {{"outcome", "slatepack"}}, "101"},
      {"quenby_send_requests_total", {{"outcome", "invalid_address"}}, "102"},
      {"quenby_send_requests_total", {{"outcome", "no_peer_address"}}, "103"},
      {"quenby_send_requests_total", {{"outcome", "rate_limited"}}, "104"},
      {"quenby_send_requests_total", {{"outcome", "wallet_error"}}, "105"},
      {"quenby_send_requests_total", {{"outcome", "wallet_timeout"}}, "106"},
      {"quenby_send_requests_total", {{"outcome", "wallet_start_failure"}}, "107"},
      {"quenby_http_refusals_total", {{"status", "400"}}, "200"},
      {"quenby_http_refusals_total", {{"status", "403"}}, "201"},
      {"quenby_http_refusals_total", {{"status", "404"}}, "202"},
      {"quenby_http_refusals_total", {{"status", "405"}}, "203"},
      {"quenby_http_refusals_total", {{"status", "413"}}, "204"},
      {"quenby_http_refusals_total", {{"status", "414"}}, "205"},
      {"quenby_http_refusals_total", {{"status", "415"}}, "206"},
      {"quenby_http_refusals_total", {{"status", "431"}}, "207"},
      {"quenby_cors_preflights_total", {}, "7"},
      {"quenby_wallet_queue_depth", {}, "3"},
      {"quenby_wallet_last_success_timestamp_seconds", {}, "1700000000"},
      {"quenby_rate_limit_entries", {}, "42"},
      {"quenby_connections_open", {{"protocol", "http1"}}, "5"},
      {"quenby_connections_open", {{"protocol", "http2"}}, "6"},
      {"quenby_tls_handshakes_total", {{"version", "TLSv1.2"}, {"resumed", "false"}}, "11"},
      {"quenby_tls_handshakes_total", {{"version", "TLSv1.2"}, {"resumed", "true"}}, "12"},
      {"quenby_tls_handshakes_total", {{"version", "TLSv1.3"}, {"resumed", "false"}}, "13"},
      {"quenby_tls_handshakes_total", {{"version", "TLSv1.3"}, {"resumed", "true"}}, "14"},
      {"quenby_tls_handshake_failures_total", {}, "9"},
      {"quenby_connections_over_address_limit_total", {}, "16"},
      {"quenby_connection_task_failures_total", {}, "17"},
      {"quenby_log_lines_dropped_total", {}, "15"},
      {"quenby_state_store_failures_total", {}, "16"},
      {"quenby_build_info", {{"version", "0.1.0"}}, "1"},
      {"quenby_wallet_run_duration_seconds_count", {}, "7"},
      {"quenby_wallet_run_duration_seconds_sum", {}, "289.4"},
      {"process_start_time_seconds", {}, "1700000000"},
      {"process_cpu_seconds_total", {}, "1.25"},
      {"process_resident_memory_bytes", {}, "12345678"},
      {"process_virtual_memory_bytes", {}, "98765432"},
      {"process_open_fds", {}, "17"},
      {"process_max_fds", {}, "1024"},
  };
  for (const Expected& x : expected) {
    EXPECT_EQ(e.value(x.name, x.labels), x.value) << x.name;
  }
}

TEST(MetricsText, AFreshRegistryShowsEverySeriesAtZero) {
  Metrics m(120s, "0.1.0");
  const Exposition e = parse(metrics_text(m, {}));
  EXPECT_EQ(e.errors, std::vector<std::string>{});
  EXPECT_EQ(e.families.at("quenby_send_requests_total").samples.size(), kSendAnswers);
  EXPECT_EQ(e.families.at("quenby_http_refusals_total").samples.size(), kRefusalStatuses.size());
  EXPECT_EQ(e.families.at("quenby_tls_handshakes_total").samples.size(), 4u);
  for (const auto& [name, family] : e.families) {
    for (const Sample& s : family.samples) {
      // The build info gauge is left out because it shows 1 from the start.
      if (name != "quenby_build_info") {
        EXPECT_EQ(s.value, "0") << s.name;
      }
    }
  }
  // Nothing read from /proc: nothing shown for it.
  EXPECT_FALSE(e.families.contains("process_resident_memory_bytes"));
}

TEST(MetricsText, HistogramBucketsAreCumulativeAndEndWithTheCount) {
  struct Case {
    std::chrono::seconds limit;
    std::vector<double> observed;
    std::vector<std::pair<std::string, std::string>> buckets;  // le, cumulative count
  };
  const Case cases[] = {
      {120s,
       {0.2, 0.5, 0.7, 3.0, 25.0, 60.0, 120.004, 200.0},
       {{"0.5", "2"}, {"1", "3"}, {"2", "3"}, {"5", "4"}, {"10", "4"}, {"20", "4"}, {"30", "5"}, {"60", "6"},
        {"120", "6"}, {"121", "7"}, {"+Inf", "8"}}},
      // A short limit: the usual buckets above it are left out, the limit is a bucket.
      {3s, {0.1, 2.5, 3.0, 3.2}, {{"0.5", "1"}, {"1", "1"}, {"2", "1"}, {"3", "3"}, {"4", "4"}, {"+Inf", "4"}}},
      // A run killed at the limit ends just after it, in the bucket above, not in +Inf.
      {2s, {1.9, 2.003}, {{"0.5", "0"}, {"1", "0"}, {"2", "1"}, {"3", "2"}, {"+Inf", "2"}}},
      {45s, {}, {{"0.5", "0"}, {"1", "0"}, {"2", "0"}, {"5", "0"}, {"10", "0"}, {"20", "0"}, {"30", "0"},
                 {"45", "0"}, {"46", "0"}, {"+Inf", "0"}}},
      {600s, {130.0}, {{"0.5", "0"}, {"1", "0"}, {"2", "0"}, {"5", "0"}, {"10", "0"}, {"20", "0"}, {"30", "0"},
                       {"60", "0"}, {"120", "0"}, {"600", "1"}, {"601", "1"}, {"+Inf", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit.count());
    Metrics m(c.limit, "0.1.0");
    for (double v : c.observed) m.wallet_run_duration.observe(v);
    const Exposition e = parse(metrics_text(m, {}));
    ASSERT_EQ(e.errors, std::vector<std::string>{});
    const Family& family = e.families.at("quenby_wallet_run_duration_seconds");
    EXPECT_EQ(family.type, "histogram");
    // Kept as a list in page order, so the comparison also checks that the bounds rise and +Inf
    // comes last.
    std::vector<std::pair<std::string, std::string>> buckets;
    for (const Sample& s : family.samples) {
      if (s.name == "quenby_wallet_run_duration_seconds_bucket") buckets.emplace_back(s.labels.at("le"), s.value);
    }
    EXPECT_EQ(buckets, c.buckets);
    // The count must equal the +Inf bucket, since both cover every run, even those above the last
    // finite bound.
    EXPECT_EQ(e.value("quenby_wallet_run_duration_seconds_count"), buckets.back().second);
  }
}

// Checks three views of each value: the escape function alone, the exact bytes in the page, and
// the value read back through the parser. In the last row a backslash, a quote and a line feed
// each become two characters, so three turn into six; escaping backslashes after the others would
// double the ones just added.
TEST(MetricsText, LabelValuesAreEscaped) {
  const struct {
    std::string raw;
    std::string written;
  } cases[] = {
      {"plain-1.0", "plain-1.0"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"\\\"\n", "\\\\\\\"\\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_label_value(c.raw), c.written);
    Metrics m(120s, c.raw);
    const std::string text = metrics_text(m, {});
    EXPECT_NE(text.find("quenby_build_info{version=\"" + c.written + "\"} 1\n"), std::string::npos) << c.raw;
    const Exposition e = parse(text);
    EXPECT_EQ(e.errors, std::vector<std::string>{});
    EXPECT_EQ(e.value("quenby_build_info", {{"version", c.raw}}), "1") << c.raw;
  }
}

// promtool is Prometheus's own checker: it parses the text and lints the names.
TEST(MetricsText, PassesPromtoolCheckMetrics) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  Metrics m(120s, "0.1.0");
  fill(m);
  const std::string dir = test::make_temp_dir();
  const std::string input = dir + "/exposition.txt";
  const std::string output = dir + "/promtool.out";
  test::write_file(input, metrics_text(m, read_process_stats()));
  // 2>&1 comes after the file redirection so that error output lands in the file too. system
  // returns a wait status, and WEXITSTATUS has meaning only after WIFEXITED has said that the
  // shell ended normally.
  const int status = std::system(("promtool check metrics <" + input + " >" + output + " 2>&1").c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::read_file(output);
  // Output with exit status 0 fails as well, so a lint remark alone is enough to break the test.
  EXPECT_EQ(test::read_file(output), "");
}

}  // namespace
}  // namespace quenby
