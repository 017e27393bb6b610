#pragma once

// How a run ends is the engine's, shared by the single run and the fleet runner.
#include "engine/run_end.h"
