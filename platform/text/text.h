#pragma once
// The text facilities of the platform layer in one include: encodings at the edges of the system,
// printf-style formatting, case rules and time formatting.
#include "platform/text/case.h"
#include "platform/text/encoding.h"
#include "platform/text/format.h"
#include "platform/text/time_format.h"
