#include "testing/loopback_server.h"

#include <fstream>

#include "testing/subprocess.h"

namespace qv::testing {

std::optional<LoopbackServer> LoopbackServer::load(const std::string& dir) {
  std::ifstream in(native_path(dir + "/manifest"));
  if (!in) return std::nullopt;
  LoopbackServer server;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t space = line.find(' ');
    if (space != std::string::npos) server.values_[line.substr(0, space)] = line.substr(space + 1);
  }
  if (server.value("port.http").empty()) return std::nullopt;
  return server;
}

std::string LoopbackServer::value(const std::string& key) const {
  const auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

std::string LoopbackServer::url(std::string_view path, std::string_view scheme_host,
                                const std::string& port_name) const {
  return std::string(scheme_host) + ":" + value("port." + port_name) + std::string(path);
}

std::vector<std::string> LoopbackServer::requested_paths(const std::string& log) const {
  std::vector<std::string> paths;
  std::ifstream in(native_path(value(log)));
  std::string line;
  while (std::getline(in, line)) paths.push_back(line);
  return paths;
}

}  // namespace qv::testing
