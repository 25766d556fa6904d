// The parser against the web-platform-tests conformance data, plus the few cases the program leans on that
// the data does not pin down. Every case of the data runs, not only the http and https ones: the parser
// also serves extension pages and other non-special URLs.
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kr {
namespace {

// Reads a fixture under KR_TEST_DATA_DIR/url. A missing or unparsable file gives a null value,
// which the loaders turn into an empty case list.
boost::json::value read_fixture(const char* name) {
  std::ifstream file(std::string(KR_TEST_DATA_DIR) + "/url/" + name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  boost::system::error_code error;
  auto value = boost::json::parse(text.str(), error);
  return error ? boost::json::value() : value;
}

// Anything that is not a string reads as empty.
std::string text_of(const boost::json::value& value) {
  return value.is_string() ? std::string(value.as_string()) : std::string();
}

// A readable, unique test name: the case's position, then its input with every other character as "_".
std::string case_name(std::size_t index, std::string_view input) {
  // The leading "n" keeps the name a valid identifier even for an empty input. The index keeps
  // names unique, because inputs cut to 40 characters with symbols turned into "_" often collide.
  std::string name = "n";
  name.append(std::to_string(index)).append("_");
  for (char c : input.substr(0, 40)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += plain ? c : '_';
  }
  return name;
}

struct UrlCase {
  std::string name;
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  // href, protocol, username, password, host, hostname, port, pathname, search, hash as the data gives them.
  std::vector<std::pair<std::string, std::string>> expected;
};

// Only object items count and advance the index, so the data's plain-string entries are skipped. A
// "failure" of true means no URL may come out. Only the components the data gives as strings are
// checked.
std::vector<UrlCase> load_url_cases() {
  std::vector<UrlCase> cases;
  const auto data = read_fixture("urltestdata.json");
  if (!data.is_array()) return cases;
  std::size_t index = 0;
  for (const auto& item : data.as_array()) {
    if (!item.is_object()) continue;
    ++index;
    const auto& object = item.as_object();
    UrlCase test;
    test.input = text_of(object.at("input"));
    if (const auto* base = object.if_contains("base"); base && base->is_string()) test.base = text_of(*base);
    test.name = case_name(index, test.input);
    if (const auto* failure = object.if_contains("failure"); failure && failure->is_bool()) {
      test.failure = failure->as_bool();
    }
    for (const char* key : {"href", "protocol", "username", "password", "host", "hostname", "port",
                            "pathname", "search", "hash"}) {
      if (const auto* value = object.if_contains(key); value && value->is_string()) {
        test.expected.emplace_back(key, text_of(*value));
      }
    }
    cases.push_back(std::move(test));
  }
  return cases;
}

// The URL API's getters over a parsed URL.
std::string component(const Url& url, std::string_view key) {
  // An absent host reads as empty, and the port appears only when the parser kept one.
  const std::string hostname = url.host.value_or("");
  const std::string port = url.port ? std::to_string(*url.port) : "";
  if (key == "href") return url.href();
  if (key == "protocol") return url.scheme + ":";
  if (key == "username") return url.username;
  if (key == "password") return url.password;
  if (key == "host") return port.empty() ? hostname : hostname + ":" + port;
  if (key == "hostname") return hostname;
  if (key == "port") return port;
  if (key == "pathname") return url.path;
  // A present but empty query prints as "", the same as an absent one. The fragment works the same
  // way.
  if (key == "search") return url.query && !url.query->empty() ? "?" + *url.query : "";
  if (key == "hash") return url.fragment && !url.fragment->empty() ? "#" + *url.fragment : "";
  ADD_FAILURE() << "unknown component " << key;
  return {};
}

// Lets gtest print a parameter by its name instead of dumping its bytes.
void PrintTo(const UrlCase& test, std::ostream* out) {
  *out << test.name;
}

// A base that fails to parse makes the whole case fail, as the data expects for unusable bases.
std::optional<Url> parse_case(const std::string& input, const std::optional<std::string>& base_text) {
  if (!base_text) return parse_url(input);
  auto base = parse_url(*base_text);
  if (!base) return std::nullopt;
  return parse_url(input, &*base);
}

const std::vector<UrlCase>& url_cases() {
  // The fixture is loaded once, on first use, and shared by the instantiation and the size check.
  static const std::vector<UrlCase> cases = load_url_cases();
  return cases;
}

// Without this check, a missing fixture would give zero parameterised tests and nothing would
// fail.
TEST(UrlTestData, FixtureHoldsTheHttpCases) {
  EXPECT_GT(url_cases().size(), 800u);
}

class UrlTestData : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlTestData, ParsesAsTheStandardSays) {
  const auto& test = GetParam();
  SCOPED_TRACE("input: " + test.input + (test.base ? "  base: " + *test.base : ""));
  const auto url = parse_case(test.input, test.base);
  if (test.failure) {
    // The streamed message is evaluated only when the expectation fails, that is when url holds a
    // value, so url-> is reached only then.
    EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
    return;
  }
  ASSERT_TRUE(url.has_value());
  for (const auto& [key, value] : test.expected) EXPECT_EQ(component(*url, key), value) << key;
  // The serialisation reads back as itself.
  const auto again = parse_url(url->href());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->href(), url->href());
}

INSTANTIATE_TEST_SUITE_P(Wpt, UrlTestData, testing::ValuesIn(url_cases()),
                         [](const testing::TestParamInfo<UrlCase>& info) { return info.param.name; });

struct HostCase {
  std::string name;
  std::string input;
  std::optional<std::string> output;
};

std::vector<HostCase> load_host_cases() {
  std::vector<HostCase> cases;
  const auto data = read_fixture("toascii.json");
  if (!data.is_array()) return cases;
  std::size_t index = 0;
  for (const auto& item : data.as_array()) {
    if (!item.is_object()) continue;
    ++index;
    const auto& object = item.as_object();
    HostCase test;
    test.input = text_of(object.at("input"));
    test.name = case_name(index, test.input);
    // A null "output" means the host must be refused.
    if (const auto& output = object.at("output"); output.is_string()) test.output = text_of(output);
    cases.push_back(std::move(test));
  }
  return cases;
}

void PrintTo(const HostCase& test, std::ostream* out) {
  *out << test.name;
}

const std::vector<HostCase>& host_cases() {
  static const std::vector<HostCase> cases = load_host_cases();
  return cases;
}

TEST(HostToAscii, FixtureHoldsTheCases) {
  EXPECT_GT(host_cases().size(), 40u);
}

class HostToAscii : public testing::TestWithParam<HostCase> {};

TEST_P(HostToAscii, HostOfAnHttpsUrl) {
  const auto& test = GetParam();
  SCOPED_TRACE("host: " + test.input);
  const auto url = parse_url("https://" + test.input + "/x");
  if (!test.output) {
    EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
    return;
  }
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->host, test.output);
  EXPECT_EQ(url->port, std::nullopt);
  EXPECT_EQ(url->path, "/x");
  EXPECT_EQ(url->href(), "https://" + *test.output + "/x");
}

