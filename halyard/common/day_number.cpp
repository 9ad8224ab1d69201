/*
 * Adds half a second before truncating, so 2.999995 gives 3 and -2.999995 gives -3.
 */
#include "halyard/common/day_number.h"

#include <cmath>

namespace halyard {

double GetDayNumber(double date) {
  constexpr double kHalfSecond = 0.5 / 86400.0;
  return std::trunc(date < 0 ? date - kHalfSecond : date + kHalfSecond);
}

}  // namespace halyard
