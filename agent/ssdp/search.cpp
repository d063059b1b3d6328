// SearchQuorvex: the printers among the answers of one SSDP search.
#include <cstdio>
#include <map>
#include <thread>

#include "agent/printer.h"
#include "agent/ssdp/ssdp.h"

namespace qv::agent {

Result<std::vector<std::string>> SearchQuorvex() {
  std::this_thread::sleep_for(ssdp::SearchTiming.Settle);
  ssdp::Search s;
  s.Wait = ssdp::SearchTiming.Collect;
  auto answers = ssdp::Run(s);
  if (!answers.ok()) {
    std::printf("%s", answers.err.message().c_str());
    std::fflush(stdout);
    return answers.err;
  }
  // An answer speaks only for its own host, and one host is one printer (or a few simulated ones):
  // a sender that names more printers than kMaxPrintersPerSender is not followed beyond them, so it
  // cannot bury the real printers under addresses that never answer.
  std::vector<std::string> list;
  std::map<std::string, size_t> perSender;  // sender's IP address → printers taken from it
  for (const auto& a : answers.value) {
    std::string address = ssdp::PrinterAddress(a);
    if (address.empty() || IsExist(list, address)) continue;
    const std::string sender = a.From.substr(0, a.From.rfind(':'));
    if (++perSender[sender] > ssdp::kMaxPrintersPerSender) continue;
    list.push_back(address);
  }
  return list;
}

}  // namespace qv::agent
