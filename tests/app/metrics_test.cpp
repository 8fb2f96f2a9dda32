// The Prometheus text of a summary, and GET /metrics on a real API server on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/api_server.h"
#include "app/metrics.h"

namespace {

Kest::ApiSummary TwoDevices() {
  Kest::ApiSummary s;
  s.version = "2.4";
  s.uptime_s = 93;
  s.pool.url = "http://miner:secret@pool.example.org:8080/work?key=abc";
  s.pool.usable = true;
  s.pool.switches = 2;
  s.job.block = 811;
  s.job.difficulty = 17;
  s.shares = {41, 3, 0, 5, 1, 2};
  Kest::ApiDevice a;
  a.id = 0;
  a.name = "Card \"A\" \\ 1\n";
  a.pci_bus_id = "0000:0A:00.0";
  a.hashrate = 1234.5;
  a.solutions = 44;
  a.temperature_c = 61.0;
  a.power_w = 142.25;
  a.fan_pct = 0.0;  // known and zero: reported
  Kest::ApiDevice b;
  b.id = 3;
  b.name = "bad \xff byte";
  b.hashrate = 0.1;
  b.solutions = 0;
  b.state = "building map";
  s.devices = {a, b};
  return s;
}

struct Sample {
  std::string name;
  std::string labels;  // the text between the braces
  double value;
};

// The lines of `text`, checked against the line grammar of the format: comments declare a
// family once, with HELP and TYPE, before its samples.
std::vector<Sample> Parse(const std::string& text, std::map<std::string, std::string>* types) {
  static const std::regex help(R"(^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) \S.*$)");
  static const std::regex type(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge)$)");
  static const std::regex sample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\["\\n])*")(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\["\\n])*")*\})? (\S+)$)");
  std::vector<Sample> samples;
  std::set<std::string> helped;
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  EXPECT_EQ(text.back(), '\n');
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, help)) {
      EXPECT_TRUE(helped.insert(m[1]).second) << "second HELP: " << line;
    } else if (std::regex_match(line, m, type)) {
      EXPECT_EQ(helped.count(m[1]), 1u) << "TYPE before HELP: " << line;
      EXPECT_TRUE(types->emplace(m[1], m[2]).second) << "second TYPE: " << line;
    } else if (std::regex_match(line, m, sample)) {
      EXPECT_EQ(types->count(m[1]), 1u) << "sample before its TYPE: " << line;
      const std::string labels = m[2].matched ? m[2].str().substr(1, m[2].length() - 2) : "";
      samples.push_back({m[1], labels, std::stod(m[7])});
    } else {
      ADD_FAILURE() << "not a line of the format: " << line;
    }
  }
  return samples;
}

std::vector<Sample> Named(const std::vector<Sample>& all, const std::string& name) {
  std::vector<Sample> out;
  for (const Sample& s : all) {
    if (s.name == name) out.push_back(s);
  }
  return out;
}

TEST(Metrics, TwoDevicesOneWithUnknownHealth) {
  const Kest::ApiSummary summary = TwoDevices();
  const std::string text = Kest::MetricsText(summary);
  std::map<std::string, std::string> types;
  const std::vector<Sample> all = Parse(text, &types);

  for (const auto& [name, type] : types) {
    EXPECT_EQ(name.rfind("plominer_", 0), 0u) << name;
    EXPECT_EQ(type == "counter", name.size() > 6 && name.substr(name.size() - 6) == "_total")
        << name << " is a " << type;
  }
  EXPECT_EQ(types.size(), 13u) << text;

  const std::string a_labels = R"(device="0",name="Card \"A\" \\ 1\n",pci_bus_id="0000:0A:00.0")";
  const std::string b_labels = "device=\"3\",name=\"bad \xEF\xBF\xBD byte\",pci_bus_id=\"\"";
  const auto rate = Named(all, "plominer_device_hashrate_hashes_per_second");
  ASSERT_EQ(rate.size(), 2u) << text;
  EXPECT_EQ(rate[0].labels, a_labels);
  EXPECT_EQ(rate[1].labels, b_labels);
  EXPECT_EQ(rate[1].value, 0.1);  // written so that it reads back as the same double

  // Health: device 3's unknown figures are left out, device 0's zero fan is a figure.
  for (const char* name : {"plominer_device_temperature_celsius", "plominer_device_power_watts",
                           "plominer_device_fan_percent"}) {
    const auto health = Named(all, name);
    ASSERT_EQ(health.size(), 1u) << name << "\n" << text;
    EXPECT_EQ(health[0].labels, a_labels);
  }
  EXPECT_EQ(Named(all, "plominer_device_fan_percent")[0].value, 0.0);

  // One state set per device, its current one 1.
  const auto states = Named(all, "plominer_device_state");
  ASSERT_EQ(states.size(), 8u) << text;
  std::map<std::string, double> on;
  for (const Sample& s : states) on[s.labels] = s.value;
  EXPECT_EQ(on[a_labels + ",state=\"mining\""], 1.0);
  EXPECT_EQ(on[b_labels + ",state=\"building_map\""], 1.0);
  EXPECT_EQ(on[b_labels + ",state=\"mining\""] + on[b_labels + ",state=\"paused\""] +
                on[b_labels + ",state=\"stopped\""],
            0.0);

  const auto shares = Named(all, "plominer_shares_total");
  ASSERT_EQ(shares.size(), 6u);
  const std::vector<std::pair<std::string, double>> expected = {
      {"submitted", 41}, {"unconfirmed_lost", 3}, {"cpu_failed", 0},
      {"stale", 5},      {"unsent_dropped", 1},   {"pool_error", 2}};
  for (std::size_t i = 0; i < shares.size(); ++i) {
    EXPECT_EQ(shares[i].labels, "outcome=\"" + expected[i].first + "\"");
    EXPECT_EQ(shares[i].value, expected[i].second);
  }

  const auto pool = Named(all, "plominer_pool_up");
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0].labels, R"(url="http://pool.example.org:8080/work")");
  EXPECT_EQ(pool[0].value, 1.0);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_EQ(Named(all, "plominer_build_info")[0].labels, "version=\"2.4\"");
}

