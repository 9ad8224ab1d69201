#pragma once
// The process's scheduling priority, named by the system's priority classes.
#include <cstdint>

namespace platform::sysinfo {

// Priority classes, with their Windows values (the values stored in the settings).
inline constexpr uint32_t kPriorityNormal = 32;
inline constexpr uint32_t kPriorityIdle = 64;
inline constexpr uint32_t kPriorityHigh = 128;
inline constexpr uint32_t kPriorityRealtime = 256;
inline constexpr uint32_t kPriorityBelowNormal = 16384;
inline constexpr uint32_t kPriorityAboveNormal = 32768;

bool IsPriorityClass(uint32_t value);
// The nice value a class stands for (idle 19, below normal 10, normal 0, above normal -5, high
// -10, real time -15: the kernel's real-time policies are not used); 0 for an unknown class.
int NiceOfPriorityClass(uint32_t priorityClass);
// Sets the nice value of every thread of the process to that of the class. A raise above the
// process's limit fails (without privilege); answers whether every thread took it.
bool SetProcessPriorityClass(uint32_t priorityClass);
// The nice value of the calling thread.
int CurrentNice();

}  // namespace platform::sysinfo