INSTANTIATE_TEST_SUITE_P(Wpt, HostToAscii, testing::ValuesIn(host_cases()),
                         [](const testing::TestParamInfo<HostCase>& info) { return info.param.name; });

// What the marketplace links need beyond the conformance data.
struct OwnCase {
  const char* name;
  std::string input;
  const char* base;
  const char* href;  // nullptr: failure
};

void PrintTo(const OwnCase& test, std::ostream* out) {
  *out << test.name;
}

class UrlOwnCases : public testing::TestWithParam<OwnCase> {};

TEST_P(UrlOwnCases, Parses) {
  const auto& test = GetParam();
  // A null base means the input is parsed on its own.
  const auto url = parse_case(test.input, test.base ? std::optional<std::string>(test.base) : std::nullopt);
  if (!test.href) {
    EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
    return;
  }
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), test.href);
}

// These cases check that a relative path resolves against the base's last segment and that dot
// segments, encoded ones included, stop at the root. They also check that a default port is
// dropped and another one kept, that a host is percent-decoded and then lowercased or punycoded,
// and that ill-formed UTF-8 in a path becomes an encoded U+FFFD while in a host it refuses the
// URL.
INSTANTIATE_TEST_SUITE_P(
    Own, UrlOwnCases,
    testing::Values(
        OwnCase{"ExtensionPageRelativePath", "/items/77-x", "chrome-extension://abcdef/popup.html",
                "chrome-extension://abcdef/items/77-x"},
        OwnCase{"ExtensionPageSiblingPath", "page.html?x#y", "chrome-extension://abcdef/a/popup.html",
                "chrome-extension://abcdef/a/page.html?x#y"},
        OwnCase{"ExtensionPageDotSegments", "../../%2e%2E/items/1", "chrome-extension://abcdef/a/b/c.html",
                "chrome-extension://abcdef/items/1"},
        OwnCase{"HttpsDefaultPortDropped", "https://www.vinted.de:443/items/1", nullptr,
                "https://www.vinted.de/items/1"},
        OwnCase{"HttpsOtherPortKept", "https://www.vinted.de:8443/items/1", nullptr,
                "https://www.vinted.de:8443/items/1"},
        OwnCase{"SchemeRelativeKeepsItsHost", "//images1.vinted.net/a.jpg", "https://www.vinted.fr/",
                "https://images1.vinted.net/a.jpg"},
        OwnCase{"InvalidUtf8InPathReadAsReplacement", std::string("https://a.fr/\xC3(x"), nullptr,
                "https://a.fr/%EF%BF%BD(x"},
        OwnCase{"InvalidUtf8InHostRefused", std::string("https://a\xFF.fr/"), nullptr, nullptr},
        OwnCase{"PercentEncodedHostDecodedThenMapped", "https://%56INTED.fr/", nullptr, "https://vinted.fr/"},
        OwnCase{"IdnHostToPunycode",
                "https://b\xC3\xBC"
                "cher.de/",
                nullptr, "https://xn--bcher-kva.de/"},
        OwnCase{"HugeIpv4PartRefused", "https://999999999999999999999999/", nullptr, nullptr},
        OwnCase{"EmptyInputWithoutBaseRefused", "", nullptr, nullptr}),
    [](const testing::TestParamInfo<OwnCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kr
