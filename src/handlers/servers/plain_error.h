#pragma once
// Failure answers of the system routes that carry exactly "error" and
// "message", without "data": answer_plain of handlers/common.

#include "handlers/common/answer.h"
