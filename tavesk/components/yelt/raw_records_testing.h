// Records that raw-query tests read rows into without a model: columns by tag and by snake-case
// name, a field the result does not name, an optional, and a record nested in another.
// Test-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tavesk/components/yelt/model.h"

namespace yelt_raw_fixture {

namespace yelt = tavesk::components::yelt;

struct Line {
  int64_t Id = 0;
  std::string UserName;  // user_name
  int32_t Total = 0;     // sum_total by its tag
  std::optional<std::string> Note;
  std::string Untouched = "kept";
};
YELT_RECORD(Line, YELT_FIELD(Id), YELT_FIELD(UserName), YELT_FIELD(Total, "column(sum_total)"), YELT_FIELD(Note),
            YELT_FIELD(Untouched))

struct Owner {
  std::string Name;
  int64_t Age = 0;
};
YELT_RECORD(Owner, YELT_FIELD(Name, "column(owner_name)"), YELT_FIELD(Age, "column(owner_age)"))

struct Entry {
  int64_t Id = 0;
  Owner Who;
};
YELT_RECORD(Entry, YELT_FIELD(Id), YELT_FIELD(Who))

// One value of each kind the conversions treat apart.
struct Kinds {
  bool Flag = false;
  int8_t Small = 0;
  int64_t Big = 0;
  uint16_t Count = 0;
  double Ratio = 0;
  std::string Text;
  yelt::DateTime At;
};
YELT_RECORD(Kinds, YELT_FIELD(Flag), YELT_FIELD(Small), YELT_FIELD(Big), YELT_FIELD(Count), YELT_FIELD(Ratio),
            YELT_FIELD(Text), YELT_FIELD(At))

}  // namespace yelt_raw_fixture
