/*
 * Renders a Registry as text into a single growing string. exposition() opens each family with
 * family(), then writes its samples; sample() and histogram() both go through series() for the
 * name and labels and append the value and line feed themselves. A family's samples must therefore
 * follow its family() call before the next family starts. Nothing is locked: the numbers are read
 * one by one while other threads may be adding to them.
 */
#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <iterator>

namespace quarn::metrics {

namespace {

// A label value or a help text as the format wants it: backslash and line feed escaped, and in
// a label value the double quote too.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Microseconds as seconds in the fewest digits: 500 is "0.0005", 2500000 is "2.5".
// Seconds as decimal text, exact and in the fewest digits ("0.0005", "32.001301", "30"): written
// from the integer, never through a floating-point value, whose formatting differs between
// standard libraries.
std::string seconds_text(std::uint64_t units, std::uint64_t per_second, int digits) {
  // The fraction is zero-padded to `digits`, which must be the number of zeros in `per_second`:
  // 500 of 1000000 gives "0.000500", then "0.0005". The point stops the stripping loop, so zeros
  // of the whole part stay: 30000000 gives "30.000000", "30." and then "30", and 0 gives "0".
  std::string text = fmt::format("{}.{:0{}}", units / per_second, units % per_second, digits);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

std::string seconds_text(std::uint64_t us) {
  return seconds_text(us, 1000000, 6);
}

// Asks the duration buckets, not by_status: record_request() observes a duration for every request
// but counts a status only from 100 to 599. The `<=` takes in the bucket without a bound, so a
// route whose requests all ran past the last bound still counts.
bool has_requests(const RouteSeries& series) {
  for (std::size_t i = 0; i <= series.duration.bounds_us().size(); ++i) {
    if (series.duration.bucket(i) > 0) return true;
  }
  return false;
}

}  // namespace

void TextWriter::family(std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out_), "# HELP {} ", name);
  append_escaped(out_, help, false);
  fmt::format_to(std::back_inserter(out_), "\n# TYPE {} {}\n", name, type);
}

// Writes neither value nor line feed; the caller adds them. An empty `le` means there is none. One
// label and a bound give name{route="get_item",le="0.0005"}; without labels the separator is still
// empty, so the result is name{le="0.0005"}.
void TextWriter::series(std::string_view name, Labels labels, std::string_view le) {
  out_ += name;
  if (labels.size() == 0 && le.empty()) return;
  out_ += '{';
  const char* separator = "";
  for (const auto& [label, value] : labels) {
    fmt::format_to(std::back_inserter(out_), "{}{}=\"", separator, label);
    append_escaped(out_, value, true);
    out_ += '"';
    separator = ",";
  }
  if (!le.empty()) fmt::format_to(std::back_inserter(out_), "{}le=\"{}\"", separator, le);
  out_ += '}';
}

