/*
 * Renders a signature as the text-signature header that CPython reads from a docstring, then
 * appends the method's own text.
 */
#include "python_api/signature.h"

#include <string_view>

namespace quorl::python {

std::string docstring(const SignatureView& signature, const char* text) {
  const bool constructs = std::string_view(signature.method_name) == "__new__";
  // A constructor is shown under its class name, so constructor("Quorl", "model") renders
  // "Quorl(model)".
  std::string doc = std::string(constructs ? signature.class_name : signature.method_name) + "(";
  const char* separator = "";
  if (signature.instance) {
    doc += "$self";
    separator = ", ";
  }
  for (const Parameter& parameter : signature.parameters) {
    doc += separator;
    doc += parameter.name;
    if (parameter.default_literal != nullptr) {
      doc += "=";
      doc += parameter.default_literal;
    }
    separator = ", ";
  }
  doc += ")\n--\n\n";
  if (text != nullptr) doc += text;
  return doc;
}

}  // namespace quorl::python
