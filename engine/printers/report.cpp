/*
 * Rounds a print estimate to the precision the report shows and writes it into the same JSON
 * object as the risk report's keys.
 */
#include "printers/report.h"

#include <cmath>

namespace qv::printers {

namespace {

// Nearest multiple of `unit`: 1.23456 by 0.001 is 1234.56 steps, rounded to 1235, giving 1.235.
double roundedTo(double v, double unit) {
  return std::round(v / unit) * unit;
}

}  // namespace

EstimateRecord RecordOf(const Estimate& e) {
  EstimateRecord r;
  r.PrintSeconds = std::llround(e.Seconds);
  r.PrintTime = DescribeDuration(e.Seconds);
  r.ResinMl = roundedTo(e.Millilitres, 0.001);
  r.ResinG = roundedTo(e.Grams, 0.001);
  r.Cost = roundedTo(e.Cost, 0.01);
  r.Currency = e.Currency;
  return r;
}

void WriteReport(setting::Writer& w, const renderer::risk::Report& risks, const Estimate* estimate) {
  w.BeginObject();
  setting::WriteFields(w, risks);
  if (estimate) {
    w.Key("estimate");
    setting::WriteValue(w, RecordOf(*estimate));
  }
  w.EndObject();
}

Result<std::string> ReportJSON(const renderer::risk::Report& risks, const Estimate* estimate,
                               const std::string& indent) {
  setting::Writer w(indent);
  WriteReport(w, risks, estimate);
  // Checked before the text is taken, so a failed write returns the error instead of partial JSON.
  if (w.err()) return w.err();
  return std::move(w.str());
}

}  // namespace qv::printers
