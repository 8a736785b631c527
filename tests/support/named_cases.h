// Parameterised cases that carry their own name. Derive a case from
// NamedCase and instantiate its suite with case_name: the name becomes the
// case's part of the test's name, and it is what a failure prints for the
// parameter.
//
//   struct DialCase : NamedCase { const char* number; };
//   INSTANTIATE_TEST_SUITE_P(Numbers, Dial,
//                            ::testing::Values(DialCase{"five", "5"}), case_name);
//
// Suites over machines (an identification byte) take machine_name.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <cstdint>
#include <ostream>
#include <string>

#include "pc/virtual_pc.h"

namespace vorlan::testing {

struct NamedCase {
  const char* name;

  template <std::derived_from<NamedCase> Case>
  friend void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
  }
};

inline constexpr auto case_name = [](const auto& info) { return std::string(info.param.name); };

// "pc", "xt" or "pcjr".
inline std::string machine_name(const ::testing::TestParamInfo<uint8_t>& info) {
  switch (info.param) {
    case pc::MACHINE_PCJR:
      return "pcjr";
    case pc::MACHINE_XT:
      return "xt";
    default:
      return "pc";
  }
}

}  // namespace vorlan::testing
