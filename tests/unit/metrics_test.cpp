/*
 * Checks metrics from single text lines up to the whole exposition. TextWriter is driven directly,
 * to fix the exact output for families, samples and histograms. A Registry is then given route
 * names and requests, and its exposition is searched for expected lines and parsed line by line
 * for its form and labels. The last test follows Held units through moves and watches the Gauge
 * they count on.
 */
#include "metrics/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/exposition.hpp"

namespace quarn::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// write runs against an empty TextWriter, and lines is the whole text it must leave, line feeds
// included.
struct LinesCase {
  const char* what;
  std::function<void(TextWriter&)> write;
  std::string lines;
};

TEST(TextFormat, SeriesBecomeTheirLines) {
  // Upper bounds in microseconds, printed as seconds: 500 becomes 0.0005 and 2500000 becomes 2.5.
  // Being static, the array can be used in the lambdas without a capture.
  static constexpr std::array<std::uint64_t, 3> kBounds{500, 1000, 2500000};
  const std::vector<LinesCase> cases = {
      {"a family's help and type; its help escaped",
       [](TextWriter& out) { out.family("quarn_x_total", "counter", "Things\\ and\nmore"); },
       "# HELP quarn_x_total Things\\\\ and\\nmore\n# TYPE quarn_x_total counter\n"},
      {"a sample without labels", [](TextWriter& out) { out.sample("quarn_x", {}, 7ul); },
       "quarn_x 7\n"},
      {"labels in their order, a gauge below zero",
       [](TextWriter& out) {
         out.sample("quarn_x", {{"route", "get_item"}, {"status", "200"}}, std::int64_t{-2});
       },
       "quarn_x{route=\"get_item\",status=\"200\"} -2\n"},
      {"a label value escaped",
       [](TextWriter& out) {
         out.sample("quarn_x", {{"route", "a\"b\\c\nd"}}, 1ul);
       },
       "quarn_x{route=\"a\\\"b\\\\c\\nd\"} 1\n"},
      {"a histogram: cumulative buckets (a bound is inclusive), the sum in seconds, the count",
       [](TextWriter& out) {
         Histogram histogram(kBounds);
         // 300 and 500 fall in the first bucket, 501 in the second, 2000000 in the third, and
         // 30000000 is above every bound, so it shows in +Inf alone. Added up as they go, the
         // buckets read 2, 3, 4, 5. The sum is 32001301 microseconds, or 32.001301 seconds.
         for (std::chrono::microseconds elapsed : {300us, 500us, 501us, 2000000us, 30000000us}) {
           histogram.observe(elapsed);
         }
         out.histogram("quarn_d_seconds", {{"route", "r"}}, histogram);
       },
       "quarn_d_seconds_bucket{route=\"r\",le=\"0.0005\"} 2\n"
       "quarn_d_seconds_bucket{route=\"r\",le=\"0.001\"} 3\n"
       "quarn_d_seconds_bucket{route=\"r\",le=\"2.5\"} 4\n"
       "quarn_d_seconds_bucket{route=\"r\",le=\"+Inf\"} 5\n"
       "quarn_d_seconds_sum{route=\"r\"} 32.001301\n"
       "quarn_d_seconds_count{route=\"r\"} 5\n"},
      {"a histogram without labels, nothing observed",
       [](TextWriter& out) { out.histogram("quarn_c_seconds", {}, Histogram(kBounds)); },
       "quarn_c_seconds_bucket{le=\"0.0005\"} 0\n"
       "quarn_c_seconds_bucket{le=\"0.001\"} 0\n"
       "quarn_c_seconds_bucket{le=\"2.5\"} 0\n"
       "quarn_c_seconds_bucket{le=\"+Inf\"} 0\n"
       "quarn_c_seconds_sum 0\n"
       "quarn_c_seconds_count 0\n"},
  };
  for (const LinesCase& c : cases) {
    TextWriter out;
    c.write(out);
    EXPECT_EQ(out.text(), c.lines) << c.what;
  }
}

// The links of a chain as the server names them: a barrier and the catch-all share not_found.
const std::vector<std::string_view> kLinks = {"version",  "create_item", "not_found",
                                              "get_item", "preflight",   "not_found"};

