// Models of the dialect tests: a text key, and two plain columns a and b. Test-only.
#pragma once

#include <cstdint>
#include <string>

#include "tavesk/components/yelt/model.h"

namespace yelt_dialect_fixture {

namespace yelt = tavesk::components::yelt;

struct Label {
  std::string Code;
  int64_t Hits = 0;
};
YELT_MODEL(Label, "example.org/app", YELT_FIELD(Code, "pk;size(20)"), YELT_FIELD(Hits, ""))

struct Pair {
  int64_t Id = 0;
  std::string A;
  std::string B;
  yelt::Date Day;
};
YELT_MODEL(Pair, "example.org/app", YELT_FIELD(Id, "pk;auto"), YELT_FIELD(A, ""), YELT_FIELD(B, ""),
           YELT_FIELD(Day, ""))

}  // namespace yelt_dialect_fixture
