/*
 * Turns a runtime's writer lookups into Python objects. Each factory resolves its writer inside
 * with_any_shared on the Quorl's state, and checked raises a failed Result before anything is
 * wrapped. writer_into_object unpacks the Writer variant so each alternative becomes a
 * WriterObject of its own record type.
 */
#include "python_api/quorl_writers.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "common/error.h"
#include "language/writers.h"
#include "python_api/errors.h"
#include "python_api/shared_state.h"
#include "python_api/writers.h"

namespace quorl::python {

Ref writer_into_object(Writer writer) {
  return std::visit(
      []<class Record>(Record&& record) {
        // decay_t drops the reference of the forwarded record, so the object class is named by the
        // plain record type.
        return WriterObject<std::decay_t<Record>>::into_object(std::move(record), Origin::kRuntime);
      },
      std::move(writer));
}

Ref make_writer(QuorlObject& self, std::string channel) {
  Result<Writer> writer =
      with_any_shared(self.state, [&](auto& runtime) { return resolve_topic_writer(runtime, channel); });
  return writer_into_object(checked(std::move(writer)));
}

Ref make_writer_for(QuorlObject& self, std::string source_name) {
  Result<Writer> writer =
      with_any_shared(self.state, [&](auto& runtime) { return resolve_writer_targets(runtime, source_name); });
  return writer_into_object(checked(std::move(writer)));
}

Ref make_categorical_writer(QuorlObject& self, std::string channel) {
  Result<CategoricalWriter> writer = with_any_shared(self.state, [&](auto& runtime) {
    // Categorical writers come from the channel manager, given the runtime's categorical sources.
    return runtime.channel_manager.categorical_writer(runtime.categorical_sources, channel);
  });
  return CategoricalWriterObject::into_object(checked(std::move(writer)), Origin::kRuntime);
}

}  // namespace quorl::python
