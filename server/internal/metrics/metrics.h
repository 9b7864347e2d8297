#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The service's counters for monitoring, shown in the Prometheus text
// exposition format (0.0.4). One registry per process, as the process is
// what a scrape describes; the layers that know a figure add to it.
namespace qhd::metrics {

// Adds one answered request: its route's pattern (empty: no route matched),
// its status and the time it took.
void Request(std::string_view route, int status, double seconds);
// Adds one store transaction (`reading` or writing) and the time it took.
void Transaction(bool reading, double seconds);
// Adds a store transaction's time, from the timer's making to its end, when it goes.
class TransactionTimer {
 public:
  explicit TransactionTimer(bool reading) : reading_(reading) {}
  ~TransactionTimer() {
    Transaction(reading_,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }
  TransactionTimer(const TransactionTimer&) = delete;
  TransactionTimer& operator=(const TransactionTimer&) = delete;

 private:
  bool reading_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Adds one transaction run again after losing a race with another writer.
void Retry();
// Adds one sign-in, approved or refused.
void SignIn(bool approved);
// What the gauge of open connections reads at a scrape; empty: none shown.
void OpenConnections(std::function<std::int64_t()> read);

// Every figure in the text format, with the build's `version`.
std::string Render(std::string_view version);

// A label value as the format writes it: backslash, quote and newline escaped.
std::string LabelValue(std::string_view v);

}  // namespace qhd::metrics
