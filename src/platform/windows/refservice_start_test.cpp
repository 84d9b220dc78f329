// A Windows test process cannot start the Linux reference service; under
// Wine its suites run through tools/refservice/test_refservice.py, which
// starts the service first (tests/refservice.h).
#include "refservice.h"

namespace companion::test {

RefServiceStart startRefService() {
  return {std::nullopt, "needs the reference service: run under tools/refservice/refservice.py --run", true};
}

}  // namespace companion::test
