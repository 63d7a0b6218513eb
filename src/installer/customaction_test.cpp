// The installer package's set-up action as msi-setup receives it: the
// command line of packaging/windows/merivane.wxs with the properties filled
// in the way the installer formats them ([NAME] becomes the value, nothing
// when unset), split by the C runtime's rules, then prepared for the script.
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "base/file.h"
#include "installer/msi.h"
#include "platform/cmdline.h"

namespace merivane::installer {
namespace {

using Args = std::vector<std::string>;
using Props = std::map<std::string, std::string>;

std::string setupCommandTemplate() {
  auto wxs = base::readFile(std::string(MERIVANE_SOURCE_DIR) + "/packaging/windows/merivane.wxs");
  if (!wxs) return {};
  std::smatch m;
  if (!std::regex_search(*wxs, m, std::regex(R"(<CustomAction Id="MerivaneSetup"[^>]*ExeCommand="([^"]*)\")"))) {
    return {};
  }
  std::string cmd = m[1];
  for (size_t i; (i = cmd.find("&quot;")) != std::string::npos;) cmd.replace(i, 6, "\"");
  return cmd;
}

std::string formatMsi(const std::string& text, const Props& props) {
  std::string out;
  std::regex ref(R"(\[([A-Za-z_][A-Za-z0-9_.]*)\])");
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), ref), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    auto p = props.find((*it)[1]);
    if (p != props.end()) out += p->second;
    last = (*it)[0].second;
  }
  out.append(last, text.cend());
  return out;
}

TEST(SetupAction, PropertiesReachTheScript) {
  const std::string tmpl = setupCommandTemplate();
  ASSERT_FALSE(tmpl.empty()) << "no MerivaneSetup action in merivane.wxs";

  struct Case {
    const char* name;
    Props props;
    Args wantArgs;  // for the script
    std::string wantKey;
  };
  const Case cases[] = {
      {"every property",
       {{"SERVER", "https://coord.example.com"},
        {"SERVERPIN", "sha256/0f1e"},
        {"DEVICENAME", "front desk"},
        {"NOTRAY", "1"},
        {"ENROLLKEY", "mk-enroll-7f3a"}},
       {"-Server", "https://coord.example.com", "-ServerPin", "sha256/0f1e", "-DeviceName", "front desk", "-NoTray"},
       "mk-enroll-7f3a"},
      {"nothing given", {}, {}, ""},
      {"key and server", {{"SERVER", "https://c"}, {"ENROLLKEY", "k1"}}, {"-Server", "https://c"}, "k1"},
      {"check box off", {{"SERVER", "https://c"}, {"NOTRAY", "0"}}, {"-Server", "https://c"}, ""},
      {"check box yes", {{"NOTRAY", "yes"}}, {"-NoTray"}, ""},
      // A value that breaks its own quoting spoils only what follows it; the
      // key comes first and stays the key.
      {"quote in the device name",
       {{"DEVICENAME", "pc\"1"}, {"NOTRAY", "1"}, {"ENROLLKEY", "k2"}},
       {"-DeviceName", "pc1 -MsiNoTray 1"},
       "k2"},
      {"backslash at the end of the device name",
       {{"DEVICENAME", "pc\\"}, {"ENROLLKEY", "k3"}},
       {"-DeviceName", "pc\" -MsiNoTray \""},
       "k3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args argv = platform::splitWindowsArgs(formatMsi(tmpl, c.props));
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv[0], "msi-setup");
    preparedMsi p = prepareMsiArgs(std::span(argv).subspan(1), false, {});
    EXPECT_EQ(p.args, c.wantArgs);
    EXPECT_EQ(p.key, c.wantKey);
    if (!c.wantKey.empty()) {
      for (const auto& a : p.args) EXPECT_EQ(a.find(c.wantKey), std::string::npos) << "the key among the script's arguments";
    }
  }
}

}  // namespace
}  // namespace merivane::installer