// Routes are passed as positions in kLinks, but series go by name, so positions 2 and 5 add up in
// one not_found series. A position outside the list counts there too.
TEST(Registry, RequestsCountUnderTheirRouteAndStatus) {
  auto registry = std::make_unique<Registry>();
  registry->name_routes(kLinks);
  EXPECT_EQ(registry->route_name(3), "get_item");
  EXPECT_EQ(registry->route_name(2), "not_found");
  EXPECT_EQ(registry->route_name(Registry::kMaxRoutes + 1), "not_found");

  // After position and status come the bytes received, the bytes sent and the time taken. The
  // three get_item requests give 120 + 120 + 90 = 330 received and 400 + 400 + 30 = 830 sent. Of
  // their times, 2 ms and 1 ms lie within the 0.0025 bucket and 3 ms doesn't.
  registry->record_request(3, 200, 120, 400, 2ms);
  registry->record_request(3, 200, 120, 400, 3ms);
  registry->record_request(3, 404, 90, 30, 1ms);
  registry->record_request(2, 404, 0, 0, 100us);  // the barrier
  registry->record_request(5, 404, 0, 20, 100us);
  registry->record_request(SIZE_MAX, 400, 0, 0, 50us);  // a head that did not parse
  registry->record_request(0, 200, 0, 5, 50us);
  registry->database_connections.add(3);
  registry->uploads.add();

  const std::string text = exposition(*registry);
  // The closing line feed is part of the search, so a value must match to its end: a count of 3
  // isn't found in 30.
  for (const char* line : {
           "quarn_requests_total{route=\"get_item\",status=\"200\"} 2\n",
           "quarn_requests_total{route=\"get_item\",status=\"404\"} 1\n",
           "quarn_requests_total{route=\"not_found\",status=\"404\"} 2\n",
           "quarn_requests_total{route=\"not_found\",status=\"400\"} 1\n",
           "quarn_requests_total{route=\"version\",status=\"200\"} 1\n",
           "quarn_request_duration_seconds_count{route=\"get_item\"} 3\n",
           "quarn_request_duration_seconds_bucket{route=\"get_item\",le=\"0.0025\"} 2\n",
           "quarn_received_bytes_total{route=\"get_item\"} 330\n",
           "quarn_sent_bytes_total{route=\"get_item\"} 830\n",
           "quarn_connections_open{protocol=\"http1\"} 0\n",
           "quarn_database_connections_open 3\n",
           "quarn_uploads_total 1\n",
           "quarn_commit_duration_seconds_count 0\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // A route that had no request has no series yet.
  EXPECT_THAT(text, Not(HasSubstr("create_item")));
  EXPECT_THAT(text, Not(HasSubstr("preflight")));
}

// Every line is a comment or a sample, every family is declared before its samples, and the only
// labels are a route, a status, a protocol and a bucket's bound: nothing of a request's owner,
// key or data can be in a series.
TEST(Registry, ExpositionIsWellFormedWithFixedLabelsOnly) {
  auto registry = std::make_unique<Registry>();
  registry->name_routes(kLinks);
  registry->record_request(3, 200, 1, 1, 1ms);
  registry->commit_duration.observe(700us);
  // Group 1 is the sample's name and group 3 the labels between the braces, empty where a sample
  // has none.
  const std::regex sample(R"(([a-z_]+)(\{([a-z]+="[^"]*"(,[a-z]+="[^"]*")*)\})? -?[0-9.e+-]+)");
  const std::regex label(R"(([a-z]+)=)");
  const std::set<std::string> allowed = {"route", "status", "protocol", "le"};
  std::set<std::string> declared;
  std::istringstream lines(exposition(*registry));
  std::string line;
  int samples = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("# TYPE ")) {
      // The name runs from character 7, just past the prefix, to the next blank. Names are
      // gathered while reading, so a sample that comes before its TYPE line fails the check below.
      declared.insert(line.substr(7, line.find(' ', 7) - 7));
      continue;
    }
    if (line.starts_with("# HELP ")) continue;
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, sample)) << line;
    ++samples;
    std::string family = parts[1];
    // A histogram is declared under its bare name, while its samples carry a suffix:
    // quarn_commit_duration_seconds_count is cut to quarn_commit_duration_seconds. A name that is
    // itself declared keeps its ending.
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      if (family.ends_with(suffix) && !declared.contains(family)) {
        family.resize(family.size() - std::string_view(suffix).size());
      }
    }
    EXPECT_TRUE(declared.contains(family)) << line;
    const std::string labels = parts[3];
    for (auto it = std::sregex_iterator(labels.begin(), labels.end(), label);
         it != std::sregex_iterator(); ++it) {
      EXPECT_TRUE(allowed.contains((*it)[1])) << line;
    }
  }
  // The loop would also pass on an empty exposition; this makes sure it had samples to check.
  EXPECT_GT(samples, 40);
}

TEST(Held, CountsOneUnitWhereverItIsMoved) {
  Gauge gauge;
  {
    // The vector may move its elements as it grows, and such a move must neither add a unit nor
    // give one back.
    std::vector<Held> held;
    held.emplace_back(gauge);
    held.emplace_back(gauge);
    held.emplace_back(gauge);
    EXPECT_EQ(gauge.value(), 3);
    held.erase(held.begin());  // the others move down
    EXPECT_EQ(gauge.value(), 2);
    // The unit now belongs to taken, so removing the emptied element on the next line leaves the
    // gauge at 2.
    Held taken = std::move(held.back());
    held.pop_back();
    EXPECT_EQ(gauge.value(), 2);
    taken = Held(gauge);  // gives its own unit back, takes the new one
    EXPECT_EQ(gauge.value(), 2);
    // The unit left is the one still in the vector. At the end of the block the vector gives it
    // back, and taken, already released, must not count down again.
    taken.release();
    EXPECT_EQ(gauge.value(), 1);
  }
  EXPECT_EQ(gauge.value(), 0);
}

}  // namespace
}  // namespace quarn::metrics
