// The plate's report as quorvex-slice --report writes it and the agent's slicing reply carries it:
// the print-risk report's keys, then the print estimate under "estimate".
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "core/error.h"
#include "printers/estimate.h"
#include "renderer/risk/report.h"
#include "setting/record.h"

namespace qv::printers {

// The print estimate as the report carries it: whole seconds, the time in words, the resin in
// millilitres and grams to thousandths, the cost to hundredths, and its currency.
struct EstimateRecord {
  int64_t PrintSeconds = 0;
  std::string PrintTime;
  double ResinMl = 0, ResinG = 0, Cost = 0;
  std::string Currency;

  static constexpr auto Fields() {
    using E = EstimateRecord;
    using setting::Field;
    return std::tuple{Field("print_seconds", &E::PrintSeconds),
                      Field("print_time", &E::PrintTime),
                      Field("resin_ml", &E::ResinMl),
                      Field("resin_g", &E::ResinG),
                      Field("cost", &E::Cost),
                      Field("currency", &E::Currency)};
  }
};

EstimateRecord RecordOf(const Estimate& e);

// Writes the risk report as one object, with the estimate after the report's own keys when there is
// one.
void WriteReport(setting::Writer& w, const renderer::risk::Report& risks, const Estimate* estimate);

// The same as JSON text; `indent` as setting::ToJSON ("\t": the form of the system's files).
Result<std::string> ReportJSON(const renderer::risk::Report& risks, const Estimate* estimate,
                               const std::string& indent);

}  // namespace qv::printers
