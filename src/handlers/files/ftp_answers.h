#pragma once
// The answers that both halves of FTPHandler give.

#include "handlers/common/answer.h"

namespace zorvik::handlers {

inline constexpr Answer kInvalidFTPUsername{
    400, "invalid username",
    "Benutzername darf nur Buchstaben, Ziffern und Unterstriche enthalten (max. 64 Zeichen)"};
// An account without a server would have a password that works nowhere.
inline constexpr Answer kNoFTPServer{503, "no server", "Kein Server für dieses FTP-Konto gefunden"};

}  // namespace zorvik::handlers
