/*
 * Checks label escaping on its own, then records known figures in the process-wide registry and
 * searches the rendered text for them. Counts are compared exactly, so another test in the same
 * process recording under these routes would change them.
 */
#include "server/internal/metrics/metrics.h"

#include <gtest/gtest.h>

namespace qhd::metrics {
namespace {

TEST(Metrics, LabelValuesAreEscaped) {
  EXPECT_EQ(LabelValue(R"(/a\b"c)"), R"(/a\\b\"c)");
  EXPECT_EQ(LabelValue("x\ny"), "x\\ny");
}

// Requests are counted under their route and status class, and a latency
// lands in its own bucket and every one above it.
TEST(Metrics, RequestsAreCountedByRouteAndClass) {
  // 0.02 is over 0.01 and within 0.025; 3 is over 2.5 and within 5. The third request has no
  // route, so it leaves this route's histogram at 2.
  Request("/api/v1/things/([^/]+)", 201, 0.02);
  Request("/api/v1/things/([^/]+)", 404, 3);
  Request("", 404, 0.001);
  const std::string text = Render("1.2.3");
  EXPECT_NE(text.find("qhd_build_info{version=\"1.2.3\"} 1\n"), std::string::npos);
  // The delimiter `m` is needed because the text holds `)"`, which would end a plain raw string.
  const std::string route = R"m(route="/api/v1/things/([^/]+)")m";
  EXPECT_NE(text.find("qhd_http_requests_total{" + route + ",code=\"2xx\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("qhd_http_requests_total{" + route + ",code=\"4xx\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("qhd_http_requests_total{route=\"unmatched\",code=\"4xx\"} 1\n"),
            std::string::npos);
  const std::string bucket = "qhd_http_request_duration_seconds_bucket{" + route;
  EXPECT_NE(text.find(bucket + ",le=\"0.01\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find(bucket + ",le=\"0.025\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(bucket + ",le=\"2.5\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find(bucket + ",le=\"5\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find(bucket + ",le=\"+Inf\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("qhd_http_request_duration_seconds_count{" + route + "} 2\n"),
            std::string::npos);
}

}  // namespace
}  // namespace qhd::metrics
