#include "util/timeutil.h"

#include <fmt/format.h>

namespace companion {
namespace {

std::string dateTime(Timestamp t, char dateSep, char mid) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  return fmt::format("{:04d}{}{:02d}{}{:02d}{}{:02d}:{:02d}:{:02d}", int(ymd.year()), dateSep,
                     unsigned(ymd.month()), dateSep, unsigned(ymd.day()), mid, hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

}  // namespace

std::string logStamp(Timestamp t) { return dateTime(t, '/', ' '); }

std::string rfc3339Seconds(Timestamp t) { return dateTime(t, '-', 'T') + "Z"; }

std::string rfc3339Nano(Timestamp t) {
  using namespace std::chrono;
  std::string s = dateTime(t, '-', 'T');
  const auto frac = (t - floor<seconds>(t)).count();
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    s += "." + digits;
  }
  return s + "Z";
}

}  // namespace companion
