// A control client of `kvda serve` for the tests: one REQ socket per request, so that a request
// that gets no reply (a refused CURVE client, a dead server) costs only its time-out.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kvda::servetest {

struct CurveClient {
  std::string server_public;  // Z85
  std::string public_key, secret_key;
};

// The reply's text, or nothing within the time-out.
std::optional<std::string> request_text(const std::string &endpoint, const std::string &text,
                                        double timeout_s = 5,
                                        const std::optional<CurveClient> &curve = std::nullopt);
// The same for a JSON request; a reply that is not JSON fails the test and gives null.
std::optional<nlohmann::json> request(const std::string &endpoint, const nlohmann::json &j,
                                      double timeout_s = 5,
                                      const std::optional<CurveClient> &curve = std::nullopt);

}  // namespace kvda::servetest
