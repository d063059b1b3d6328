// The field list of a record: the fields a record lists once, with their names, in the order they are
// written (see setting/record.h, which reads and writes records as JSON by these lists). Only the
// list lives here, so a plain record can name its fields without depending on any JSON code.
#pragma once

namespace qv::base {

template <class R, class M>
struct FieldDef {
  const char* key;
  M R::*member;
};

template <class R, class M>
constexpr FieldDef<R, M> Field(const char* key, M R::*member) {
  return {key, member};
}

}  // namespace qv::base
