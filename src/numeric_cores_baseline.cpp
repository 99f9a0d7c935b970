// The numeric cores for any CPU the compiler targets by default.
#define TRELMORA_CORES_NAME "baseline"
#define TRELMORA_CORES_NAMESPACE baseline_cores
#define TRELMORA_CORES_TABLE baselineCores
#include "numeric_cores_impl.h"
