/*
 * Defines a subject record and the parameters for creating one, with weight in kilograms and
 * height in centimetres.
 */
#pragma once
// A person being assessed, and what creating one takes.

#include <cstdint>
#include <optional>
#include <string>

#include "models/subject_enums.hpp"

namespace kinovel {

struct Subject {
  std::int32_t id = 0;
  std::string name;
  std::optional<double> weight;  // kilograms
  std::optional<double> height;  // centimetres
  std::optional<std::int32_t> birth_year;
  std::optional<std::int32_t> age;
  Gender gender = Gender::no_response;
  SexAtBirth sex_at_birth = SexAtBirth::no_response;
  std::string characteristics;
};

// Weight and height are required here and default to 0, while Subject holds them as optional.
// There is no age field, only birth_year.
struct SubjectParameters {
  std::string name;
  double weight = 0;  // kilograms
  double height = 0;  // centimetres
  std::optional<std::int32_t> birth_year;
  SexAtBirth sex_at_birth = SexAtBirth::no_response;
  Gender gender = Gender::no_response;
  std::string characteristics;
};

}  // namespace kinovel
