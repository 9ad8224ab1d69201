#pragma once
// The whole day of an automation date.
namespace halyard {

// The date plus half a second (minus for a negative date), truncated toward zero: a time within
// half a second of midnight counts as that midnight's day.
double GetDayNumber(double date);

}  // namespace halyard
