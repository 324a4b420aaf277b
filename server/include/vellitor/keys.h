// Kept for one release: Keys now lives in vellitor/input.h, beside Input.
#pragma once

#include "vellitor/input.h"
