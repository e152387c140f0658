#pragma once
// Failure answers of the system routes that carry exactly "error" and
// "message", without "data": Envelope::kPlain of handlers/common.

#include "handlers/common/answer.h"
