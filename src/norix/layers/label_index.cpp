// Class labels stored as element values.
#include <cmath>

#include "norix/vision_layers.hpp"

namespace norix {

// Truncation toward zero (2.9 reads as 2, -0.5 as 0). The range is tested on the truncated
// double, before any conversion to int could overflow.
int LabelIndex(const double label, const int num_classes, const char* layer) {
  const double index = std::trunc(label);
  if (!std::isfinite(label) || index < 0 || index >= num_classes) {
    LOG(FATAL) << layer << ": label " << label << " is not a class index in [0, " << num_classes
               << ") for " << num_classes << " classes.";
  }
  return static_cast<int>(index);
}

}  // namespace norix
