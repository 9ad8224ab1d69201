#pragma once
// The wide to UTF-8 conversion of FTP lines and listings, in the buffer form its callers use.
#include <cstddef>

namespace halyard {

// Converts `length` characters (-1: up to and including the terminating zero) into at most
// `outputSize` bytes and answers the count written; with an output size of 0 it answers the
// size needed. 0 when the output is too small (nothing is written then).
int WideToUtf8(const wchar_t* text, int length, char* output, int outputSize);

}  // namespace halyard
