// Names of parameterised tests made from a parameter's text: GoogleTest
// takes letters, digits and '_' only, and the default name, the
// parameter's bytes, says nothing and holds pointers that change from build
// to build.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

// "{\"brightness\": -1}" gives "brightness_minus1", "" gives "empty".
inline std::string param_name(std::string_view text) {
  std::string name;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
    } else if (c == '-') {
      name += name.empty() || name.back() == '_' ? "minus" : "_minus";
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name.empty() ? "empty" : name;
}
