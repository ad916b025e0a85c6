#pragma once
// The updater's versions are the program's semantic versions; their
// comparison and text are found beside the type.

#include "core/semver.h"

namespace quintavo::updater {

using quintavo::parse_semver;
using quintavo::SemanticVersion;

}  // namespace quintavo::updater
