// snt verify's report: the text of each mismatch, and the report's two forms, text and JSON.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "lib/diagnostics.h"
#include "snt/sntio.h"
#include "snt/verify_internal.h"

namespace snt::verify {

namespace {

const char* KindName(const Message& m) {
  return kKindNames[KindOf(m)];
}

std::string Hex(const Message& m) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < m.size && i < 8; ++i) {
    if (i > 0) out += ' ';
    out += kDigits[m.bytes[i] >> 4];
    out += kDigits[m.bytes[i] & 15];
  }
  if (m.size > 8) out += " ... (" + std::to_string(m.size) + " bytes)";
  return out;
}

std::string Units(double u) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", u);
  return buf;
}

std::string Where(const Expected& x) {
  return "track " + std::to_string(x.track) + " tick " + std::to_string(x.tick) + ", exact " +
         Units(x.time.Units()) + " units";
}

}  // namespace

void Report::Mismatch(std::string text) {
  ++mismatches;
  if (shown.size() < kMismatchesShown) shown.push_back(std::move(text));
}

void Report::Missing(const Expected& x) {
  Mismatch("missing " + std::string(KindName(x.bytes)) + " " + Hex(x.bytes) + " (" + Where(x) +
           ")");
}

void Report::Extra(const Found& f) {
  Mismatch("extra " + std::string(KindName(f.bytes)) + " " + Hex(f.bytes) + " at " +
           std::to_string(f.time) + " units");
}

void Report::OffTime(const Expected& x, const Found& f) {
  Mismatch(std::string(KindName(x.bytes)) + " " + Hex(x.bytes) + " at " + std::to_string(f.time) +
           " units, off by " + Units(smfreader::Deviation(f.time, x.time)) + " (" + Where(x) + ")");
}

namespace {

double Millis(double units) {
  return units * 1000.0 / 1024.0;
}

// Where mismatches come from something the conversion found wrong in the file, what it was:
// "expected: ..." for ticks past what the format can time (the converter drops the rest of
// such a track, as it must), "damaged: ..." for any other fault of the file.
std::vector<std::string> Explanations(const Report& r) {
  std::vector<std::string> lines;
  for (const midifile::Diagnostic& d : r.diagnostics.List()) {
    if (!midifile::ReaderKind(d.kind) || d.kind == midifile::DiagnosticKind::kLengthCapped)
      continue;
    const std::string place = sontra::DiagnosticPlace(d);
    const std::string what = (place.empty() ? "" : place + ": ") + sontra::DiagnosticText(d);
    lines.push_back(d.kind == midifile::DiagnosticKind::kTicksOverflow
                        ? "expected: the file's ticks pass what the format can time (" + what + ")"
                        : "damaged: " + what + " [" + std::string(sontra::InfoOf(d.kind).name) +
                              "]");
  }
  return lines;
}

}  // namespace

void PrintText(const Report& r) {
  if (!r.failure.empty()) return;  // on stderr
  std::printf("%s: %s\n", Escaped(r.name).c_str(),
              r.Ok() ? "ok" : (std::to_string(r.mismatches) + " mismatches").c_str());
  std::printf("  messages: %zu expected, %zu found\n", r.expected, r.found);
  std::string counts;
  for (const auto& [kind, n] : r.matched)
    counts += (counts.empty() ? "" : ", ") + kind + " " + std::to_string(n);
  std::printf("  matched: %s\n", counts.empty() ? "none" : counts.c_str());
  std::printf("  largest deviation: %s units (%s ms)\n", Units(r.largest).c_str(),
              Units(Millis(r.largest)).c_str());
  for (const std::string& m : r.shown) std::printf("  mismatch: %s\n", m.c_str());
  if (r.mismatches > 0)
    for (const std::string& why : Explanations(r)) std::printf("  %s\n", why.c_str());
}

namespace {

// The verdict on one file: "ok", "mismatch", or "unchecked" (the check could not be made).
const char* Verdict(const Report& r) {
  return !r.failure.empty() ? "unchecked" : r.mismatches > 0 ? "mismatch" : "ok";
}

nlohmann::json ReportJson(const Report& r) {
  nlohmann::json o;
  o["file"] = r.name;
  o["ok"] = r.Ok();
  o["verdict"] = Verdict(r);
  if (!r.failure.empty()) {
    o["reason"] = r.failure;
    return o;
  }
  o["expected"] = r.expected;
  o["found"] = r.found;
  o["mismatches"] = r.mismatches;
  o["matched"] = r.matched;
  o["largest_deviation_units"] = r.largest;
  o["largest_deviation_ms"] = Millis(r.largest);
  o["first_mismatches"] = r.shown;
  if (r.mismatches > 0) o["explanations"] = Explanations(r);
  return o;
}

}  // namespace

std::string JsonLine(const Report& r) {
  return JsonText(ReportJson(r));
}

}  // namespace snt::verify
