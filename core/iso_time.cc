#include "iso_time.h"

#include <chrono>
#include <cstdio>

namespace kelvra {

std::string formatISOMillis(std::int64_t ms) {
  using namespace std::chrono;
  sys_time<milliseconds> t{milliseconds(ms)};
  sys_days day = floor<days>(t);
  year_month_day date(day);
  hh_mm_ss<milliseconds> time(t - day);
  int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) {  // outside four digits: the general form
    char out[80];
    std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", year,
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()),
                  static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()),
                  static_cast<long>(time.subseconds().count()));
    return out;
  }
  // The digits written one by one: the public log formats a million of
  // these when it starts on a large stage.
  std::string out = "0000-00-00T00:00:00.000Z";
  auto put = [&out](std::size_t at, std::size_t width, long value) {
    for (std::size_t i = width; i-- > 0; value /= 10) out[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, 4, year);
  put(5, 2, static_cast<long>(static_cast<unsigned>(date.month())));
  put(8, 2, static_cast<long>(static_cast<unsigned>(date.day())));
  put(11, 2, static_cast<long>(time.hours().count()));
  put(14, 2, static_cast<long>(time.minutes().count()));
  put(17, 2, static_cast<long>(time.seconds().count()));
  put(20, 3, static_cast<long>(time.subseconds().count()));
  return out;
}

}  // namespace kelvra
