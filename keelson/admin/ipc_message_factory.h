#pragma once
// The message object each end of the administration link fills from the blocks of one type.
// A type whose class this build does not have answers null: its blocks are read and dropped.
#include <cstdint>
#include <memory>

#include "keelson/admin/message.h"

std::unique_ptr<CMessage> CreateLinkMessage(uint32_t type);
