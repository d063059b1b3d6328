/*
 * Passes the printer configuration between JSON text and record, leaving the conversion itself to
 * setting.
 */
#include "machine/machine.h"

#include "setting/setting.h"

namespace qv::machine {

Error Decode(std::string_view json, Configuration& out) {
  return setting::FromJSON(json, out);
}

Result<std::string> Encode(const Configuration& c) {
  return setting::ToJSON(c, "\t");
}

}  // namespace qv::machine
