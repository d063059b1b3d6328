// Nothing the tests run may reach beyond this machine, even by mistake: every IPv4 address that a
// test or a fixture names is a loopback one (127.0.0.0/8), the wildcard 0.0.0.0 a server binds to,
// or a multicast group (224.0.0.0/4), which the SSDP tests only use inside a private network
// namespace of their own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool allowed(int a, int b, int c, int d) {
  if (a == 127) return true;
  if (a == 0 && b == 0 && c == 0 && d == 0) return true;
  return a >= 224 && a <= 239;
}

// The addresses of `text` that are not allowed, as "line N: a.b.c.d".
std::vector<std::string> strayAddresses(const std::string& text) {
  static const std::regex quad(R"((^|[^0-9.])(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?![0-9.]))");
  std::vector<std::string> out;
  size_t line = 1, counted = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), quad); it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    int part[4];
    bool octets = true;
    for (int i = 0; i < 4; ++i) {
      part[i] = std::stoi(m[i + 2].str());
      octets = octets && part[i] <= 255;
    }
    if (!octets || allowed(part[0], part[1], part[2], part[3])) continue;
    const size_t at = static_cast<size_t>(m.position(2));
    for (; counted < at; ++counted) line += text[counted] == '\n';
    out.push_back("line " + std::to_string(line) + ": " + m[2].str() + "." + m[3].str() + "." + m[4].str() +
                  "." + m[5].str());
  }
  return out;
}

}  // namespace

TEST(Addresses, TheFinderSeesWhatTestsCouldReach) {
  struct Case {
    const char* text;
    std::vector<std::string> stray;
  } cases[] = {
      {R"(agentSlice(folder, "part.stl", "10.0.0.7", "8080"))", {"line 1: 10.0.0.7"}},
      {"printer\n\"ip\":\"192.168.1.5\"", {"line 2: 192.168.1.5"}},
      {"127.0.0.7:8080, 127.255.0.1, 0.0.0.0:12218, 239.255.255.250:1900, 224.0.0.0/4", {}},
      {"version 1.2.3.4.5, 999.1.1.1, 3.14", {}},  // no address: five parts, an octet too large
  };
  for (const Case& c : cases) EXPECT_EQ(strayAddresses(c.text), c.stray) << c.text;
}

TEST(Addresses, TestsNameOnlyLoopbackAddresses) {
  const fs::path tests = fs::path(QV_TEST_DATA_DIR).parent_path();
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tests)) {
    if (!entry.is_regular_file() || entry.file_size() > (size_t{4} << 20)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    if (text.find('\0') != std::string::npos) continue;             // an image, an archive: no text to read
    if (entry.path().filename() == "test_addresses.cpp") continue;  // the finder's own cases above
    ++files;
    for (const std::string& stray : strayAddresses(text))
      ADD_FAILURE() << fs::relative(entry.path(), tests).string() << ", " << stray
                    << ": tests name only loopback addresses (127.0.0.0/8)";
  }
  EXPECT_GT(files, 50u);
}
