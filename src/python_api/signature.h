// Signatures of the methods: each method's declaration written once, as a table of its parameters
// with their defaults, and the text signature that heads its docstring. Nothing here touches
// Python, so the tables are checked at compile time and their rendering is tested in plain C++.
//
//   inline constexpr auto kCompile = static_method("Quorl", "compile", "model", with_default("value_size", "1"),
//                                                  with_default("verbose", "False"));
//   docstring(view(kCompile), "Compiles ...");   // "compile(model, value_size=1, verbose=False)\n--\n\nCompiles ..."
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>

namespace quorl::python {

// The most parameters any method has; the slot arrays are this long.
inline constexpr std::size_t kMaxParameters = 8;

// Parameter is one parameter: its name and, when it may be left out, its default as a Python
// literal (null for a required parameter). The literal is both shown in the text signature and
// read as the value passed for a left-out argument, so the two cannot disagree.
struct Parameter {
  const char* name;
  const char* default_literal = nullptr;

  // A bare name is a required parameter.
  constexpr Parameter(const char* parameter_name) : name(parameter_name) {}
  constexpr Parameter(const char* parameter_name, const char* literal)
      : name(parameter_name), default_literal(literal) {}
};

constexpr Parameter with_default(const char* name, const char* default_literal) { return {name, default_literal}; }

// Signature is a method's declaration: its class, its name (the constructor is "__new__"),
// whether it takes `self`, and its parameters in order; the first `required` have no default.
template <std::size_t N>
struct Signature {
  static_assert(N <= kMaxParameters);
  const char* class_name;
  const char* method_name;
  bool instance;
  std::array<Parameter, N> parameters;
  std::size_t required;
};

namespace detail {

// make_signature counts the required parameters; one after a parameter with a default does not
// compile, as Python does not allow it either.
template <class... Parameters>
consteval Signature<sizeof...(Parameters)> make_signature(const char* class_name, const char* method_name,
                                                          bool instance, Parameters... parameters) {
  Signature<sizeof...(Parameters)> signature{class_name, method_name, instance, {Parameter(parameters)...}, 0};
  for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
    if (signature.parameters[i].default_literal != nullptr) continue;
    if (signature.required != i) throw "a required parameter follows one with a default";
    ++signature.required;
  }
  return signature;
}

}  // namespace detail

template <class... Parameters>
consteval auto instance_method(const char* class_name, const char* name, Parameters... parameters) {
  return detail::make_signature(class_name, name, true, parameters...);
}
template <class... Parameters>
consteval auto static_method(const char* class_name, const char* name, Parameters... parameters) {
  return detail::make_signature(class_name, name, false, parameters...);
}
template <class... Parameters>
consteval auto constructor(const char* class_name, Parameters... parameters) {
  return detail::make_signature(class_name, "__new__", false, parameters...);
}

// SignatureView is a Signature of any length.
struct SignatureView {
  const char* class_name;
  const char* method_name;
  bool instance;
  std::span<const Parameter> parameters;
  std::size_t required;
};

template <std::size_t N>
constexpr SignatureView view(const Signature<N>& signature) {
  return {signature.class_name, signature.method_name, signature.instance, signature.parameters, signature.required};
}

// docstring renders the text signature "name($self, a, b=1)\n--\n\n" (the class's name for a
// constructor, no `$self` unless an instance method) followed by `text` (null for none).
std::string docstring(const SignatureView& signature, const char* text);

}  // namespace quorl::python
