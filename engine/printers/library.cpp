/*
 * Finds the printer folder, reads its JSON files into a list sorted by ID, and looks printers up
 * in that list. LibraryFolder supplies the path for LoadLibrary, which hands each file to
 * LoadPrinter; there one text is decoded into both records and then checked. Find works on the
 * list the caller holds. Nothing is cached, so each load reads the disk again.
 */
#include "printers/library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "setting/setting.h"

namespace fs = std::filesystem;

namespace qv::printers {

namespace {

constexpr int64_t maxSide = 32768;              // as quorvex-slice takes displays
constexpr off_t maxFileBytes = off_t{1} << 20;  // a printer file is a few kilobytes

// The cast to unsigned char matters: tolower is undefined for negative values, which bytes above
// 127 are where char is signed.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Type and size are tested before the file is opened, because reading a named pipe could block. A
// link to a regular file passes, as stat follows links.
Error readSmallFile(const std::string& path, std::string& text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error("cannot read " + path + ": no such file");
  if (!S_ISREG(st.st_mode)) return Error("cannot read " + path + ": not a regular file");
  if (st.st_size > maxFileBytes) return Error("cannot read " + path + ": larger than 1 MiB");
  return setting::readWholeFile(path, text);
}

Error check(const Printer& p, const std::string& id) {
  const machine::Configuration& m = p.Machine;
  const Entry& e = p.Entry;
  // Compared with case, unlike the lookup in Find. Tying the ID to the file name keeps two files
  // of one folder from claiming the same ID.
  if (e.ID != id) return Error("its ID \"" + e.ID + "\" is not its file name \"" + id + "\"");
  if (m.ProjectorWidth < 1 || m.ProjectorWidth > maxSide || m.ProjectorHeight < 1 ||
      m.ProjectorHeight > maxSide)
    return Error("its display size ProjectorWidth x ProjectorHeight is missing or not usable");
  // Written as negations so that NaN fails as well. YRes may be 0, XYRes may not.
  if (!(m.XYRes > 0) || !(m.YRes >= 0))
    return Error("its pixel pitch XYRes (and YRes) is missing or not usable");
  if (e.Format != FormatGoo && e.Format != FormatSl1 && e.Format != FormatSl1s)
    return Error("its format \"" + e.Format + "\" is none of goo, sl1, sl1s");
  if (!(e.BuildHeight > 0)) return Error("its BuildHeight is missing");
  if (m.ImageMirror > 3) return Error("its ImageMirror is not 0 to 3");
  return Ok();
}

}  // namespace

Result<Printer> LoadPrinter(const std::string& path) {
  std::string text;
  if (Error e = readSmallFile(path, text)) return e;
  Printer p;
  // The record readers keep what they can read; a bad value in either record fails the file.
  if (Error e = machine::Decode(text, p.Machine))
    return Error("the printer file " + path + " is not valid: " + e.message());
  if (Error e = setting::FromJSON(text, p.Entry))
    return Error("the printer file " + path + " is not valid: " + e.message());
  // stem drops only the last extension, so "mini.v2.json" must carry the ID "mini.v2".
  if (Error e = check(p, fs::path(path).stem().string()))
    return Error("the printer file " + path + " is not valid: " + e.message());
  return p;
}

Result<std::vector<Printer>> LoadLibrary(const std::string& folder, std::vector<std::string>* problems) {
  std::error_code ec;
  std::vector<std::string> files;
  // If the folder cannot be opened, the iterator starts at its end and ec is set: the loop is
  // skipped and the test after it reports the failure.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path().string());
  }
  if (ec) return Error("cannot read the printer library " + folder + ": " + ec.message());
  std::vector<Printer> out;
  for (const std::string& f : files) {
    // A bad file costs only its own entry, so the call can succeed with an empty list. Without a
    // problems list its message is dropped.
    auto p = LoadPrinter(f);
    if (p.ok())
      out.push_back(std::move(p.value));
    else if (problems)
      problems->push_back(p.err.message());
  }
  // Directory order is unspecified; sorting makes the list, and the IDs named in Find's error,
  // come out the same each time.
  std::sort(out.begin(), out.end(),
            [](const Printer& a, const Printer& b) { return a.Entry.ID < b.Entry.ID; });
  return out;
}

Result<Printer> Find(const std::vector<Printer>& library, const std::string& id) {
  const std::string want = lower(id);
  std::string ids;
  for (const Printer& p : library) {
    if (lower(p.Entry.ID) == want) return p;
    ids += (ids.empty() ? "" : ", ") + p.Entry.ID;
  }
  if (library.empty()) return Error("unknown printer \"" + id + "\": the printer library is empty");
  return Error("unknown printer \"" + id + "\" (the library has " + ids + ")");
}

std::string LibraryFolder(const std::string& program) {
  std::error_code ec;
  // A non-empty variable wins and is returned without checking that the folder exists; an empty
  // one counts as unset.
  if (const char* env = std::getenv("QUORVEX_PRINTERS"); env && *env) return env;
  fs::path dir = fs::path(program).parent_path();
  // A program name without a folder part is looked up from the current directory.
  if (dir.empty()) dir = ".";
  // Installed: <prefix>/bin/<program> and <prefix>/share/quorvex/printers; in a build tree the
  // programs lie one folder deeper than the share folder the build fills.
  for (const char* up : {"..", "../.."}) {
    // For /usr/bin/tool the first try is /usr/share/quorvex/printers, the second
    // /share/quorvex/printers; the first existing folder wins.
    const fs::path candidate = dir / up / "share" / "quorvex" / "printers";
    if (fs::is_directory(candidate, ec)) return fs::weakly_canonical(candidate, ec).string();
  }
  return "";
}

std::string FormatOfPath(const std::string& path) {
  // Only the last extension counts, in either case: "A.SL1S" gives sl1s. A file named just ".goo"
  // has no extension and gives the empty string.
  const std::string ext = lower(fs::path(path).extension().string());
  if (ext == ".goo") return FormatGoo;
  if (ext == ".sl1") return FormatSl1;
  if (ext == ".sl1s") return FormatSl1s;
  return "";
}

}  // namespace qv::printers
