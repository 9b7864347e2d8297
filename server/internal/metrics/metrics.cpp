/*
 * Keeps request, transaction and sign-in figures for the whole process and writes them as
 * Prometheus text on demand. The recording functions take the registry's mutex for a few additions
 * to counters and histograms; Render takes the same mutex and holds it while it writes them, so
 * one scrape shows a single moment. A histogram puts a value in one bucket at most and adds the
 * buckets up only when written, which keeps recording cheap. A route's series exists once its
 * first request has been recorded.
 */
#include "server/internal/metrics/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <tuple>

namespace qhd::metrics {
namespace {

// Seconds: from a cached answer to a slow push or a long landing.
constexpr std::array<double, 11> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                             0.5,   1,    2.5,   5,    10};

struct Histogram {
  std::array<std::uint64_t, kBuckets.size()> counts{};  // each bucket alone, not cumulative
  std::uint64_t count = 0;
  double sum = 0;

  // Adds to the first bucket whose bound is at least `v`, so bounds are inclusive: 0.01 lands in
  // the 0.01 bucket. A value above 10 lands in no bucket and shows only in `count` and `sum`.
  void observe(double v) {
    for (std::size_t i = 0; i < kBuckets.size(); ++i)
      if (v <= kBuckets[i]) {
        ++counts[i];
        break;
      }
    ++count;
    sum += v;
  }

  // The series of `name` with `labels` (already written, comma-ended or empty).
  void write(std::string& out, std::string_view name, std::string_view labels) const {
    // The format wants cumulative buckets, so each line adds its own count to those below: one
    // value of 0.02 and one of 3 give 0 at 0.01, 1 from 0.025 to 2.5, and 2 from 5 up.
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
      below += counts[i];
      fmt::format_to(std::back_inserter(out), "{}_bucket{{{}le=\"{}\"}} {}\n", name, labels,
                     kBuckets[i], below);
    }
    // Takes `count` rather than `below`, which lacks the values above the last bound.
    fmt::format_to(std::back_inserter(out), "{}_bucket{{{}le=\"+Inf\"}} {}\n", name, labels, count);
    // The sum and count lines have no `le` after the labels, so the trailing comma goes:
    // `kind="read",` becomes `kind="read"`. With no labels the braces go too.
    std::string_view bare = labels.empty() ? labels : labels.substr(0, labels.size() - 1);
    const char* open = bare.empty() ? "" : "{";
    const char* close = bare.empty() ? "" : "}";
    fmt::format_to(std::back_inserter(out), "{}_sum{}{}{} {}\n{}_count{}{}{} {}\n", name, open,
                   bare, close, sum, name, open, bare, close, count);
  }
};

struct Registry {
  // Guards the fields below; registry() hands out its reference without locking, so callers lock
  // before touching them.
  std::mutex mu;
  std::map<std::tuple<std::string, std::string>, std::uint64_t> requests;  // route, class
  std::map<std::string, Histogram> latency;                                // route
  std::array<Histogram, 2> transactions;                                   // write, read
  std::uint64_t retries = 0, signIns = 0, failedSignIns = 0;
  std::function<std::int64_t()> connections;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Requests no route took share one label, so that random paths add no series.
std::string routeLabel(std::string_view route) {
  return route.empty() ? std::string("unmatched") : std::string(route);
}

void help(std::string& out, std::string_view name, std::string_view type, std::string_view text) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, text, name, type);
}

}  // namespace

std::string LabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // One pass over the input, so the backslashes added here are not escaped again.
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

void Request(std::string_view route, int status, double seconds) {
  Registry& r = registry();
  const std::string label = routeLabel(route);
  // Integer division picks the class, 404 giving 4xx; the clamp keeps the label to five values, so
  // a status of -1 counts as 1xx.
  const std::string statusClass = fmt::format("{}xx", std::clamp(status / 100, 1, 5));
  std::lock_guard lock(r.mu);
  ++r.requests[{label, statusClass}];
  r.latency[label].observe(seconds);
}

void Transaction(bool reading, double seconds) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.transactions[reading ? 1 : 0].observe(seconds);
}

void Retry() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  ++r.retries;
}

void SignIn(bool approved) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  ++(approved ? r.signIns : r.failedSignIns);
}

void OpenConnections(std::function<std::int64_t()> read) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // The swap waits for a Render in progress, so the old callback is no longer running once this
  // returns. Whatever the new one refers to must live until it is replaced.
  r.connections = std::move(read);
}

std::string Render(std::string_view version) {
  Registry& r = registry();
  std::string out;
  help(out, "qhd_build_info", "gauge", "The running build: its version in a label; always 1.");
  fmt::format_to(std::back_inserter(out), "qhd_build_info{{version=\"{}\"}} 1\n",
                 LabelValue(version));
  std::lock_guard lock(r.mu);
  help(out, "qhd_http_requests_total", "counter",
       "Requests answered, by route pattern and status class.");
  for (const auto& [key, n] : r.requests)
    fmt::format_to(std::back_inserter(out),
                   "qhd_http_requests_total{{route=\"{}\",code=\"{}\"}} {}\n",
                   LabelValue(std::get<0>(key)), std::get<1>(key), n);
  help(out, "qhd_http_request_duration_seconds", "histogram",
       "Time from a request's first byte to its answer, by route pattern.");
  for (const auto& [route, h] : r.latency)
    h.write(out, "qhd_http_request_duration_seconds",
            fmt::format("route=\"{}\",", LabelValue(route)));
  help(out, "qhd_store_transaction_duration_seconds", "histogram",
       "Time a store transaction took, retries included, by kind (read or write).");
  r.transactions[0].write(out, "qhd_store_transaction_duration_seconds", "kind=\"write\",");
  r.transactions[1].write(out, "qhd_store_transaction_duration_seconds", "kind=\"read\",");
  help(out, "qhd_store_transaction_retries_total", "counter",
       "Transactions run again after losing a race with another writer.");
  fmt::format_to(std::back_inserter(out), "qhd_store_transaction_retries_total {}\n", r.retries);
  // The callback runs with the mutex held, so it must not call this namespace's recording
  // functions, which would wait on the same mutex.
  if (r.connections) {
    help(out, "qhd_http_open_connections", "gauge", "Connections open on the public address.");
    fmt::format_to(std::back_inserter(out), "qhd_http_open_connections {}\n", r.connections());
  }
  help(out, "qhd_sign_ins_total", "counter", "Sign-ins approved.");
  fmt::format_to(std::back_inserter(out), "qhd_sign_ins_total {}\n", r.signIns);
  help(out, "qhd_sign_in_failures_total", "counter", "Sign-ins refused.");
  fmt::format_to(std::back_inserter(out), "qhd_sign_in_failures_total {}\n", r.failedSignIns);
  return out;
}

}  // namespace qhd::metrics