void TextWriter::sample(std::string_view name, Labels labels, std::uint64_t value) {
  series(name, labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void TextWriter::sample(std::string_view name, Labels labels, std::int64_t value) {
  series(name, labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void TextWriter::histogram(std::string_view name, Labels labels, const Histogram& histogram) {
  const std::string bucket = fmt::format("{}_bucket", name);
  std::uint64_t cumulative = 0;
  const auto bounds = histogram.bounds_us();
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    // A bucket holds its own observations only, while the format wants running totals: 2, 1 and 0
    // are written as 2, 3 and 3.
    cumulative += histogram.bucket(i);
    series(bucket, labels, i < bounds.size() ? seconds_text(bounds[i]) : "+Inf");
    fmt::format_to(std::back_inserter(out_), " {}\n", cumulative);
  }
  series(fmt::format("{}_sum", name), labels);
  fmt::format_to(std::back_inserter(out_), " {}\n",
                 seconds_text(histogram.sum_ns(), 1000000000, 9));
  series(fmt::format("{}_count", name), labels);
  // The running total after the last bucket serves as _count, so it equals the "+Inf" line even
  // while observations arrive. _sum is read after the buckets and may already include a later one.
  fmt::format_to(std::back_inserter(out_), " {}\n", cumulative);
}

std::string exposition(const Registry& registry) {
  TextWriter out;
  const auto routes = registry.route_names();
  // A route's position in route_names() is also its index for route_series(), so one `i` serves
  // both.
  auto each_route = [&](auto&& write) {
    for (std::size_t i = 0; i < routes.size(); ++i) {
      const RouteSeries& series = registry.route_series(i);
      // Asked again for each family, so a route whose first request ends during this call can show
      // up in the later families and be missing from the earlier ones.
      if (has_requests(series)) write(routes[i], series);
    }
  };

  out.family("quarn_requests_total", "counter",
             "Requests answered, by route and status (499: the client went away before its "
             "answer)");
  each_route([&](std::string_view route, const RouteSeries& series) {
    for (unsigned status = RouteSeries::kFirstStatus; status <= RouteSeries::kLastStatus;
         ++status) {
      const std::uint64_t count = series.by_status[status - RouteSeries::kFirstStatus].value();
      // Without this skip each route would write 500 lines, nearly all of them zero.
      if (count == 0) continue;
      const std::string status_text = std::to_string(status);
      out.sample("quarn_requests_total", {{"route", route}, {"status", status_text}}, count);
    }
  });
  out.family("quarn_request_duration_seconds", "histogram",
             "Time from a request's head to the end of its answer, by route");
  each_route([&](std::string_view route, const RouteSeries& series) {
    out.histogram("quarn_request_duration_seconds", {{"route", route}}, series.duration);
  });
  out.family("quarn_received_bytes_total", "counter", "Request body bytes read, by route");
  each_route([&](std::string_view route, const RouteSeries& series) {
    out.sample("quarn_received_bytes_total", {{"route", route}}, series.received_bytes.value());
  });
  out.family("quarn_sent_bytes_total", "counter", "Answer body bytes sent, by route");
  each_route([&](std::string_view route, const RouteSeries& series) {
    out.sample("quarn_sent_bytes_total", {{"route", route}}, series.sent_bytes.value());
  });

  out.family("quarn_connections_open", "gauge", "Client connections served, by protocol");
  out.sample("quarn_connections_open", {{"protocol", "http1"}}, registry.http1_connections.value());
  out.sample("quarn_connections_open", {{"protocol", "http2"}}, registry.http2_connections.value());
  out.family("quarn_database_connections_open", "gauge",
             "Owner database connections open, on loan to a request or idle");
  out.sample("quarn_database_connections_open", {}, registry.database_connections.value());
  out.family("quarn_database_connections_idle", "gauge",
             "Owner database connections kept open for the next request of their owner and key");
  out.sample("quarn_database_connections_idle", {}, registry.idle_database_connections.value());
  out.family("quarn_key_derivations_total", "counter", "Page key derivations run");
  out.sample("quarn_key_derivations_total", {}, registry.key_derivations.value());
  out.family("quarn_key_derivations_queued", "gauge",
             "Page key derivations waiting for a thread of the derivation pool");
  out.sample("quarn_key_derivations_queued", {}, registry.queued_key_derivations.value());
  out.family("quarn_waiting_requests", "gauge",
             "Requests waiting for an owner's next change, and streams of changes open");
  out.sample("quarn_waiting_requests", {}, registry.waiting_requests.value());
  out.family("quarn_commit_duration_seconds", "histogram",
             "Commits of write transactions, the fsync included");
  // Written with zeros before the first commit. Without labels, the bucket lines carry `le` alone
  // and _sum and _count are bare names.
  out.histogram("quarn_commit_duration_seconds", {}, registry.commit_duration);
  out.family("quarn_uploads_total", "counter", "Files stored by upload_file");
  out.sample("quarn_uploads_total", {}, registry.uploads.value());
  out.family("quarn_upload_bytes_total", "counter", "Content bytes of the files stored");
  out.sample("quarn_upload_bytes_total", {}, registry.upload_bytes.value());
  out.family("quarn_downloads_total", "counter", "Files get_file began to answer");
  out.sample("quarn_downloads_total", {}, registry.downloads.value());
  out.family("quarn_download_bytes_total", "counter", "Content bytes read for get_file's answers");
  out.sample("quarn_download_bytes_total", {}, registry.download_bytes.value());
  // text() returns a reference to the writer's member, which a plain return would copy; the move
  // hands the string over, as `out` ends here.
  return std::move(out.text());
}

}  // namespace quarn::metrics
