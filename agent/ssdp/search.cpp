// SearchQuorvex: the printers among the answers of one SSDP search.
#include <cstdio>
#include <thread>

#include "agent/printer.h"
#include "agent/ssdp/ssdp.h"

namespace qv::agent {

// Turns the answers of one search into a list of addresses: an answer for which PrinterAddress
// gives an empty string is skipped, and a printer that answers several times keeps the place of
// its first answer.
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
  std::vector<std::string> list;
  for (const auto& a : answers.value) {
    std::string address = ssdp::PrinterAddress(a);
    if (!address.empty() && !IsExist(list, address)) list.push_back(address);
  }
  return list;
}

}  // namespace qv::agent
