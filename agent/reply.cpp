/*
 * Turns a sent plate into the JSON success reply and reads the optional job fields of a slicing
 * form. The two form readers take text through FormValue, treat an empty value as not given, and
 * answer a bad one with an Error quoting it. Nothing here keeps state between calls.
 */
#include "agent/reply.h"

#include <charconv>

#include "printers/report.h"
#include "setting/record.h"

namespace qv::agent {

std::string SentMessage(const SentPlate& sent) {
  return (sent.name.empty() ? std::string("The plate") : sent.name) + " was sent to " + sent.printer;
}

Result<std::string> SentReply(const SentPlate& sent, const std::string& indent) {
  setting::Writer w(indent);
  w.BeginObject();
  w.Key("message");
  w.String(SentMessage(sent));
  w.Key("plate");
  setting::WriteValue(w, sent.plate);
  // Null without an estimate. It points into `sent`, so the report and the "estimate" key below
  // use the same object uncopied.
  const printers::Estimate* estimate = sent.estimate ? &*sent.estimate : nullptr;
  if (sent.risks) {
    w.Key("risks");
    printers::WriteReport(w, *sent.risks, estimate);
  }
  if (estimate) {
    w.Key("estimate");
    setting::WriteValue(w, printers::RecordOf(*estimate));
  }
  if (!sent.archive.empty()) {
    w.Key("archive");
    w.String(sent.archive);
  }
  w.EndObject();
  // Checked once, after the last write, so a failed reply returns the error instead of partial
  // text.
  if (w.err()) return w.err();
  return std::move(w.str());
}

Result<profile::Hollowing> HollowingOf(const httplib::Request& req) {
  profile::Hollowing h;
  h.Kind = FormValue(req, "hollow");
  if (!h.Kind.empty() && !profile::IsHollowingKind(h.Kind))
    return Error("the form field \"hollow\" must be none, lattice or shell, not \"" + h.Kind + "\"");
  const std::string wall = FormValue(req, "hollow_wall");
  // A kind may come without a wall; h.Wall then keeps its default.
  if (wall.empty()) return h;
  int64_t pixels = 0;
  const char* end = wall.data() + wall.size();
  auto r = std::from_chars(wall.data(), end, pixels);
  // from_chars stops at the first non-digit: "12px" yields 12 with r.ptr at "p", short of `end`,
  // so it is refused. Overflow sets r.ec.
  if (r.ec != std::errc() || r.ptr != end || pixels < profile::kHollowWallMin ||
      pixels > profile::kHollowWallMax)
    return Error("the form field \"hollow_wall\" must be the wall in pixels, a whole number from " +
                 std::to_string(profile::kHollowWallMin) + " to " + std::to_string(profile::kHollowWallMax) +
                 ", not \"" + wall + "\"");
  h.Wall = pixels;
  return h;
}

Result<bool> KeepOf(const httplib::Request& req) {
  const std::string keep = FormValue(req, "keep");
  if (keep.empty() || keep == "0") return false;
  if (keep == "1") return true;
  return Error("the form field \"keep\" must be 1 (keep the sent archive) or 0, not \"" + keep + "\"");
}

}  // namespace qv::agent