// No devices yet (the API answers before set-up), an unknown state, a pool not usable.
TEST(Metrics, BeforeSetUpAndUnknownState) {
  Kest::ApiSummary s;
  s.pool.url = "stratum+tcp://127.0.0.1:3333";
  std::map<std::string, std::string> types;
  auto all = Parse(Kest::MetricsText(s), &types);
  EXPECT_EQ(types.size(), 13u);  // every family declared, even without samples
  EXPECT_TRUE(Named(all, "plominer_device_state").empty());
  EXPECT_EQ(Named(all, "plominer_pool_up")[0].value, 0.0);

  Kest::ApiDevice d;
  d.state = "warming up";
  s.devices = {d};
  types.clear();
  all = Parse(Kest::MetricsText(s), &types);
  double on = 0;
  for (const Sample& x : Named(all, "plominer_device_state")) on += x.value;
  EXPECT_EQ(on, 1.0);
  EXPECT_EQ(Named(all, "plominer_device_state").back().labels,
            R"(device="0",name="",pci_bus_id="",state="warming_up")");
}

TEST(Metrics, UrlWithoutCredentials) {
  using Kest::UrlWithoutCredentials;
  EXPECT_EQ(UrlWithoutCredentials("stratum+tcp://pool.example.org:3333"),
            "stratum+tcp://pool.example.org:3333");
  const std::string pinned = "stratum+ssl://[::1]:3333#" + std::string(64, 'a');
  EXPECT_EQ(UrlWithoutCredentials(pinned), pinned);
  EXPECT_EQ(UrlWithoutCredentials("https://u:p@h/path/x@y?token=1#f"), "https://h/path/x@y#f");
  EXPECT_EQ(UrlWithoutCredentials("u@h:1"), "h:1");
  EXPECT_EQ(UrlWithoutCredentials(""), "");
}

// A GET /metrics exchange with the server on 127.0.0.1:port.
std::string Get(uint16_t port, const std::string& headers) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
    const std::string req = "GET /metrics HTTP/1.1\r\n" + headers + "\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

TEST(Metrics, ServedWithTheSummarysRules) {
  Kest::ApiServer::Options o;
  o.token = "s3cret";
  Kest::ApiServer server(o, [] { return TwoDevices(); });
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  const std::string host = "Host: 127.0.0.1\r\n";

  const std::string ok = Get(server.Port(), host + "Authorization: Bearer s3cret\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 ", 0), 0u) << ok;
  EXPECT_NE(ok.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << ok;
  const auto body = ok.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(ok.substr(body + 4), Kest::MetricsText(TwoDevices()));

  const std::string no_token = Get(server.Port(), host);
  EXPECT_EQ(no_token.rfind("HTTP/1.1 401 ", 0), 0u) << no_token;
  EXPECT_EQ(no_token.find("plominer_"), std::string::npos);
  const std::string other_host =
      Get(server.Port(), "Host: rebound.example\r\nAuthorization: Bearer s3cret\r\n");
  EXPECT_EQ(other_host.rfind("HTTP/1.1 421 ", 0), 0u) << other_host;
  server.Stop();
}

}  // namespace
