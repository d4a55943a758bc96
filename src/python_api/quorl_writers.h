// The writer factories of the Python class Quorl: each looks its source up under the runtime
// lock, with the interpreter lock released, and hands out a new writer object holding only
// senders. Their method-table entries are made in quorl.cc.
//
//   constexpr MethodSpec entry = method<kMakeWriter, &make_writer>();
#pragma once

#include <string>

#include "python_api/quorl.h"
#include "python_api/ref.h"
#include "python_api/signature.h"

namespace quorl::python {

// make_writer: the writer of the first typed source whose topic is `channel`.
Ref make_writer(QuorlObject& self, std::string channel);
// make_writer_for: the writer of the first typed source whose atom is `source_name`.
Ref make_writer_for(QuorlObject& self, std::string source_name);
// make_categorical_writer: the CategoricalWriter of the first categorical source on `channel`.
Ref make_categorical_writer(QuorlObject& self, std::string channel);

inline constexpr auto kMakeWriter = instance_method("Quorl", "make_writer", "channel");
inline constexpr auto kMakeWriterFor = instance_method("Quorl", "make_writer_for", "source_name");
inline constexpr auto kMakeCategoricalWriter = instance_method("Quorl", "make_categorical_writer", "channel");

}  // namespace quorl::python
