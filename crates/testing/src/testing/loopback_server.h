#ifndef QV_TESTING_LOOPBACK_SERVER_H_
#define QV_TESTING_LOOPBACK_SERVER_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testing {

// The loopback HTTP(S) test server that a ctest fixture starts before the tests that need it and
// stops after them (crates/testing/fixtures/update_server.py). It writes a
// manifest of "key value" lines to its directory: its ports, the public key that signed its test
// builds, their digests and signatures, and the paths of its CA file and request log. Read-only
// once loaded; thread-safe.
class LoopbackServer {
 public:
  // The server whose directory is `dir` (a path with '/' separators), or nullopt when its
  // manifest cannot be read.
  static std::optional<LoopbackServer> load(const std::string& dir);

  // The manifest's value for `key`, or empty.
  std::string value(const std::string& key) const;
  // "http://127.0.0.1:<port>" + path on the plain-HTTP port; `scheme_host` replaces
  // "http://127.0.0.1" when given, `port_name` selects another port ("self_signed", "test_ca").
  std::string url(std::string_view path, std::string_view scheme_host = "http://127.0.0.1",
                  const std::string& port_name = "http") const;
  // Every request path the server has received so far, in order; `log` "proxy_log" gives those
  // its proxy port has received.
  std::vector<std::string> requested_paths(const std::string& log = "request_log") const;

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace qv::testing

#endif  // QV_TESTING_LOOPBACK_SERVER_H_
