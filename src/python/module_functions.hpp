// Module-level functions of morvane, implemented beside the parts they drive.
#pragma once

#include <Python.h>

namespace morvane {}  // namespace morvane
