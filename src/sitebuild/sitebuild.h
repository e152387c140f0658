#pragma once

namespace zorvik::sitebuild {}  // namespace zorvik::sitebuild
