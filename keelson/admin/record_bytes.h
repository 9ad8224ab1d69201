#pragma once
// Little-endian fields of the messages' fixed binary records (the host is little-endian too).
#include <cstdint>
#include <cstring>

template <typename T>
T ReadRecordField(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void WriteRecordField(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
