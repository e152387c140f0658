#include "sitebuild/sitebuild.h"
