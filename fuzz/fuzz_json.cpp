// The JSON record reader with the records that come from outside: a printer's profiles and machine
// configuration, and plate records. Whatever decodes must encode again.
#include "machine/machine.h"
#include "plate/plate.h"
#include "profile/profile.h"
#include "setting/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::profile::ProfilesStruct profiles;
  if (!qv::profile::DecodeList(text, profiles)) (void)qv::setting::ToJSON(profiles, "\t");
  qv::profile::Struct profile;
  if (!qv::profile::Decode(text, profile)) (void)qv::setting::ToJSON(profile, "\t");
  qv::machine::Configuration machine;
  if (!qv::machine::Decode(text, machine)) (void)qv::machine::Encode(machine);
  qv::plate::PlateStruct plate;
  if (!qv::plate::Decode(text, plate)) (void)qv::setting::ToJSON(plate, "\t");
  return 0;
}
