// Class labels stored as element values.
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "norix/vision_layers.hpp"

namespace norix {

namespace {

// The label as the blob holds it, in the fewest digits that give it back: a whole number prints
// as one (2147483648, not 2.14748e+09), and a float label in a float's digits (2.9, not
// 2.9000000953674316).
std::string LabelText(const double label) {
  char text[64];
  // Doubles beyond the float range have no float to convert to (infinities do).
  const bool in_range = !std::isfinite(label) || std::fabs(label) <= FLT_MAX;
  const float as_float = in_range ? static_cast<float>(label) : 0.f;
  const bool is_float = in_range && (std::isnan(label) || static_cast<double>(as_float) == label);
  const std::to_chars_result result = is_float ? std::to_chars(text, text + sizeof(text), as_float)
                                               : std::to_chars(text, text + sizeof(text), label);
  return std::string(text, result.ptr);
}

}  // namespace

// Truncation toward zero (2.9 reads as 2, -0.5 as 0). The range is tested on the truncated
// double, before any conversion to int could overflow.
int LabelIndex(const double label, const int num_classes, const char* kind,
               const std::string& layer, const int item) {
  const double index = std::trunc(label);
  if (!std::isfinite(label) || index < 0 || index >= num_classes) {
    LOG(FATAL) << kind << ": label " << LabelText(label) << " is not a class index in [0, "
               << num_classes << ") for " << num_classes << " classes. Layer " << layer
               << " reads it as the label of item " << item << ".";
  }
  return static_cast<int>(index);
}

void InexactLabel(const int label, const double stored, const char* type, const std::string& where,
                  const char* holder) {
  // Every int is exact in a double; in a float, the integers up to 2^24 in magnitude.
  LOG(FATAL) << (where.empty() ? "The label " : where + ": the label ") << label << " has no exact "
             << type << " value: " << holder << " would hold " << LabelText(stored)
             << ", another class."
             << (std::string(type) == "float"
                     ? " Labels from -16777216 to 16777216 (2^24) are exact."
                     : "");
  abort();
}

}  // namespace norix
